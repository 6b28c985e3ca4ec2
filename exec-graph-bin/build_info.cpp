/*
 * Turns the constants fixed by the build into the text that --version and print show. The
 * accessors only hand out macro values and no state is kept; target_arch_text shortens the target
 * triple, and version_report and print_info_line combine the pieces.
 */
#include "exec-graph-bin/build_info.hpp"

#include <cstdio>
#include <vector>

namespace vantorel_agent {

std::string version_text() { return std::string("v") + VANTOREL_VERSION; }
std::string_view build_date() { return VANTOREL_BUILD_DATE; }
std::string_view release_channel() { return VANTOREL_RELEASE_CHANNEL; }
std::string_view build_target() { return VANTOREL_TARGET; }
std::string_view compiler_version() { return VANTOREL_COMPILER; }
std::string_view release_server() { return VANTOREL_RELEASE_SERVER; }
std::string_view release_public_key() { return VANTOREL_RELEASE_PUBLIC_KEY; }
bool release_key_from_environment() { return VANTOREL_RELEASE_KEY_FROM_ENV != 0; }

std::string target_arch_text(std::string_view target, bool keep_last) {
    std::vector<std::string_view> parts;
    // Without a further dash, substr takes the whole rest. At least one part is therefore pushed,
    // even for an empty target, and pop_back below has something to remove.
    for (;;) {
        auto dash = target.find('-');
        parts.push_back(target.substr(0, dash));
        if (dash == std::string_view::npos) break;
        target.remove_prefix(dash + 1);
    }
    // The last part goes first, then the vendor: x86_64-unknown-linux-gnu becomes x86_64, unknown,
    // linux and then x86_64-linux.
    if (!keep_last) parts.pop_back();
    if (parts.size() >= 2 && (parts[1] == "pc" || parts[1] == "unknown")) parts.erase(parts.begin() + 1);
    std::string out;
    for (std::size_t i = 0; i < parts.size(); ++i) {
        if (i > 0) out += '-';
        out += parts[i];
    }
    return out;
}

std::string target_arch_text(bool keep_last) { return target_arch_text(build_target(), keep_last); }

std::string version_report() {
    std::string out;
    out += "version:  " + version_text() + " (" + std::string(release_channel()) + ")\n";
    out += "date:     " + std::string(build_date()) + "\n";
    out += "arch:     " + target_arch_text(true) + "\n";
    out += "compiler: " + std::string(compiler_version()) + "\n";
    return out;
}

void print_version() {
    std::string text = version_report();
    std::fwrite(text.data(), 1, text.size(), stdout);
    std::fflush(stdout);
}

std::optional<std::string> print_info_line(std::string_view word) {
    if (word == "version") return version_text();
    if (word == "build-date") return std::string(build_date());
    // The channel is joined to the short target, as in stable-x86_64-linux, while version_report
    // shows the target with its last part.
    if (word == "release-channel") return std::string(release_channel()) + "-" + target_arch_text(false);
    return std::nullopt;
}

}  // namespace vantorel_agent

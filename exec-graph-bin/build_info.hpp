#pragma once
// Values fixed when the executable is built, and the commands that print them.

#include <optional>
#include <string>
#include <string_view>

namespace vantorel_agent {

// "v" followed by the dotted version number.
[[nodiscard]] std::string version_text();
[[nodiscard]] std::string_view build_date();
[[nodiscard]] std::string_view release_channel();
// The build's target triple, such as "x86_64-unknown-linux-gnu".
[[nodiscard]] std::string_view build_target();
[[nodiscard]] std::string_view compiler_version();
// The release server's base address and the minisign public key that signs its releases, as
// the build was configured (VANTOREL_RELEASE_SERVER, VANTOREL_RELEASE_PUBLIC_KEY).
[[nodiscard]] std::string_view release_server();
[[nodiscard]] std::string_view release_public_key();
// Whether the environment may replace the release public key: only in a build for the tests
// (VANTOREL_RELEASE_KEY_FROM_ENV), whose upgrade tests sign releases with keys of their own.
[[nodiscard]] bool release_key_from_environment();

// The target cut at "-", without a second part "pc" or "unknown", and without its last part
// unless `keep_last`: x86_64-linux-gnu with it, x86_64-linux without.
[[nodiscard]] std::string target_arch_text(std::string_view target, bool keep_last);
[[nodiscard]] std::string target_arch_text(bool keep_last);

// The four lines of --version.
[[nodiscard]] std::string version_report();
void print_version();

// The line that `print` writes for a word, or nothing for a word it does not know.
[[nodiscard]] std::optional<std::string> print_info_line(std::string_view word);

}  // namespace vantorel_agent

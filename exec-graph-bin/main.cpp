// Entry point of the vantorel-agent executable.

#include <cstdio>
#include <string_view>

#include "support/log.hpp"

namespace {

constexpr std::string_view kUsage =
    "vantorel-agent: loads, checks, builds and runs visual programs for robots and drones\n"
    "\n"
    "Usage: vantorel-agent [OPTIONS] [COMMAND]\n"
    "\n"
    "Options:\n"
    "  -h, --help  Print help\n";

}  // namespace

int main(int argc, char** argv) {
    support::log::install(support::log::filter_from_env(), support::log::color_from_env());
    for (int i = 1; i < argc; ++i) {
        std::string_view arg = argv[i];
        if (arg != "-h" && arg != "--help") {
            std::fprintf(stderr, "error: unexpected argument '%s'\n\n%.*s", argv[i], static_cast<int>(kUsage.size()),
                         kUsage.data());
            return 2;
        }
    }
    std::fwrite(kUsage.data(), 1, kUsage.size(), stdout);
    return 0;
}

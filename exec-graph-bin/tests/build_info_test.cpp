// Build information texts, backup names and addresses.

#include <string>

#include <gtest/gtest.h>

#include "exec-graph-bin/build_info.hpp"
#include "exec-graph-bin/net_addr.hpp"
#include "exec-graph-bin/tools.hpp"

namespace vantorel_agent {
namespace {

// Pins the exact texts of the build information, the backup file names and the address parsers.
// The tests are tables of inputs against expected strings, and calls that must fail are checked by
// their empty result. The version report is put together from the same accessors that the
// single-item lines are compared with, so the two views have to agree.
TEST(BuildInfo, ArchitectureTextDropsTheVendorAndOptionallyTheLastPart) {
    struct Case {
        const char* target;
        const char* with_last;
        const char* without_last;
    };
    // "unknown" and "pc" in second place are dropped, but "apple" stays. Dropping the last part of
    // a one-part target leaves an empty text, and in "a-unknown" the vendor is also the last part,
    // so "a" comes out either way.
    const Case cases[] = {
        {"x86_64-unknown-linux-gnu", "x86_64-linux-gnu", "x86_64-linux"},
        {"x86_64-pc-windows-msvc", "x86_64-windows-msvc", "x86_64-windows"},
        {"aarch64-apple-darwin", "aarch64-apple-darwin", "aarch64-apple"},
        {"wasm32", "wasm32", ""},
        {"a-unknown", "a", "a"},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(target_arch_text(c.target, true), c.with_last) << c.target;
        EXPECT_EQ(target_arch_text(c.target, false), c.without_last) << c.target;
    }
}

TEST(BuildInfo, VersionReportHasFourPaddedLines) {
    std::string report = version_report();
    // The architecture is a literal here, so this expectation holds for an x86_64 Linux GNU build.
    EXPECT_EQ(report, "version:  " + version_text() + " (" + std::string(release_channel()) + ")\n" +
                          "date:     " + std::string(build_date()) + "\n" + "arch:     x86_64-linux-gnu\n" +
                          "compiler: " + std::string(compiler_version()) + "\n");
    EXPECT_EQ(version_text().front(), 'v');
    EXPECT_EQ(print_info_line("release-channel"), "stable-x86_64-linux");
    EXPECT_EQ(print_info_line("version"), version_text());
    EXPECT_EQ(print_info_line("build-date"), std::string(build_date()));
    // Keys match exactly: a capital letter or an underscore for the hyphen gives no line.
    EXPECT_FALSE(print_info_line("Version"));
    EXPECT_FALSE(print_info_line("build_date"));
}

TEST(Tools, BackupPathReplacesTheLastExtension) {
    // Dots in a folder name do not count, nor does a leading dot, so ".graph" gains a suffix
    // instead of losing its name. ".." has no extension either and becomes ".." plus ".backup".
    const std::pair<const char*, const char*> cases[] = {
        {"graphs/main.json", "graphs/main.backup"}, {"main", "main.backup"},
        {"plan.final.json", "plan.final.backup"},   {"main.", "main.backup"},
        {".graph", ".graph.backup"},                {"old.dir/main", "old.dir/main.backup"},
        {"..", "...backup"},                        {"/abs/x.json", "/abs/x.backup"},
    };
    for (auto [path, backup] : cases) EXPECT_EQ(backup_path(path), backup) << path;
}

TEST(NetAddr, StandardTextFormsOnly) {
    EXPECT_EQ(parse_socket_addr("1.2.3.4:5")->to_string(), "1.2.3.4:5");
    EXPECT_EQ(parse_socket_addr("[::1]:65535")->to_string(), "[::1]:65535");
    // 65536 is one past the largest 16-bit port. Brackets are required around IPv6 and refused
    // around IPv4, and signs, leading zeros and host names are refused too.
    for (const char* bad : {"1.2.3.4", "1.2.3.4:65536", "::1:5", "[::1]", "host:1", "1.2.3.4:", ":5", "[1.2.3.4]:5",
                            "1.2.3.4:+5", "01.2.3.4:5"})
        EXPECT_FALSE(parse_socket_addr(bad)) << bad;
    EXPECT_TRUE(parse_ip_addr("::"));
    EXPECT_TRUE(parse_ip_addr("255.255.255.255"));
    for (const char* bad : {"localhost", "1.2.3", "1.2.3.256", "[::1]", "", "1.2.3.4 "})
        EXPECT_FALSE(parse_ip_addr(bad)) << bad;
}

}  // namespace
}  // namespace vantorel_agent

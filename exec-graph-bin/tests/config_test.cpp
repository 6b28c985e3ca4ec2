// Reading the configuration file strictly and merging the command line over it.

#include <algorithm>
#include <iterator>
#include <random>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "exec-graph-bin/config.hpp"

namespace vantorel_agent {
namespace {

// Feeds TOML text to parse_config, paths to load_config, and a Config with an Arguments record to
// merge_cli_into_config. The first two return either a Config or an error whose message is checked
// word for word in places, since users see it. read_ok and read_error unwrap the side a test
// expects and record a failure for the other. The merge changes the Config in place and comes
// after reading, so that the command line can override the file.
Config read_ok(const std::string& text) {
    auto c = parse_config(text);
    if (!c) ADD_FAILURE() << c.error().message();
    return c ? std::move(*c) : Config{};
}

// The counterpart for text that must be refused. Accepted text is recorded as a failure and gives
// an empty string, which matches none of the expected reports.
std::string read_error(const std::string& text) {
    auto c = parse_config(text);
    if (c) {
        ADD_FAILURE() << "accepted: " << text;
        return {};
    }
    return c.error().message();
}

TEST(Config, EmptyTextIsTheDefaultConfiguration) { EXPECT_EQ(read_ok(""), Config{}); }

TEST(Config, SectionsWithoutKeysHoldTheirDefaults) {
    // A header alone is enough to make a section present, which is different from leaving it out:
    // the optional then holds a section filled with defaults.
    Config c = read_ok("[dashboard]\n[zenoh]\n[mavlink]\n[ros2]\n[px4]\n");
    EXPECT_EQ(c.dashboard->host.to_string(), "127.0.0.1");
    // The port has no default in the section; it stays unset, so that later code can tell it from
    // a port given as 0.
    EXPECT_FALSE(c.dashboard->port);
    EXPECT_TRUE(c.zenoh->connect.empty() && c.zenoh->listen.empty());
    EXPECT_FALSE(c.mavlink->messages);
    EXPECT_EQ(c.mavlink->mavlink_id, (std::pair<std::uint8_t, std::uint8_t>{255, 190}));
    EXPECT_FALSE(c.ros2->messages);
    EXPECT_EQ(c.px4->src_addr.to_string(), "0.0.0.0:30881");
    EXPECT_EQ(c.px4->px4_addr.to_string(), "127.0.0.1:18570");
}

TEST(Config, EveryKeyIsRead) {
    // The text mixes an inline table, dotted keys and headers, which all have to fill the same
    // kind of section. Keys outside a section must come before the first header, because TOML
    // would count later ones as part of that table.
    Config c = read_ok(R"(
project = "https://hub.example/projects/1/key"
rust_log = "debug"
plugins = ["mavlink", "ws://127.0.0.1:9000"]
dashboard = { host = "::1", port = 0, allowed_hosts = ["robot.local", "Editor.Example"] }
zenoh.connect = ["tcp/10.0.0.1:7447"]
zenoh.listen = ["tcp/0.0.0.0:7447"]
[mavlink]
messages = "dialects.zip"
mavlink_id = [1, 2, 3]
[ros2]
messages = "interfaces"
[px4]
src_addr = "[::]:14550"
px4_addr = "192.168.1.2:14540"
)");
    EXPECT_EQ(c.project, "https://hub.example/projects/1/key");
    EXPECT_EQ(c.rust_log, "debug");
    EXPECT_EQ(c.plugins, (std::vector<std::string>{"mavlink", "ws://127.0.0.1:9000"}));
    EXPECT_EQ(c.dashboard->host.to_string(), "::1");
    // A port of 0 is a value like any other and must not read as missing.
    EXPECT_EQ(c.dashboard->port, 0);
    // Host names keep their capitals as written in the file.
    EXPECT_EQ(c.dashboard->allowed_hosts, (std::vector<std::string>{"robot.local", "Editor.Example"}));
    EXPECT_EQ(c.zenoh->connect, std::vector<std::string>{"tcp/10.0.0.1:7447"});
    EXPECT_EQ(c.zenoh->listen, std::vector<std::string>{"tcp/0.0.0.0:7447"});
    EXPECT_EQ(c.mavlink->messages, "dialects.zip");
    // The file gives three numbers and the first two are kept. Too many are tolerated, while a
    // single one is refused below with "invalid length 1".
    EXPECT_EQ(c.mavlink->mavlink_id, (std::pair<std::uint8_t, std::uint8_t>{1, 2}));
    EXPECT_EQ(c.ros2->messages, "interfaces");
    EXPECT_EQ(c.px4->src_addr.to_string(), "[::]:14550");
    EXPECT_EQ(c.px4->px4_addr.to_string(), "192.168.1.2:14540");
}

TEST(Config, SectionsMayBeArraysOfTheirValuesInOrder) {
    // An array fills the section's keys by position: the first element is the dashboard's host or
    // the px4 source address. Keys beyond the end of the array keep their defaults.
    Config c = read_ok("dashboard = [\"10.0.0.1\"]\npx4 = [\"1.2.3.4:5\"]\n");
    EXPECT_EQ(c.dashboard->host.to_string(), "10.0.0.1");
    EXPECT_FALSE(c.dashboard->port);
    EXPECT_EQ(c.px4->src_addr.to_string(), "1.2.3.4:5");
    EXPECT_EQ(c.px4->px4_addr.to_string(), "127.0.0.1:18570");
}

TEST(Config, RefusalsNameThePlaceAndTheReason) {
    struct Case {
        std::string text;
        std::string position;
        std::string reason;
    };
    // An unknown key is reported where the key begins, a wrong value where the value begins. In
    // `port = 65536` seven characters come before the value, hence column 8; in `project = 1`
    // there are ten, hence column 11.
    const Case cases[] = {
        {"Project = \"x\"", "line 1, column 1",
         "unknown field `Project`, expected one of `project`, `rust_log`, `dashboard`, `zenoh`, `mavlink`, `ros2`, "
         "`px4`, `plugins`"},
        {"rust-log = \"x\"", "line 1, column 1", "unknown field `rust-log`"},
        {"[zenoh]\nconect = []", "line 2, column 1", "unknown field `conect`, expected `connect` or `listen`"},
        {"[ros2]\npath = \"x\"", "line 2, column 1", "unknown field `path`, expected `messages`"},
        {"[dashboard]\nport = 65536", "line 2, column 8", "invalid value: integer `65536`, expected u16"},
        {"[dashboard]\nport = -1", "line 2", "invalid value: integer `-1`, expected u16"},
        {"[dashboard]\nport = \"80\"", "line 2", "invalid type: string \"80\", expected u16"},
        {"[dashboard]\nhost = 5", "line 2", "invalid type: integer `5`, expected IP address"},
        {"[dashboard]\nhost = \"localhost\"", "line 2", "invalid IP address syntax"},
        {"[dashboard]\nhost = \"1.2.3.4:80\"", "line 2", "invalid IP address syntax"},
        {"[dashboard]\nallowed_hosts = \"robot.local\"", "line 2", "invalid type: string \"robot.local\", expected a sequence"},
        {"[px4]\nsrc_addr = \"1.2.3.4\"", "line 2", "invalid socket address syntax"},
        {"[px4]\npx4_addr = \"localhost:1\"", "line 2", "invalid socket address syntax"},
        {"[mavlink]\nmavlink_id = [1]", "line 2", "invalid length 1, expected a tuple of size 2"},
        {"[mavlink]\nmavlink_id = [1, 256]", "line 2", "invalid value: integer `256`, expected u8"},
        {"[zenoh]\nconnect = \"tcp/a:1\"", "line 2", "invalid type: string \"tcp/a:1\", expected a sequence"},
        {"plugins = [\"a\", 1]", "line 1", "invalid type: integer `1`, expected a string"},
        {"zenoh = \"on\"", "line 1", "invalid type: string \"on\", expected struct ConfigZenoh"},
        {"project = 1", "line 1, column 11", "invalid type: integer `1`, expected a string"},
        {"project = \"a\"\nproject = \"b\"", "line 2", ""},
        {"project = ", "line 1", ""},
    };
    for (const auto& c : cases) {
        std::string e = read_error(c.text);
        // The report must begin with the position, so nothing may be put in front of it.
        EXPECT_EQ(e.rfind("TOML parse error at " + c.position, 0), 0u) << c.text << "\n" << e;
        EXPECT_NE(e.find(c.reason), std::string::npos) << c.text << "\n" << e;
    }
}

TEST(Config, ErrorShowsTheLineWithACaret) {
    // The caret's line starts with the same gutter as the echoed line. After it come seven spaces,
    // which puts the caret under column 8, where 70000 begins.
    EXPECT_EQ(read_error("[dashboard]\nport = 70000\n"),
              "TOML parse error at line 2, column 8\n  |\n2 | port = 70000\n  |        ^\n"
              "invalid value: integer `70000`, expected u16");
}

// Text from the file reaches the terminal escaped and cut: the offending value, an unknown
// key, the echoed line; a long line is shown as a window with the caret still under its column.
TEST(Config, ErrorsEscapeAndCutTheFilesText) {
    const std::string esc = "\x1b[31m";
    struct Case {
        std::string text;
        std::string expected;  // the whole report
    };
    const Case cases[] = {
        // A raw control character in the line itself.
        {"project = 1 # " + esc,
         "TOML parse error at line 1, column 15\n  |\n1 | project = 1 # \\u{1b}[31m\n  |               ^\n"
         "Error while parsing comment: control characters other than TAB (U+0009) are explicitly prohibited in "
         "comments"},
        // The caret counts an escaped character by its shown width.
        {"x = 1 #\x01\x01 y", "TOML parse error at line 1, column 8\n  |\n1 | x = 1 #\\u{1}\\u{1} y\n  |        ^\n"
                              "Error while parsing comment: control characters other than TAB (U+0009) are "
                              "explicitly prohibited in comments"},
        {"project = \"p\"\nzenoh = \"\\u001b[31m\"",
         "TOML parse error at line 2, column 9\n  |\n2 | zenoh = \"\\u001b[31m\"\n  |         ^\n"
         "invalid type: string \"\\u{1b}[31m\", expected struct ConfigZenoh"},
        {"\"\\u001b[31m\" = 1",
         "TOML parse error at line 1, column 1\n  |\n1 | \"\\u001b[31m\" = 1\n  | ^\n"
         "unknown field `\\u{1b}[31m`, expected one of `project`, `rust_log`, `dashboard`, `zenoh`, `mavlink`, "
         "`ros2`, `px4`, `plugins`"},
    };
    for (const Case& c : cases) EXPECT_EQ(read_error(c.text), c.expected);

    // A 2 MB line: a window from 64 characters before the column.
    const std::string filler(2'000'000, 'a');
    // The string is closed properly, so the error is the stray x behind it, at column 2,000,014:
    // 11 characters up to the opening quote, the filler, the closing quote and a space come first.
    const std::string e = read_error("project = \"" + filler + "\" x");
    // The limit shows that the line is not echoed whole. A failure prints no more than the first
    // 2,000 characters, so as not to flood the test log.
    EXPECT_LT(e.size(), 1'000u) << e.substr(0, 2'000);
    // The 64 characters before the x are 62 of the filler, the quote and the space. The ellipsis
    // in front takes one more column, so the caret is moved by 65 spaces.
    const std::string shown = "1 | \u2026" + std::string(62, 'a') + "\" x\n  | " + std::string(65, ' ') + "^\n";
    EXPECT_NE(e.find(shown), std::string::npos) << e;
}

// Texts that break toml++'s own invariants (an assertion, or an unreachable point without
// assertions) are refused like any other malformed text, in every build.
TEST(Config, MalformedTextIsRefusedInEveryBuild) {
    // U+031A is a combining mark, put here where a key or a table name begins or goes on, and
    // inside a multi-line string that is never closed. The other texts open brackets or braces
    // that they do not close properly.
    const std::string cases[] = {
        "[`x]",
        "[[\n",
        "x = [}",
        "\u031A",
        "a\u031A = 1",
        "[a\u031A]",
        "x = \"\"\"\u031A",
        "x = { y\u031A = 1 }",
        // Valid, but refused: toml++ tests the first character after a line-ending backslash.
        "x = \"\"\"\\\n  \u00e9\"\"\"",
    };
    for (const std::string& text : cases) {
        auto c = parse_config(text);
        EXPECT_FALSE(c.has_value()) << text;
    }
    // Such characters stay welcome in strings and comments.
    EXPECT_EQ(read_ok("# caf\u00e9 \u031A\nproject = \"caf\u00e9\u031A\"\nrust_log = \"\"\"\u00e9\\\n x\"\"\"").project,
              "caf\u00e9\u031A");

    // A brief fuzz from these and a valid file: random pieces inserted, bytes removed. Every
    // text is read or refused with a report; none aborts or reaches undefined behaviour.
    const std::string pieces[] = {"[", "]", "[[", "`", "\"", "'", "\"\"\"", "'''", "\\", "\\u", "\n", "\r", "=",
                                  "{", "}", ",", "#", " ", "\t", "\u031A", "\u00e9", "\u3000", "\uFEFF", "\u2028",
                                  "\u00a0", "\x01", "\x7f", "\xff", "1", "a", ".", "-", "+", "e", "T", ":", "0x"};
    // Starting from texts that are already awkward keeps the random edits close to the places
    // where the parser is most easily upset.
    std::vector<std::string> seeds(std::begin(cases), std::end(cases));
    seeds.push_back("project = \"a\"\nrust_log = 'info'\nplugins = [\"x\", '''y''']\n[zenoh]\nconnect = []\n"
                    "[dashboard]\nport = 80 # c\n[[mavlink]]\nmavlink_id = [1, 2]\nx = \"\"\"a\\\n b\"\"\"\n");
    // The seed is fixed and the output of mt19937 is laid down by the standard, so a failing round
    // comes back with the same text on the next run.
    std::mt19937 random(41);
    std::size_t read = 0;
    for (int round = 0; round < 20'000; ++round) {
        std::string text = seeds[random() % seeds.size()];
        // Between one and four edits are made to a text.
        for (unsigned edits = 1 + random() % 4; edits > 0; --edits) {
            // The position may equal the size, which lets an insertion append at the end. For an
            // empty text it is 0.
            const std::size_t at = text.empty() ? 0 : random() % (text.size() + 1);
            // About one edit in four removes bytes. The start is clamped to the last byte, so that
            // something is removed even when the position is the end, and erase itself stops at
            // the end of the text. Bytes are cut without regard to UTF-8, so broken sequences come
            // up as well.
            if (random() % 4 == 0 && !text.empty())
                text.erase(std::min(at, text.size() - 1), 1 + random() % 3);
            else
                text.insert(at, pieces[random() % std::size(pieces)]);
        }
        auto c = parse_config(text);
        if (c) {
            ++read;
            continue;
        }
        const std::string& e = c.error().message();
        // A refusal either gives a position or is the general "malformed configuration"; any other
        // message means that an error slipped through unreported in the usual form.
        EXPECT_TRUE(e.starts_with("TOML parse error at line ") || e == "malformed configuration") << text << "\n" << e;
    }
    // At least one text must have been accepted. Otherwise the rounds would have exercised nothing
    // but refusals.
    EXPECT_GT(read, 0u);
}

TEST(Config, LoadErrorsNameTheFileOnce) {
    // The path comes from load_config itself, in the form "path: reason", so a caller that adds
    // its own prefix need not repeat it.
    auto c = load_config("/no/such/dir/agent.toml");
    ASSERT_FALSE(c);
    EXPECT_EQ(c.error().message(), "/no/such/dir/agent.toml: not found");
    auto device = load_config("/dev/zero");  // read whole, it exhausted memory
    ASSERT_FALSE(device);
    // The file type decides, not the content: /dev/zero never ends, so reading it to find out
    // would not finish.
    EXPECT_EQ(device.error().message(), "/dev/zero: not a regular file");
}

// Lists grow, with the file's entries first and the command line's after them, while single values
// such as the port are replaced: 9100 takes the place of 9000.
TEST(Config, CommandLineAddsToTheFileAndOverridesItsValues) {
    Config c = read_ok("plugins = [\"file\"]\n[zenoh]\nconnect = [\"tcp/a:1\"]\n[dashboard]\nport = 9000\n");
    Arguments a;
    a.zconnect = {"tcp/b:2"};
    a.zlisten = {"tcp/c:3"};
    a.web_port = 9100;
    a.load = {"cli1", "cli2"};
    merge_cli_into_config(c, a);
    EXPECT_EQ(c.zenoh->connect, (std::vector<std::string>{"tcp/a:1", "tcp/b:2"}));
    EXPECT_EQ(c.zenoh->listen, std::vector<std::string>{"tcp/c:3"});
    EXPECT_EQ(c.dashboard->port, 9100);
    EXPECT_EQ(c.plugins, (std::vector<std::string>{"file", "cli1", "cli2"}));
    // The plugin list is moved out of the arguments, so code that runs after the merge has to take
    // the plugins from the configuration.
    EXPECT_TRUE(a.load.empty());
    EXPECT_EQ(a.zconnect, std::vector<std::string>{"tcp/b:2"});  // copied, not moved
}

// An option creates the section it belongs to and leaves the rest at its defaults, just as an
// empty section in the file would.
TEST(Config, CommandLineOptionsCreateTheirSections) {
    {
        Config c;
        Arguments a;
        a.web_host = parse_ip_addr("::1");
        merge_cli_into_config(c, a);
        EXPECT_EQ(c.dashboard->host.to_string(), "::1");
        EXPECT_FALSE(c.dashboard->port);
        // A web option must not bring up zenoh along with it.
        EXPECT_FALSE(c.zenoh);
    }
    {
        Config c;
        Arguments a;
        a.web_port = 8080;
        a.zlisten = {"tcp/0.0.0.0:1"};
        merge_cli_into_config(c, a);
        // The port alone creates the section, and the host then falls back to the loopback
        // address.
        EXPECT_EQ(c.dashboard->host.to_string(), "127.0.0.1");
        EXPECT_EQ(c.dashboard->port, 8080);
        // A listen endpoint is enough to switch zenoh on, without --zenoh.
        EXPECT_TRUE(c.zenoh);
    }
    {
        Config c;
        Arguments a;
        a.zenoh = true;
        a.web = true;
        merge_cli_into_config(c, a);
        // The plain flags carry no values, so the sections they create equal default ones.
        EXPECT_EQ(c.zenoh, ConfigZenoh{});
        EXPECT_EQ(c.dashboard, ConfigDashboard{});
    }
    {
        Config c = read_ok("[dashboard]\nhost = \"10.0.0.1\"\nport = 1\n");
        Arguments a;
        // No host or port is given beside the flag, so there is nothing that could replace what
        // the file says.
        a.web = true;
        merge_cli_into_config(c, a);
        EXPECT_EQ(c.dashboard->host.to_string(), "10.0.0.1");  // --web keeps the file's section
        EXPECT_EQ(c.dashboard->port, 1);
    }
}

}  // namespace
}  // namespace vantorel_agent

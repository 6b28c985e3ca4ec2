// Parsing the command line into the record: values, lists in command-line order, root
// options after a subcommand's name, defaults, help and usage errors.

#include <string>
#include <variant>
#include <vector>

#include <gtest/gtest.h>

#include "exec-graph-bin/cli.hpp"

namespace vantorel_agent {
namespace {

// Calls parse_arguments directly, without starting a process, and checks the record or the exit it
// returns. The outcome is a variant: Arguments when the line is accepted, ParseExit with a code
// and two texts for help and usage errors. parse_ok and parse_exit put a program name in front,
// unwrap the alternative they expect, and record a test failure with an empty value when they get
// the other. Whether a value makes sense for the run is not decided here; the tests cover syntax,
// ranges, conflicts and defaults.
Arguments parse_ok(std::vector<std::string> args) {
    args.insert(args.begin(), "/some/path/agent-binary");
    auto outcome = parse_arguments(args);
    // The parser's own error text goes into the failure, since the caller sees nothing but an
    // empty record.
    if (auto* exit = std::get_if<ParseExit>(&outcome)) {
        ADD_FAILURE() << "parse failed: " << exit->err;
        return {};
    }
    return std::get<Arguments>(std::move(outcome));
}

// The counterpart for lines that must end the program: help, with code 0, and usage errors, with
// code 2. An accepted line is recorded as a failure.
ParseExit parse_exit(std::vector<std::string> args) {
    args.insert(args.begin(), "agent");
    auto outcome = parse_arguments(args);
    if (auto* exit = std::get_if<ParseExit>(&outcome)) return *exit;
    ADD_FAILURE() << "parse succeeded";
    return {};
}

TEST(Cli, NoArgumentsGiveAnEmptyRecord) {
    Arguments a = parse_ok({});
    // These are optionals, so the test is whether they were given at all; a port given as 0 would
    // count as present.
    EXPECT_FALSE(a.config || a.zid || a.web_host || a.web_port || a.command);
    EXPECT_FALSE(a.zenoh || a.web || a.version);
    EXPECT_TRUE(a.zconnect.empty() && a.zlisten.empty() && a.load.empty());
    EXPECT_EQ(a.verbose, 0);
    EXPECT_EQ(a.quiet, 0);
}

TEST(Cli, RootOptionsMayFollowTheSubcommand) {
    // --web, -vv and --config stand after the subcommand's name and still land in the root record,
    // not in commands::Run.
    Arguments a = parse_ok({"run", "https://hub/projects/1/key", "--web", "-vv", "--config", "agent.toml"});
    ASSERT_TRUE(a.command);
    // std::get throws when the variant holds another subcommand, which GoogleTest reports as a
    // failure of this test.
    const auto& run = std::get<commands::Run>(*a.command);
    EXPECT_EQ(run.url, "https://hub/projects/1/key");
    EXPECT_FALSE(run.sim_time);
    // The default speed is 1, and simulated time stays off unless asked for.
    EXPECT_EQ(run.speed, 1.0f);
    EXPECT_TRUE(a.web);
    EXPECT_EQ(a.verbose, 2);
    EXPECT_EQ(a.config, "agent.toml");
}

TEST(Cli, ListsKeepCommandLineOrderAcrossBothLevels) {
    // The line mixes the spellings "--zconnect D", "--zconnect=C", "-l p1" and "-lp3". Values
    // given before and after list-nodes end up in one list, so D follows A and C.
    Arguments a = parse_ok({"--zconnect", "A", "--zlisten", "B", "--zconnect=C", "-l", "p1", "list-nodes",
                            "--zconnect", "D", "--load", "p2", "-lp3"});
    EXPECT_EQ(a.zconnect, (std::vector<std::string>{"A", "C", "D"}));
    EXPECT_EQ(a.zlisten, std::vector<std::string>{"B"});
    EXPECT_EQ(a.load, (std::vector<std::string>{"p1", "p2", "p3"}));
}

TEST(Cli, CountsAddUpAndStopAt255) {
    EXPECT_EQ(parse_ok({"-vvv"}).verbose, 3);
    // One -v before the subcommand and two after it add up to 3, and the long form counts like the
    // short one.
    EXPECT_EQ(parse_ok({"-v", "run", "-v", "--verbose"}).verbose, 3);
    EXPECT_EQ(parse_ok({"-qq"}).quiet, 2);
    // The count saturates: 300 flags give 255, where a count that wrapped at eight bits would give
    // 44.
    std::vector<std::string> many(300, "-v");
    EXPECT_EQ(parse_ok(many).verbose, 255);
}

TEST(Cli, ValuesAreCheckedAndConverted) {
    // A UUID may come in braces and capitals, with the urn:uuid: prefix, or as 32 digits without
    // hyphens. Each form is read into the same value and printed in lower case with hyphens.
    Arguments a = parse_ok({"--web-host", "::1", "--web-port", "65535", "--zid",
                            "{67E55044-10B1-426F-9247-BB680E5FE0C8}"});
    EXPECT_EQ(a.web_host->to_string(), "::1");
    // 65535 is the highest port accepted; 65536 is among the usage errors.
    EXPECT_EQ(a.web_port, 65535);
    EXPECT_EQ(a.zid->to_string(), "67e55044-10b1-426f-9247-bb680e5fe0c8");
    EXPECT_EQ(parse_ok({"--web-host", "0.0.0.0"}).web_host->to_string(), "0.0.0.0");
    EXPECT_EQ(parse_ok({"--zid", "urn:uuid:67e55044-10b1-426f-9247-bb680e5fe0c8"}).zid->to_string(),
              "67e55044-10b1-426f-9247-bb680e5fe0c8");
    EXPECT_EQ(parse_ok({"--zid", "67e5504410b1426f9247bb680e5fe0c8"}).zid->to_string(),
              "67e55044-10b1-426f-9247-bb680e5fe0c8");
}

TEST(Cli, SubcommandsFillTheirVariants) {
    // bench is a second name for benchmark, and without -i the count is 2000000.
    EXPECT_EQ(std::get<commands::Benchmark>(*parse_ok({"bench"}).command).iterations, 2000000u);
    EXPECT_EQ(std::get<commands::Benchmark>(*parse_ok({"benchmark", "-i", "10"}).command).iterations, 10u);
    // The highest 32-bit unsigned value still fits.
    EXPECT_EQ(std::get<commands::Benchmark>(*parse_ok({"benchmark", "-i", "4294967295"}).command).iterations,
              4294967295u);

    // Each -i adds one entry, and the parser does not split a value at its comma: "2,3" stays one
    // input.
    auto run_node = std::get<commands::RunNode>(*parse_ok({"run-node", "math/add", "-i", "1", "-i", "2,3"}).command);
    EXPECT_EQ(run_node.node_type, "math/add");
    EXPECT_EQ(run_node.input, (std::vector<std::string>{"1", "2,3"}));
    EXPECT_FALSE(run_node.repeat);
    EXPECT_FALSE(run_node.dump);

    // -S and -s differ only in case: the first turns simulated time on, the second takes the
    // speed. A speed of 0 is accepted and is not mistaken for a missing one.
    auto run = std::get<commands::Run>(*parse_ok({"run", "-S", "-s", "0"}).command);
    EXPECT_FALSE(run.url);
    EXPECT_TRUE(run.sim_time);
    EXPECT_EQ(run.speed, 0.0f);

    // Without arguments both stay unset, so the code that runs the upgrade can tell a default from
    // a choice.
    auto upgrade = std::get<commands::Upgrade>(*parse_ok({"upgrade"}).command);
    EXPECT_FALSE(upgrade.version || upgrade.arch);
    // The version is positional and the architecture an option. -d sets the dry run and leaves
    // force alone.
    upgrade = std::get<commands::Upgrade>(*parse_ok({"upgrade", "dev", "--arch", "aarch64-linux", "-d"}).command);
    EXPECT_EQ(upgrade.version, "dev");
    EXPECT_EQ(upgrade.arch, "aarch64-linux");
    EXPECT_TRUE(upgrade.dry_run);
    EXPECT_FALSE(upgrade.force);

    auto expr = std::get<commands::Expr>(*parse_ok({"expr", "a+b", "-o", "out.json"}).command);
    EXPECT_EQ(expr.expr, "a+b");
    EXPECT_EQ(expr.output, "out.json");
    EXPECT_EQ(std::get<commands::Migrate>(*parse_ok({"migrate", "g.json"}).command).path, "g.json");
    EXPECT_EQ(std::get<commands::Print>(*parse_ok({"print", "version"}).command).info, "version");
    EXPECT_EQ(std::get<commands::DumpMeta>(*parse_ok({"dump-meta", "m.json"}).command).path, "m.json");
    EXPECT_TRUE(std::get<commands::ListTypes>(*parse_ok({"list-types", "-a"}).command).all);
    EXPECT_FALSE(std::get<commands::ListNodes>(*parse_ok({"list-nodes"}).command).all);
    auto publish = std::get<commands::Publish>(*parse_ok({"publish", "my/node", "link", "-f"}).command);
    EXPECT_EQ(publish.node_type, "my/node");
    EXPECT_EQ(publish.url, "link");
    EXPECT_TRUE(publish.force);
    EXPECT_TRUE(std::holds_alternative<commands::Hub>(*parse_ok({"hub"}).command));
    EXPECT_EQ(std::get<commands::Dbg>(*parse_ok({"dbg", "x.json"}).command).url, "x.json");
}

// Unlike --help, --version does not end the parsing: the record carries the flag together with the
// subcommand, and the caller decides what to do with them.
TEST(Cli, VersionBeforeASubcommandIsAFlag) {
    Arguments a = parse_ok({"--version", "run", "link"});
    EXPECT_TRUE(a.version);
    EXPECT_TRUE(a.command);
}

// Help is also returned as a ParseExit, but with code 0, its text in out and nothing in err.
TEST(Cli, HelpGoesToStandardOutputWithCode0) {
    ParseExit root = parse_exit({"-h"});
    EXPECT_EQ(root.code, 0);
    EXPECT_EQ(root.err, "");
    EXPECT_NE(root.out.find("Usage: vantorel-agent"), std::string::npos) << root.out;
    ParseExit run = parse_exit({"run", "--help"});
    EXPECT_EQ(run.code, 0);
    EXPECT_NE(run.out.find("Usage: vantorel-agent run"), std::string::npos) << run.out;
    EXPECT_NE(run.out.find("use simulated time"), std::string::npos);
    // the executable's file name does not name the program
    EXPECT_EQ(root.out.find("agent-binary"), std::string::npos);
}

TEST(Cli, UsageErrorsExitWith2) {
    // An option that takes one value may not be repeated, not even once before and once after the
    // subcommand. `--speed 1` fails because speed belongs to run and is unknown at the root.
    const std::vector<std::vector<std::string>> cases = {
        {"help"}, {"-v", "-q"}, {"--config", "a", "run", "-c", "b"}, {"--zid", "a", "run", "--zid", "b"},
        {"--web", "run", "--web"}, {"--web-port", "65536"}, {"--web-host", "example.org"}, {"--zid", "x"},
        {"run", "-V"}, {"expr", "x"}, {"print"}, {"--speed", "1"}, {"run", "--speed", "1", "--speed", "2"},
        {"upgrade", "--arch"}, {"run-node", "n", "--dump", "--dump"},
    };
    for (const auto& args : cases) {
        ParseExit e = parse_exit(args);
        EXPECT_EQ(e.code, 2) << args[0];
        EXPECT_EQ(e.out, "");
        EXPECT_EQ(e.err.rfind("error: ", 0), 0u) << e.err;
        EXPECT_NE(e.err.find("Usage: vantorel-agent"), std::string::npos) << e.err;
    }
    // The conflict is found although the two flags stand at different levels, and the message uses
    // the long name --quiet for the -q that was typed.
    EXPECT_NE(parse_exit({"-v", "run", "-q"}).err.find("--quiet"), std::string::npos);
    EXPECT_NE(parse_exit({"print"}).err.find("Usage: vantorel-agent print"), std::string::npos);
}

TEST(Cli, ExtraArgumentsAreListedInCommandLineOrder) {
    // The arguments, the exact first line of the report, and whether the tip about -i must follow.
    struct Case {
        std::vector<std::string> args;
        std::string first_line;
        bool hint;
    };
    // run-node takes one positional, the node type, so 2 and 3 are left over. An -i takes a single
    // value, so in `-i 1 2` the 2 is left over and the wording turns to the singular. run has no
    // -i and therefore gets no tip.
    const Case cases[] = {
        {{"run-node", "math/integer/add", "2", "3"}, "error: The following arguments were not expected: 2 3", true},
        {{"run-node", "math/integer/add", "-i", "1", "2"}, "error: The following argument was not expected: 2", true},
        {{"run", "a", "b", "c"}, "error: The following arguments were not expected: b c", false},
    };
    for (const Case& c : cases) {
        ParseExit e = parse_exit(c.args);
        EXPECT_EQ(e.code, 2);
        // The first line alone is compared; the usage text and any tip come after it.
        EXPECT_EQ(e.err.substr(0, e.err.find('\n')), c.first_line) << e.err;
        EXPECT_EQ(e.err.find("tip: give the node's inputs with -i") != std::string::npos, c.hint) << e.err;
    }
    // The tip is built from the values left over, so 2 and 3 become `-i 2 -i 3`, ready to be
    // typed.
    EXPECT_NE(parse_exit({"run-node", "n", "2", "3"}).err.find("one for each value: -i 2 -i 3\n"), std::string::npos);
}

}  // namespace
}  // namespace vantorel_agent

// The executable's command line, configuration file, version output and exit codes, run as
// a user runs them.

#include <string>
#include <vector>

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <gtest/gtest.h>

#include "exec-graph-bin/tests/e2e_support.hpp"

namespace vantorel_agent::e2e {
namespace {

// Runs the built executable with real arguments and compares its exit code, standard output and
// standard error with what a user should see. A single case goes through run_agent; tables of
// cases go through run_agents, whose results are read by the index of their argument list. Three
// exit codes matter: 0 for success, 1 for a run that fails after parsing, and 2 for a command line
// that is refused. Logged errors are looked for on standard output, while usage errors and
// complaints about RUST_LOG are looked for on standard error. Configuration files are written to a
// TempDir before the agent that reads them starts.
TEST(CliE2e, HelpListsTheVisibleVocabularyOnStandardOutput) {
    AgentRun r = run_agent({"--help"});
    EXPECT_EQ(r.exit_code, 0);
    EXPECT_EQ(r.err, "");
    EXPECT_TRUE(contains(r.out, "vantorel-agent")) << r.out;
    for (const char* visible :
         {"--config", "load config from the given file", "--zenoh", "start zenoh router", "--zconnect",
          "zenoh connect endpoint, e.g. 'tcp/localhost:7447'", "--zlisten", "--load",
          "load plugins from the given file/url", "--web", "start web interface", "--web-host", "--web-port",
          "increase logging verbosity", "decrease logging verbosity", "print this help message",
          "print version and build info", "execute a project", "run zenoh router with rest+websocket plugins",
          "run a single node once with given inputs", "execute built-in benchmark", "list all available types",
          "list all available nodes", "publish a single node into Vantorel hub", "run REPL debugger",
          "generate graph from a math expression", "dump built-in node specs",
          "upgrade executable to the latest version"})
        EXPECT_TRUE(contains(r.out, visible)) << visible;
    // The parser accepts --zid, migrate and bench, but the help must not advertise them. The alias
    // is searched for with a comma on either side because plain "bench" also occurs in the visible
    // "benchmark".
    for (const char* hidden : {"--zid", "migrate", "print debug information", "bench,", ", bench"})
        EXPECT_FALSE(contains(r.out, hidden)) << hidden;
}

// A subcommand's help lists its own arguments together with the root options that may follow its
// name. --version is missing from it because it is not accepted there: `run --version` is one of
// the usage errors below.
TEST(CliE2e, SubcommandHelpShowsItsArgumentsAndTheRootOptions) {
    AgentRun r = run_agent({"run", "--help"});
    EXPECT_EQ(r.exit_code, 0);
    for (const char* text : {"input file or project link", "use simulated time", "speed factor for simulated time",
                             "--sim-time", "--speed", "--config", "--web"})
        EXPECT_TRUE(contains(r.out, text)) << text;
    EXPECT_FALSE(contains(r.out, "--version")) << r.out;

    // The short -h must work after a subcommand too. The "(required)" mark agrees with the parser,
    // which refuses `expr 1+2` for want of -o.
    AgentRun expr = run_agent({"expr", "-h"});
    EXPECT_EQ(expr.exit_code, 0);
    EXPECT_TRUE(contains(expr.out, "math expression"));
    EXPECT_TRUE(contains(expr.out, "output file, *.json"));
    EXPECT_TRUE(contains(expr.out, "-o, --output <OUTPUT> (required)")) << expr.out;

    AgentRun print = run_agent({"print", "--help"});
    EXPECT_EQ(print.exit_code, 0);
    EXPECT_TRUE(contains(print.out, "information to print out: version, build-date or release-channel")) << print.out;
}

// A refused command line leaves standard output empty, so a script that captures the output never
// mistakes a usage text for a result.
TEST(CliE2e, UsageErrorsGoToStandardErrorWithExitCode2) {
    // Numbers sit just outside their range: 65536 is one past the highest port, 4294967296 one
    // past the highest iteration count. Conflicts and repeats are tried within one level and
    // across both, as in `-v run -q`, since root options may stand on either side of the
    // subcommand. `help` is listed because help is an option here and not a subcommand.
    const std::vector<std::vector<std::string>> cases = {
        {"help"},
        {"frobnicate"},
        {"--no-such-option"},
        {"-v", "-q"},
        {"run", "-q", "-v"},
        {"-v", "run", "-q"},
        {"--config", "a", "--config", "b"},
        {"--config", "a", "run", "--config", "b"},
        {"--zenoh", "--zenoh"},
        {"--web-port", "65536"},
        {"--web-port", "-1"},
        {"--web-host", "localhost"},
        {"--web-host", "1.2.3.4:80"},
        {"--zid", "not-a-uuid"},
        {"run", "-V"},
        {"run", "--version"},
        {"expr", "1+2"},
        {"dump-meta"},
        {"migrate"},
        {"print"},
        {"run-node"},
        {"benchmark", "-i", "-1"},
        {"benchmark", "-i", "4294967296"},
        {"benchmark", "-i", "ten"},
        {"run", "--speed", "fast"},
        {"run", "--sim-time=yes"},
        {"run", "a", "b"},
        {"--config"},
        {"list-nodes", "--all", "--all"},
    };
    const std::vector<AgentRun> runs = run_agents(cases);
    for (std::size_t i = 0; i < cases.size(); ++i) {
        // The joined arguments go into the failure messages, as the loop would otherwise not tell
        // which case failed.
        std::string shown;
        for (const auto& a : cases[i]) shown += a + " ";
        const AgentRun& r = runs[i];
        EXPECT_EQ(r.exit_code, 2) << shown << "\n" << r.err;
        EXPECT_EQ(r.out, "") << shown;
        // The check stops at the program's name because the usage line goes on with the subcommand
        // when the error lies inside one.
        EXPECT_TRUE(contains(r.err, "Usage: vantorel-agent")) << shown << "\n" << r.err;
        EXPECT_TRUE(contains(r.err, "--help")) << shown;
    }
}

// The report has to quote the refused value, and its usage line is that of the subcommand in which
// parsing failed, not the root's.
TEST(CliE2e, UsageErrorNamesTheOffendingArgumentAndTheCommandsUsage) {
    AgentRun r = run_agent({"benchmark", "-i", "4294967296"});
    EXPECT_TRUE(contains(r.err, "4294967296")) << r.err;
    EXPECT_TRUE(contains(r.err, "Usage: vantorel-agent benchmark")) << r.err;
    // For an option's value both the value and the option are named, so that the user can find it
    // in a long command line.
    AgentRun zid = run_agent({"--zid", "xyz"});
    EXPECT_TRUE(contains(zid.err, "xyz")) << zid.err;
    EXPECT_TRUE(contains(zid.err, "--zid")) << zid.err;
}

// The subcommands after --version would have work to do or a missing file to complain about. Exit
// code 0 and nothing beyond the build information show that they were not run.
TEST(CliE2e, VersionPrintsTheBuildInformationAndRunsNothingElse) {
    for (const AgentRun& r : run_agents(
             {{"--version"}, {"-V"}, {"--version", "run", "link"}, {"--version", "migrate", "/no/such/file"}})) {
        EXPECT_EQ(r.exit_code, 0) << r.err << r.out;
        // The output is taken apart line by line. The fifth getline has to fail, which proves that
        // there are no more than four lines.
        std::istringstream lines(r.out);
        std::string l1, l2, l3, l4, extra;
        std::getline(lines, l1);
        std::getline(lines, l2);
        std::getline(lines, l3);
        std::getline(lines, l4);
        EXPECT_FALSE(static_cast<bool>(std::getline(lines, extra))) << r.out;
        // rfind with position 0 can match only at the start, so a result of 0 means that the line
        // begins with the text. The same idiom serves for the other labels.
        EXPECT_EQ(l1.rfind("version:  v", 0), 0u) << l1;
        EXPECT_TRUE(contains(l1, " (stable)")) << l1;
        EXPECT_EQ(l2.rfind("date:     ", 0), 0u) << l2;
        // The label takes 10 characters and the date 10 more, which makes 20.
        EXPECT_EQ(l2.size(), 20u) << l2;  // yyyy-mm-dd
        // The whole line is compared, so this test passes only for an x86_64 Linux build with the
        // GNU ABI.
        EXPECT_EQ(l3, "arch:     x86_64-linux-gnu");
        EXPECT_EQ(l4.rfind("compiler: ", 0), 0u) << l4;
        // "compiler: " is itself 10 characters long; anything above that means a compiler is named
        // after it.
        EXPECT_GT(l4.size(), 10u);
    }
}

// print is meant for scripts: a known word gives one bare line with no label, and an unknown one
// fails with code 1.
TEST(CliE2e, PrintWritesOneLineOrFailsForAnUnknownWord) {
    AgentRun version = run_agent({"print", "version"});
    EXPECT_EQ(version.exit_code, 0);
    EXPECT_EQ(version.out.rfind("v", 0), 0u);
    // The first newline is also the last character, hence exactly one line. Empty output would
    // pass too, since both sides become npos, but the check for the leading "v" already rules that
    // out.
    EXPECT_EQ(version.out.find('\n'), version.out.size() - 1) << version.out;
    // The channel has its own word, so it must not be mixed into the version as it is in the
    // output of --version.
    EXPECT_FALSE(contains(version.out, "stable"));

    AgentRun channel = run_agent({"print", "release-channel"});
    EXPECT_EQ(channel.exit_code, 0);
    EXPECT_EQ(channel.out, "stable-x86_64-linux\n");

    AgentRun date = run_agent({"print", "build-date"});
    EXPECT_EQ(date.exit_code, 0);
    // Ten characters of date and the newline make 11.
    EXPECT_EQ(date.out.size(), 11u) << date.out;

    // The line names the word given and lists the words there are.
    for (const char* word : {"Version", "build_date", "", "bogus"}) {
        // NO_COLOR keeps escape codes out of the line, so that level, target and message can be
        // compared as one piece of text. Words are matched exactly: "Version" fails for its
        // capital and "build_date" for its underscore. An empty word still counts as an argument,
        // so it ends with code 1 here and not with the usage error that `print` alone gives.
        AgentRun r = run_agent({"print", word}, {.env = {{"NO_COLOR", "1"}}});
        EXPECT_EQ(r.exit_code, 1) << word;
        // Comparing the end of the output leaves open what the log writes before the level.
        EXPECT_TRUE(r.out.ends_with("ERROR vantorel_agent: unknown print command `" + std::string(word) +
                                    "`: the words are version, build-date and release-channel\n"))
            << r.out;
    }
}

// An empty command line parses well, so this is a failed run with code 1 and a logged message, not
// a usage error with code 2.
TEST(CliE2e, NoSubcommandAndNoServiceFails) {
    AgentRun r = run_agent({});
    EXPECT_EQ(r.exit_code, 1);
    EXPECT_TRUE(contains(r.out, "no services to run, use --web or --zenoh")) << r.out;
}

TEST(CliE2e, ConfigFileThatCannotBeLoadedStopsBeforeAnythingRuns) {
    TempDir dir;
    // The key is misspelled on purpose: an unknown key must be refused, because ignoring it would
    // silently drop the user's endpoint.
    dir.write("bad.toml", "[zenoh]\nconect = [\"tcp/1.2.3.4:7447\"]\n");
    dir.write("syntax.toml", "project = \n");
    // The byte 0xE9 opens a three-byte sequence in UTF-8, and the quote after it cannot continue
    // one, so the text is invalid UTF-8.
    dir.write("latin1.toml", "project = \"caf\xe9\"\n");
    dir.write("port.toml", "[dashboard]\nport = 65536\n");
    // One configuration path and the pieces of text its report must contain.
    struct Case {
        std::string file;
        std::vector<std::string> expected;
    };
    // The cases fail at different stages: finding the file, reading it, decoding it, parsing it
    // and checking its values. missing.toml is never written, and the last case hands over the
    // directory itself.
    const Case cases[] = {
        {dir.file("missing.toml"), {"failed to load config file: " + dir.file("missing.toml") + ": not found"}},
        {dir.file("bad.toml"),
         {"failed to load config file: " + dir.file("bad.toml") + ": TOML parse error at line 2, column 1",
          "unknown field `conect`, expected `connect` or `listen`"}},
        {dir.file("syntax.toml"), {"failed to load config file: " + dir.file("syntax.toml") + ": TOML parse error at line 1"}},
        {dir.file("latin1.toml"),
         {"failed to load config file: " + dir.file("latin1.toml") + ": stream did not contain valid UTF-8"}},
        {dir.file("port.toml"), {"invalid value: integer `65536`, expected u16"}},
        {dir.path(), {"failed to load config file: " + dir.path() + ": Is a directory"}},
    };
    // --version would print; the failed load stops the program first
    std::vector<std::vector<std::string>> arg_lists;
    for (const auto& c : cases) arg_lists.push_back({"--config", c.file, "--version"});
    const std::vector<AgentRun> runs = run_agents(arg_lists);
    for (std::size_t i = 0; i < std::size(cases); ++i) {
        const Case& c = cases[i];
        const AgentRun& r = runs[i];
        EXPECT_EQ(r.exit_code, 1) << c.file;
        EXPECT_FALSE(contains(r.out, "version:")) << r.out;
        for (const auto& part : c.expected) EXPECT_TRUE(contains(r.out, part)) << part << "\n" << r.out;
    }
}

// Both ways of turning a service on are tried, in the file and on the command line. Each is
// recognised by a message that the service gives once it really starts.
TEST(CliE2e, ConfigFileAndCommandLineSwitchServicesOn) {
    TempDir dir;
    // a section or an option switches the service on; the web service on a port that is taken
    // stops the agent after one error
    boost::asio::io_context io;
    // Port 0 lets the system pick a free port. The acceptor stays open until the test ends, so the
    // agent's own bind to that port has to fail; closing it earlier would let the web service
    // start.
    boost::asio::ip::tcp::acceptor taken(io, {boost::asio::ip::make_address("127.0.0.1"), 0});
    const std::string port = std::to_string(taken.local_endpoint().port());
    dir.write("web.toml", "[dashboard]\nport = " + port + "\n");
    dir.write("empty.toml", "");
    for (const auto& args : {std::vector<std::string>{"--config", dir.file("web.toml")},
                             std::vector<std::string>{"--web-port", port}}) {
        AgentRun web = run_agent(args);
        EXPECT_EQ(web.exit_code, 1) << web.out;
        EXPECT_TRUE(contains(web.out, "Could not bind to 127.0.0.1:" + port + ": ")) << web.out;
    }
    RunOptions until_open;
    // A zenoh session keeps the agent running, so the test has to end it. The callback returns
    // false until the output shows that the session is open, and then sends SIGINT. Sending it
    // sooner could stop the agent before the line that is checked below.
    until_open.on_output = [](pid_t pid, const std::string& out) {
        if (!contains(out, "zenoh peer session")) return false;
        kill(pid, SIGINT);
        return true;
    };
    // Listening on port 0 avoids clashes with other programs. The test sets up no peer at the
    // connect endpoint; the session is expected to open all the same.
    AgentRun zenoh = run_agent({"--zlisten", "tcp/127.0.0.1:0", "--zconnect", "tcp/127.0.0.1:1"}, until_open);
    EXPECT_TRUE(contains(zenoh.out, "zenoh peer session")) << zenoh.out;
    // Stopping on SIGINT is an orderly end and gives code 0.
    EXPECT_EQ(zenoh.exit_code, 0) << zenoh.out << zenoh.err;
    // An empty file loads without error but switches nothing on, so the run ends like one with no
    // arguments.
    AgentRun empty = run_agent({"--config", dir.file("empty.toml")});
    EXPECT_EQ(empty.exit_code, 1);
    EXPECT_TRUE(contains(empty.out, "no services to run, use --web or --zenoh"));
}

TEST(CliE2e, VerbosityAndRustLogSetTheLogLevel) {
    TempDir dir;
    // unknown plugin sources are logged at error level; the config file adds one
    dir.write("warn.toml", "rust_log = \"off\"\nplugins = [\"nonsense\"]\n");
    // With the level off, both the plugin error and the message about missing services are
    // silenced. The exit code still reports the failure.
    AgentRun quiet_config = run_agent({"--config", dir.file("warn.toml")});
    EXPECT_EQ(quiet_config.out, "");
    EXPECT_EQ(quiet_config.exit_code, 1);
    // -v wins over the bare level of rust_log
    AgentRun loud = run_agent({"--config", dir.file("warn.toml"), "-v"});
    EXPECT_TRUE(contains(loud.out, "unknown plugin source: nonsense")) << loud.out;
    // two -q leave only errors, three hide nothing more
    AgentRun errors = run_agent({"-qq", "--load", "nonsense"});
    EXPECT_TRUE(contains(errors.out, "unknown plugin source: nonsense"));
    // the environment's bare level is replaced by the counts' level
    AgentRun env = run_agent({"-qqq", "--load", "nonsense"}, {.env = {{"RUST_LOG", "off"}}});
    EXPECT_TRUE(contains(env.out, "unknown plugin source: nonsense")) << env.out;
    // a directive that names a target stays
    AgentRun targeted = run_agent({"--load", "nonsense"}, {.env = {{"RUST_LOG", "vantorel_agent=off"}}});
    // Empty output means that the message about missing services is held back as well: it is
    // logged under the same target as the plugin error.
    EXPECT_EQ(targeted.out, "");
    // One bad directive is dropped and the command still runs. The notice goes to standard error,
    // where it cannot mix with the version printed on standard output.
    AgentRun invalid_env = run_agent({"print", "version"}, {.env = {{"RUST_LOG", "a=b=c,info"}}});
    EXPECT_TRUE(contains(invalid_env.err, "ignoring `a=b=c`: ")) << invalid_env.err;
    EXPECT_EQ(invalid_env.exit_code, 0);
}

// The configuration's rust_log is a list of directives, like the environment's.
TEST(CliE2e, RustLogInTheConfigurationIsAListOfDirectives) {
    // Four files run the same node and differ only in rust_log, so differences in the output come
    // from the directives.
    TempDir dir;
    dir.write("quiet.toml", "rust_log = \"error,nosuchtarget=debug\"\n");
    dir.write("connector.toml", "rust_log = \"warn,exec_graph_connector=debug\"\n");
    dir.write("typo.toml", "rust_log = \"info,exec_graph_connector=loud\"\n");
    dir.write("target_quieter.toml", "rust_log = \"debug,exec_graph_connector=warn\"\n");
    // NO_COLOR is set for all four runs, because the checks below expect level and target next to
    // each other with no escape codes between them.
    const std::vector<AgentRun> runs = run_agents({{"--config", dir.file("quiet.toml"), "run-node", "math/integer/add"},
                                                   {"--config", dir.file("connector.toml"), "run-node", "math/integer/add"},
                                                   {"--config", dir.file("typo.toml"), "run-node", "math/integer/add"},
                                                   {"--config", dir.file("target_quieter.toml"), "run-node", "math/integer/add"}},
                                                  {.env = {{"NO_COLOR", "1"}}, .timeout = std::chrono::seconds(30)});
    // The bare "error" applies to every target without a directive of its own. The debug directive
    // names a target that does not exist and so must not raise anything else.
    const AgentRun& quiet = runs[0];
    EXPECT_EQ(quiet.exit_code, 0) << quiet.out << quiet.err;
    EXPECT_EQ(quiet.out, "") << "no info line";
    const AgentRun& connector = runs[1];
    // A directive covers the modules below its target: exec_graph_connector=debug lets through
    // both ::connector and ::agent_task, although the bare level is warn. Debug includes the less
    // detailed info lines.
    EXPECT_TRUE(contains(connector.out, " DEBUG exec_graph_connector::connector: agent ")) << connector.out;
    EXPECT_TRUE(contains(connector.out, " INFO exec_graph_connector::agent_task: 0")) << connector.out;
    const AgentRun& typo = runs[2];
    // The faulty directive is reported and left out, and the bare "info" beside it stays in force,
    // as the info line checked next shows. This report comes through the log on standard output,
    // unlike the one for RUST_LOG.
    EXPECT_TRUE(contains(typo.out, " WARN vantorel_agent: ignoring rust_log directive `exec_graph_connector=loud`: "
                                   "invalid level `loud`"))
        << typo.out;
    EXPECT_TRUE(contains(typo.out, " INFO exec_graph_connector::agent_task: 0")) << typo.out;
    const AgentRun& target_quieter = runs[3];
    // Success is checked first, so that the missing connector lines can be put down to the warn
    // directive and not to a run that never got that far.
    EXPECT_EQ(target_quieter.exit_code, 0) << target_quieter.out << target_quieter.err;
    EXPECT_FALSE(contains(target_quieter.out, "exec_graph_connector::")) << target_quieter.out;
}

TEST(CliE2e, ProjectCommandsWithoutALinkExplainWhereToSetIt) {
    // Both commands take an optional link, so leaving it out is no usage error; it is noticed when
    // the command runs and gives code 1.
    for (const char* command : {"run", "dbg"}) {
        AgentRun r = run_agent({command});
        EXPECT_EQ(r.exit_code, 1) << command;
        std::istringstream lines(r.out);
        std::vector<std::string> got;
        for (std::string line; std::getline(lines, line);) got.push_back(line);
        // ASSERT and not EXPECT: with fewer lines the indexing below would read past the end of
        // the vector.
        ASSERT_EQ(got.size(), 4u) << r.out;
        EXPECT_TRUE(contains(got[0], "ERROR vantorel_agent: no project url provided")) << got[0];
        EXPECT_TRUE(contains(got[1], "you need to either set it in the config file like this:"));
        // The colon ends the log prefix, so the spaces after it check that the example keeps its
        // indent. The host in the link is left open.
        EXPECT_TRUE(contains(got[2], ":     project = \"https://")) << got[2];
        EXPECT_TRUE(contains(got[2], "/projects/1/xxxxxxxxxxxxxx\"")) << got[2];
        EXPECT_TRUE(contains(got[3], "or pass it as a command line argument"));
    }
    // a link from the configuration counts
    TempDir dir;
    dir.write("p.toml", "project = \"graphs/main.json\"\n");
    // The project file is not created, so the run may well fail. What counts is that it no longer
    // complains about a missing link.
    AgentRun with_link = run_agent({"--config", dir.file("p.toml"), "run"});
    EXPECT_FALSE(contains(with_link.out, "no project url provided")) << with_link.out;
}

TEST(CliE2e, NoColorDecidesColourCodes) {
    // Running without arguments fails at once with a logged error, which is enough to see whether
    // the log is coloured.
    AgentRun plain = run_agent({}, {.env = {{"NO_COLOR", "1"}}});
    EXPECT_FALSE(contains(plain.out, "\x1b[")) << plain.out;
    // An empty NO_COLOR counts as not set, as the convention for this variable has it. nullopt
    // below stands for a variable that is absent altogether.
    AgentRun coloured = run_agent({}, {.env = {{"NO_COLOR", ""}}});
    EXPECT_TRUE(contains(coloured.out, "\x1b[")) << coloured.out;
    AgentRun unset = run_agent({}, {.env = {{"NO_COLOR", std::nullopt}}});
    EXPECT_TRUE(contains(unset.out, "\x1b[")) << unset.out;
}

TEST(CliE2e, PluginSourcesThatCannotBeUsedAreLogged) {
    TempDir dir;
    // pkg stays empty and so lacks its definition, while good receives one.
    std::filesystem::create_directory(dir.file("pkg"));
    std::filesystem::create_directory(dir.file("good"));
    dir.write("good/vantorel.toml", "type = \"mavlink\"\n");
    // The six sources go into a single run, so one that fails must not keep the later ones from
    // being tried. Names are case-sensitive: PX4 is unknown, while px4: is recognised and then
    // fails on its address, because localhost is not a numeric one.
    AgentRun r = run_agent({"--load", "PX4", "--load", "px4:localhost:14540", "--load", dir.file("pkg"), "--load",
                       dir.file("none.zip"), "--load", dir.file("good"), "--load", "ws://host/x.dll"});
    EXPECT_TRUE(contains(r.out, "unknown plugin source: PX4")) << r.out;
    EXPECT_TRUE(contains(r.out, "failed to create px4 plugin: invalid px4 address: px4:localhost:14540")) << r.out;
    EXPECT_TRUE(contains(r.out, "failed to read plugin definition: " + dir.file("pkg") + ": missing vantorel.toml"))
        << r.out;
    EXPECT_TRUE(contains(r.out, "failed to read plugin definition: " + dir.file("none.zip") + ": not found")) << r.out;
    // the list takes these two; the service start loads the plugins before it finds no service to run
    EXPECT_TRUE(contains(r.out, "plugin_mavlink::ext_types: loaded types: " + dir.file("good"))) << r.out;
    EXPECT_TRUE(contains(r.out, "failed to load remote plugin from: ws://host/x.dll")) << r.out;
    EXPECT_FALSE(contains(r.out, "vantorel_agent: failed to read plugin definition: " + dir.file("good"))) << r.out;
}

// Text from outside (arguments, the environment, the configuration) reaches the terminal with
// its control characters escaped.
TEST(CliE2e, OutsideTextInMessagesIsEscaped) {
    // ESC followed by [31m would turn the terminal's text red if it arrived unescaped.
    const std::string esc = "\x1b[31m";
    TempDir dir;
    dir.write("log.toml", "rust_log = \"a b\\u001b=info\"\n");
    // The arguments and environment that carry the control character in, and the escaped form in
    // which the message must show it.
    struct Case {
        std::vector<std::string> args;
        std::map<std::string, std::optional<std::string>> env;
        std::string message;
    };
    const std::vector<Case> cases = {
        {{"run-node", esc + "no/such"}, {}, "node `\\u{1b}[31mno/such` not found"},
        {{"run", dir.file(esc + "x.json")}, {}, "-> " + dir.file("\\u{1b}[31mx.json")},
        {{"--config", dir.file("log.toml"), "print", "version"}, {}, "invalid target `a b\\u{1b}`"},
        {{"print", "version"}, {{"RUST_LOG", esc}}, "ignoring `\\u{1b}[31m`"},
    };
    for (const Case& c : cases) {
        AgentRun r = run_agent(c.args, {.env = c.env, .timeout = std::chrono::seconds(30)});
        // The streams are joined because the complaint about RUST_LOG comes on standard error and
        // the others come through the log.
        const std::string all = r.out + r.err;
        EXPECT_TRUE(contains(all, c.message)) << c.message << "\n" << all;
        // No raw ESC may remain anywhere, which includes the agent's own colour codes: a coloured
        // log line would fail here too.
        EXPECT_FALSE(contains(all, "\x1b")) << c.message << "\n" << all;
    }
}

}  // namespace
}  // namespace vantorel_agent::e2e

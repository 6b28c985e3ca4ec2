// Project links, local projects read from a directory, and the preparation of a project
// for an agent: dependency walk, cycle check, custom types and custom-node registration.

#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>

#include "exec-graph-connector/hub.hpp"
#include "exec-graph-agent/project/project.hpp"
#include "exec-graph-agent/tests/graph_documents.hpp"
#include "exec-graph-runner/registry/macros.hpp"
#include "exec-graph-runner/tests/registry_test_fixture.hpp"
#include "support/tests/log_capture.hpp"
#include "support/tests/scratch_directory.hpp"

namespace exec_graph_connector::project {
namespace {

namespace fs = std::filesystem;
using testing::graph_json;
using testing::node_json;
namespace reg = exec_graph_runner::registry;

// The loader of links and paths, run to its end (local paths and refused links only: no network).
std::expected<Project, GraphError> hub_load_project(std::string text) {
    // The context runs on the calling thread, so the caller gets a plain value back and needs no
    // coroutine of its own.
    boost::asio::io_context io;
    std::optional<std::expected<Project, GraphError>> out;
    // Nothing runs yet at this point: the coroutine starts inside io.run(), and its completion
    // handler moves the result into `out`.
    boost::asio::co_spawn(io, hub::hub_load_project(std::move(text)), [&](std::exception_ptr, std::expected<Project, GraphError> r) {
        out.emplace(std::move(r));
    });
    // Returns once the coroutine has ended and no work is left, so `out` is filled before it is
    // dereferenced below.
    io.run();
    return std::move(*out);
}

// ---- links ----

TEST(ProjectUri, HubLinksAndLocalPaths) {
    // A case has one of three outcomes: `invalid` set means the parser refuses the text, `hub` set
    // means a link with exactly these parts, and neither means the text is taken as a local path.
    struct Case {
        std::string text;
        std::optional<HubUri> hub;        // expected hub link
        bool invalid = false;             // expected "invalid uri"
    };
    // The link rows pin down the details: a port stays in the base address, a query is dropped, an
    // empty fragment counts as none, and "+12" is a valid project number kept as written.
    // 18446744073709551616 is 2^64, one more than an unsigned 64-bit number can hold, so that row
    // is refused. An address with another scheme, such as ftp, is no error but a local path.
    const std::vector<Case> cases = {
        {"https://hub.example:8443/projects/12/abc", HubUri{"https://hub.example:8443", "12", "abc", std::nullopt}},
        {"https://hub.example/projects/12/abc#main", HubUri{"https://hub.example", "12", "abc", "main"}},
        {"https://hub.example/projects/12/abc#", HubUri{"https://hub.example", "12", "abc", std::nullopt}},
        {"http://hub.example//projects/12/abc", HubUri{"http://hub.example", "12", "abc", std::nullopt}},
        {"https://hub.example/projects/+12/", HubUri{"https://hub.example", "+12", "", std::nullopt}},
        {"https://hub.example/projects/12/abc?x=1", HubUri{"https://hub.example", "12", "abc", std::nullopt}},
        {"https://hub.example/projects/12/abc/", std::nullopt, true},
        {"https://hub.example/projects/x/abc", std::nullopt, true},
        {"https://hub.example/projects/-1/abc", std::nullopt, true},
        {"https://hub.example/projects/+/abc", std::nullopt, true},
        {"https://hub.example/projects/18446744073709551616/abc", std::nullopt, true},
        {"https://hub.example/other/12/abc", std::nullopt, true},
        {"https://hub.example/projects/12", std::nullopt, true},
        {"graphs/main.json", std::nullopt},
        {"C:\\graphs\\main.json", std::nullopt},
        {"C:/graphs/main.json", std::nullopt},
        {"ftp://hub.example/projects/12/abc", std::nullopt},
        {"/abs/main.json#x", std::nullopt},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.text);
        auto uri = parse_project_uri(c.text);
        // Tested before `hub`, because the refused rows leave `hub` empty and would otherwise be
        // checked as local paths.
        if (c.invalid) {
            ASSERT_FALSE(uri.has_value());
            EXPECT_EQ(uri.error().message(), "invalid uri");
            EXPECT_TRUE(uri.error().locations().empty());
        } else if (c.hub) {
            ASSERT_TRUE(uri.has_value());
            // Wrapping the expected link in ProjectUri makes the comparison cover the kind of
            // address as well as its parts.
            EXPECT_EQ(*uri, ProjectUri(*c.hub));
        } else {
            ASSERT_TRUE(uri.has_value());
            // A local path is kept whole: "/abs/main.json#x" keeps its "#x", which in a hub link
            // would be split off.
            EXPECT_EQ(*uri, ProjectUri(LocalUri{c.text}));
        }
    }
}

TEST(ProjectDataType, DebugText) {
    // A type without fields still prints its empty list.
    EXPECT_EQ(debug_text(DataType{12, "type12", {}}), R"(DataType { id: 12, name: "type12", fields: [] })");
    // The second field name consists of q, a quote and a backslash; the last two must come out
    // escaped, each with a backslash before it.
    EXPECT_EQ(debug_text(DataType{3, "type3", {{"a", "i64"}, {"q\"\\", "type4"}}}),
              R"(DataType { id: 3, name: "type3", fields: [("a", "i64"), ("q\"\\", "type4")] })");
}

// Gives each test an empty project directory on disk and helpers that fill it with graph files. A
// test writes its files, loads the main one by path, and then usually prepares the project against
// a fresh registry, whose node names show what was registered.
class ProjectDir : public ::testing::Test {
protected:
    // The member initialisers below have already run when this body starts, so `dir_` is set.
    ProjectDir() { fs::create_directories(dir_); }
    // The temporary stream closes at the end of the statement, so the text is on disk before a
    // loader opens the file. Binary mode keeps bytes such as 0xff and line ends unchanged.
    void write(const std::string& name, const std::string& text) { std::ofstream(dir_ / name, std::ios::binary) << text; }
    // A custom node graph "{name}.json" registered as custom/{name}.
    void custom(const std::string& name, const std::vector<std::string>& uses = {}) {
        // The arguments of graph_json are, in order, the custom nodes used, the tasks, the custom
        // types and the graph's own node name. The main graphs of these tests leave the last one
        // out.
        write(name + ".json", graph_json(uses, {}, {}, "custom/" + name));
    }
    // Load errors begin with the file's path as it was passed in, so the tests build their
    // expected messages from this same string.
    std::string path(const std::string& name) const { return (dir_ / name).string(); }

    // Each call makes a new handle, so a test can prepare a project again without the nodes and
    // types of its first attempt.
    static reg::RegistryHandle registry() {
        return reg::make_registry_handle(reg::testing::scalar_registry());
    }
    // The names come in the order in which the registry visits its nodes. The dependency test
    // relies on new nodes coming after those already there, in the order of their registration.
    static std::vector<std::string> node_names(const reg::RegistryHandle& handle) {
        auto view = handle->read();
        std::vector<std::string> names;
        (**view).for_each_node([&](std::string_view name, const auto&) { names.emplace_back(name); });
        return names;
    }

    // The project's directory, in a scratch directory that also holds what lies outside it.
    const support::testing::ScratchDirectory scratch_{"vantorel-project"};
    // Must be declared after `scratch_`, since members are initialised in order of declaration.
    // Being one level down leaves room beside it for files outside the project.
    const fs::path dir_ = scratch_ / "project";
};

// A uses B and B uses C, so C has to be registered before B, although the walk from A meets B
// first.
TEST_F(ProjectDir, CustomNodesAreRegisteredDependenciesFirst) {
    write("A.json", graph_json({"B"}));
    custom("B", {"C"});
    custom("C");
    auto project = hub_load_project(path("A.json"));
    ASSERT_TRUE(project.has_value()) << project.error().message();
    // The active graph is named after the file, without its directory and extension.
    EXPECT_EQ(project->active_graph, "A");
    EXPECT_EQ(project->graphs.size(), 3u);
    // A project read from disk has no link to a hub, and its project number stays 0.
    EXPECT_FALSE(project->hub_link.has_value());
    EXPECT_EQ(project->project_id, 0u);

    auto handle = registry();
    // The registry already holds the scalar nodes, so only the growth is checked: two nodes for
    // three graphs, as the main graph A is not registered as a node.
    auto before = node_names(handle).size();
    auto loaded = load_project(*project, handle, "A");
    ASSERT_TRUE(loaded.has_value()) << loaded.error().message();
    EXPECT_TRUE(loaded->tasks.empty());
    auto names = node_names(handle);
    // Fatal on a mismatch, because the lines below index past the old end of the list.
    ASSERT_EQ(names.size(), before + 2);
    EXPECT_EQ(names[before], "custom/C");
    EXPECT_EQ(names[before + 1], "custom/B");
    EXPECT_EQ(loaded->main->nodes().size(), project->graphs.at("A")->nodes().size());
}

// Cycles are found while a project is prepared, not while its files are read, and a refused
// project must leave the registry as it was.
TEST_F(ProjectDir, DependencyErrors) {
    struct Case {
        const char* what;
        std::vector<std::pair<std::string, std::string>> files;
        const char* error;
    };
    // The first case shows that the walk goes through tasks as well: A runs task T, whose graph
    // uses A. In the last one the cycle B, C, B does not contain the main graph and is only
    // reached from it.
    const std::vector<Case> cases = {
        {"task uses the main graph as a custom node",
         {{"A.json", graph_json({}, {"T"})}, {"T.json", graph_json({"A"})}},
         "circular dependency detected"},
        {"graph uses itself", {{"A.json", graph_json({"A"})}}, "circular dependency detected"},
        {"two custom nodes use each other",
         {{"A.json", graph_json({"B"})}, {"B.json", graph_json({"C"}, {}, {}, "custom/B")}, {"C.json", graph_json({"B"}, {}, {}, "custom/C")}},
         "circular dependency detected"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        for (const auto& [name, text] : c.files) write(name, text);
        auto project = hub_load_project(path("A.json"));
        // Reading has to succeed and come to an end even though the files refer to each other in a
        // circle.
        ASSERT_TRUE(project.has_value()) << project.error().message();
        auto handle = registry();
        // Keeps the full list of names rather than a count, so that a partial registration before
        // the error would show.
        auto before = node_names(handle);
        auto loaded = load_project(*project, handle, "A");
        ASSERT_FALSE(loaded.has_value());
        EXPECT_EQ(loaded.error().message(), c.error);
        EXPECT_EQ(node_names(handle), before);
        // The cases share one directory, so each removes its files before the next writes its own.
        for (const auto& [name, text] : c.files) fs::remove(dir_ / name);
    }
}

TEST_F(ProjectDir, MissingGraphsAndMainGraph) {
    // A project made from a graph in memory has no file name to go by; its graph is found under
    // the name "-".
    Project project = project_from_graph(GraphV6{});
    auto handle = registry();
    auto loaded = load_project(project, handle, "-");
    ASSERT_TRUE(loaded.has_value()) << loaded.error().message();
    EXPECT_TRUE(loaded->tasks.empty());

    auto other = load_project(project, handle, "nope");
    ASSERT_FALSE(other.has_value());
    EXPECT_EQ(other.error().message(), "graph not found: nope");

    write("A.json", graph_json({"B"}));
    // A missing dependency already fails the reading step, and the error names the absent B.json
    // rather than A.json, which asked for it.
    auto missing = hub_load_project(path("A.json"));
    ASSERT_FALSE(missing.has_value());
    EXPECT_EQ(missing.error().message(), path("B.json") + ": not found");
}

// One graph may play both roles in the same project: B must appear among the tasks and also be
// registered as a node, without being taken for a cycle.
TEST_F(ProjectDir, GraphUsedAsCustomNodeAndTask) {
    write("A.json", graph_json({"B"}, {"B"}));
    custom("B");
    auto project = hub_load_project(path("A.json"));
    ASSERT_TRUE(project.has_value()) << project.error().message();
    auto handle = registry();
    auto loaded = load_project(*project, handle, "A");
    ASSERT_TRUE(loaded.has_value()) << loaded.error().message();
    EXPECT_TRUE(loaded->tasks.contains("B"));
    auto view = handle->read();
    EXPECT_NE(reg::find_macro(**view, "custom/B"), nullptr);
}

TEST_F(ProjectDir, CustomTypes) {
    // The graph names types 5, 9 and 8. The definitions are put into the project by hand after
    // loading, and none is given for type 8.
    write("A.json", graph_json({}, {}, {"type5", "type9", "type8"}));
    auto project = hub_load_project(path("A.json"));
    ASSERT_TRUE(project.has_value()) << project.error().message();
    // Type 9 refers to type 5, which is registered after it in number order: names come first.
    project->types[9] = DataType{9, "type9", {{"inner", "type5"}, {"count", "i64"}}};
    project->types[5] = DataType{5, "type5", {{"x", "f64"}}};
    // Defined in the project but not named by the graph, so it must stay out of the registry.
    project->types[6] = DataType{6, "type6", {{"x", "f64"}}};
    auto handle = registry();
    auto loaded = load_project(*project, handle, "A");
    ASSERT_TRUE(loaded.has_value()) << loaded.error().message();
    auto view = handle->read();
    EXPECT_TRUE((**view).parse_data_type("type5").has_value());
    EXPECT_TRUE((**view).parse_data_type("type9").has_value());
    EXPECT_FALSE((**view).parse_data_type("type6").has_value());
    // A type that the graph names but the project does not define is left out, and the load still
    // succeeds.
    EXPECT_FALSE((**view).parse_data_type("type8").has_value());

    project->types[5] = DataType{5, "type5", {{"x", "f65"}}};
    // A new registry is needed here, because the first one already knows a correct type5.
    auto bad = load_project(*project, registry(), "A");
    ASSERT_FALSE(bad.has_value());
    EXPECT_EQ(bad.error().message(),
              R"(unknown type: f65 (referenced in DataType { id: 5, name: "type5", fields: [("x", "f65")] }))");
}

TEST_F(ProjectDir, LocalPathErrors) {
    // The file exists and holds a valid graph, so only the upper-case extension can be the reason
    // for the refusal.
    write("main.JSON", graph_json({}));
    auto upper = hub_load_project(path("main.JSON"));
    ASSERT_FALSE(upper.has_value());
    EXPECT_EQ(upper.error().message(), path("main.JSON") + ": invalid extension (a graph file ends in .json)");

    // The byte 0xff cannot occur in UTF-8, so the text is refused for its encoding before its JSON
    // is looked at.
    write("bad.json", "{\"vantorelVersion\":\"0.6.0\",\"operations\":[\xff]}");
    auto not_utf8 = hub_load_project(path("bad.json"));
    ASSERT_FALSE(not_utf8.has_value());
    EXPECT_EQ(not_utf8.error().message(), path("bad.json") + ": stream did not contain valid UTF-8");

    write("broken.json", "{ not json");
    auto broken = hub_load_project(path("broken.json"));
    ASSERT_FALSE(broken.has_value());
    // Only the path in front is compared here; the parser's own words follow it and are checked in
    // the next test.
    EXPECT_TRUE(broken.error().message().starts_with(path("broken.json") + ": ")) << broken.error().message();

    // A path that is not a graph file says what it is.
    fs::create_directories(dir_ / "folder");
    // The folder has no .json extension either, yet the message says that it is a folder, which
    // tells the user more.
    auto folder = hub_load_project(path("folder"));
    ASSERT_FALSE(folder.has_value());
    EXPECT_EQ(folder.error().message(), path("folder") + ": a folder, not a graph file (*.json)");
    // Likewise a path that does not exist is reported as missing and not as having a wrong
    // extension.
    auto nothing = hub_load_project(path("nothing"));
    ASSERT_FALSE(nothing.has_value());
    EXPECT_EQ(nothing.error().message(), path("nothing") + ": not found");

    // Links and paths share one loader; the slash after the key makes this link invalid, so it is
    // refused without a connection.
    auto invalid = hub_load_project("https://hub.example/projects/1/k/");
    ASSERT_FALSE(invalid.has_value());
    EXPECT_EQ(invalid.error().message(), "invalid uri");
}

// A graph of the project that cannot be read or does not load is logged by its name, with the
// reason alone, beside the error that names its file.
TEST_F(ProjectDir, AGraphThatCannotBeReadOrParsedIsLoggedByName) {
    using support::log::Level;
    // A sibling of the project directory, inside the same scratch directory.
    const fs::path outside = scratch_ / "elsewhere";
    fs::create_directories(outside);
    std::ofstream(outside / "far.json", std::ios::binary) << graph_json({}, {}, {}, "custom/far");
    fs::create_symlink(outside / "far.json", dir_ / "far.json");
    write("uses_missing.json", graph_json({"absent"}));
    write("uses_far.json", graph_json({"far"}));
    write("latin1.json", "{\"vantorelVersion\":\"0.6.0\",\"operations\":[\xff]}");
    write("broken.json", "{ not json");
    // A directory with a graph file's extension gets as far as being read, so its error is the
    // system's "Is a directory" and not the folder message of a path without the extension.
    fs::create_directories(dir_ / "dir.json");
    struct Case {
        std::string main;
        std::string logged;  // the error-level line of exec_graph_connector::local
        std::string error;
    };
    // The log names the graph, the returned error names the file, and both give the same reason.
    // For "{ not json" the parser stops at column 3, where the n stands after the brace and a
    // space.
    const std::vector<Case> cases{
        {"uses_missing.json", "failed to fetch graph `absent`: not found", path("absent.json") + ": not found"},
        {"uses_far.json", "failed to fetch graph `far`: outside of base path", path("far.json") + ": outside of base path"},
        {"latin1.json", "failed to fetch graph `latin1`: stream did not contain valid UTF-8",
         path("latin1.json") + ": stream did not contain valid UTF-8"},
        {"dir.json", "failed to fetch graph `dir`: Is a directory", path("dir.json") + ": Is a directory"},
        {"broken.json", "failed to parse graph `broken`: Error: key must be a string at line 1 column 3",
         path("broken.json") + ": key must be a string at line 1 column 3"},
    };
    for (const Case& c : cases) {
        // A new capture for each case, so that lines of an earlier load cannot satisfy this one.
        support::log::testing::LogCapture capture;
        auto loaded = hub_load_project(path(c.main));
        ASSERT_FALSE(loaded.has_value()) << c.main;
        EXPECT_EQ(loaded.error().message(), c.error) << c.main;
        // Comparing the whole list also proves that the failure is logged once and not again by an
        // outer step.
        EXPECT_EQ(capture.messages("exec_graph_connector::local", Level::error), std::vector<std::string>{c.logged})
            << c.main;
    }
    fs::remove_all(outside);
    // A graph that loads logs no error.
    support::log::testing::LogCapture capture;
    custom("fine");
    write("uses_fine.json", graph_json({"fine"}));
    EXPECT_TRUE(hub_load_project(path("uses_fine.json")).has_value());
    EXPECT_TRUE(capture.at(Level::error).empty());
}

TEST_F(ProjectDir, LinksOutOfTheProjectDirectoryAreRefused) {
    // The name is chosen so that its text begins with the project directory's own path; a check
    // that compared only leading characters would take this directory for a part of the project.
    const fs::path outside = dir_.string() + "-outside";
    fs::create_directories(outside);
    std::ofstream(outside / "worker.json", std::ios::binary) << graph_json({}, {}, {}, "custom/worker");
    std::ofstream(outside / "main.json", std::ios::binary) << graph_json({});
    write("A.json", graph_json({"worker"}));
    // One link stands for a dependency and the next for the main graph, as both ways into the
    // project must be checked.
    fs::create_symlink(outside / "worker.json", dir_ / "worker.json");
    fs::create_symlink(outside / "main.json", dir_ / "linked.json");
    auto worker = hub_load_project(path("A.json"));
    auto main = hub_load_project(path("linked.json"));
    // A link that stays inside the directory is followed.
    custom("inner");
    fs::create_symlink(dir_ / "inner.json", dir_ / "alias.json");
    write("B.json", graph_json({"alias"}));
    auto inner = hub_load_project(path("B.json"));
    // The results are collected first and checked after the clean-up, since a failed ASSERT leaves
    // the test at once.
    fs::remove_all(outside);
    ASSERT_FALSE(worker.has_value());
    EXPECT_EQ(worker.error().message(), path("worker.json") + ": outside of base path");
    ASSERT_FALSE(main.has_value());
    EXPECT_EQ(main.error().message(), path("linked.json") + ": outside of base path");
    ASSERT_TRUE(inner.has_value()) << inner.error().message();
    // The graph is stored under the name of the link, "alias", and not under that of the file it
    // leads to.
    EXPECT_NE(project_graph(*inner, "alias"), nullptr);
}

TEST_F(ProjectDir, BareFileNameReadsFromTheWorkingDirectory) {
    write("solo.json", graph_json({}));
    auto cwd = fs::current_path();
    // The working directory belongs to the whole process, so it is put back before the first
    // assertion that could end the test.
    fs::current_path(dir_);
    auto project = hub_load_project("solo.json");
    fs::current_path(cwd);
    ASSERT_TRUE(project.has_value()) << project.error().message();
    EXPECT_EQ(project->active_graph, "solo");
    EXPECT_NE(project_graph(*project, "solo"), nullptr);
    // Looking up an unknown name gives a null pointer, not an error.
    EXPECT_EQ(project_graph(*project, "other"), nullptr);
}

}  // namespace
// A graph file that does not exist is reported missing, with its path as written, whether its
// directory exists or not and however the path is written (the web service's store path
// starts with "./"; a folder that does not exist is never taken for one outside the project).
TEST_F(ProjectDir, AMissingGraphFileIsReportedMissing) {
    auto cwd = fs::current_path();
    fs::current_path(dir_);
    // Relative to the directory just entered, so "data" exists inside the project while "no-store"
    // below does not.
    fs::create_directories("data");
    std::vector<std::pair<std::string, std::expected<Project, GraphError>>> results;
    // The loop variable hides the fixture's path() within the loop, which is why the absolute path
    // is added after it. The path through ".." would lie outside the project directory but must
    // still be reported as missing.
    for (const char* path : {"./data/absent.json", "data/absent.json", "./no-store/absent.json", "no-store/absent.json",
                             "./no-store/./deeper/absent.json", "../no-store/absent.json", "absent.json"})
        results.emplace_back(path, hub_load_project(path));
    results.emplace_back(path("absent.json"), hub_load_project(path("absent.json")));
    fs::current_path(cwd);
    for (const auto& [path, result] : results) {
        ASSERT_FALSE(result.has_value()) << path;
        EXPECT_EQ(result.error().message(), path + ": not found") << path;
    }
}

}  // namespace exec_graph_connector::project

// Running out of memory while a project loads is the project's failure: loading ends with an
// error (naming the file where one is being read), never with std::bad_alloc, and what it had
// taken is given back. A replaced operator new refuses, while armed on this thread, every
// allocation of `refused_from` bytes or more, as a machine without that much memory would.

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <new>
#include <string>

#include <unistd.h>

#include <fmt/core.h>
#include <gtest/gtest.h>

#include "exec-graph-agent/agent.hpp"
#include "exec-graph-agent/nodes/connector_nodes.hpp"
#include "exec-graph-agent/project/project.hpp"
#include "support/tests/scratch_directory.hpp"

namespace {
thread_local std::size_t refused_from = 0;  // 0: every allocation is served
}  // namespace

void* operator new(std::size_t size) {
    if (refused_from != 0 && size >= refused_from) throw std::bad_alloc();
    if (void* p = std::malloc(size == 0 ? 1 : size)) return p;
    throw std::bad_alloc();
}
void* operator new[](std::size_t size) { return ::operator new(size); }
void operator delete(void* p) noexcept { std::free(p); }
void operator delete[](void* p) noexcept { std::free(p); }
void operator delete(void* p, std::size_t) noexcept { std::free(p); }
void operator delete[](void* p, std::size_t) noexcept { std::free(p); }

namespace exec_graph_connector::agent {
namespace {

namespace fs = std::filesystem;

// Refuses large allocations for the scope's lifetime.
struct LowMemory {
    explicit LowMemory(std::size_t from) { refused_from = from; }
    ~LowMemory() { refused_from = 0; }
};

class LoadOutOfMemory : public ::testing::Test {
protected:
    void write(const std::string& name, const std::string& text) const { std::ofstream(dir + "/" + name) << text; }

    const support::testing::ScratchDirectory scratch{"load-oom"};
    const std::string dir = scratch.path().string();
};

constexpr std::size_t mib = std::size_t{1} << 20;

// A graph whose one node holds a text constant of `bytes` bytes; a macro when `type` is given.
std::string text_graph(std::size_t bytes, const std::string& type = {}) {
    std::string doc = R"({"vantorelVersion":"0.6.0",)";
    if (!type.empty()) doc += R"("metadata":{"type":")" + type + R"("},)";
    doc += R"("operations":[)";
    if (!type.empty()) {
        doc += R"({"NodeAdd":{"id":"entry","type":"macro/entry","position":[0,0],"inputs":[],"outputs":[]}},)";
        doc += R"({"NodeAdd":{"id":"exit","type":"macro/exit","position":[0,0],"inputs":[],"outputs":[]}},)";
    }
    doc += R"({"NodeAdd":{"id":"lit","type":"literal/string","position":[0,0],"inputs":[)"
           R"({"id":"in-0","label":"v","valueType":"string","value":")" +
           std::string(bytes, 'x') + R"("}],"outputs":[{"id":"out-0","label":"o","valueType":"string"}]}}]})";
    return doc;
}

TEST_F(LoadOutOfMemory, ReadingAFileTooLargeForMemoryNamesTheFile) {
    write("main.json", text_graph(8 * mib));
    const std::string path = dir + "/main.json";
    {
        LowMemory low(4 * mib);
        auto project = project::load_local_project(path);
        ASSERT_FALSE(project.has_value());
        EXPECT_EQ(project.error().message(), path + ": out of memory while loading the graph");
    }
    auto again = project::load_local_project(path);  // with memory enough, the same file loads
    ASSERT_TRUE(again.has_value()) << again.error().message();
}

TEST_F(LoadOutOfMemory, LoadingAGraphTooLargeForMemoryFails) {
    // The files read; making the macro instance's constant a value does not.
    write("big.json", text_graph(6 * mib, "custom/big"));
    write("main.json",
          R"({"vantorelVersion":"0.6.0","operations":[)"
          R"({"NodeAdd":{"id":"m","type":"custom/big","position":[0,0],"inputs":[],"outputs":[]}}]})");
    auto project = project::load_local_project(dir + "/main.json");
    ASSERT_TRUE(project.has_value()) << project.error().message();
    auto registry = nodes::new_agent_registry();
    {
        LowMemory low(4 * mib);
        auto loaded = agent::load_project(*project, registry, project::active_graph_name(*project));
        ASSERT_FALSE(loaded.has_value());
        EXPECT_EQ(loaded.error().message(), "out of memory while loading the graph");
    }
    auto loaded = agent::load_project(*project, nodes::new_agent_registry(), project::active_graph_name(*project));
    ASSERT_TRUE(loaded.has_value()) << loaded.error().message();
}

}  // namespace
}  // namespace exec_graph_connector::agent

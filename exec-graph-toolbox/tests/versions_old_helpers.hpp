#pragma once
// Shared helpers of the tests of the document formats and their migrations.

#include <cstdlib>
#include <fstream>
#include <sstream>
#include <string>
#include <string_view>
#include <vector>

#include <boost/json/value.hpp>
#include <gtest/gtest.h>

#include "support/json/parse.hpp"
#include "support/json/write.hpp"
#include "support/log.hpp"
#include "support/tests/source_tree.hpp"

namespace exec_graph_toolbox::versions::test {

// A JSON text as a tree; the text is the test's own, so a parse failure is a broken test.
inline boost::json::value json(std::string_view text) {
    auto v = support::json::parse(text);
    if (!v) ADD_FAILURE() << "bad test JSON: " << v.error().message() << "\n" << text;
    return v ? std::move(*v) : boost::json::value();
}

inline std::string compact(const boost::json::value& v) { return support::json::write_compact_json(v); }

// A file under tests/data/old/, parsed.
inline boost::json::value fixture(std::string_view name) {
    return json(::support::testing::read_source_file("exec-graph-toolbox/tests/data/old/" + std::string(name)));
}

// Captures the log lines written while it lives.
class LogCapture {
public:
    LogCapture() {
        support::log::set_writer([this](support::log::Level, std::string_view line) { lines.emplace_back(line); });
    }
    ~LogCapture() { support::log::set_writer({}); }
    std::vector<std::string> lines;
};

}  // namespace exec_graph_toolbox::versions::test

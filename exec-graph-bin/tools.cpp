#include "exec-graph-bin/tools.hpp"

#include <cerrno>
#include <cstdio>
#include <cstdlib>

#include <boost/json/value.hpp>

#include "exec-graph-bin/build_info.hpp"
#include "support/file.hpp"
#include "exec-graph-toolbox/graphv6.hpp"
#include "exec-graph-toolbox/layout/layout.hpp"
#include "exec-graph-toolbox/versions/expr_graph.hpp"
#include "exec-graph-toolbox/versions/load.hpp"
#include "support/json/write.hpp"
#include "support/log.hpp"

namespace vantorel_agent {

namespace {

using exec_graph_toolbox::graphv6::GraphV6;
namespace versions = exec_graph_toolbox::versions;

std::string document_text(const GraphV6& graph) {
    std::string text = support::json::write_pretty_json(versions::graph_to_value(graph.document()));
    text += '\n';
    return text;
}

}  // namespace

support::Result<void> expr_command(std::string_view expression, const std::string& output) {
    auto compiled = versions::compile_expression(expression);
    if (!compiled) return support::fail(compiled.error());
    auto graph = versions::upgrade_graph<GraphV6>(versions::graph_to_value(compiled->document()));
    if (!graph) return support::fail(graph.error().report());
    if (auto laid_out = exec_graph_toolbox::layout::auto_layout(*graph); !laid_out)
        return support::fail(laid_out.error());
    return support::write_file_atomic(output, document_text(*graph));
}

std::string backup_path(std::string_view path) {
    auto slash = path.rfind('/');
    std::size_t name_start = slash == std::string_view::npos ? 0 : slash + 1;
    std::string_view name = path.substr(name_start);
    auto dot = name.rfind('.');
    if (name == ".." || dot == std::string_view::npos || dot == 0) return std::string(path) + ".backup";
    return std::string(path.substr(0, name_start + dot)) + ".backup";
}

support::Result<void> migrate_command(const std::string& path) {
    auto text = support::read_file_text(path);
    if (!text) return support::fail(text.error());
    auto graph = versions::parse_graph_document<GraphV6>(*text);
    if (!graph) return support::fail(graph.error().report());
    std::string document = document_text(*graph);

    // The new document is complete on disk (as a temporary file beside the target) before the
    // previous file moves to the backup name, and the previous file comes back when the new
    // one cannot take its place: no failure leaves the path missing or half written.
    std::string backup = backup_path(path);
    std::string staged = path + ".migrate.tmp";
    if (auto written = support::write_file_atomic(staged, document); !written) return written;
    if (std::rename(path.c_str(), backup.c_str()) != 0) {
        int err = errno;
        std::remove(staged.c_str());
        return support::fail(support::os_error_text(err));
    }
    if (std::rename(staged.c_str(), path.c_str()) != 0) {
        int err = errno;
        std::rename(backup.c_str(), path.c_str());
        std::remove(staged.c_str());
        return support::fail(support::os_error_text(err));
    }
    support::log::info("vantorel_agent::migrate", "graph saved to {}", path);
    return {};
}

support::Result<void> print_command(std::string_view word) {
    auto line = print_info_line(word);
    if (!line) return support::fail("unknown print command");
    *line += '\n';
    std::fwrite(line->data(), 1, line->size(), stdout);
    std::fflush(stdout);
    return {};
}

}  // namespace vantorel_agent

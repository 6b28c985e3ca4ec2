#include "exec-graph-bin/tools.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>

#include <fmt/core.h>

#include <boost/json/value.hpp>

#include "exec-graph-bin/build_info.hpp"
#include "exec-graph-bin/error_text.hpp"
#include "support/file.hpp"
#include "exec-graph-toolbox/graphv6.hpp"
#include "exec-graph-toolbox/layout/layout.hpp"
#include "exec-graph-toolbox/versions/expr_graph.hpp"
#include "exec-graph-toolbox/versions/load.hpp"
#include "support/json/parse.hpp"
#include "support/json/write.hpp"
#include "support/log.hpp"
#include "support/text/echo.hpp"

namespace vantorel_agent {

namespace {

using exec_graph_toolbox::error::GraphError;
using exec_graph_toolbox::graphv6::GraphV6;
namespace versions = exec_graph_toolbox::versions;

constexpr std::string_view kExprTarget = "vantorel_agent::expr";

std::string document_text(const GraphV6& graph) {
    std::string text = versions::graph_to_text(graph.document(), true);
    text += '\n';
    return text;
}

}  // namespace

support::Result<void> expr_command(std::string_view expression, const std::string& output) {
    auto compiled = versions::compile_expression(expression);
    if (!compiled) return support::fail(compiled.error());
    auto graph = versions::upgrade_graph<GraphV6>(versions::graph_to_value(compiled->document()));
    if (!graph) return support::fail(graph_error_text(graph.error()));
    if (auto laid_out = exec_graph_toolbox::layout::auto_layout(*graph); !laid_out)
        return support::fail(laid_out.error());
    VR_TRY_VOID(support::write_user_file_atomic(output, document_text(*graph)));
    // The file is a macro, not a graph that runs: say what it is, so that `run` refusing it
    // is no surprise.
    std::string inputs;
    for (const auto& entry : graph->nodes()) {
        if (entry.node.type != "macro/entry") continue;
        for (std::size_t i = 0; i < entry.node.outputs.size(); ++i)
            inputs += (inputs.empty() ? "" : ", ") + graph->socket_origin(entry.node, false, i).label;
    }
    support::log::info(kExprTarget,
                       "macro document written to {}: {}{} and one output, a node type's body rather than a graph "
                       "to run (README says how to use it)",
                       support::text::echo(output), inputs.empty() ? "no inputs" : "inputs ",
                       support::text::echo(inputs));
    return {};
}

std::string backup_path(std::string_view path) {
    auto slash = path.rfind('/');
    std::size_t name_start = slash == std::string_view::npos ? 0 : slash + 1;
    std::string_view name = path.substr(name_start);
    auto dot = name.rfind('.');
    if (name == ".." || dot == std::string_view::npos || dot == 0) return std::string(path) + ".backup";
    return std::string(path.substr(0, name_start + dot)) + ".backup";
}

namespace {

constexpr std::string_view kMigrateTarget = "vantorel_agent::migrate";
constexpr std::string_view kPrintWords = "version, build-date and release-channel";
// How many numbered backups are tried beside the first before the command gives up.
constexpr int kMaxBackupNumber = 999;

// Makes `backup` a new name of the file at `path` without replacing anything there: a hard link
// (the backup is the very file, with its bytes, owner and permissions), or on a file system
// without links a copy of `bytes` created exclusively. EEXIST when the name is taken.
int keep_as_backup(const std::string& path, const std::string& backup, std::string_view bytes) {
    if (::link(path.c_str(), backup.c_str()) == 0) return 0;
    const int err = errno;
    if (err != EPERM && err != EXDEV && err != ENOTSUP && err != EMLINK) return err;
    int fd = ::open(backup.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
    if (fd < 0) return errno;
    struct stat info {};
    if (::stat(path.c_str(), &info) == 0) (void)::fchmod(fd, info.st_mode & 07777);
    bool ok = true;
    for (std::string_view rest = bytes; ok && !rest.empty();) {
        ssize_t n = ::write(fd, rest.data(), rest.size());
        if (n < 0 && errno == EINTR) continue;
        ok = n > 0;
        if (ok) rest.remove_prefix(static_cast<std::size_t>(n));
    }
    int write_err = ok ? 0 : errno;
    if (ok && ::fsync(fd) != 0) write_err = errno;
    ::close(fd);
    if (write_err == 0) return 0;
    ::unlink(backup.c_str());
    return write_err;
}

// Keeps the previous file under the first free backup name: `backup_path(path)`, then the same
// with ".1", ".2", ... added; an existing backup is never replaced. The name used.
support::Result<std::string> make_backup(const std::string& path, std::string_view bytes) {
    const std::string first = backup_path(path);
    for (int number = 0; number <= kMaxBackupNumber; ++number) {
        std::string name = number == 0 ? first : fmt::format("{}.{}", first, number);
        const int err = keep_as_backup(path, name, bytes);
        if (err == 0) return name;
        if (err != EEXIST) return support::fail(support::file_error_text(name, err));
    }
    return support::fail(support::file_error_text(
        first, fmt::format("{} numbered backups exist already: remove some and migrate again", kMaxBackupNumber)));
}

// Whether a document that loaded is read as 0.6 without a migration.
bool in_current_format(std::string_view text) {
    auto value = support::json::parse(text);
    if (!value) return false;
    auto version = versions::parse_graph_version(versions::document_version_text(*value));
    return version && versions::first_upgrade_step(*version) == versions::current_format_step;
}

}  // namespace

support::Result<void> migrate_command(const std::string& path) {
    std::string text = VR_TRY(support::read_user_file_text(path));
    auto graph = versions::parse_graph_document<GraphV6>(text);
    if (!graph) {
        const auto& error = graph.error();
        return support::fail(graph_error_text(GraphError(support::file_error_text(path, error.message()), error.locations())));
    }
    const std::string document = document_text(*graph);
    if (document == text) {
        support::log::info(kMigrateTarget, "{} is in the current format already: left unchanged",
                           support::text::echo(path));
        return {};
    }

    // The previous file gets its backup name first, as a second name of the same file; the new
    // document then replaces the file at `path` in one rename. The path always holds a whole
    // document, and no earlier backup is ever replaced.
    const std::string backup = VR_TRY(make_backup(path, text));
    if (auto written = support::write_user_file_atomic(path, document); !written) {
        ::unlink(backup.c_str());  // the path still holds the previous file
        return written;
    }
    support::log::info(kMigrateTarget, "previous version kept as {}", support::text::echo(backup));
    if (in_current_format(text)) {
        support::log::info(kMigrateTarget,
                           "{} was in the current format (0.6) already: only its form changed (the layout of its "
                           "text, and the operations that change nothing are left out)",
                           support::text::echo(path));
    }
    support::log::info(kMigrateTarget, "graph saved to {}", support::text::echo(path));
    return {};
}

support::Result<void> print_command(std::string_view word) {
    auto line = print_info_line(word);
    if (!line) {
        return support::fail(fmt::format("unknown print command `{}`: the words are {}", support::text::echo(word),
                                         kPrintWords));
    }
    *line += '\n';
    std::fwrite(line->data(), 1, line->size(), stdout);
    std::fflush(stdout);
    return {};
}

}  // namespace vantorel_agent

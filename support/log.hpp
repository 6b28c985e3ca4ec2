#pragma once
// Logging facade: records with a level and a target (a module path such as
// "exec_graph_runner::graph::runner"), checked against a reloadable directive
// filter before anything is formatted.

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <fmt/core.h>

#include "support/error.hpp"

namespace support::log {

enum class Level : std::uint8_t { off = 0, error = 1, warn = 2, info = 3, debug = 4, trace = 5 };

// "ERROR", "WARN", "INFO", "DEBUG", "TRACE" ("OFF" for off).
std::string_view level_name(Level level) noexcept;

// Accepts off/error/warn/info/debug/trace in any case, and the digits 0 to 5.
std::optional<Level> parse_level(std::string_view text) noexcept;

// One filter directive: `level`, `target`, `target=level`, `target[span{field}]=level`.
// A directive without a target applies to every target; one without a level enables
// everything (trace) for its target.
struct Directive {
    std::string target;
    std::optional<std::string> span;
    std::vector<std::string> fields;
    Level level = Level::trace;

    [[nodiscard]] bool has_selector() const noexcept { return span.has_value() || !fields.empty(); }
    [[nodiscard]] std::string to_string() const;
    friend bool operator==(const Directive&, const Directive&) = default;
};

Result<Directive> parse_directive(std::string_view text);

class Filter {
public:
    // A filter that lets nothing through.
    Filter() = default;
    // The default filter: info for every target.
    static Filter with_default(Level level);
    // Comma-separated directives; empty parts are skipped and a part that does not
    // parse is reported to `on_invalid` (the part without its surrounding blanks, error) and
    // skipped.
    static Filter parse(std::string_view text,
                        const std::function<void(std::string_view, const Error&)>& on_invalid = {});

    // Adds a directive; one with the same target and selectors is replaced.
    void add(Directive directive);
    [[nodiscard]] bool empty() const noexcept { return directives_.empty(); }
    [[nodiscard]] const std::vector<Directive>& directives() const noexcept { return directives_; }

    // Whether a record of this level and target passes. The most specific directive
    // whose target is a prefix of the record's target decides; selector directives
    // apply only inside the spans they name, so they never decide for a bare record.
    [[nodiscard]] bool enabled(Level level, std::string_view target) const noexcept;
    // The most verbose level any directive can let through.
    [[nodiscard]] Level max_level() const noexcept;
    [[nodiscard]] std::string to_string() const;

private:
    std::vector<Directive> directives_;  // most specific first
};

// Builds the start-up filter from the text of an environment filter variable:
// invalid parts are reported on standard error as "ignoring `{}`: {}"; when nothing
// valid remains (variable absent or empty included) the filter is info for all.
Filter filter_from_env(const char* variable = "RUST_LOG");

// Whether colour codes are written: off when NO_COLOR holds a non-empty valid text.
bool color_from_env() noexcept;

// Installs the process-wide filter and output options. Before any call, records
// pass an info filter and are written with colour decided by color_from_env().
void install(Filter filter, bool color);

// Handle to the installed filter, for changing it while the program runs.
void reload(Filter filter);
void modify(const std::function<void(Filter&)>& change);
Filter current_filter();

// Where formatted lines go; the default writes each line to standard output, whole, and flushes it.
// Tests replace it to capture lines. Passing an empty function restores the default.
using Writer = std::function<void(Level, std::string_view line)>;
void set_writer(Writer writer);

bool enabled(Level level, std::string_view target) noexcept;
void write(Level level, std::string_view target, fmt::string_view format, fmt::format_args args);
// A record whose text is made already: the line `write` makes of the format "{}" and `text`,
// without formatting.
void write_text(Level level, std::string_view target, std::string_view text);
void flush() noexcept;

template <class... Args>
inline void log(Level level, std::string_view target, fmt::format_string<Args...> format, Args&&... args) {
    if (enabled(level, target)) write(level, target, format, fmt::make_format_args(args...));
}

// `text` as a record of `level`, where that level is on for `target`.
inline void log_text(Level level, std::string_view target, std::string_view text) {
    if (enabled(level, target)) write_text(level, target, text);
}

template <class... Args>
inline void error(std::string_view target, fmt::format_string<Args...> f, Args&&... a) {
    log(Level::error, target, f, std::forward<Args>(a)...);
}
template <class... Args>
inline void warn(std::string_view target, fmt::format_string<Args...> f, Args&&... a) {
    log(Level::warn, target, f, std::forward<Args>(a)...);
}
template <class... Args>
inline void info(std::string_view target, fmt::format_string<Args...> f, Args&&... a) {
    log(Level::info, target, f, std::forward<Args>(a)...);
}
template <class... Args>
inline void debug(std::string_view target, fmt::format_string<Args...> f, Args&&... a) {
    log(Level::debug, target, f, std::forward<Args>(a)...);
}
template <class... Args>
inline void trace(std::string_view target, fmt::format_string<Args...> f, Args&&... a) {
    log(Level::trace, target, f, std::forward<Args>(a)...);
}

}  // namespace support::log

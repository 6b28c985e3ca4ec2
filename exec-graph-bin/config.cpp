// Strict reading of the configuration file through toml++.

#include "exec-graph-bin/config.hpp"

#include <algorithm>

#include <fmt/core.h>

#include "support/file.hpp"
#include "support/text/echo.hpp"
#include "support/toml.hpp"

namespace vantorel_agent {

namespace {

// A refusal at a place in the text.
struct ReadError {
    // Start of the offending value, or of the key when the key itself is unknown. report turns it
    // into the quoted source line and the caret.
    toml::source_position at;
    std::string reason;
};

using Read = std::expected<void, ReadError>;

// Escapes just the quote and the backslash, so a"b becomes "a\"b". Other characters pass
// unchanged; unexpected runs the result through echo before it reaches a message.
std::string quoted(std::string_view s) {
    std::string out = "\"";
    for (char c : s) {
        if (c == '"' || c == '\\') out += '\\';
        out += c;
    }
    out += '"';
    return out;
}

// How a value that was not expected is named in a refusal.
std::string unexpected(const toml::node& node) {
    // Each dereference below relies on its case having fixed the node type first, so value<> has
    // something to return. Dates, times and date-times all land in the default branch.
    switch (node.type()) {
        case toml::node_type::string: return "string " + support::text::echo(quoted(*node.value<std::string_view>()));
        case toml::node_type::integer: return fmt::format("integer `{}`", *node.value<std::int64_t>());
        case toml::node_type::floating_point: return fmt::format("floating point `{}`", *node.value<double>());
        case toml::node_type::boolean: return fmt::format("boolean `{}`", *node.value<bool>());
        case toml::node_type::array: return "sequence";
        case toml::node_type::table: return "map";
        default: return "datetime";
    }
}

// The position is that of the value, not of its key, so the caret points at what has to be
// changed.
ReadError invalid_type(const toml::node& node, std::string_view expected) {
    return {node.source().begin, fmt::format("invalid type: {}, expected {}", unexpected(node), expected)};
}

// The wording follows the count: one name gives `a`, two give `a` or `b`, three give one of `a`,
// `b`, `c`.
std::string expected_names(std::initializer_list<std::string_view> names) {
    std::vector<std::string_view> all(names);
    if (all.empty()) return "nothing";
    if (all.size() == 1) return fmt::format("`{}`", all[0]);
    if (all.size() == 2) return fmt::format("`{}` or `{}`", all[0], all[1]);
    std::string out = "one of ";
    for (std::size_t i = 0; i < all.size(); ++i) {
        if (i > 0) out += ", ";
        out += fmt::format("`{}`", all[i]);
    }
    return out;
}

// No conversion takes place: a number is refused, not turned into text. The output is assigned on
// success alone, so a default in it survives a refusal.
Read read_text(const toml::node& node, std::string& out) {
    auto s = node.value_exact<std::string>();
    if (!node.is_string() || !s) return std::unexpected(invalid_type(node, "a string"));
    out = std::move(*s);
    return {};
}

// Goes through a local string, which picks the overload above. An empty string in the file still
// sets the optional, so "given but empty" stays distinct from "absent".
Read read_text(const toml::node& node, std::optional<std::string>& out) {
    std::string s;
    if (auto r = read_text(node, s); !r) return r;
    out = std::move(s);
    return {};
}

// A single string is not taken as a list of one. If an item is refused, the output keeps the items
// before it, which does no harm because parse_config then returns the error and drops the whole
// record.
Read read_list(const toml::node& node, std::vector<std::string>& out) {
    const toml::array* array = node.as_array();
    if (array == nullptr) return std::unexpected(invalid_type(node, "a sequence"));
    out.clear();
    for (const toml::node& item : *array) {
        std::string s;
        if (auto r = read_text(item, s); !r) return r;
        out.push_back(std::move(s));
    }
    return {};
}

template <class T>
Read read_int(const toml::node& node, T& out, std::string_view type_name) {
    // Tests the node's type, not whether its value would convert: 8080.0 is a float in TOML and is
    // refused here as an invalid type.
    if (!node.is_integer()) return std::unexpected(invalid_type(node, type_name));
    std::int64_t v = *node.value<std::int64_t>();
    // Negative values are ruled out before the cast to unsigned, so the comparison with the
    // maximum is between non-negative numbers. For u8, 255 passes and 256 is refused; for u16 the
    // last accepted value is 65535.
    if (v < 0 || static_cast<std::uint64_t>(v) > std::numeric_limits<T>::max())
        return std::unexpected(ReadError{node.source().begin, fmt::format("invalid value: integer `{}`, expected {}",
                                                                          v, type_name)});
    out = static_cast<T>(v);
    return {};
}

// Two refusals are kept apart: a value that is not a string is an invalid type, a string that does
// not parse is a syntax error. The output keeps its earlier value in both.
Read read_host(const toml::node& node, IpAddr& out) {
    if (!node.is_string()) return std::unexpected(invalid_type(node, "IP address"));
    auto ip = parse_ip_addr(*node.value<std::string_view>());
    if (!ip) return std::unexpected(ReadError{node.source().begin, "invalid IP address syntax"});
    out = *ip;
    return {};
}

// Same order of checks as read_host, but the text goes to parse_socket_addr and fills a
// SocketAddr.
Read read_socket(const toml::node& node, SocketAddr& out) {
    if (!node.is_string()) return std::unexpected(invalid_type(node, "socket address"));
    auto addr = parse_socket_addr(*node.value<std::string_view>());
    if (!addr) return std::unexpected(ReadError{node.source().begin, "invalid socket address syntax"});
    out = *addr;
    return {};
}

Read read_id_pair(const toml::node& node, std::pair<std::uint8_t, std::uint8_t>& out) {
    const toml::array* array = node.as_array();
    if (array == nullptr) return std::unexpected(invalid_type(node, "a tuple of size 2"));
    // Must come before the two indexed reads below, which need elements 0 and 1 to exist. [255]
    // ends here with "invalid length 1, expected a tuple of size 2".
    if (array->size() < 2)
        return std::unexpected(ReadError{node.source().begin,
                                         fmt::format("invalid length {}, expected a tuple of size 2", array->size())});
    // Each half is range-checked as a u8 with its own position, so in [255, 300] the caret lands
    // on 300.
    if (auto r = read_int((*array)[0], out.first, "u8"); !r) return r;
    return read_int((*array)[1], out.second, "u8");
}

// One field of a record: its name and how its value is read.
template <class R>
struct Field {
    std::string_view name;
    // A plain function pointer, so the lambdas in the field tables cannot capture; everything they
    // need arrives as the node and the record.
    Read (*read)(const toml::node&, R&);
};

// A record from a table (every key known) or from an array (values in field order).
template <class R, std::size_t N>
Read read_record(const toml::node& node, R& out, std::string_view record_name, const Field<R> (&fields)[N],
                 std::initializer_list<std::string_view> names) {
    // The loop goes over the keys that the text holds, not over the known fields. A field that is
    // not mentioned is therefore never touched and keeps the default that the caller's record was
    // built with.
    if (const toml::table* table = node.as_table()) {
        for (const auto& [key, value] : *table) {
            const Field<R>* field = nullptr;
            for (const auto& f : fields)
                if (f.name == key.str()) field = &f;
            // The position is taken from the key here, since it is the key that is wrong. The
            // names serve this message alone and do not affect matching, so they have to be kept
            // in step with the field table by hand.
            if (field == nullptr)
                return std::unexpected(
                    ReadError{key.source().begin,
                              fmt::format("unknown field `{}`, expected {}", support::text::echo(key.str()),
                                          expected_names(names))});
            if (auto r = field->read(value, out); !r) return r;
        }
        return {};
    }
    if (const toml::array* array = node.as_array()) {
        for (std::size_t i = 0; i < N && i < array->size(); ++i)
            if (auto r = fields[i].read((*array)[i], out); !r) return r;
        return {};
    }
    return std::unexpected(invalid_type(node, fmt::format("struct {}", record_name)));
}

// Declared without a general body: each section type needs its own specialization below. The type
// of the optional member passed by read_config selects which one runs.
template <class S>
Read read_section(const toml::node& node, std::optional<S>& out);

template <>
Read read_section(const toml::node& node, std::optional<ConfigDashboard>& out) {
    static const Field<ConfigDashboard> fields[] = {
        {"host", [](const toml::node& n, ConfigDashboard& d) { return read_host(n, d.host); }},
        {"port",
         [](const toml::node& n, ConfigDashboard& d) -> Read {
             // read_int needs a plain integer type for its range limit, so the optional port is
             // filled through this local.
             std::uint16_t port = 0;
             if (auto r = read_int(n, port, "u16"); !r) return r;
             d.port = port;
             return {};
         }},
        {"allowed_hosts", [](const toml::node& n, ConfigDashboard& d) { return read_list(n, d.allowed_hosts); }},
    };
    ConfigDashboard s;
    if (auto r = read_record(node, s, "ConfigDashboard", fields, {"host", "port", "allowed_hosts"}); !r) return r;
    out = std::move(s);
    return {};
}

// An empty [zenoh] table gives a set optional with two empty lists. That counts as present, so
// merge_cli_into_config adds to it instead of creating a section.
template <>
Read read_section(const toml::node& node, std::optional<ConfigZenoh>& out) {
    static const Field<ConfigZenoh> fields[] = {
        {"connect", [](const toml::node& n, ConfigZenoh& z) { return read_list(n, z.connect); }},
        {"listen", [](const toml::node& n, ConfigZenoh& z) { return read_list(n, z.listen); }},
    };
    ConfigZenoh s;
    if (auto r = read_record(node, s, "ConfigZenoh", fields, {"connect", "listen"}); !r) return r;
    out = std::move(s);
    return {};
}

// Without a mavlink_id key the pair keeps its default of 255 and 190; without messages that
// optional stays unset.
template <>
Read read_section(const toml::node& node, std::optional<ConfigMavlink>& out) {
    static const Field<ConfigMavlink> fields[] = {
        {"messages", [](const toml::node& n, ConfigMavlink& m) { return read_text(n, m.messages); }},
        {"mavlink_id", [](const toml::node& n, ConfigMavlink& m) { return read_id_pair(n, m.mavlink_id); }},
    };
    ConfigMavlink s;
    if (auto r = read_record(node, s, "ConfigMavlink", fields, {"messages", "mavlink_id"}); !r) return r;
    out = std::move(s);
    return {};
}

template <>
Read read_section(const toml::node& node, std::optional<ConfigRos2>& out) {
    static const Field<ConfigRos2> fields[] = {
        {"messages", [](const toml::node& n, ConfigRos2& m) { return read_text(n, m.messages); }},
    };
    ConfigRos2 s;
    if (auto r = read_record(node, s, "ConfigRos2", fields, {"messages"}); !r) return r;
    out = std::move(s);
    return {};
}

// Both addresses have defaults in ConfigPX4, so a table that gives one of them leaves the other as
// it was.
template <>
Read read_section(const toml::node& node, std::optional<ConfigPX4>& out) {
    static const Field<ConfigPX4> fields[] = {
        {"src_addr", [](const toml::node& n, ConfigPX4& p) { return read_socket(n, p.src_addr); }},
        {"px4_addr", [](const toml::node& n, ConfigPX4& p) { return read_socket(n, p.px4_addr); }},
    };
    ConfigPX4 s;
    if (auto r = read_record(node, s, "ConfigPX4", fields, {"src_addr", "px4_addr"}); !r) return r;
    out = std::move(s);
    return {};
}

// The root of a TOML document is a table, so read_record takes its table branch here. The section
// fields call read_section, which starts a nested read_record with that section's own field table.
Read read_config(const toml::table& root, Config& config) {
    static const Field<Config> fields[] = {
        {"project", [](const toml::node& n, Config& c) { return read_text(n, c.project); }},
        {"rust_log", [](const toml::node& n, Config& c) { return read_text(n, c.rust_log); }},
        {"dashboard", [](const toml::node& n, Config& c) { return read_section(n, c.dashboard); }},
        {"zenoh", [](const toml::node& n, Config& c) { return read_section(n, c.zenoh); }},
        {"mavlink", [](const toml::node& n, Config& c) { return read_section(n, c.mavlink); }},
        {"ros2", [](const toml::node& n, Config& c) { return read_section(n, c.ros2); }},
        {"px4", [](const toml::node& n, Config& c) { return read_section(n, c.px4); }},
        {"plugins", [](const toml::node& n, Config& c) { return read_list(n, c.plugins); }},
    };
    return read_record(root, config, "Config", fields,
                       {"project", "rust_log", "dashboard", "zenoh", "mavlink", "ros2", "px4", "plugins"});
}

// Where `s` is `n` characters after byte `from` (or its end).
std::size_t skip_characters(std::string_view s, std::size_t from, std::size_t n) {
    // Each round steps over one byte and then over the UTF-8 continuation bytes (10xxxxxx) after
    // it. In "éa", one character from byte 0 gives 2, because é takes two bytes. Running out of
    // text ends the loop early.
    for (; n > 0 && from < s.size(); --n) {
        ++from;
        while (from < s.size() && (static_cast<unsigned char>(s[from]) & 0xC0) == 0x80) ++from;
    }
    return from;
}

// The source line as shown under a parse error: escaped, and when long only a window from a
// little before `column` (counted in characters from 1); sets `caret` to that column in the
// shown text.
std::string shown_line(std::string_view line, std::size_t column, std::size_t& caret) {
    // Up to this many characters are kept before the column. For column 100, 99 characters precede
    // it, so 35 are skipped and 64 stay; up to column 65 nothing is skipped. The column must be at
    // least 1, or the subtraction below would wrap; report sees to that.
    constexpr std::size_t before = 64;
    constexpr support::text::EchoForm form{.limit = 160};
    const std::size_t skipped = column - 1 > before ? column - 1 - before : 0;
    const std::size_t start = skip_characters(line, 0, skipped);
    const std::size_t at = skip_characters(line, start, column - 1 - skipped);
    std::string shown = skipped > 0 ? "…" : "";
    // This first pass only measures. Escaping can make the text longer than its source, so the
    // caret has to be counted in the echoed prefix, not in the raw line.
    support::text::append_echo(shown, line.substr(start, at - start), form);
    // Counts characters by leaving out continuation bytes, so the ellipsis adds one although it
    // takes three bytes. An ellipsis and 64 plain characters put the caret at 66.
    caret = 1 + static_cast<std::size_t>(std::count_if(shown.begin(), shown.end(), [](char c) {
                return (static_cast<unsigned char>(c) & 0xC0) != 0x80;
            }));
    // Drops the measured prefix but keeps the ellipsis, three bytes in UTF-8. The window is then
    // echoed again in one piece, so that the length limit applies to it as a whole.
    shown.resize(skipped > 0 ? 3 : 0);
    support::text::append_echo(shown, line.substr(start), form);
    return shown;
}

// "TOML parse error at line L, column C", the line with a caret under the column, the reason.
std::string report(std::string_view text, toml::source_position at, std::string_view reason) {
    // Line and column count from 1, so a position of 0 is shown as 1. This also keeps the loop
    // below and the column arithmetic in shown_line within range.
    std::size_t line_no = at.line == 0 ? 1 : at.line;
    std::size_t column = at.column == 0 ? 1 : at.column;
    std::string_view line = text;
    for (std::size_t i = 1; i < line_no; ++i) {
        auto nl = line.find('\n');
        line = nl == std::string_view::npos ? std::string_view{} : line.substr(nl + 1);
    }
    line = line.substr(0, line.find('\n'));
    // Files with CRLF line ends leave a carriage return here, which would otherwise be echoed as
    // part of the line.
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    std::size_t caret = 1;
    const std::string shown = shown_line(line, column, caret);
    std::string number = std::to_string(line_no);
    std::string pad(number.size(), ' ');
    return fmt::format("TOML parse error at line {}, column {}\n{} |\n{} | {}\n{} | {}^\n{}", line_no, column, pad,
                       number, shown, pad, std::string(caret - 1, ' '), reason);
}

}  // namespace

// Runs in two stages with one style of message: toml++ checks the syntax, then read_config checks
// names, types and ranges. Both give a position in the same text, which report needs to show the
// line.
support::Result<Config> parse_config(std::string_view text) {
    toml::table root;
    try {
        root = support::parse_toml(text);
    } catch (const toml::parse_error& e) {
        return support::fail(report(text, e.source().begin, support::text::echo(e.description())));
    } catch (const std::bad_alloc&) {
        // Running out of memory while parsing is turned into an ordinary error, so the caller
        // receives a Result and not an exception.
        return support::fail("configuration is too large to read");
    } catch (const support::TomlInvariantBroken& e) {
        return support::fail(e.what());
    }
    Config config;
    if (auto r = read_config(root, config); !r) return support::fail(report(text, r.error().at, r.error().reason));
    return config;
}

support::Result<Config> load_config(const std::string& path) {
    // Errors name the file once: "{path}: not found", "{path}: TOML parse error at ...".
    auto text = support::read_user_file_text(path, {}, support::kMaxConfigBytes);
    // This error is passed on as it is, while a parse error, which knows nothing of the path, gets
    // it added through file_error_text below.
    if (!text) return support::fail(text.error());
    auto config = parse_config(*text);
    if (!config) return support::fail(support::file_error_text(path, config.error().message()));
    return config;
}

// Lists from the command line are appended after those of the file, while host and port replace
// the file's values. A section is created only when it is missing, so settings from the file are
// kept.
void merge_cli_into_config(Config& config, Arguments& args) {
    if (args.zenoh && !config.zenoh) config.zenoh.emplace();
    if (!args.zconnect.empty()) {
        if (!config.zenoh) config.zenoh.emplace();
        config.zenoh->connect.insert(config.zenoh->connect.end(), args.zconnect.begin(), args.zconnect.end());
    }
    if (!args.zlisten.empty()) {
        if (!config.zenoh) config.zenoh.emplace();
        config.zenoh->listen.insert(config.zenoh->listen.end(), args.zlisten.begin(), args.zlisten.end());
    }
    if (args.web && !config.dashboard) config.dashboard.emplace();
    // Giving a host, or a port below, is enough to create the dashboard section, even without the
    // web option.
    if (args.web_host) {
        if (!config.dashboard) config.dashboard.emplace();
        config.dashboard->host = *args.web_host;
    }
    if (args.web_port) {
        if (!config.dashboard) config.dashboard.emplace();
        config.dashboard->port = *args.web_port;
    }
    // The strings are moved, so the list is cleared afterwards to leave no emptied entries for
    // later readers of the arguments. The Zenoh lists above are copied and stay usable.
    for (auto& source : args.load) config.plugins.push_back(std::move(source));
    args.load.clear();
}

}  // namespace vantorel_agent

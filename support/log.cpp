#include "support/log.hpp"
#include "support/log_timestamp.hpp"

#include <algorithm>
#include <atomic>
#include <cctype>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <iterator>
#include <limits>
#include <memory>
#include <mutex>

#include <fmt/format.h>

#include "support/text/echo.hpp"
#include "support/text/utf8.hpp"

namespace support::log {

namespace {

constexpr std::string_view kLevelNames[] = {"OFF", "ERROR", "WARN", "INFO", "DEBUG", "TRACE"};

std::string_view trim(std::string_view s) {
    while (!s.empty() && std::isspace(static_cast<unsigned char>(s.front()))) s.remove_prefix(1);
    while (!s.empty() && std::isspace(static_cast<unsigned char>(s.back()))) s.remove_suffix(1);
    return s;
}

bool iequals(std::string_view a, std::string_view b) {
    return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) {
               return std::tolower(static_cast<unsigned char>(x)) == std::tolower(static_cast<unsigned char>(y));
           });
}

// Orders directives from the most specific to the least: longer targets first,
// then those with span or field selectors.
bool more_specific(const Directive& a, const Directive& b) {
    if (a.target.size() != b.target.size()) return a.target.size() > b.target.size();
    return a.has_selector() && !b.has_selector();
}

bool same_selector(const Directive& a, const Directive& b) {
    return a.target == b.target && a.span == b.span && a.fields == b.fields;
}

// ---- process-wide state -------------------------------------------------

// Null means the start-up default: info for every target.
constinit std::atomic<const Filter*> g_filter{nullptr};
constinit std::atomic<std::uint8_t> g_max_level{static_cast<std::uint8_t>(Level::info)};

// Colour is decided at install (or from the environment before it), read by every line without a lock.
constinit std::atomic<int> g_color{-1};  // -1: not decided yet
// Whether a test's writer takes the lines instead of standard output.
constinit std::atomic<bool> g_has_writer{false};

struct Output {
    std::mutex mutex;  // the installed filters and the writer
    std::vector<std::unique_ptr<const Filter>> filters;  // every installed filter stays alive
    Writer writer;
};

Output& output() {
    static Output* out = new Output();  // never destroyed: records may come from late destructors
    return *out;
}

void publish(Filter filter) {
    auto& out = output();
    std::lock_guard lock(out.mutex);
    auto owned = std::make_unique<const Filter>(std::move(filter));
    g_max_level.store(static_cast<std::uint8_t>(owned->max_level()), std::memory_order_relaxed);
    g_filter.store(owned.get(), std::memory_order_release);
    out.filters.push_back(std::move(owned));
}

const char* level_color(Level level) {
    switch (level) {
        case Level::error: return "\x1b[31m";
        case Level::warn: return "\x1b[33m";
        case Level::info: return "\x1b[32m";
        case Level::debug: return "\x1b[34m";
        case Level::trace: return "\x1b[35m";
        case Level::off: break;
    }
    return "";
}

// Writes `value` as `width` decimal digits, the leading ones zero.
void put_digits(char* at, unsigned value, int width) {
    for (int i = width - 1; i >= 0; --i) {
        at[i] = static_cast<char>('0' + value % 10);
        value /= 10;
    }
}

void append(fmt::memory_buffer& buf, std::string_view text) { buf.append(text.data(), text.data() + text.size()); }

// Escapes the record's text, from `start` to the end of `buf`: plain text stays as it is; a
// text holding a control character or a byte above 0x7F is written again through
// `append_echo`, which escapes what is not plain.
void escape_text(fmt::memory_buffer& buf, std::size_t start) {
    const bool plain = std::all_of(buf.data() + start, buf.data() + buf.size(), [](char c) {
        const auto b = static_cast<unsigned char>(c);
        return (b >= 0x20 && b < 0x7F) || b == '\n' || b == '\t';
    });
    if (plain) return;
    std::string escaped;
    escaped.reserve(buf.size() - start + 16);
    text::append_echo(escaped, std::string_view(buf.data() + start, buf.size() - start),
                      text::EchoForm{.limit = text::EchoForm::unlimited, .multiline = true});
    buf.resize(start);
    buf.append(std::string_view(escaped));
}

}  // namespace

std::string_view level_name(Level level) noexcept {
    auto i = static_cast<std::size_t>(level);
    return i < std::size(kLevelNames) ? kLevelNames[i] : "OFF";
}

std::optional<Level> parse_level(std::string_view text) noexcept {
    if (text.size() == 1 && text[0] >= '0' && text[0] <= '5') return static_cast<Level>(text[0] - '0');
    static constexpr std::string_view names[] = {"off", "error", "warn", "info", "debug", "trace"};
    for (std::size_t i = 0; i < std::size(names); ++i)
        if (iequals(text, names[i])) return static_cast<Level>(i);
    return std::nullopt;
}

std::string Directive::to_string() const {
    std::string out = target;
    if (span || !fields.empty()) {
        out += '[';
        if (span) out += *span;
        if (!fields.empty()) {
            out += '{';
            for (std::size_t i = 0; i < fields.size(); ++i) {
                if (i != 0) out += ',';
                out += fields[i];
            }
            out += '}';
        }
        out += ']';
    }
    std::string lvl(level_name(level));
    std::transform(lvl.begin(), lvl.end(), lvl.begin(), [](char c) { return static_cast<char>(std::tolower(c)); });
    if (out.empty()) return lvl;
    return out + "=" + lvl;
}

Result<Directive> parse_directive(std::string_view text) {
    text = trim(text);
    if (text.empty()) return fail("empty directive");
    Directive d;
    std::string_view selector = text;
    if (auto eq = text.rfind('='); eq != std::string_view::npos && text.find(']', eq) == std::string_view::npos) {
        std::string_view level_text = trim(text.substr(eq + 1));
        auto level = parse_level(level_text);
        if (!level)
            return fail(fmt::format("invalid level `{}`, expected one of off, error, warn, info, debug, trace",
                                    text::echo(level_text)));
        d.level = *level;
        selector = trim(text.substr(0, eq));
        if (selector.empty()) return fail("missing target before `=`");
    } else if (auto level = parse_level(text)) {
        d.level = *level;
        return d;
    }
    auto open = selector.find('[');
    d.target = std::string(trim(selector.substr(0, open)));
    if (open != std::string_view::npos) {
        if (selector.back() != ']') return fail("unclosed `[` in span selector");
        std::string_view inner = selector.substr(open + 1, selector.size() - open - 2);
        auto brace = inner.find('{');
        std::string_view span = trim(inner.substr(0, brace));
        if (!span.empty()) d.span = std::string(span);
        if (brace != std::string_view::npos) {
            if (inner.back() != '}') return fail("unclosed `{` in field selector");
            std::string_view fields = inner.substr(brace + 1, inner.size() - brace - 2);
            while (!fields.empty()) {
                auto comma = fields.find(',');
                auto field = trim(fields.substr(0, comma));
                if (!field.empty()) d.fields.emplace_back(field);
                if (comma == std::string_view::npos) break;
                fields.remove_prefix(comma + 1);
            }
        }
        if (!d.span && d.fields.empty()) return fail("empty span selector");
    }
    if (d.target.find_first_of("[]{}= \t") != std::string::npos) return fail(fmt::format("invalid target `{}`", text::echo(d.target)));
    return d;
}

Filter Filter::with_default(Level level) {
    Filter f;
    Directive d;
    d.level = level;
    f.add(std::move(d));
    return f;
}

Filter Filter::parse(std::string_view text, const std::function<void(std::string_view, const Error&)>& on_invalid) {
    Filter f;
    while (true) {
        auto comma = text.find(',');
        std::string_view part = text.substr(0, comma);
        if (!trim(part).empty()) {
            auto d = parse_directive(part);
            if (d)
                f.add(std::move(*d));
            else if (on_invalid)
                on_invalid(trim(part), d.error());
        }
        if (comma == std::string_view::npos) break;
        text.remove_prefix(comma + 1);
    }
    return f;
}

void Filter::add(Directive directive) {
    auto same = std::find_if(directives_.begin(), directives_.end(),
                             [&](const Directive& d) { return same_selector(d, directive); });
    if (same != directives_.end()) {
        *same = std::move(directive);
        return;
    }
    auto pos = std::find_if(directives_.begin(), directives_.end(),
                            [&](const Directive& d) { return more_specific(directive, d); });
    directives_.insert(pos, std::move(directive));
}

bool Filter::enabled(Level level, std::string_view target) const noexcept {
    if (level == Level::off) return false;
    for (const auto& d : directives_) {
        if (d.has_selector()) continue;
        if (target.starts_with(d.target)) return level <= d.level;
    }
    return false;
}

Level Filter::max_level() const noexcept {
    Level max = Level::off;
    for (const auto& d : directives_)
        if (!d.has_selector() && d.level > max) max = d.level;
    return max;
}

std::string Filter::to_string() const {
    std::string out;
    for (const auto& d : directives_) {
        if (!out.empty()) out += ',';
        out += d.to_string();
    }
    return out;
}

Filter filter_from_env(const char* variable) {
    Filter f;
    if (const char* text = std::getenv(variable)) {
        f = Filter::parse(text, [](std::string_view part, const Error& e) {
            std::fprintf(stderr, "ignoring `%s`: %s\n", text::echo(part).c_str(), e.message().c_str());
        });
    }
    if (f.empty()) f = Filter::with_default(Level::info);
    return f;
}

bool color_from_env() noexcept {
    const char* value = std::getenv("NO_COLOR");
    if (value == nullptr || *value == '\0') return true;
    return !text::is_valid_utf8(value);
}

void install(Filter filter, bool color) {
    g_color.store(color ? 1 : 0, std::memory_order_relaxed);
    publish(std::move(filter));
}

void reload(Filter filter) { publish(std::move(filter)); }

void modify(const std::function<void(Filter&)>& change) {
    Filter f = current_filter();
    change(f);
    publish(std::move(f));
}

Filter current_filter() {
    const Filter* f = g_filter.load(std::memory_order_acquire);
    return f ? *f : Filter::with_default(Level::info);
}

void set_writer(Writer writer) {
    auto& out = output();
    std::lock_guard lock(out.mutex);
    out.writer = std::move(writer);
    g_has_writer.store(static_cast<bool>(out.writer), std::memory_order_release);
}

namespace {

constexpr std::size_t timestamp_size = 27;  // "YYYY-MM-DDTHH:MM:SS.uuuuuuZ"

// Writes the stamp of `now` at `out` and returns its end. The clock's range (nanoseconds in 64
// bits: the years 1677 to 2262) keeps the year at four digits.
char* put_timestamp(char* out, std::chrono::system_clock::time_point now) {
    // Every record of a second shares the date and the time to the second: a thread computes
    // them once a second, and each record writes only its microseconds.
    struct Second {
        std::int64_t secs = std::numeric_limits<std::int64_t>::min();
        char text[19];  // YYYY-MM-DDTHH:MM:SS
    };
    thread_local Second second;
    const auto secs = std::chrono::floor<std::chrono::seconds>(now);
    const auto micros = static_cast<unsigned>(std::chrono::duration_cast<std::chrono::microseconds>(now - secs).count());
    if (secs.time_since_epoch().count() != second.secs) {
        std::time_t t = std::chrono::system_clock::to_time_t(secs);
        std::tm tm{};
        gmtime_r(&t, &tm);
        second.secs = secs.time_since_epoch().count();
        char* c = second.text;
        put_digits(c, static_cast<unsigned>(tm.tm_year + 1900), 4);
        c[4] = '-';
        put_digits(c + 5, static_cast<unsigned>(tm.tm_mon + 1), 2);
        c[7] = '-';
        put_digits(c + 8, static_cast<unsigned>(tm.tm_mday), 2);
        c[10] = 'T';
        put_digits(c + 11, static_cast<unsigned>(tm.tm_hour), 2);
        c[13] = ':';
        put_digits(c + 14, static_cast<unsigned>(tm.tm_min), 2);
        c[16] = ':';
        put_digits(c + 17, static_cast<unsigned>(tm.tm_sec), 2);
    }
    std::copy(std::begin(second.text), std::end(second.text), out);
    out[19] = '.';
    put_digits(out + 20, micros, 6);
    out[26] = 'Z';
    return out + timestamp_size;
}

void append_timestamp(fmt::memory_buffer& buf, std::chrono::system_clock::time_point now) {
    char text[timestamp_size];
    buf.append(text, put_timestamp(text, now));
}

}  // namespace

std::string timestamp_text(std::chrono::system_clock::time_point now) {
    fmt::memory_buffer buf;
    append_timestamp(buf, now);
    return std::string(buf.data(), buf.size());
}

bool enabled(Level level, std::string_view target) noexcept {
    if (static_cast<std::uint8_t>(level) > g_max_level.load(std::memory_order_relaxed)) return false;
    const Filter* f = g_filter.load(std::memory_order_acquire);
    if (f == nullptr) return level != Level::off && level <= Level::info;
    return f->enabled(level, target);
}

namespace {

bool color_on() noexcept {
    int color = g_color.load(std::memory_order_relaxed);
    if (color < 0) {
        // Before install: the environment decides, once (two threads may both read it: the same answer).
        color = color_from_env() ? 1 : 0;
        g_color.store(color, std::memory_order_relaxed);
    }
    return color != 0;
}

// A thread's line buffer, reused from line to line. A record whose arguments log while they are
// formatted (a formatter that writes a record of its own) finds it taken and formats into one of
// its own.
struct LineBuffer {
    fmt::memory_buffer buf;
    bool taken = false;
};

// The head of a record's line, written by hand: it is most of what a short record costs.
// "<timestamp> <level, right-aligned in 5> <target>: ", each part dimmed or coloured with colour on,
// copied into room made for all of it at once.
void append_head(fmt::memory_buffer& buf, Level level, std::string_view target) {
    const bool color = color_on();
    const std::string_view name = level_name(level);
    const std::string_view level_code = color ? level_color(level) : "";
    // The colours' codes (dim, reset and level; reset and dim; reset), the stamp, the level
    // padded to 5, the target and the separators.
    const std::size_t most = 4 + timestamp_size + 5 + level_code.size() + std::max<std::size_t>(name.size(), 5) + 9 +
                             target.size() + 6;
    const std::size_t at = buf.size();
    buf.resize(at + most);
    char* out = buf.data() + at;
    const auto put = [&out](std::string_view text) {
        std::memcpy(out, text.data(), text.size());
        out += text.size();
    };
    if (color) put("\x1b[2m");
    out = put_timestamp(out, std::chrono::system_clock::now());
    if (color) {
        put("\x1b[0m ");
        put(level_code);
    } else {
        *out++ = ' ';
    }
    for (std::size_t pad = name.size(); pad < 5; ++pad) *out++ = ' ';
    put(name);
    put(color ? "\x1b[0m \x1b[2m" : " ");
    put(target);
    put(color ? ":\x1b[0m " : ": ");
    buf.resize(static_cast<std::size_t>(out - buf.data()));
}

// A record's line: its head, then its text as `put_text` writes it. The record's text may carry
// outside text (names, peers' messages, a child's output): its control characters are escaped
// here, where every record passes, so that none reaches the terminal raw. Line breaks and tabs
// stay: records span lines on purpose.
template <class PutText>
void format_line(fmt::memory_buffer& buf, Level level, std::string_view target, const PutText& put_text) {
    append_head(buf, level, target);
    const std::size_t start = buf.size();
    put_text(buf);
    escape_text(buf, start);
}

// Hands a formatted line (without its line break) to the test's writer, or writes it to standard
// output with its line break under the stream's own lock: one write a line, whole lines in order.
void put_line(Level level, fmt::memory_buffer& buf) {
    if (g_has_writer.load(std::memory_order_acquire)) {
        auto& out = output();
        std::lock_guard lock(out.mutex);
        if (out.writer) {
            out.writer(level, std::string_view(buf.data(), buf.size()));
            return;
        }
    }
    buf.push_back('\n');
    flockfile(stdout);
    fwrite_unlocked(buf.data(), 1, buf.size(), stdout);
    fflush_unlocked(stdout);
    funlockfile(stdout);
}

// Formats a record's line into this thread's line buffer and writes it.
template <class PutText>
void write_line(Level level, std::string_view target, const PutText& put_text) {
    thread_local LineBuffer line;
    if (line.taken) {
        fmt::memory_buffer own;
        format_line(own, level, target, put_text);
        put_line(level, own);
        return;
    }
    line.taken = true;
    struct Release {
        LineBuffer& line;
        ~Release() {
            line.taken = false;
            // A rare long record does not keep its memory for every later line.
            if (line.buf.capacity() > 64 * 1024) line.buf = fmt::memory_buffer();
        }
    } release{line};
    line.buf.clear();
    format_line(line.buf, level, target, put_text);
    put_line(level, line.buf);
}

}  // namespace

void write(Level level, std::string_view target, fmt::string_view format, fmt::format_args args) {
    write_line(level, target, [&](fmt::memory_buffer& buf) { fmt::vformat_to(std::back_inserter(buf), format, args); });
}

void write_text(Level level, std::string_view target, std::string_view text) {
    write_line(level, target, [text](fmt::memory_buffer& buf) { append(buf, text); });
}

void flush() noexcept { std::fflush(stdout); }

}  // namespace support::log

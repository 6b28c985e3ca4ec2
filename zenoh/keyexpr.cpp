/*
 * Validates, canonicalises and compares slash-separated expressions. Canonicalisation rewrites
 * chunk by chunk and then passes its result through the validator, so both entry points accept the
 * same final form. The two comparisons do not validate their arguments: they compare plain text
 * when neither side has a wildcard and otherwise walk both chunk lists with a memo table. Nothing
 * is kept between calls, and the chunk lists are views into the caller's text, which must stay
 * alive during the call.
 */
#include "zenoh/keyexpr.hpp"

#include <fmt/core.h>

#include <algorithm>
#include <array>
#include <vector>

namespace zenoh {

namespace {

// Empty chunks are kept so that validation can reject them: "a//b" gives "a", "", "b", a trailing
// slash gives a final empty chunk, and empty text gives one empty chunk.
std::vector<std::string_view> split_chunks(std::string_view key) {
    std::vector<std::string_view> out;
    std::size_t start = 0;
    for (;;) {
        std::size_t slash = key.find('/', start);
        if (slash == std::string_view::npos) {
            out.push_back(key.substr(start));
            return out;
        }
        out.push_back(key.substr(start, slash - start));
        start = slash + 1;
    }
}

// The chunk comparisons test this before any wildcard, and the walk tests it before letting "**"
// swallow a chunk; without both tests "@x" would match more than itself.
bool verbatim(std::string_view chunk) { return !chunk.empty() && chunk.front() == '@'; }
bool has_dollar_star(std::string_view chunk) { return chunk.find("$*") != std::string_view::npos; }

// Glob match of `text` against `pattern`, where each "$*" in the pattern stands for any run of characters.
bool glob_match(std::string_view pattern, std::string_view text) {
    std::vector<std::string_view> parts;
    std::size_t start = 0;
    for (;;) {
        std::size_t star = pattern.find("$*", start);
        if (star == std::string_view::npos) {
            parts.push_back(pattern.substr(start));
            break;
        }
        parts.push_back(pattern.substr(start, star - start));
        start = star + 2;
    }
    if (parts.size() == 1) return pattern == text;
    // first part anchored at the start, last part at the end, the middle ones greedily leftmost
    if (text.size() < parts.front().size() || text.substr(0, parts.front().size()) != parts.front()) return false;
    std::size_t pos = parts.front().size();
    // Taking the leftmost hit leaves the most text for later parts. For "a$*b$*c" against "axbyc",
    // "a" leaves pos at 1, "b" is found at 2 and moves pos to 3, and "c" must then end the text.
    for (std::size_t i = 1; i + 1 < parts.size(); ++i) {
        std::size_t found = text.find(parts[i], pos);
        if (found == std::string_view::npos) return false;
        pos = found + parts[i].size();
    }
    std::string_view last = parts.back();
    // The size test keeps the last part from reusing characters already matched: "a$*a" does not
    // match "a", because 1 is less than 1 + 1. A pattern ending in "$*" has an empty last part,
    // which accepts any tail.
    return text.size() >= pos + last.size() && text.substr(text.size() - last.size()) == last;
}

bool chunk_intersects(std::string_view x, std::string_view y) {
    if (x == y) return true;
    if (verbatim(x) || verbatim(y)) return false;
    if (x == "*" || y == "*") return true;
    bool dx = has_dollar_star(x), dy = has_dollar_star(y);
    if (dx && dy) return true;  // over-approximation: receivers check again locally
    if (dx) return glob_match(x, y);
    if (dy) return glob_match(y, x);
    return false;
}

bool chunk_includes(std::string_view x, std::string_view y) {
    if (x == y) return true;
    if (verbatim(x) || verbatim(y)) return false;
    if (x == "*") return true;
    // Here `x` is neither "*" nor equal to `y`, so it cannot cover every chunk that "*" stands
    // for.
    if (y == "*") return false;
    if (has_dollar_star(x)) return glob_match(x, y);  // y's own "$*" taken literally: a sound approximation
    return false;
}

// The chunks of an expression, kept in place for the usual short ones.
class Chunks {
public:
    // Stores views into `key` and allocates only from the 17th chunk on. Even empty text yields
    // one chunk.
    explicit Chunks(std::string_view key) {
        std::size_t start = 0;
        for (;;) {
            std::size_t slash = key.find('/', start);
            push(key.substr(start, slash == std::string_view::npos ? std::string_view::npos : slash - start));
            if (slash == std::string_view::npos) return;
            start = slash + 1;
        }
    }
    std::size_t size() const { return size_; }
    std::string_view operator[](std::size_t i) const { return i < inline_.size() ? inline_[i] : more_[i - inline_.size()]; }

private:
    void push(std::string_view c) {
        if (size_ < inline_.size())
            inline_[size_] = c;
        else
            more_.push_back(c);
        ++size_;
    }
    std::array<std::string_view, 16> inline_;
    std::vector<std::string_view> more_;
    std::size_t size_ = 0;
};

// Memoised walk over both chunk lists; `includes` selects the relation.
class Matcher {
public:
    // `width_` is computed from `b_`, so `b_` must stay declared before it. Each list gets one
    // extra position for its end, so two 16-chunk expressions need 17 * 17 cells and just fit in
    // place. `memo_` may point into this object, so a copied Matcher would still use the cells of
    // the original.
    Matcher(std::string_view a, std::string_view b, bool includes)
        : a_(a), b_(b), includes_(includes), width_(b_.size() + 1) {
        const std::size_t cells = (a_.size() + 1) * width_;
        if (cells <= inline_memo_.size()) {
            memo_ = inline_memo_.data();
        } else {
            more_memo_.resize(cells);
            memo_ = more_memo_.data();
        }
        std::fill(memo_, memo_ + cells, static_cast<signed char>(-1));
    }

    bool run() { return at(0, 0); }

private:
    // A cell holds -1 until computed, then 0 or 1. Each "**" tries two continuations that often
    // reach the same pair of positions; the memo computes each pair once, where plain recursion
    // could grow exponentially.
    bool at(std::size_t i, std::size_t j) {
        signed char& m = memo_[i * width_ + j];
        if (m >= 0) return m != 0;
        bool r = compute(i, j);
        m = r ? 1 : 0;
        return r;
    }

    bool compute(std::size_t i, std::size_t j) {
        bool a_end = i == a_.size(), b_end = j == b_.size();
        if (a_end && b_end) return true;
        if (!a_end && a_[i] == "**") {
            if (at(i + 1, j)) return true;
            return !b_end && !verbatim(b_[j]) && at(i, j + 1);
        }
        if (!b_end && b_[j] == "**") {
            if (includes_) return false;  // only a "**" of `a` covers a "**" of `b`
            if (at(i, j + 1)) return true;
            return !a_end && !verbatim(a_[i]) && at(i + 1, j);
        }
        // One list has run out while the other still needs a chunk; a remaining "**" was handled
        // above, since it can stand for none.
        if (a_end || b_end) return false;
        bool chunk = includes_ ? chunk_includes(a_[i], b_[j]) : chunk_intersects(a_[i], b_[j]);
        return chunk && at(i + 1, j + 1);
    }

    Chunks a_, b_;
    bool includes_;
    std::size_t width_;
    signed char* memo_ = nullptr;
    std::array<signed char, 17 * 17> inline_memo_;
    std::vector<signed char> more_memo_;
};

// Without a wildcard an expression stands for one key.
bool literal(std::string_view key) { return key.find_first_of("*$") == std::string_view::npos; }

support::Result<void> validate_chunk(std::string_view c) {
    if (c.empty()) return support::fail("empty chunk");
    if (c == "*" || c == "**") return {};
    if (c == "$*") return support::fail("a chunk made only of `$*` must be written `*`");
    for (std::size_t i = 0; i < c.size(); ++i) {
        char ch = c[i];
        if (ch == '*') {
            // The chunks "*" and "**" have already returned, so a star here belongs to a longer
            // chunk such as "a*", which is refused.
            if (i == 0 || c[i - 1] != '$') return support::fail("`*` may only stand alone or follow `$`");
        } else if (ch == '$') {
            if (i + 1 >= c.size() || c[i + 1] != '*') return support::fail("`$` may only be followed by `*`");
            if (i + 2 < c.size() && c[i + 2] == '$') return support::fail("`$*` may not be followed by `$`");
        }
    }
    return {};
}

}  // namespace

support::Result<void> validate_keyexpr(std::string_view key) {
    auto invalid = [&](std::string_view why) {
        return support::fail(fmt::format("invalid key expression \"{}\": {}", key, why));
    };
    if (key.empty()) return invalid("empty");
    if (key.find_first_of("#?") != std::string_view::npos) return invalid("`#` and `?` are forbidden");
    std::vector<std::string_view> chunks = split_chunks(key);
    for (std::size_t i = 0; i < chunks.size(); ++i) {
        if (auto ok = validate_chunk(chunks[i]); !ok) return invalid(ok.error().message());
        if (chunks[i] == "**" && i + 1 < chunks.size() && (chunks[i + 1] == "*" || chunks[i + 1] == "**"))
            return invalid(chunks[i + 1] == "*" ? "`**/*` must be written `*/**`" : "`**/**` must be written `**`");
    }
    return {};
}

support::Result<std::string> canonize_keyexpr(std::string_view key) {
    std::vector<std::string> chunks;
    for (std::string_view c : split_chunks(key)) {
        std::string s(c);
        // Each pass drops one "$*", so "a$*$*$*b" becomes "a$*b" after two. This must precede the
        // next test, so that a chunk of "$*$*" also ends up as "*".
        for (std::size_t p; (p = s.find("$*$*")) != std::string::npos;) s.erase(p, 2);
        if (s == "$*") s = "*";
        chunks.push_back(std::move(s));
    }
    // in every run of `*` and `**` chunks: the single stars first, then at most one `**`
    std::vector<std::string> out;
    for (std::size_t i = 0; i < chunks.size();) {
        if (chunks[i] != "*" && chunks[i] != "**") {
            out.push_back(chunks[i++]);
            continue;
        }
        std::size_t stars = 0;
        bool any = false;
        for (; i < chunks.size() && (chunks[i] == "*" || chunks[i] == "**"); ++i) {
            if (chunks[i] == "*") ++stars;
            else any = true;
        }
        for (std::size_t s = 0; s < stars; ++s) out.emplace_back("*");
        if (any) out.emplace_back("**");
    }
    std::string joined;
    for (std::size_t i = 0; i < out.size(); ++i) {
        if (i) joined += '/';
        joined += out[i];
    }
    // Catches what rewriting leaves alone, such as empty chunks, "#" or "a*"; the error quotes the
    // rewritten text, not the caller's.
    if (auto ok = validate_keyexpr(joined); !ok) return support::fail(ok.error());
    return joined;
}

bool keyexpr_intersects(std::string_view a, std::string_view b) {
    if (literal(a) && literal(b)) return a == b;
    return Matcher(a, b, false).run();
}
bool keyexpr_includes(std::string_view a, std::string_view b) {
    if (literal(a) && literal(b)) return a == b;
    return Matcher(a, b, true).run();
}

}  // namespace zenoh

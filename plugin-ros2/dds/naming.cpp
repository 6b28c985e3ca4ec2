/*
 * Checks ROS 2 names, expands them to absolute form and builds the DDS names from the result. A
 * name given to a node goes through expand_name, which tests its characters, replaces the
 * substitutions, puts it below the node or the namespace, and then checks the tokens and length of
 * the outcome. The functions that build DDS names only join text, so they need a name that is
 * already expanded. No state is shared, and a refusal comes back as an error result with its
 * reason.
 */
#include "plugin-ros2/dds/naming.hpp"

#include <fmt/format.h>

namespace plugin_ros2::dds {

namespace {

constexpr std::size_t max_node_name = 255;
// What the DDS topic name leaves for the ROS 2 name after its prefix.
constexpr std::size_t max_topic_name = 247;

bool is_alpha(char c) noexcept { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }
bool is_digit(char c) noexcept { return c >= '0' && c <= '9'; }
// Plain ASCII ranges, independent of the locale, so the bytes of a multi-byte UTF-8 character are
// refused.
bool is_word(char c) noexcept { return is_alpha(c) || is_digit(c) || c == '_'; }

// A "/"-separated text whose tokens must not start with a digit; `what` names it.
support::Result<void> check_tokens(std::string_view text, std::string_view what) {
    for (std::size_t i = 0; i < text.size(); ++i) {
        if (text[i] == '/' && i + 1 < text.size() && text[i + 1] == '/')
            return support::fail(fmt::format("{} must not contain repeated forward slashes", what));
        // Callers strip the leading slash, so index 0 starts a token just as a position after a
        // slash does: in "a/1b" the '1' is refused, while "a/b1" passes.
        const bool token_start = i == 0 || text[i - 1] == '/';
        if (token_start && is_digit(text[i]))
            return support::fail(fmt::format("{} must not have a token that starts with a number", what));
    }
    return {};
}

std::string_view kind_word(NameKind kind) noexcept { return kind == NameKind::topic ? "topic name" : "service name"; }

// Replaces the substitutions of a name; an unknown one is refused.
support::Result<std::string> substitute(std::string_view name, std::string_view node_name,
                                        std::string_view node_namespace, std::string_view what) {
    // A single pass from left to right: inserted text goes straight to `out` and is not scanned
    // again for braces.
    std::string out;
    std::size_t i = 0;
    while (i < name.size()) {
        if (name[i] == '}') return support::fail(fmt::format("{} has an unmatched '}}'", what));
        if (name[i] != '{') {
            out += name[i++];
            continue;
        }
        // The key runs to the next '}', so "{}" gives an empty key and "{a{b}" gives "a{b"; both
        // end as unknown substitutions.
        const std::size_t end = name.find('}', i);
        if (end == std::string_view::npos) return support::fail(fmt::format("{} has an unmatched '{{'", what));
        const std::string_view key = name.substr(i + 1, end - i - 1);
        // The root namespace is inserted as nothing because the name brings its own slash:
        // "{ns}/chatter" becomes "/chatter" in "/" and "/a/chatter" in "/a".
        if (key == "node")
            out += node_name;
        else if (key == "ns" || key == "namespace")
            out += node_namespace == "/" ? std::string_view() : node_namespace;
        else
            return support::fail(fmt::format("{} has an unknown substitution: {{{}}}", what, key));
        i = end + 1;
    }
    return out;
}

}  // namespace

support::Result<void> validate_node_name(std::string_view name) {
    if (name.empty()) return support::fail("node name must not be empty");
    for (char c : name)
        if (!is_word(c)) return support::fail("node name must not contain characters other than alphanumerics or '_'");
    // Reading name[0] relies on the empty name having been refused above.
    if (is_digit(name[0])) return support::fail("node name must not start with a number");
    if (name.size() > max_node_name)
        return support::fail(fmt::format("node name must not be longer than {} characters", max_node_name));
    return {};
}

support::Result<void> validate_namespace(std::string_view ns) {
    if (ns.empty()) return support::fail("namespace must not be empty");
    if (ns[0] != '/') return support::fail("namespace must be absolute");
    // The size test lets the root namespace "/" through, whose only character is also its last.
    // For it check_tokens below gets empty text, which it accepts.
    if (ns.size() > 1 && ns.back() == '/') return support::fail("namespace must not end with a forward slash");
    for (char c : ns)
        if (!is_word(c) && c != '/')
            return support::fail("namespace must not contain characters other than alphanumerics, '_', or '/'");
    return check_tokens(ns.substr(1), "namespace");
}

std::string node_fully_qualified_name(std::string_view ns, std::string_view name) {
    return ns == "/" ? fmt::format("/{}", name) : fmt::format("{}/{}", ns, name);
}

support::Result<std::string> expand_name(std::string_view name, NameKind kind, std::string_view node_name,
                                         std::string_view node_namespace) {
    const std::string_view what = kind_word(kind);
    if (name.empty()) return support::fail(fmt::format("{} must not be empty", what));
    for (char c : name)
        if (!is_word(c) && c != '/' && c != '~' && c != '{' && c != '}')
            return support::fail(
                fmt::format("{} must not contain characters other than alphanumerics, '_', '~', '{{', or '}}'", what));
    if (name.back() == '/') return support::fail(fmt::format("{} must not end with a forward slash", what));
    const std::size_t tilde = name.find('~');
    // A lone "~" passes these tests and later becomes the node's own fully qualified name.
    if (tilde != std::string_view::npos) {
        if (tilde != 0) return support::fail(fmt::format("'~' must be the first character of the {}", what));
        if (name.size() > 1 && name[1] != '/')
            return support::fail(fmt::format("'~' must be followed by a forward slash in the {}", what));
    }
    auto substituted = substitute(name, node_name, node_namespace, what);
    if (!substituted) return std::unexpected(std::move(substituted.error()));
    // A view into `substituted`, which has to outlive it. The branches below test the replaced
    // text, since a substitution can make a name absolute: "{ns}/x" in "/a" is already "/a/x" and
    // must not get the namespace twice.
    const std::string_view given = *substituted;

    std::string full;
    if (given.starts_with('/'))
        full = given;
    else if (given.starts_with('~'))
        full = fmt::format("{}{}", node_fully_qualified_name(node_namespace, node_name), given.substr(1));
    else
        full = node_namespace == "/" ? fmt::format("/{}", given) : fmt::format("{}/{}", node_namespace, given);

    // Checked on the full name, so tokens that came from a substitution or the namespace count
    // too. Each branch above yields at least a slash, so substr(1) stays in range.
    VR_TRY_VOID(check_tokens(full.substr(1), what));
    // The length includes the leading slash and the namespace, so a short relative name can still
    // be refused in a long namespace.
    if (full.size() > max_topic_name)
        return support::fail(fmt::format("{} must not be longer than {} characters", what, max_topic_name));
    return full;
}

// No separator is added because the name brings its leading slash: "/chatter" becomes
// "rt/chatter".
std::string topic_dds_name(std::string_view fully_qualified) { return fmt::format("rt{}", fully_qualified); }

std::string service_request_dds_name(std::string_view fully_qualified) {
    return fmt::format("rq{}Request", fully_qualified);
}

std::string service_reply_dds_name(std::string_view fully_qualified) {
    return fmt::format("rr{}Reply", fully_qualified);
}

std::string dds_type_name(std::string_view package, std::string_view kind, std::string_view name) {
    return fmt::format("{}::{}::dds_::{}_", package, kind, name);
}

}  // namespace plugin_ros2::dds

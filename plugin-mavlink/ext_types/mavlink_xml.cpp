// The MAVLink definition reader (pugixml): one file's enums and messages into the tables of
// a load; the published rules for the serialization order and the CRC extra byte; and the
// conversion of the tables into the loaded set.

#include <pugixml.hpp>

#include <algorithm>
#include <charconv>
#include <limits>

#include <fmt/format.h>

#include "mavlink-dialects/frame/frame.hpp"
#include "plugin-mavlink/ext_types/mavlink.hpp"
#include "plugin-mavlink/scalar_table.hpp"
#include "support/log.hpp"
#include "support/text/echo.hpp"

namespace plugin_mavlink::ext_types::mavlink {

namespace log = support::log;
using support::text::echo;

namespace {

// The result is a view into the caller's text and lives no longer than that text. Text of nothing
// but whitespace gives an empty view; it is caught early because substr throws when its start is
// npos.
std::string_view trim(std::string_view s) {
    const auto first = s.find_first_not_of(" \t\r\n");
    if (first == std::string_view::npos) return {};
    const auto last = s.find_last_not_of(" \t\r\n");
    return s.substr(first, last - first + 1);
}

// An element with no description child gives an empty string, since pugixml answers a missing
// child with a null node whose text is empty.
std::string description_of(const pugi::xml_node& node) {
    return std::string(trim(node.child("description").text().get()));
}

// A definition's element is complete when the parser went past its end: some node follows it
// in document order outside its own subtree. Only complete elements of a document that failed
// to parse are taken.
bool complete(pugi::xml_node node) {
    // A following sibling at any level on the way up proves that the parser got past this node's
    // end, so the last element of a list can also be proved complete by what follows its parent.
    for (; node; node = node.parent())
        if (node.next_sibling()) return true;
    return false;
}

// The whole text must be digits of the base: "12a", an empty text and a number past 64 bits all
// give nullopt. from_chars skips no leading whitespace and takes no sign for an unsigned type, so
// callers trim first.
std::optional<std::uint64_t> parse_unsigned(std::string_view text, int base) {
    std::uint64_t v = 0;
    const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), v, base);
    if (ec != std::errc() || end != text.data() + text.size() || text.empty()) return std::nullopt;
    return v;
}

// One operand of an entry value: decimal, 0x hexadecimal or 0b binary.
std::optional<std::uint64_t> parse_number(std::string_view text) {
    text = trim(text);
    // The prefix is cut off because from_chars does not accept it, even for base 16. A bare "0x"
    // leaves an empty text, which parse_unsigned refuses.
    if (text.starts_with("0x") || text.starts_with("0X")) return parse_unsigned(text.substr(2), 16);
    if (text.starts_with("0b") || text.starts_with("0B")) return parse_unsigned(text.substr(2), 2);
    return parse_unsigned(text, 10);
}

// base ** exponent, none past 64 bits. At most 64 multiplications: a base of 2 or more
// overflows before that, and 0 and 1 need none.
std::optional<std::uint64_t> checked_power(std::uint64_t base, std::uint64_t exponent) {
    // Tested before the base, so that 0**0 gives 1.
    if (exponent == 0) return 1;
    // Returning here keeps a huge exponent from running the loop that many times, and keeps a base
    // of 0 out of the division below.
    if (base <= 1) return base;
    std::uint64_t v = 1;
    for (std::uint64_t i = 0; i < exponent; ++i) {
        // Dividing the limit tests the product before it is made, as an unsigned overflow would
        // wrap unnoticed. With base 2, v may reach 2**63; the next step finds v above max / 2 and
        // stops, so 2**64 is refused.
        if (v > std::numeric_limits<std::uint64_t>::max() / base) return std::nullopt;
        v *= base;
    }
    return v;
}

// An entry value: a number, or a power written "2**5"; powers group from the right, so
// "2**3**2" is 2**9. Read from the right in one pass over the text, with no recursion.
std::optional<std::uint64_t> parse_value(std::string_view text) {
    // For "2**3**2", end starts at 7: the operand 2 is read and end becomes 4; then 3 is read,
    // value becomes 3**2 = 9 and end becomes 1; then 2 is read and the result is 2**9 = 512.
    std::size_t end = text.size();
    std::optional<std::uint64_t> value;  // of the operands right of `end`
    for (;;) {
        // end - 2 is the last place where a "**" still fits before end. With end below 2 the
        // subtraction would wrap and the search would cover the whole text again, finding an
        // operator already used.
        const std::size_t power = end < 2 ? std::string_view::npos : text.rfind("**", end - 2);
        const std::size_t start = power == std::string_view::npos ? 0 : power + 2;
        const auto operand = parse_number(text.substr(start, end - start));
        // An empty operand, as in "2**" or "**3", fails here as well.
        if (!operand) return std::nullopt;
        value = value ? checked_power(*operand, *value) : operand;
        if (!value) return std::nullopt;
        if (power == std::string_view::npos) return value;
        end = power;
    }
}

// The name must match the table's XML spelling exactly, without trimming. A position in the table
// is taken as the enumerator's value, so the two must stay in the same order.
std::optional<MavlinkScalarType> scalar_of(std::string_view name) {
    // The counter is one byte, so the loop can end only while the table has at most 255 rows.
    for (std::uint8_t code = 0; code < trait::scalar_table.size(); ++code) {
        const auto t = static_cast<MavlinkScalarType>(code);
        if (trait::scalar_info(t).xml == name) return t;
    }
    return std::nullopt;
}

// Splits an array suffix off the type before looking up the scalar: "char[16]" becomes char with
// array_length 16. Missing attributes read as empty strings, so a field without a type ends in the
// unknown type error.
support::Result<XmlField> read_field(const pugi::xml_node& node, bool extension, std::string_view message) {
    XmlField f;
    f.name = node.attribute("name").value();
    f.description = std::string(trim(node.text().get()));
    f.extension = extension;
    // Only the name is kept and nothing is looked up, so the enum may come later or from another
    // file.
    if (const auto e = node.attribute("enum")) f.enum_name = e.value();
    std::string_view type = node.attribute("type").value();
    if (const auto open = type.find('['); open != std::string_view::npos) {
        // With the closing bracket certain to be last, the length computed below cannot wrap:
        // "x[]" gives 3 - 1 - 2 = 0.
        if (!type.ends_with(']'))
            return support::fail(fmt::format("invalid type `{}` of field {} in {}", echo(type), echo(f.name), echo(message)));
        // In "char[16]" open is 4 and the size 8, so two characters from position 5 are read.
        // Empty or non-numeric brackets also give nullopt and so the largest number.
        const auto n = parse_unsigned(type.substr(open + 1, type.size() - open - 2), 10);
        // a length beyond any array is kept as the largest number, for the conversion to refuse
        f.array_length = n.value_or(std::numeric_limits<std::uint64_t>::max());
        type = type.substr(0, open);
    }
    const auto scalar = scalar_of(type);
    if (!scalar)
        return support::fail(fmt::format("unknown type `{}` of field {} in {}", echo(type), echo(f.name), echo(message)));
    f.type = *scalar;
    return f;
}

support::Result<XmlMessage> read_message(const pugi::xml_node& node, std::string_view dialect) {
    XmlMessage m;
    m.name = node.attribute("name").value();
    // Decimal only, unlike entry values: an id written with 0x is refused.
    const auto id = parse_unsigned(trim(node.attribute("id").value()), 10);
    if (!id || *id > std::numeric_limits<std::uint32_t>::max())
        return support::fail(fmt::format("invalid id `{}` of message {}", echo(node.attribute("id").value()), echo(m.name)));
    m.id = static_cast<std::uint32_t>(*id);
    m.description = description_of(node);
    m.dialect = std::string(dialect);
    // Turned on by the extensions element and never off again, so extension fields always follow
    // the base fields in m.fields. serialization_order relies on that split.
    bool extension = false;
    for (const pugi::xml_node& child : node.children()) {
        const std::string_view tag = child.name();
        if (tag == "extensions") {
            extension = true;
        } else if (tag == "field") {
            auto field = read_field(child, extension, m.name);
            if (!field) return std::unexpected(std::move(field.error()));
            m.fields.push_back(std::move(*field));
        }
    }
    return m;
}

support::Result<XmlEnum> read_enum(const pugi::xml_node& node) {
    XmlEnum e;
    e.name = node.attribute("name").value();
    e.description = description_of(node);
    // Only the exact text "true" counts; a missing attribute or another spelling leaves the flag
    // false.
    e.bitmask = std::string_view(node.attribute("bitmask").value()) == "true";
    const std::string prefix = e.name + "_";
    std::uint64_t next = 0;  // an entry without a value takes the one after the previous
    for (const pugi::xml_node& child : node.children("entry")) {
        XmlEnumEntry entry;
        entry.name = child.attribute("name").value();
        // In an enum named COLOR, the entry COLOR_RED gets the short name RED, while an entry
        // without the prefix keeps its full name. Merging goes by the full name, the converted set
        // carries the short one.
        entry.short_name = entry.name.starts_with(prefix) ? entry.name.substr(prefix.size()) : entry.name;
        std::uint64_t value = next;
        if (const auto v = child.attribute("value")) {
            const auto parsed = parse_value(v.value());
            if (!parsed || *parsed > std::numeric_limits<std::uint32_t>::max())
                return support::fail(
                    fmt::format("invalid value `{}` of entry {} in {}", echo(v.value()), echo(entry.name), echo(e.name)));
            value = *parsed;
        }
        entry.value = static_cast<std::uint32_t>(value);
        // An explicit value moves the count: entries with no value, "2**4" and no value get 0, 16
        // and 17.
        next = value + 1;
        entry.description = description_of(child);
        e.entries.push_back(std::move(entry));
    }
    return e;
}

// Merges by enum name. The first definition keeps its place, description and bitmask flag; a later
// one contributes only its entries, so the order in which files are read matters.
void add_enum(DialectTables& tables, XmlEnum e) {
    const auto [it, inserted] = tables.enum_index.try_emplace(e.name, tables.enums.size());
    if (inserted) {
        tables.enums.push_back(std::move(e));
        return;
    }
    XmlEnum& known = tables.enums[it->second];
    // The entries by name, made at the enum's first merge and kept for later ones, so that
    // each merge costs the entries it brings. A name listed twice maps to its first place.
    auto& positions = tables.entry_index[it->second];
    if (positions.empty())
        for (std::size_t i = 0; i < known.entries.size(); ++i) positions.try_emplace(known.entries[i].name, i);
    for (XmlEnumEntry& entry : e.entries) {
        // The size offered as position is right only for a new name, whose entry push_back then
        // puts in that very slot. A known name is overwritten in place, so the entry order does
        // not change.
        const auto [place, added] = positions.try_emplace(entry.name, known.entries.size());
        if (added)
            known.entries.push_back(std::move(entry));
        else
            known.entries[place->second] = std::move(entry);
    }
}

// Messages are matched by id, not by name, and replaced whole rather than merged. The new
// definition takes the old one's place, so message_index stays valid.
void add_message(DialectTables& tables, XmlMessage m) {
    const auto [it, inserted] = tables.message_index.try_emplace(m.id, tables.messages.size());
    if (inserted) {
        tables.messages.push_back(std::move(m));
        return;
    }
    XmlMessage& known = tables.messages[it->second];
    log::warn(log_target,
              "Message '{}' is already defined in dialect '{}' but found in {}. It will be replaced with current "
              "definition.",
              echo(m.name), echo(known.dialect), echo(m.dialect));
    // Done after the warning, which still needs the dialect of the old definition.
    known = std::move(m);
}

}  // namespace

// Adds to the tables as it goes, so a failure does not mean they are unchanged: definitions added
// before an invalid one stay. Enums come first, so an invalid enum keeps out all messages of the
// file.
support::Result<void> read_definition_file(std::string_view dialect, std::string_view content, DialectTables& tables) {
    pugi::xml_document doc;
    // Whitespace between elements is kept as text nodes, so that an element closed before a
    // parse error is followed by a node and counts as complete.
    const pugi::xml_parse_result parsed =
        doc.load_buffer(content.data(), content.size(), pugi::parse_default | pugi::parse_ws_pcdata);
    const bool whole = static_cast<bool>(parsed);
    const pugi::xml_node root = doc.child("mavlink");
    // A document that failed to parse may lack the root as well. It goes on with null nodes, over
    // which the loops do nothing, and gets the parse error at the end.
    if (whole && !root) return support::fail("no <mavlink> element");
    for (const pugi::xml_node& node : root.child("enums").children("enum")) {
        if (!whole && !complete(node)) break;
        auto e = read_enum(node);
        if (!e) return std::unexpected(std::move(e.error()));
        add_enum(tables, std::move(*e));
    }
    for (const pugi::xml_node& node : root.child("messages").children("message")) {
        if (!whole && !complete(node)) break;
        auto m = read_message(node, dialect);
        if (!m) return std::unexpected(std::move(m.error()));
        add_message(tables, std::move(*m));
    }
    // Reported last, when the complete definitions before the error are already in the tables.
    if (!whole) return support::fail(fmt::format("{} at offset {}", parsed.description(), parsed.offset));
    return {};
}

// Element i of the result is the index of the field at wire position i. Fields uint8_t a, uint32_t
// b, uint16_t c and an extension uint64_t d give 1, 2, 0, 3.
std::vector<std::size_t> serialization_order(const XmlMessage& message) {
    std::vector<std::size_t> order(message.fields.size());
    for (std::size_t i = 0; i < order.size(); ++i) order[i] = i;
    const auto first_extension = std::find_if(message.fields.begin(), message.fields.end(),
                                              [](const XmlField& f) { return f.extension; });
    const auto base = static_cast<std::ptrdiff_t>(first_extension - message.fields.begin());
    // Sorts by the size of one element, so an array of uint8_t counts as 1 whatever its length.
    // The sort must be stable: equal sizes keep their definition order, and both the wire layout
    // and the CRC extra byte depend on it.
    std::stable_sort(order.begin(), order.begin() + base, [&](std::size_t a, std::size_t b) {
        return trait::scalar_info(message.fields[a].type).size > trait::scalar_info(message.fields[b].type).size;
    });
    return order;
}

// For message M with fields uint8_t[4] a and uint32_t b, the CRC runs over the text "M uint32_t b
// uint8_t a " followed by a byte of value 4.
std::uint8_t message_crc_extra(const XmlMessage& message) {
    using mavlink_dialects::crc_accumulate;
    auto add = [](std::string_view text, std::uint16_t crc) {
        for (char c : text) crc = crc_accumulate(static_cast<std::uint8_t>(c), crc);
        return crc;
    };
    std::uint16_t crc = add(message.name, mavlink_dialects::crc_init);
    crc = add(" ", crc);
    for (const std::size_t i : serialization_order(message)) {
        const XmlField& f = message.fields[i];
        // Extension fields are last in the order, so stopping at the first leaves them all out,
        // and adding one does not change the byte.
        if (f.extension) break;
        // The version type counts under the plain uint8_t name; its own XML spelling would give a
        // byte that other MAVLink implementations do not share.
        const MavlinkScalarType t = f.type == MavlinkScalarType::UInt8MavlinkVersion ? MavlinkScalarType::UInt8 : f.type;
        crc = add(trait::scalar_info(t).xml, crc);
        crc = add(" ", crc);
        crc = add(f.name, crc);
        crc = add(" ", crc);
        // The length goes in as one raw byte, not as digits. The cast loses nothing for
        // convert_tables, which has refused lengths above 255 by then.
        if (f.array_length) crc = crc_accumulate(static_cast<std::uint8_t>(*f.array_length), crc);
    }
    // Folds the two halves into one byte: 0x1234 gives 0x34 ^ 0x12 = 0x26.
    return static_cast<std::uint8_t>((crc & 0xFF) ^ (crc >> 8));
}

// Does not fail as a whole: a message that cannot be converted is logged and left out, and the
// others go on.
MavlinkTypeSet convert_tables(const DialectTables& tables) {
    MavlinkTypeSet set;
    set.enums.reserve(tables.enums.size());
    for (const XmlEnum& e : tables.enums) {
        MavlinkEnumDef def{e.name, e.description, e.bitmask, {}};
        def.entries.reserve(e.entries.size());
        for (const XmlEnumEntry& entry : e.entries)
            def.entries.push_back(MavlinkEnumEntry{entry.short_name, entry.value, entry.description});
        set.enums.push_back(std::move(def));
    }
    set.messages.reserve(tables.messages.size());
    for (const XmlMessage& m : tables.messages) {
        MavlinkMessageDef def{m.id, m.name, m.description, {}, {}, 0};
        // The keys are views of the field names in the tables, which outlive this map.
        std::unordered_map<std::string_view, std::uint8_t> index_of;
        bool refused = false;
        for (std::size_t i = 0; i < m.fields.size() && !refused; ++i) {
            const XmlField& f = m.fields[i];
            MavlinkFieldDef field{f.name, f.description, f.type, f.enum_name, 0};
            if (f.array_length) {
                // Also catches the largest number that read_field stores for an unreadable length.
                // Since 0 is refused here, array_length 0 in the result means a field that is not
                // an array.
                if (*f.array_length < 1 || *f.array_length > 255) {
                    log::error(log_target, "invalid array size {} for {}", *f.array_length, echo(f.name));
                    refused = true;
                    break;
                }
                field.array_length = static_cast<std::uint8_t>(*f.array_length);
            }
            def.fields.push_back(std::move(field));
            // Indices are stored in one byte, so 256 fields pass, with indices 0 to 255, and the
            // 257th refuses the message.
            if (i > 255) {
                log::error(log_target, "too many fields in {}", echo(m.name));
                refused = true;
                break;
            }
            index_of[f.name] = static_cast<std::uint8_t>(i);  // a later field of the same name wins
        }
        if (refused) continue;
        // Goes through the name, so two fields named alike both give the index of the later one.
        // The order still has one element per field, and at() finds every name because the loop
        // above entered them all.
        for (const std::size_t i : serialization_order(m)) def.wire_order.push_back(index_of.at(m.fields[i].name));
        def.crc_extra = message_crc_extra(m);
        set.messages.push_back(std::move(def));
    }
    return set;
}

}  // namespace plugin_mavlink::ext_types::mavlink

// Writes the definition files of the compiled-in common dialect (minimal.xml, standard.xml and
// common.xml) into a folder, in the published MAVLink format, from the facts the dialect was
// generated from: enumerations with their entries and values, messages with their ids and
// fields. Descriptions are not part of it. Before writing, every message's CRC extra byte, as
// the files give it, is checked against the compiled dialect's.
//
//     vantorel-mavlink-definitions build/release/mavlink/message_definitions

#include <algorithm>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <string>
#include <string_view>
#include <vector>

#include "mavlink-dialects/dialect/definitions.hpp"
#include "mavlink-dialects/frame/frame.hpp"
#include "mavlink-dialects/mavlink/dialects/common/common.hpp"

namespace {

namespace fs = std::filesystem;
namespace defs = mavlink_dialects::definitions;

// Adds to the caller's string instead of returning one, so a whole file grows in a single buffer.
// The input counts as raw text: a name that already held an escaped ampersand would be escaped a
// second time. Apostrophes pass unchanged, which is enough because attribute() puts its values
// between double quotes.
void append_escaped(std::string& out, std::string_view text) {
    for (char c : text) {
        switch (c) {
            case '&': out += "&amp;"; break;
            case '<': out += "&lt;"; break;
            case '>': out += "&gt;"; break;
            case '"': out += "&quot;"; break;
            default: out += c;
        }
    }
}

// The leading space lets calls be chained directly after an element name. Only the value is
// escaped, so the name has to be a plain XML name, as the literals passed here are.
std::string attribute(std::string_view name, std::string_view value) {
    std::string out = " ";
    out += name;
    out += "=\"";
    append_escaped(out, value);
    out += '"';
    return out;
}

std::string file_text(const defs::DefinitionFile& file) {
    std::string out = "<?xml version=\"1.0\"?>\n<mavlink>\n";
    for (std::size_t i = 0; i < file.include_count; ++i) {
        out += "  <include>";
        append_escaped(out, file.includes[i]);
        out += "</include>\n";
    }
    out += "  <enums>\n";
    for (std::size_t e = 0; e < file.enum_count; ++e) {
        const defs::DefinitionEnum& en = file.enums[e];
        out += "    <enum" + attribute("name", en.name) + (en.bitmask ? attribute("bitmask", "true") : "") + ">\n";
        for (std::size_t i = 0; i < en.count; ++i)
            out += "      <entry" + attribute("value", std::to_string(en.entries[i].value)) +
                   attribute("name", en.entries[i].name) + "/>\n";
        out += "    </enum>\n";
    }
    out += "  </enums>\n  <messages>\n";
    for (std::size_t m = 0; m < file.message_count; ++m) {
        const defs::DefinitionMessage& message = file.messages[m];
        out += "    <message" + attribute("id", std::to_string(message.id)) + attribute("name", message.name) + ">\n";
        // The marker is written once, before the first extension field. A reader takes every field
        // after it as an extension, so the table must list a message's extension fields last; a
        // base field behind one would change its meaning in the written file.
        bool extensions = false;
        for (std::size_t i = 0; i < message.count; ++i) {
            const defs::DefinitionField& f = message.fields[i];
            if (f.extension && !extensions) {
                out += "      <extensions/>\n";
                extensions = true;
            }
            out += "      <field" + attribute("type", f.type) + attribute("name", f.name) +
                   (f.enum_name != nullptr ? attribute("enum", f.enum_name) : "") + "/>\n";
        }
        out += "    </message>\n";
    }
    out += "  </messages>\n</mavlink>\n";
    return out;
}

// The size of one element of a field type as written ("char[16]" -> 1).
std::size_t element_size(std::string_view type) {
    // Without a bracket find gives npos, and substr then keeps the whole type. An array sorts by
    // its element: "uint16_t[4]" counts as 2, not 8.
    type = type.substr(0, type.find('['));
    if (type == "uint16_t" || type == "int16_t") return 2;
    if (type == "uint32_t" || type == "int32_t" || type == "float") return 4;
    if (type == "uint64_t" || type == "int64_t" || type == "double") return 8;
    // Whatever is not listed above counts as one byte: char, int8_t, uint8_t and
    // uint8_t_mavlink_version, but also a misspelt type.
    return 1;
}

// The CRC extra byte of a message as its definition gives it: CRC-16/MCRF4XX over the name and
// the base fields (largest elements first, in declaration order among equals), folded to a byte.
std::uint8_t crc_extra(const defs::DefinitionMessage& message) {
    std::uint16_t crc = mavlink_dialects::crc_init;
    // Holds crc by reference, so each call carries on the same running checksum. The order of the
    // calls below, and the single spaces between the parts, are therefore part of the result.
    auto add = [&crc](std::string_view text) {
        for (char c : text) crc = mavlink_dialects::crc_accumulate(static_cast<std::uint8_t>(c), crc);
    };
    add(message.name);
    add(" ");
    // Extension fields stay out of the checksum, so that adding one to a message leaves its CRC
    // extra byte as it was.
    std::vector<const defs::DefinitionField*> base;
    for (std::size_t i = 0; i < message.count; ++i)
        if (!message.fields[i].extension) base.push_back(&message.fields[i]);
    // The sort has to be stable, since fields of equal size keep their declared order on the wire.
    // Declared as uint8_t a, uint32_t b, uint8_t c, uint16_t d, they come out as b, d, a, c.
    std::stable_sort(base.begin(), base.end(), [](const auto* a, const auto* b) {
        return element_size(a->type) > element_size(b->type);
    });
    for (const defs::DefinitionField* f : base) {
        std::string_view type = f->type;
        const std::size_t open = type.find('[');
        std::string_view scalar = type.substr(0, open);
        // The version field's special type name enters the checksum as the type it has on the
        // wire.
        if (scalar == "uint8_t_mavlink_version") scalar = "uint8_t";
        add(scalar);
        add(" ");
        add(f->name);
        add(" ");
        // An array's length goes in as one raw byte, not as digits. For "char[16]" the text after
        // the bracket is "16]"; stoul stops at the closing bracket and gives 16, so the byte 0x10
        // is added. A single value adds nothing here.
        if (open != std::string_view::npos)
            crc = mavlink_dialects::crc_accumulate(
                static_cast<std::uint8_t>(std::stoul(std::string(type.substr(open + 1)))), crc);
    }
    // Both halves are combined: a crc of 0x1234 gives 0x34 ^ 0x12 = 0x26.
    return static_cast<std::uint8_t>((crc & 0xFF) ^ (crc >> 8));
}

}  // namespace

int main(int argc, char** argv) {
    if (argc != 2) {
        std::fprintf(stderr, "usage: %s OUTPUT_DIR\n", argv[0]);
        return 2;
    }
    // All checks run before anything is created, so a mismatch with the compiled dialect leaves
    // the output folder untouched.
    const auto files = mavlink_dialects::common::definition_files();
    std::size_t messages = 0;
    for (const defs::DefinitionFile& file : files) {
        for (std::size_t m = 0; m < file.message_count; ++m) {
            const defs::DefinitionMessage& message = file.messages[m];
            const auto compiled = mavlink_dialects::common::crc_extra(message.id);
            // An id the compiled dialect lacks is reported like a wrong byte. The unqualified
            // crc_extra is the function above, working from the definition; the qualified one
            // looks the id up.
            if (!compiled || *compiled != crc_extra(message)) {
                std::fprintf(stderr, "%s: message %s (%u) does not match the compiled dialect\n", argv[0], message.name,
                             static_cast<unsigned>(message.id));
                return 1;
            }
            ++messages;
        }
    }
    // The loop finds only messages that the files have and the dialect lacks or gives differently.
    // The count covers the other direction: a compiled message listed in no file makes the total
    // fall short.
    if (messages != mavlink_dialects::common::message_infos().size()) {
        std::fprintf(stderr, "%s: %zu messages in the files, %zu in the compiled dialect\n", argv[0], messages,
                     mavlink_dialects::common::message_infos().size());
        return 1;
    }
    const fs::path dir = argv[1];
    std::error_code ec;
    // The error is not tested here. If the folder cannot be made, opening the temporary file below
    // fails and is reported there.
    fs::create_directories(dir, ec);
    for (const defs::DefinitionFile& file : files) {
        const fs::path path = dir / (std::string(file.name) + ".xml");
        // The text goes to a neighbouring file first and is then renamed over the real name, so a
        // failed write does not leave a truncated definition file under that name.
        const fs::path temp = path.string() + ".tmp";
        std::ofstream out(temp, std::ios::binary | std::ios::trunc);
        out << file_text(file);
        out.close();
        // The stream is tested after close, because buffered data may fail only when it is
        // flushed. The rename runs only if the stream is good, and the comma expression then
        // yields its error code.
        if (!out || (fs::rename(temp, path, ec), ec)) {
            std::fprintf(stderr, "%s: cannot write %s\n", argv[0], path.c_str());
            return 1;
        }
    }
    return 0;
}

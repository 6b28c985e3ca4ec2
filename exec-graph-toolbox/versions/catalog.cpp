/*
 * Unpacks the catalogues stored in the program and parses their JSON into records that are kept
 * for the life of the process. Data runs one way, from the compressed bytes through `inflate_raw`
 * to a text and then to a parse function, and the result lands in a function-local static. The 0.3
 * accessor hands out that shared object itself, while the 0.4 accessors copy out of theirs. A
 * built-in catalogue that fails at either stage goes to `support::fatal`, whereas the inflate and
 * parse functions report failure as a result.
 */
#include "exec-graph-toolbox/versions/catalog.hpp"

#include <zlib.h>

#include <fmt/format.h>

#include "exec-graph-toolbox/node_specs_json.hpp"
#include "exec-graph-toolbox/versions/catalog_data.hpp"
#include "support/json/record.hpp"

namespace exec_graph_toolbox::versions {
namespace {

// The dereference after the check relies on `support::fatal` not returning.
std::string inflate_text(std::span<const unsigned char> data, std::size_t size, std::string_view name) {
    auto text = inflate_raw(data, size);
    if (!text) support::fatal(fmt::format("built-in {} catalogue does not inflate: {}", name, text.error().message()));
    return std::move(*text);
}

// Read once per process; callers get copies of their own.
const specs::GraphMeta& catalogue_v0_4() {
    // Initialisation of a local static runs once even when threads race to it. The inflated text
    // dies with the lambda, so the parsed record must not point into it.
    static const specs::GraphMeta meta = [] {
        const std::string text =
            inflate_text(catalog_data::v0_4_deflated(), catalog_data::v0_4_inflated_size(), "0.4");
        auto read = parse_catalogue_v0_4(text);
        if (!read) support::fatal(fmt::format("built-in 0.4 catalogue does not read: {}", read.error().message()));
        return std::move(*read);
    }();
    return meta;
}

}  // namespace

support::Result<std::string> inflate_raw(std::span<const unsigned char> data, std::size_t size_hint) {
    z_stream stream{};
    if (::inflateInit2(&stream, -MAX_WBITS) != Z_OK)
        return support::fail("raw DEFLATE decoder failed to start");
    std::string out;
    // Without a hint, 1000 input bytes start with 4064 bytes of output. The added 64 keeps the
    // buffer non-empty for empty input, since doubling a size of zero below would never make room.
    out.resize(size_hint > 0 ? size_hint : data.size() * 4 + 64);
    stream.next_in = const_cast<Bytef*>(data.data());
    stream.avail_in = static_cast<uInt>(data.size());
    std::size_t produced = 0;
    int rc = Z_OK;
    while (true) {
        // Growing before each call means inflate has output space every time, so Z_BUF_ERROR with
        // no input left can only mean a cut-off stream. The output pointer is set again after this
        // because the resize may move the buffer.
        if (produced == out.size()) out.resize(out.size() * 2);
        stream.next_out = reinterpret_cast<Bytef*>(out.data() + produced);
        stream.avail_out = static_cast<uInt>(out.size() - produced);
        rc = ::inflate(&stream, Z_NO_FLUSH);
        produced = out.size() - stream.avail_out;
        if (rc == Z_STREAM_END) break;
        if (rc == Z_BUF_ERROR && stream.avail_in == 0) {
            rc = Z_DATA_ERROR;  // the stream ends before its last block
            break;
        }
        if (rc != Z_OK && rc != Z_BUF_ERROR) break;
    }
    std::string message = stream.msg ? stream.msg : "";
    ::inflateEnd(&stream);
    if (rc != Z_STREAM_END)
        return support::fail(message.empty() ? "truncated or invalid DEFLATE stream"
                                              : fmt::format("invalid DEFLATE stream: {}", message));
    // Drops the unused tail, as the hint or the doubling may have made the buffer larger than the
    // result.
    out.resize(produced);
    return out;
}

support::Result<std::vector<specs::v0_4::NodeSpec>> parse_catalogue_v0_3(std::string_view text) {
    return support::json::from_text<std::vector<specs::v0_4::NodeSpec>>(text);
}

support::Result<specs::GraphMeta> parse_catalogue_v0_4(std::string_view text) {
    return support::json::from_text<specs::GraphMeta>(text);
}

const std::vector<specs::v0_4::NodeSpec>& builtin_specs_v0_3() {
    static const std::vector<specs::v0_4::NodeSpec> specs = [] {
        const std::string text =
            inflate_text(catalog_data::v0_3_deflated(), catalog_data::v0_3_inflated_size(), "0.3");
        auto list = parse_catalogue_v0_3(text);
        if (!list) support::fatal(fmt::format("built-in 0.3 catalogue does not read: {}", list.error().message()));
        return std::move(*list);
    }();
    return specs;
}

std::vector<specs::DataTypeSpec> builtin_data_type_list_v0_4() { return catalogue_v0_4().types; }

std::vector<specs::v0_4::NodeSpec> builtin_node_spec_list_v0_4() { return catalogue_v0_4().nodes; }

std::unordered_map<std::string, specs::DataTypeSpec> builtin_data_types_v0_4() {
    const auto& list = catalogue_v0_4().types;
    std::unordered_map<std::string, specs::DataTypeSpec> map;
    map.reserve(list.size());
    // With `insert_or_assign` the last duplicate wins, where `emplace` would keep the first; the
    // map is then shorter than the list.
    for (const auto& spec : list) map.insert_or_assign(spec.type, spec);
    return map;
}

std::unordered_map<std::string, specs::v0_4::NodeSpec> builtin_node_specs_v0_4() {
    const auto& list = catalogue_v0_4().nodes;
    std::unordered_map<std::string, specs::v0_4::NodeSpec> map;
    map.reserve(list.size());
    for (const auto& spec : list) map.insert_or_assign(spec.type, spec);
    return map;
}

}  // namespace exec_graph_toolbox::versions

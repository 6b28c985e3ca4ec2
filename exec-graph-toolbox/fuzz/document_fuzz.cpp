// libFuzzer entry: bytes as a graph document text through the loader, the upgrade chain and
// the 0.6 reader; the one-pass reading must give what the chain through JSON values gives
// (the same document or the same error), and a document that reads is written back and must
// read again as the same document. Built only by scripts/fuzz-documents, which defines
// VANTOREL_FUZZ_TARGET.

#ifdef VANTOREL_FUZZ_TARGET

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "exec-graph-toolbox/versions/load.hpp"
#include "exec-graph-toolbox/versions/v0_6.hpp"
#include "support/json/parse.hpp"
#include "support/json/write.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    using namespace exec_graph_toolbox::versions;
    const std::string_view text(reinterpret_cast<const char*>(data), size);
    auto doc = upgrade_document_text(text);
    auto value = support::json::parse(text);
    std::expected<v0_6::JsonGraph, exec_graph_toolbox::error::GraphError> reference =
        std::unexpected(exec_graph_toolbox::error::GraphError(""));
    if (value) {
        reference = upgrade_document_through_values(std::move(*value));
    } else {
        reference = std::unexpected(exec_graph_toolbox::error::graph_error_from(value.error()));
    }
    if (doc.has_value() != reference.has_value()) std::abort();
    if (!doc) {
        if (doc.error().message() != reference.error().message()) std::abort();
        return 0;
    }
    if (!(*doc == *reference)) std::abort();
    // what the chain produced must survive its own writer and reader unchanged
    const auto written = graph_to_value(*doc);
    const std::string first = support::json::write_compact_json(written);
    auto again = v0_6::read_document(written);
    if (!again || !(*again == *doc)) std::abort();
    if (support::json::write_compact_json(graph_to_value(*again)) != first) std::abort();
    return 0;
}

#endif

#pragma once
// A 0.4 document read from its text straight into the current form: each node, as soon as it
// is read, made into the node that its NodeAdd places (the upgrades to 0.5 and to 0.6 applied
// to it there and then), each edge into its connection, so that no 0.4 or 0.5 record of the
// whole document is held. A node's specification, which every 0.4 node carries in full, is
// read once per text: a node that repeats the text of one read before takes what that one
// gave. What comes out is what reading the 0.4 document and upgrading it step by step gives.

#include <cstddef>
#include <expected>
#include <optional>
#include <string_view>
#include <utility>
#include <vector>

#include "exec-graph-toolbox/error.hpp"
#include "exec-graph-toolbox/versions/migrate_v0_5.hpp"
#include "exec-graph-toolbox/versions/operation.hpp"
#include "exec-graph-toolbox/versions/v0_6.hpp"

namespace exec_graph_toolbox::versions {

// A list that grows by blocks of a fixed size: an item, once in, never moves, and no growth
// copies what is already in.
template <class T, std::size_t Block = 1024>
class BlockList {
public:
    T& emplace_back() {
        if (blocks_.empty() || blocks_.back().size() == Block) blocks_.emplace_back().reserve(Block);
        ++size_;
        return blocks_.back().emplace_back();
    }
    [[nodiscard]] std::size_t size() const noexcept { return size_; }
    // Every item moved to `take` in order, each block let go once it is handed over; stops
    // when `take` returns false. The list is empty afterwards.
    template <class Take>
    bool drain(Take&& take) {
        bool going = true;
        for (std::vector<T>& block : blocks_) {
            for (T& item : block)
                if (going) going = take(std::move(item));
            std::vector<T>().swap(block);
        }
        blocks_.clear();
        size_ = 0;
        return going;
    }

private:
    std::vector<std::vector<T>> blocks_;
    std::size_t size_ = 0;
};

// The upgraded document: its operations are the definitions, then one NodeAdd per node and
// one ConnectionAdd per edge, in document order.
struct UpgradedV04 {
    v0_6::GraphMetadata metadata;
    std::vector<Operation> definitions;
    BlockList<Node> nodes;
    BlockList<Edge> edges;

    [[nodiscard]] std::size_t operation_count() const noexcept {
        return definitions.size() + nodes.size() + edges.size();
    }
    // The operations moved to `take` in order; stops when it returns false.
    template <class Take>
    void drain(Take&& take) {
        bool going = true;
        for (Operation& op : definitions)
            if (going) going = take(std::move(op));
        definitions.clear();
        going = going && nodes.drain([&](Node&& node) {
            Operation op(std::in_place_type<NodeAdd>);
            std::get<NodeAdd>(op).node = std::move(node);
            return take(std::move(op));
        });
        going = going && edges.drain([&](Edge&& edge) {
            Operation op(std::in_place_type<ConnectionAdd>);
            std::get<ConnectionAdd>(op).edge = std::move(edge);
            return take(std::move(op));
        });
        (void)going;
    }
};

// The text of a 0.4 document (read as from_text_as_tree reads it) upgraded with the
// catalogues given; the upgrade's error when a socket type does not parse. Nothing when the
// text does not read so, or holds a position that is not finite: the route through the tree
// then gives the result or the exact error.
[[nodiscard]] std::optional<std::expected<UpgradedV04, error::GraphError>> upgrade_v0_4_text(
    std::string_view text, const DataTypeSpecs& data_types, const NodeSpecsV04& node_specs);

}  // namespace exec_graph_toolbox::versions

/*
 * Registers three node types that publish, subscribe and query with text, and wraps that
 * registration in a plugin that carries an open session. Control runs from the plugin entry to its
 * load, to the plugin's `init` and on to `register_zenoh_nodes`, which also installs an
 * initializer that puts the session into a graph's resources. The helpers in `detail` work from
 * the other end: given a build context, they recover the constant key and that session, or an
 * error. Two further helpers turn raw bytes into checked UTF-8 text.
 */
#include "exec-graph-connector/zenoh/zenoh_nodes.hpp"

#include "exec-graph-connector/zenoh/node_common.hpp"
#include "exec-graph-runner/core/forms.hpp"
#include "exec-graph-runner/graph/resources.hpp"
#include "exec-graph-runner/node/function_node.hpp"
#include "exec-graph-runner/registry/docs.hpp"
#include "support/text/utf8.hpp"
#include "zenoh/session.hpp"

#include <fmt/core.h>

namespace exec_graph_connector::zenoh {

namespace reg = exec_graph_runner::registry;
namespace node = exec_graph_runner::node;

namespace detail {

exec_graph_toolbox::registry::DataTypeId string_type(const reg::Registry& r) {
    return node::fn_detail::data_type_or_stop(r, exec_graph_runner::core::type_of<std::string>());
}

// Marked const because `read_key` takes the key from the input's `constant` while the node is
// being built, not from a value that arrives at run time.
exec_graph_toolbox::signature::PinType key_pin(const reg::Registry& r) {
    auto pin = exec_graph_toolbox::signature::PinType::from_data_type(string_type(r));
    pin.is_const = true;
    return pin;
}

// Looks only at input 0, so a node that uses this must declare its key pin first. No inputs at all
// and an input without a constant give the same "missing" error.
support::Result<std::string> read_key(const node::BuildContext& ctx) {
    const exec_graph_runner::core::Value* key = ctx.inputs.empty() ? nullptr : ctx.inputs[0].constant;
    if (key == nullptr) return support::fail("`Key` missing");
    const std::string* text = key->get_if<std::string>();
    if (text == nullptr) return support::fail("`Key` is not string");
    return *text;
}

// No resource table, no `ZenohSession` in it and a null pointer inside it all end in the same
// error, so a successful result is never null.
support::Result<std::shared_ptr<::zenoh::Session>> session_of(const node::BuildContext& ctx) {
    std::shared_ptr<::zenoh::Session> session;
    if (ctx.resources)
        if (auto found = ctx.resources->get_resource<ZenohSession>()) session = (*found)->session;
    if (!session) return support::fail("zenoh session not found");
    return session;
}

// The key is checked first, so its error is the one reported when the session is missing too.
support::Result<KeyAndSession> key_and_session(const node::BuildContext& ctx) {
    std::string key = VR_TRY(read_key(ctx));
    std::shared_ptr<::zenoh::Session> session = VR_TRY(session_of(ctx));
    return KeyAndSession{std::move(key), std::move(session)};
}

namespace {

// Where `text`, which is no valid UTF-8, goes wrong, for the message; out of line, so that the check of a text
// saves no registers for it.
[[gnu::noinline]] support::Result<std::string_view> invalid_utf8(std::string_view text) {
    // Decoding moves `at` forward, so `start` keeps where the current character began. For the
    // bytes 61 62 FF, two characters pass and the message names index 2.
    for (std::size_t at = 0; at < text.size();) {
        const std::size_t start = at;
        if (!support::text::decode_utf8(text, at)) return support::fail(fmt::format("invalid utf-8 sequence from index {}", start));
    }
    return text;
}

}  // namespace

// The result is a view that owns nothing, so the bytes must outlive it; `utf8_text` makes the copy
// for longer use.
support::Result<std::string_view> utf8_view(std::span<const std::uint8_t> bytes) {
    const std::string_view text = ::zenoh::as_text(bytes);
    if (support::text::is_valid_utf8(text)) [[likely]] return text;
    return invalid_utf8(text);
}

support::Result<std::string> utf8_text(std::span<const std::uint8_t> bytes) {
    return std::string(VR_TRY(utf8_view(bytes)));
}

}  // namespace detail

namespace {

inline constexpr std::string_view poisoned_lock_text = "poisoned lock: another task failed inside";

// Robotics / Zenoh: the category of the three node types (not entered in the category table).
class ZenohCategory final : public reg::Category {
public:
    [[nodiscard]] std::string_view debug_name() const override { return "Zenoh"; }
    [[nodiscard]] std::vector<std::string_view> path() const override { return {"Robotics", "Zenoh"}; }
};

reg::NodeDocs& in_zenoh_category(reg::NodeDocs& docs) {
    docs.category = std::make_unique<const ZenohCategory>();
    return docs;
}

class ZenohPlugin final : public plugins::Plugin {
public:
    explicit ZenohPlugin(std::shared_ptr<::zenoh::Session> session) : session_(std::move(session)) {}
    [[nodiscard]] support::Result<void> init(const reg::RegistryHandle& registry) override {
        return register_zenoh_nodes(session_, registry);
    }

private:
    std::shared_ptr<::zenoh::Session> session_;
};

// The session is taken by value because a coroutine keeps such parameters in its own frame; a
// reference could dangle if the body ran after the caller's argument was gone.
plugins::PluginLoad load_zenoh_plugin(std::shared_ptr<::zenoh::Session> session) {
    co_return plugins::PluginPtr(std::make_unique<ZenohPlugin>(std::move(session)));
}

}  // namespace

support::Result<void> register_zenoh_nodes(std::shared_ptr<::zenoh::Session> session,
                                           const reg::RegistryHandle& registry) {
    auto guard = registry->write();
    if (!guard) return support::fail(std::string(poisoned_lock_text));
    // `r` refers to what the guard protects, so it must not be used beyond the guard's life, which
    // ends with this function.
    reg::Registry& r = **guard;
    // The initializer owns a share of the session and copies it into each graph's resources, where
    // `session_of` finds it. The parameter `session` is empty after this move.
    r.add_graph_initializer([session = std::move(session)](exec_graph_runner::graph::GraphResources& resources) {
        resources.insert(ZenohSession{session});
    });
    in_zenoh_category(r.register_node_value("zenoh/publish_str", detail::publish_node())
                          .set_label("Zenoh Publish")
                          .set_help_text("Publishes a message to a Zenoh resource.")
                          .add_flow_input_doc("flow", "")
                          .add_flow_output_doc("flow", "")
                          .add_data_input_doc("Key", "Name of the resource to publish to")
                          .add_data_input_doc("Data", "Message to publish"));
    in_zenoh_category(r.register_node_value("zenoh/subscribe_str", detail::subscribe_node())
                          .set_label("Zenoh Subscribe")
                          .set_help_text("Subscribes to a Zenoh resource.")
                          .add_flow_output_doc("flow", "")
                          .add_data_input_doc("Key", "Name of the resource to subscribe to")
                          .add_data_output_doc("Data", "Received message"));
    in_zenoh_category(r.register_node_value("zenoh/query_str", detail::query_node())
                          .set_label("Zenoh Query")
                          .set_help_text("Queries a Zenoh resource.")
                          .add_flow_input_doc("flow", "")
                          .add_flow_output_doc("flow", "")
                          .add_data_input_doc("Key", "Name of the resource to query")
                          .add_data_input_doc("Payload", "Request message")
                          .add_data_output_doc("Data", "Response message"));
    return {};
}

plugins::PluginEntry new_named_resource(std::string name, std::shared_ptr<::zenoh::Session> session) {
    // The lambda passes a copy of its captured pointer and does not move it out, so a repeated
    // load still gets the session.
    return plugins::new_plugin_entry(std::move(name), [session = std::move(session)](const plugins::PluginContext&) {
        return load_zenoh_plugin(session);
    });
}

}  // namespace exec_graph_connector::zenoh

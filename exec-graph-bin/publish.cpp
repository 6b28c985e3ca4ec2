/*
 * Publishes one node type's record to a hub. The command first loads the configured plugins into a
 * new registry, since the node may come from one of them, then looks up the node, resolves the
 * link and sends a single POST. Each failing step ends the coroutine with its error.
 */
#include "exec-graph-bin/publish.hpp"

#include <boost/json/object.hpp>
#include <boost/json/value.hpp>

#include <utility>
#include <variant>

#include "exec-graph-bin/plugin_list.hpp"
#include "exec-graph-bin/run_node.hpp"
#include "exec-graph-connector/http.hpp"
#include "exec-graph-agent/project/project.hpp"
#include "exec-graph-toolbox/node_specs_json.hpp"
#include "support/json/write.hpp"

namespace vantorel_agent {

namespace hub = exec_graph_connector::http;
namespace project = exec_graph_connector::project;

std::string publish_node_body(const exec_graph_toolbox::specs::NodeSpec& spec) {
    boost::json::object body;
    body["title"] = spec.label;
    // A missing help text is sent as an explicit null, so the key is present either way.
    body["description"] = spec.help_text ? boost::json::value(*spec.help_text) : boost::json::value(nullptr);
    body["node_type"] = spec.type;
    body["is_primitive"] = false;
    body["meta"] = exec_graph_toolbox::specs::to_json(spec);
    return support::json::write_compact_json(body);
}

boost::asio::awaitable<support::Result<void>> publish_command(std::string node_type, std::string link, bool force,
                                                              Config config, RegistryFactory make_registry) {
    RegistryHandle registry = make_registry();
    PluginSet plugins = new_random_id(build_plugin_list(config));
    co_await init_plugins(plugins, registry);
    auto spec = find_node_spec(registry, node_type);
    if (!spec) co_return support::fail(std::move(spec.error()));

    // The link is examined after plugin loading and lookup, so those problems are reported first.
    auto uri = project::parse_project_uri(link);
    if (!uri) co_return support::fail(uri.error().message());
    // Points into uri, which stays in the coroutine frame and so outlives the request built below.
    const auto* hub_uri = std::get_if<project::HubUri>(&*uri);
    if (hub_uri == nullptr) co_return support::fail("can only publish to hub");

    auto client = hub::hub_http_client();
    if (!client) co_return support::fail(std::move(client.error()));
    support::net::HttpRequest request;
    request.method = "POST";
    request.url = hub_uri->base + "/api/nodes/sdk";
    if (force) request.url += "?overwrite=1";
    request.set_header("Authorization", "Bearer " + hub_uri->key);
    request.set_header("Content-Type", "application/json");
    request.body = publish_node_body(*spec);
    auto response = co_await hub::hub_http_send(*client, std::move(request));
    // Success is all that counts; the response's content isn't read.
    if (response) co_return support::Result<void>{};
    std::string text = response.error().message();
    // With force the overwrite was already requested, so a 409 then keeps the plain error text
    // without the hint.
    if (response.error().kind() == hub::HubError::Kind::UnexpectedStatus && response.error().status() == 409 && !force)
        text += node_exists_hint;
    co_return support::fail(std::move(text));
}

}  // namespace vantorel_agent

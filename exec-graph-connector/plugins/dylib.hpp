#pragma once
// Native plugin libraries: shared objects that export the entry "VRLPlugin_load".

#include <string>

#include "exec-graph-connector/plugins/host.hpp"

namespace exec_graph_connector::plugins {

// The load of a native plugin library: the library opened and its entry "VRLPlugin_load"
// found; "failed to load library: {path}, error: {cause}" otherwise.
[[nodiscard]] PluginLoad load_dylib_plugin(std::string path);

}  // namespace exec_graph_connector::plugins

#include "exec-graph-connector/plugins/dylib.hpp"

#include <dlfcn.h>

#include <fmt/core.h>

#include "support/log.hpp"
#include "support/text/echo.hpp"

namespace exec_graph_connector::plugins {

namespace {

using exec_graph_runner::registry::RegistryHandle;

// A native library kept open for the rest of the process (its code may be referenced from
// any registry it was initialised into).
class DylibPlugin final : public Plugin {
public:
    DylibPlugin(std::string path, void* entry) : path_(std::move(path)), entry_(entry) {}
    support::Result<void> init(const RegistryHandle&) override {
        (void)entry_;
        return support::fail(fmt::format("native plugin library {} cannot be initialised: this build has no "
                                         "interface for native plugin entries",
                                         support::text::echo(path_)));
    }

private:
    std::string path_;
    void* entry_;
};

}  // namespace

PluginLoad load_dylib_plugin(std::string path) {
    auto failed = [&path](std::string_view what, const char* cause) {
        return support::fail(fmt::format("failed to load library: {}, error: {}: {}", support::text::echo(path), what,
                                         cause != nullptr ? cause : "Could not obtain information about the error"));
    };
    // The path exactly as given: a name without a slash is looked up by the system loader.
    void* library = ::dlopen(path.c_str(), RTLD_NOW | RTLD_LOCAL);
    if (library == nullptr) co_return failed("Could not open library", ::dlerror());
    ::dlerror();
    void* entry = ::dlsym(library, "VRLPlugin_load");
    if (entry == nullptr) {
        std::string cause = [] {
            const char* text = ::dlerror();
            return std::string(text != nullptr ? text : "Could not obtain information about the error");
        }();
        ::dlclose(library);
        co_return failed("Could not obtain symbol from the library", cause.c_str());
    }
    support::log::info("exec_graph_connector::plugins::dylib", "loaded library: {}", support::text::echo(path));
    co_return std::make_unique<DylibPlugin>(std::move(path), entry);
}

}  // namespace exec_graph_connector::plugins

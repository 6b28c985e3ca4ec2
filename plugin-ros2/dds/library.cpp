/*
 * Loads the CycloneDDS shared library at run time and forwards calls to it. One macro list
 * produces both the table of function pointers and the lookups that fill it. The first use of
 * `library` opens the library and fills the table; the outcome, good or bad, is kept for the rest
 * of the process. The C functions at the end have CycloneDDS's own names and signatures and pass
 * their arguments on through the table. Code that wants an error instead of an abort has to call
 * `load_library` before any of them.
 */
#include "plugin-ros2/dds/library.hpp"

#include <dds/dds.h>
#include <dds/ddsi/ddsi_serdata.h>
#include <dds/ddsi/ddsi_sertype.h>
#include <dlfcn.h>

#include <cstdio>
#include <cstdlib>
#include <optional>
#include <string>

#include <fmt/format.h>

// Every CycloneDDS function this layer calls. Each is defined at the end of this file under the
// library's own name, so that the callers read as plain CycloneDDS code.
#define VR_DDS_FUNCTIONS(X)                    \
    X(dds_create_listener)                     \
    X(dds_create_participant)                  \
    X(dds_create_qos)                          \
    X(dds_create_reader)                       \
    X(dds_create_topic_sertype)                \
    X(dds_create_writer)                       \
    X(dds_delete)                              \
    X(dds_delete_listener)                     \
    X(dds_delete_qos)                          \
    X(dds_get_guid)                            \
    X(dds_get_instance_handle)                 \
    X(dds_get_publication_matched_status)      \
    X(dds_get_subscription_matched_status)     \
    X(dds_lset_data_available_arg)             \
    X(dds_lset_offered_incompatible_qos_arg)   \
    X(dds_lset_requested_incompatible_qos_arg) \
    X(dds_qget_deadline)                       \
    X(dds_qget_destination_order)              \
    X(dds_qget_durability)                     \
    X(dds_qget_history)                        \
    X(dds_qget_latency_budget)                 \
    X(dds_qget_lifespan)                       \
    X(dds_qget_liveliness)                     \
    X(dds_qget_ownership)                      \
    X(dds_qget_ownership_strength)             \
    X(dds_qget_presentation)                   \
    X(dds_qget_reliability)                    \
    X(dds_qget_resource_limits)                \
    X(dds_qget_time_based_filter)              \
    X(dds_qset_deadline)                       \
    X(dds_qset_destination_order)              \
    X(dds_qset_durability)                     \
    X(dds_qset_entity_name)                    \
    X(dds_qset_history)                        \
    X(dds_qset_latency_budget)                 \
    X(dds_qset_lifespan)                       \
    X(dds_qset_liveliness)                     \
    X(dds_qset_ownership)                      \
    X(dds_qset_ownership_strength)             \
    X(dds_qset_presentation)                   \
    X(dds_qset_reliability)                    \
    X(dds_qset_resource_limits)                \
    X(dds_qset_time_based_filter)              \
    X(dds_qset_userdata)                       \
    X(dds_strretcode)                          \
    X(dds_takecdr)                             \
    X(dds_time)                                \
    X(dds_writecdr)                            \
    X(ddsi_serdata_init)                       \
    X(ddsi_sertype_fini)                       \
    X(ddsi_sertype_init)                       \
    X(ddsi_sertype_ref)                        \
    X(ddsi_sertype_unref)

namespace plugin_ros2::dds {

namespace {

// One pointer for each name in the list, called exactly like the function. A forwarding definition
// whose name is missing from the list therefore does not compile.
struct Functions {
// `decltype` takes the type from the CycloneDDS header, so pointer and declaration cannot drift
// apart. The leading `::` picks the global function and not the member being declared, and since
// the operand is not evaluated the function itself is not needed here.
#define VR_DDS_POINTER(name) decltype(&::name) name = nullptr;
    VR_DDS_FUNCTIONS(VR_DDS_POINTER)
#undef VR_DDS_POINTER
};

// The result of the single load attempt. When `error` is set, the pointers may be null in part or
// altogether and must not be called.
struct Library {
    Functions functions;
    SertypeVersion sertype_version = nullptr;
    std::optional<std::string> error;  // why the library could not be loaded
};

template <typename F>
bool resolve(void* handle, const char* name, F& pointer) {
    // `dlsym` gives an untyped address, which takes the type of the pointer it is stored in.
    // Nothing checks at run time that the function found has that signature, so the library has to
    // match the headers used for the build.
    pointer = reinterpret_cast<F>(::dlsym(handle, name));
    return pointer != nullptr;
}

// Reports failure in the returned value and does not throw for it, so that `library` can keep the
// failure like any other result.
Library open_library() {
    Library library;
    // `RTLD_NOW` resolves the library's own references at once, so a missing dependency shows up
    // here and not in the middle of a later call. `RTLD_LOCAL` keeps its symbols out of the global
    // scope, which is why each function is looked up through the handle.
    void* handle = ::dlopen(VANTOREL_DDSC_SONAME, RTLD_NOW | RTLD_LOCAL);
    if (handle == nullptr) {
        // `dlerror` describes the latest failure of the `dl` functions, so it is read before any
        // other of them is called.
        library.error = fmt::format("cannot load the DDS library {}: {}", VANTOREL_DDSC_SONAME, ::dlerror());
        return library;
    }
    // The library stays loaded until the process ends.
    bool complete = resolve(handle, "ddsi_sertype_v0", library.sertype_version);
// The lookup stands on the left of `&&` so that it runs for each name even after one has failed.
// The other way round, the first missing function would leave all later pointers null. `#name`
// turns the list entry into the string to look up.
#define VR_DDS_RESOLVE(name) complete = resolve(handle, #name, library.functions.name) && complete;
    VR_DDS_FUNCTIONS(VR_DDS_RESOLVE)
#undef VR_DDS_RESOLVE
    if (!complete)
        library.error = fmt::format("the DDS library {} lacks a function this program needs", VANTOREL_DDSC_SONAME);
    // The handle is not kept, since nothing closes the library; the pointers stay good until the
    // process ends.
    return library;
}

const Library& library() {
    // Initialised once even when several threads arrive together: the others wait for the first. A
    // failed load is kept as well, so installing the library later has no effect until the program
    // is restarted.
    static const Library loaded = open_library();
    return loaded;
}

// The loaded library's functions; a process that calls one when the library cannot be loaded
// has no DDS to fall back on.
const Functions& functions() {
    // Costs little after the first call: a test that the static is ready and a test of `error`.
    const Library& loaded = library();
    if (loaded.error) {
        // Most of the forwarded functions have no way to report that the library is missing, and a
        // null pointer would crash without a reason. The stored text is printed before the process
        // is aborted.
        std::fprintf(stderr, "%s\n", loaded.error->c_str());
        std::abort();
    }
    return loaded.functions;
}

}  // namespace

// Starts the load if nothing has done so yet and turns the stored outcome into a result. It can be
// called again at no real cost, and returns the same answer each time.
support::Result<void> load_library() {
    if (const auto& error = library().error) return support::fail(*error);
    return {};
}

// Null when the library could not be loaded or lacks the symbol, and unlike `functions` this does
// not abort. The address identifies the sertype interface that our callbacks were written for.
SertypeVersion sertype_version() noexcept { return library().sertype_version; }

}  // namespace plugin_ros2::dds

using plugin_ros2::dds::functions;

extern "C" {

// The pattern for all that follow: `functions` is our accessor, brought in by the
// using-declaration above, and the name after the dot is a pointer in the table. The call
// therefore goes to the library and not back into this definition. Adding a function takes an
// entry in the list and a definition here with the signature from the header.
dds_listener_t* dds_create_listener(void* arg) { return functions().dds_create_listener(arg); }
dds_entity_t dds_create_participant(const dds_domainid_t domain, const dds_qos_t* qos, const dds_listener_t* listener) {
    return functions().dds_create_participant(domain, qos, listener);
}
dds_qos_t* dds_create_qos() { return functions().dds_create_qos(); }
dds_entity_t dds_create_reader(dds_entity_t participant_or_subscriber, dds_entity_t topic, const dds_qos_t* qos,
                               const dds_listener_t* listener) {
    return functions().dds_create_reader(participant_or_subscriber, topic, qos, listener);
}
// `sertype` is read and written: on success it holds the type the topic uses, which may differ
// from the one passed in.
dds_entity_t dds_create_topic_sertype(dds_entity_t participant, const char* name, struct ddsi_sertype** sertype,
                                      const dds_qos_t* qos, const dds_listener_t* listener,
                                      const struct ddsi_plist* sedp_plist) {
    return functions().dds_create_topic_sertype(participant, name, sertype, qos, listener, sedp_plist);
}
dds_entity_t dds_create_writer(dds_entity_t participant_or_publisher, dds_entity_t topic, const dds_qos_t* qos,
                               const dds_listener_t* listener) {
    return functions().dds_create_writer(participant_or_publisher, topic, qos, listener);
}
// Also deletes the entity's children, so a handle below it must not be used afterwards.
dds_return_t dds_delete(dds_entity_t entity) { return functions().dds_delete(entity); }
// Deletes the listener object only; entities created with it keep their copy of the callbacks.
void dds_delete_listener(dds_listener_t* listener) { functions().dds_delete_listener(listener); }
void dds_delete_qos(dds_qos_t* qos) { functions().dds_delete_qos(qos); }
dds_return_t dds_get_guid(dds_entity_t entity, dds_guid_t* guid) { return functions().dds_get_guid(entity, guid); }
dds_return_t dds_get_instance_handle(dds_entity_t entity, dds_instance_handle_t* ihdl) {
    return functions().dds_get_instance_handle(entity, ihdl);
}
dds_return_t dds_get_publication_matched_status(dds_entity_t writer, dds_publication_matched_status_t* status) {
    return functions().dds_get_publication_matched_status(writer, status);
}
dds_return_t dds_get_subscription_matched_status(dds_entity_t reader, dds_subscription_matched_status_t* status) {
    return functions().dds_get_subscription_matched_status(reader, status);
}
// `arg` is kept as a bare pointer and handed to each callback, so it has to outlive the entities
// that use the listener. The same holds for the two setters below.
dds_return_t dds_lset_data_available_arg(dds_listener_t* listener, dds_on_data_available_fn callback, void* arg,
                                         bool reset_on_invoke) {
    return functions().dds_lset_data_available_arg(listener, callback, arg, reset_on_invoke);
}
dds_return_t dds_lset_offered_incompatible_qos_arg(dds_listener_t* listener,
                                                   dds_on_offered_incompatible_qos_fn callback, void* arg,
                                                   bool reset_on_invoke) {
    return functions().dds_lset_offered_incompatible_qos_arg(listener, callback, arg, reset_on_invoke);
}
dds_return_t dds_lset_requested_incompatible_qos_arg(dds_listener_t* listener,
                                                     dds_on_requested_incompatible_qos_fn callback, void* arg,
                                                     bool reset_on_invoke) {
    return functions().dds_lset_requested_incompatible_qos_arg(listener, callback, arg, reset_on_invoke);
}
// This and the other getters return false when `qos` does not hold the policy, so a caller looks
// at the result before it uses the output values.
bool dds_qget_deadline(const dds_qos_t* qos, dds_duration_t* deadline) {
    return functions().dds_qget_deadline(qos, deadline);
}
bool dds_qget_destination_order(const dds_qos_t* qos, dds_destination_order_kind_t* kind) {
    return functions().dds_qget_destination_order(qos, kind);
}
bool dds_qget_durability(const dds_qos_t* qos, dds_durability_kind_t* kind) {
    return functions().dds_qget_durability(qos, kind);
}
// `depth` has a meaning only for the keep-last kind.
bool dds_qget_history(const dds_qos_t* qos, dds_history_kind_t* kind, int32_t* depth) {
    return functions().dds_qget_history(qos, kind, depth);
}
bool dds_qget_latency_budget(const dds_qos_t* qos, dds_duration_t* duration) {
    return functions().dds_qget_latency_budget(qos, duration);
}
bool dds_qget_lifespan(const dds_qos_t* qos, dds_duration_t* lifespan) {
    return functions().dds_qget_lifespan(qos, lifespan);
}
// `lease_duration` is the time within which a writer has to show that it is alive.
bool dds_qget_liveliness(const dds_qos_t* qos, dds_liveliness_kind_t* kind, dds_duration_t* lease_duration) {
    return functions().dds_qget_liveliness(qos, kind, lease_duration);
}
bool dds_qget_ownership(const dds_qos_t* qos, dds_ownership_kind_t* kind) {
    return functions().dds_qget_ownership(qos, kind);
}
bool dds_qget_ownership_strength(const dds_qos_t* qos, int32_t* value) {
    return functions().dds_qget_ownership_strength(qos, value);
}
bool dds_qget_presentation(const dds_qos_t* qos, dds_presentation_access_scope_kind_t* access_scope,
                           bool* coherent_access, bool* ordered_access) {
    return functions().dds_qget_presentation(qos, access_scope, coherent_access, ordered_access);
}
// `max_blocking_time` limits how long a reliable writer waits in a write when it has no room.
bool dds_qget_reliability(const dds_qos_t* qos, dds_reliability_kind_t* kind, dds_duration_t* max_blocking_time) {
    return functions().dds_qget_reliability(qos, kind, max_blocking_time);
}
bool dds_qget_resource_limits(const dds_qos_t* qos, int32_t* max_samples, int32_t* max_instances,
                              int32_t* max_samples_per_instance) {
    return functions().dds_qget_resource_limits(qos, max_samples, max_instances, max_samples_per_instance);
}
bool dds_qget_time_based_filter(const dds_qos_t* qos, dds_duration_t* minimum_separation) {
    return functions().dds_qget_time_based_filter(qos, minimum_separation);
}
// The setters change only the policy they name and mark it as present in `qos`. Policies that were
// not set take their defaults when an entity is created.
void dds_qset_deadline(dds_qos_t* qos, dds_duration_t deadline) { functions().dds_qset_deadline(qos, deadline); }
void dds_qset_destination_order(dds_qos_t* qos, dds_destination_order_kind_t kind) {
    functions().dds_qset_destination_order(qos, kind);
}
void dds_qset_durability(dds_qos_t* qos, dds_durability_kind_t kind) { functions().dds_qset_durability(qos, kind); }
// Takes a zero-terminated string, while `dds_qset_userdata` below takes a pointer and a length.
void dds_qset_entity_name(dds_qos_t* qos, const char* name) { functions().dds_qset_entity_name(qos, name); }
void dds_qset_history(dds_qos_t* qos, dds_history_kind_t kind, int32_t depth) {
    functions().dds_qset_history(qos, kind, depth);
}
void dds_qset_latency_budget(dds_qos_t* qos, dds_duration_t duration) {
    functions().dds_qset_latency_budget(qos, duration);
}
void dds_qset_lifespan(dds_qos_t* qos, dds_duration_t lifespan) { functions().dds_qset_lifespan(qos, lifespan); }
void dds_qset_liveliness(dds_qos_t* qos, dds_liveliness_kind_t kind, dds_duration_t lease_duration) {
    functions().dds_qset_liveliness(qos, kind, lease_duration);
}
void dds_qset_ownership(dds_qos_t* qos, dds_ownership_kind_t kind) { functions().dds_qset_ownership(qos, kind); }
void dds_qset_ownership_strength(dds_qos_t* qos, int32_t value) { functions().dds_qset_ownership_strength(qos, value); }
void dds_qset_presentation(dds_qos_t* qos, dds_presentation_access_scope_kind_t access_scope, bool coherent_access,
                           bool ordered_access) {
    functions().dds_qset_presentation(qos, access_scope, coherent_access, ordered_access);
}
void dds_qset_reliability(dds_qos_t* qos, dds_reliability_kind_t kind, dds_duration_t max_blocking_time) {
    functions().dds_qset_reliability(qos, kind, max_blocking_time);
}
void dds_qset_resource_limits(dds_qos_t* qos, int32_t max_samples, int32_t max_instances,
                              int32_t max_samples_per_instance) {
    functions().dds_qset_resource_limits(qos, max_samples, max_instances, max_samples_per_instance);
}
void dds_qset_time_based_filter(dds_qos_t* qos, dds_duration_t minimum_separation) {
    functions().dds_qset_time_based_filter(qos, minimum_separation);
}
// The data are plain bytes, so `sz` alone decides where they end; a terminating zero is not needed
// and is sent only if it is counted.
void dds_qset_userdata(dds_qos_t* qos, const void* value, size_t sz) { functions().dds_qset_userdata(qos, value, sz); }
// The text belongs to the library and is not to be freed.
const char* dds_strretcode(dds_return_t ret) { return functions().dds_strretcode(ret); }
// `buf` and `si` both need room for `maxs` entries. The result is the number taken, or negative on
// failure, and the caller has to release one reference for each serdata it receives.
dds_return_t dds_takecdr(dds_entity_t reader_or_condition, struct ddsi_serdata** buf, uint32_t maxs,
                         dds_sample_info_t* si, uint32_t mask) {
    return functions().dds_takecdr(reader_or_condition, buf, maxs, si, mask);
}
dds_time_t dds_time() { return functions().dds_time(); }
// Uses up one reference to `serdata`, so a caller that still needs it has to take another one
// first.
dds_return_t dds_writecdr(dds_entity_t writer, struct ddsi_serdata* serdata) {
    return functions().dds_writecdr(writer, serdata);
}
// Sets up only the common part with a first reference; the fields of the enclosing object are the
// caller's to fill.
void ddsi_serdata_init(struct ddsi_serdata* d, const struct ddsi_sertype* type, enum ddsi_serdata_kind kind) {
    functions().ddsi_serdata_init(d, type, kind);
}
// Undoes `ddsi_sertype_init` but does not free the memory of `tp`, which is left to the type's own
// free callback.
void ddsi_sertype_fini(struct ddsi_sertype* tp) { functions().ddsi_sertype_fini(tp); }
// The two tables are kept by address and not copied, so they must last as long as the type; those
// passed by `create_topic` are static.
void ddsi_sertype_init(struct ddsi_sertype* tp, const char* type_name, const struct ddsi_sertype_ops* sertype_ops,
                       const struct ddsi_serdata_ops* serdata_ops, bool topickind_no_key) {
    functions().ddsi_sertype_init(tp, type_name, sertype_ops, serdata_ops, topickind_no_key);
}
// Returns the same type without const, with one more reference that `ddsi_sertype_unref` has to
// give back.
struct ddsi_sertype* ddsi_sertype_ref(const struct ddsi_sertype* tp) {
    return functions().ddsi_sertype_ref(tp);
}
void ddsi_sertype_unref(struct ddsi_sertype* tp) { functions().ddsi_sertype_unref(tp); }

}  // extern "C"

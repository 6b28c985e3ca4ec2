// Native plugins for the host's tests, one library per variant (TEST_PLUGIN_<VARIANT>):
// FULL registers types and node types of every executor kind; the others each show one way
// a library can fail to load or to initialise.

#include <cctype>
#include <chrono>
#include <cstdint>
#include <stdexcept>
#include <string>
#include <thread>

#include "exec-graph-connector/plugins/vantorel_plugin.h"

#if defined(TEST_PLUGIN_WRONG_VERSION)
// The entry function keeps the host's function table in vrl and, in the FULL build, registers an
// enum, a struct and the table of node types. When a node runs, the host calls its function with
// an activation handle, and the function reads inputs, sets outputs and reports errors through
// vrl. A synchronous one ends by returning an outflow index, 0 when it has no flow, or VRL_FAILED;
// an asynchronous one returns nothing and must end its activation with complete or fail. The other
// builds change the version constant, the entry's name or what the entry does.
extern "C" VRL_PLUGIN_EXPORT const uint32_t VRLPlugin_interface_version = VRL_PLUGIN_INTERFACE_VERSION + 6;
#elif !defined(TEST_PLUGIN_NO_VERSION)
VRL_PLUGIN_DECLARE_VERSION();
#endif

namespace {

// Null until the entry has run. The node functions below use it unchecked, which holds because
// they become known to the host only through that entry.
const VrlApi* vrl = nullptr;

#if defined(TEST_PLUGIN_FULL)

// The numbers 0 and 1 are positions among the node's data inputs. A refused read returns without
// calling fail, as the refusal itself already becomes the error.
int32_t sum(void*, VrlExec* exec) {
    int64_t a = 0, b = 0, out = 0;
    if (vrl->get_i64(exec, 0, &a) != 0 || vrl->get_i64(exec, 1, &b) != 0) return VRL_FAILED;
    // The builtin returns true when the exact sum does not fit, for example 1 + INT64_MAX, and
    // avoids the undefined behaviour of a plain signed addition.
    if (__builtin_add_overflow(a, b, &out)) {
        vrl->fail(exec, "integer overflow");
        return VRL_FAILED;
    }
    return vrl->set_i64(exec, 0, out) == 0 ? 0 : VRL_FAILED;
}

// Any value through its JSON form and back.
int32_t echo(void*, VrlExec* exec) {
    const char* json = nullptr;
    size_t size = 0;
    if (vrl->get_json(exec, 0, &json, &size) != 0) return VRL_FAILED;
    return vrl->set_json(exec, 0, json, size) == 0 ? 0 : VRL_FAILED;
}

int32_t shout(void*, VrlExec* exec) {
    const char* data = nullptr;
    size_t size = 0;
    if (vrl->get_string(exec, 0, &data, &size) != 0) return VRL_FAILED;
    std::string loud(data, size);
    // The cast keeps toupper defined for bytes above 127. In the "C" locale those bytes stay as
    // they are, so "héllo" becomes "HéLLO".
    for (char& c : loud) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    return vrl->set_string(exec, 0, loud.data(), loud.size()) == 0 ? 0 : VRL_FAILED;
}

// Outflow 0 ("yes") when Flag holds, else 1 ("no"); Entered is the flow input it came through.
int32_t route(void*, VrlExec* exec) {
    // Flag is the third pin of route_in but data input 0, because flow pins are not counted among
    // the data pins. In the same way Entered is data output 0.
    bool flag = false;
    if (vrl->get_bool(exec, 0, &flag) != 0) return VRL_FAILED;
    if (vrl->set_i64(exec, 0, vrl->flow_input(exec)) != 0) return VRL_FAILED;
    return flag ? 0 : 1;
}

int32_t fails(void*, VrlExec* exec) {
    vrl->fail(exec, "deliberate failure");
    return VRL_FAILED;
}

// Reads its i64 input as f64: refused, and the refusal is the activation's error.
int32_t misreads(void*, VrlExec* exec) {
    double x = 0;
    if (vrl->get_f64(exec, 0, &x) != 0) return VRL_FAILED;
    return 0;
}

// Sets its i64 output as f64: refused.
int32_t miswrites(void*, VrlExec* exec) { return vrl->set_f64(exec, 0, 1.5) == 0 ? 0 : VRL_FAILED; }

int32_t throws(void*, VrlExec*) { throw std::runtime_error("kaboom"); }

// Continues through an outflow the node does not have.
int32_t strays(void*, VrlExec*) { return 7; }

// Doubles its input on a thread of its own after a short wait; a negative input fails there.
void later(void*, VrlExec* exec) {
    // There is no return value to report a refused read with, so fail has to end the activation;
    // just returning would leave it open for ever.
    double x = 0;
    if (vrl->get_f64(exec, 0, &x) != 0) {
        vrl->fail(exec, nullptr);
        return;
    }
    // The thread copies the handle and the number, since the locals of this function are gone once
    // it returns. The handle stays usable until complete or fail is called on it, so each path
    // calls exactly one of them, as its last use.
    std::thread([exec, x] {
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
        if (x < 0) {
            vrl->fail(exec, "negative input");
            return;
        }
        vrl->set_f64(exec, 0, 2 * x);
        vrl->complete(exec, 0);
    }).detach();
}

// Completes before its start returns.
void at_once(void*, VrlExec* exec) {
    vrl->set_f64(exec, 0, 1.0);
    // Ends the activation successfully without following an outflow, so a node wired to "out" does
    // not run although the output has been set.
    vrl->complete(exec, VRL_NO_OUTFLOW);
}

void start_throws(void*, VrlExec* exec) {
    vrl->fail(exec, "given up");  // releases the activation before the throw
    throw std::runtime_error("start exploded");
}

constexpr VrlPin flow_pin(const char* label) { return VrlPin{.label = label, .kind = VRL_PIN_FLOW}; }
// The default is JSON text, so "40" means the number 40. Left out, it is null and the pin has no
// default.
constexpr VrlPin data_pin(const char* label, const char* type, const char* default_json = nullptr) {
    return VrlPin{.label = label, .kind = VRL_PIN_DATA, .data_type = type, .default_json = default_json};
}

const VrlVariant mode_variants[] = {{"idle", 0, "Doing nothing."}, {"busy", 1, nullptr}};
// The closing 2 is the length of the variant array. It is written by hand here and in pair_type,
// so it must change together with the array.
const VrlEnumType mode_type{"test_mode", "What the pair does.", mode_variants, 2};
const VrlField pair_fields[] = {{"mode", "test_mode", "Its mode."}, {"labels", "array<string>", nullptr}};
const VrlStructType pair_type{"test_pair", "A mode and its labels.", pair_fields, 2};

// A falls back to 40 when nothing is connected; B has no default.
const VrlPin i64_pair[] = {data_pin("A", "i64", "40"), {.label = "B", .description = "The other one.", .kind = VRL_PIN_DATA, .data_type = "i64"}};
const VrlPin i64_out[] = {data_pin("Sum", "i64")};
const VrlPin f64_out[] = {data_pin("Out", "f64")};
const VrlPin any_in[] = {{.label = "Value", .kind = VRL_PIN_WILDCARD, .wildcard = 0}};
const VrlPin any_out[] = {{.label = "Value", .kind = VRL_PIN_WILDCARD, .wildcard = 0}};
const VrlPin text_in[] = {data_pin("Text", "string")};
const VrlPin text_out[] = {data_pin("Loud", "string")};
const VrlPin route_in[] = {flow_pin("a"), flow_pin("b"), data_pin("Flag", "boolean")};
const VrlPin route_out[] = {flow_pin("yes"), flow_pin("no"), data_pin("Entered", "i64")};
const VrlPin flow_f64_in[] = {flow_pin("in"), data_pin("X", "f64")};
const VrlPin flow_f64_out[] = {flow_pin("out"), data_pin("Out", "f64")};
const VrlPin flow_in[] = {flow_pin("in")};
const VrlPin flow_out[] = {flow_pin("out")};

// An entry sets either exec or start, which decides whether it is synchronous, and fields left out
// are null or zero. A count may be smaller than its array: test/misreads takes only A of i64_pair,
// and test/at_once only the flow pin of flow_f64_in.
const VrlNodeType nodes[] = {
    {.name = "test/sum", .label = "Add Two", .help_text = "Adds two integers.", .category = "Tests/Math",
     .inputs = i64_pair, .input_count = 2, .outputs = i64_out, .output_count = 1, .exec = sum},
    {.name = "test/echo", .inputs = any_in, .input_count = 1, .outputs = any_out, .output_count = 1, .exec = echo},
    {.name = "test/shout", .inputs = text_in, .input_count = 1, .outputs = text_out, .output_count = 1, .exec = shout},
    {.name = "test/route", .inputs = route_in, .input_count = 3, .outputs = route_out, .output_count = 3, .exec = route},
    {.name = "test/fails", .inputs = flow_in, .input_count = 1, .outputs = flow_out, .output_count = 1, .exec = fails},
    {.name = "test/misreads", .inputs = i64_pair, .input_count = 1, .outputs = f64_out, .output_count = 1,
     .exec = misreads},
    {.name = "test/miswrites", .outputs = i64_out, .output_count = 1, .exec = miswrites},
    {.name = "test/throws", .inputs = flow_in, .input_count = 1, .outputs = flow_out, .output_count = 1, .exec = throws},
    {.name = "test/strays", .inputs = flow_in, .input_count = 1, .outputs = flow_out, .output_count = 1, .exec = strays},
    {.name = "test/later", .inputs = flow_f64_in, .input_count = 2, .outputs = flow_f64_out, .output_count = 2,
     .start = later},
    {.name = "test/at_once", .inputs = flow_f64_in, .input_count = 1, .outputs = flow_f64_out, .output_count = 2,
     .start = at_once},
    {.name = "test/start_throws", .inputs = flow_in, .input_count = 1, .outputs = flow_out, .output_count = 1,
     .start = start_throws},
};

#endif

}  // namespace

#if defined(TEST_PLUGIN_WRONG_CASE)
// Differs from the expected entry name only in case, so the exact lookup of the symbol misses it.
extern "C" VRL_PLUGIN_EXPORT bool vrlplugin_load(const VrlLoad*) { return true; }
#else
extern "C" VRL_PLUGIN_EXPORT bool VRLPlugin_load(const VrlLoad* load) {
    // Has to come first, as the registrations and set_error below already go through it.
    vrl = load->api;
#if defined(TEST_PLUGIN_FULL)
    // The enum goes before the struct because a field of test_pair names test_mode as its type.
    if (vrl->register_enum_type(load->registry, &mode_type) != 0) return false;
    if (vrl->register_struct_type(load->registry, &pair_type) != 0) return false;
    for (const VrlNodeType& node : nodes)
        if (vrl->register_node_type(load->registry, &node) != 0) return false;
    return true;
#elif defined(TEST_PLUGIN_REFUSES)
    // Leaves the text that the host reports once false is returned. The variant that returns false
    // without this call is reported as "<no error>".
    vrl->set_error(load->registry, "not today");
    return false;
#elif defined(TEST_PLUGIN_THROWS)
    throw std::runtime_error("entry exploded");
#elif defined(TEST_PLUGIN_BAD_PIN)
    // The first node registers; the second names a type nobody has.
    static const VrlPin ok[] = {{.label = "in", .kind = VRL_PIN_FLOW}};
    static const VrlPin bad[] = {{.label = "X", .kind = VRL_PIN_DATA, .data_type = "no_such_type"}};
    // Static, like the tables of the full variant, so the descriptions outlive this call.
    static const VrlNodeType first{.name = "bad/first", .inputs = ok, .input_count = 1, .exec = [](void*, VrlExec*) { return 0; }};
    static const VrlNodeType second{.name = "bad/second", .inputs = bad, .input_count = 1, .exec = [](void*, VrlExec*) { return 0; }};
    if (vrl->register_node_type(load->registry, &first) != 0) return false;
    return vrl->register_node_type(load->registry, &second) == 0;
#elif defined(TEST_PLUGIN_SILENT)
    return false;
#else
    // Reached by the variants that differ only in their version constant and by one that registers
    // nothing, for which this counts as success.
    return true;
#endif
}
#endif

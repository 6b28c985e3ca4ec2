/*
 * The native plugin interface of vantorel-agent, version 1.
 *
 * A native plugin is a shared library that adds node types and data types to the agent.
 * It includes this header (nothing else of the agent: only C types cross the boundary),
 * declares the interface version it was built for, and exports its entry:
 *
 *     #include "exec-graph-connector/plugins/vantorel_plugin.h"
 *
 *     VRL_PLUGIN_DECLARE_VERSION();
 *
 *     static const VrlApi* vrl;   // kept for the executors
 *
 *     VRL_PLUGIN_EXPORT bool VRLPlugin_load(const VrlLoad* load) {
 *         vrl = load->api;
 *         return vrl->register_node_type(load->registry, &my_node) == 0;
 *     }
 *
 * The agent opens the library once (`--load path/to/plugin.so`, or a `plugins` entry of the
 * configuration) and checks `VRLPlugin_interface_version`; a library built for another
 * version is refused and closed. It then calls `VRLPlugin_load` once for every registry it
 * makes (the run's, each session's, each command's), on one of its worker threads: the entry
 * registers everything it offers each time. Returning false fails that registry's
 * initialisation with the last error of the call (set by a refused registration or by
 * `set_error`), or "<no error>"; what was registered before stays. After a successful load
 * the library stays loaded until the process ends.
 *
 * Texts are UTF-8 and NUL-terminated unless a size is given. Every pointer handed to the
 * host is read during the call only: the host copies what it keeps, except `data` of a node
 * type, which it hands back to the executors as it is.
 *
 * Functions that can fail return 0 on success and a nonzero value on failure.
 */
#ifndef VANTOREL_PLUGIN_H
#define VANTOREL_PLUGIN_H

#include <stdbool.h>
#include <stddef.h>
#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

#define VRL_PLUGIN_INTERFACE_VERSION 1u

#define VRL_PLUGIN_EXPORT __attribute__((visibility("default")))

#ifdef __cplusplus
#define VRL_PLUGIN_EXTERN_C extern "C"
#else
#define VRL_PLUGIN_EXTERN_C
#endif

/* Declares, once per library, the interface version that the library was built for. */
#define VRL_PLUGIN_DECLARE_VERSION() \
    VRL_PLUGIN_EXTERN_C VRL_PLUGIN_EXPORT const uint32_t VRLPlugin_interface_version = VRL_PLUGIN_INTERFACE_VERSION

/* The registry that one call of the entry registers into (valid during that call). */
typedef struct VrlRegistry VrlRegistry;
/* One activation of a node (see the executors below). */
typedef struct VrlExec VrlExec;

/* ---- pins ---- */

enum VrlPinKind {
    VRL_PIN_FLOW = 0,        /* a flow pin */
    VRL_PIN_DATA = 1,        /* a data pin of the type named by `data_type` */
    VRL_PIN_WILDCARD = 2,    /* a data pin whose type each graph chooses; pins of one `wildcard` index agree */
    VRL_PIN_ANY = 3,         /* user-defined data pins */
    VRL_PIN_ANY_OR_FLOW = 4, /* user-defined data or flow pins */
};

enum VrlPinContainer {
    VRL_CONTAINER_SINGLE = 0,
    VRL_CONTAINER_OPTION = 1,
    VRL_CONTAINER_ARRAY = 2,
    VRL_CONTAINER_ANY = 3,
};

typedef struct VrlPin {
    const char* label;
    const char* description;  /* NULL: none */
    uint32_t kind;            /* enum VrlPinKind */
    const char* data_type;    /* VRL_PIN_DATA: a data type name without container ("f64", "string", "my_point") */
    uint32_t wildcard;        /* VRL_PIN_WILDCARD: its index, 0 to 255 */
    uint32_t container;       /* enum VrlPinContainer */
    bool variadic;            /* zero or more pins of this kind (each graph chooses how many) */
    uint32_t default_count;   /* variadic: the number of pins a new node shows */
    const char* default_json; /* data inputs: the default value as JSON text; NULL: none */
    bool is_const;            /* the pin takes a constant only */
} VrlPin;

/* ---- executors ----
 *
 * Inputs and outputs are numbered among the node's data pins, in pin order, from 0; flow
 * pins are numbered among the flow pins of their side.
 *
 * The synchronous form runs the whole activation on the graph's thread before it returns:
 * it returns the flow output to continue with (0 for a node without flow outputs),
 * VRL_NO_OUTFLOW to continue nowhere, or VRL_FAILED to fail the activation with the error of
 * a refused call on `exec` or of `fail`.
 *
 * The asynchronous form starts the work and returns at once; the graph goes on with other
 * work and the activation ends when the plugin calls `complete` or `fail` on `exec`, exactly
 * once, from any thread (also before `start` returns). Until then the plugin may read the
 * inputs and set the outputs from any one thread at a time; afterwards `exec` is gone. An
 * activation that the graph abandons meanwhile (its agent stopped) still waits for that call
 * to release `exec`.
 *
 * Neither may let an exception escape: the host catches what a C++ executor throws and
 * fails the activation with it. */
#define VRL_NO_OUTFLOW (-1)
#define VRL_FAILED (-2)

typedef int32_t (*VrlExecFn)(void* data, VrlExec* exec);
typedef void (*VrlStartFn)(void* data, VrlExec* exec);

/* ---- registrations ---- */

typedef struct VrlNodeType {
    const char* name;      /* "my_plugin/wrap_angle": slash-separated lower-case words */
    const char* label;     /* NULL: derived from the name ("Wrap Angle") */
    const char* help_text; /* NULL: none */
    const char* category;  /* the editor's menu path, segments joined by "/" ("Robotics/Sensors"); NULL: Unsorted */
    const VrlPin* inputs;
    uint32_t input_count;
    const VrlPin* outputs;
    uint32_t output_count;
    VrlExecFn exec;        /* exactly one of `exec` and `start` */
    VrlStartFn start;
    void* data;            /* handed to every call of the executor */
} VrlNodeType;

typedef struct VrlField {
    const char* name;
    const char* data_type; /* a data type name, containers allowed ("f64", "array<string>") */
    const char* description;
} VrlField;

/* A struct data type; its make and break node types ("struct/{name}/make", ".../break")
 * come with it. A field may name a type registered earlier. */
typedef struct VrlStructType {
    const char* name;
    const char* description;
    const VrlField* fields;
    uint32_t field_count;
} VrlStructType;

typedef struct VrlVariant {
    const char* name;
    uint32_t value;
    const char* description;
} VrlVariant;

/* An enum data type; its JSON form is the variant's value. */
typedef struct VrlEnumType {
    const char* name;
    const char* description;
    const VrlVariant* variants;
    uint32_t variant_count;
} VrlEnumType;

/* ---- what the host offers ---- */

typedef struct VrlApi {
    uint32_t version; /* VRL_PLUGIN_INTERFACE_VERSION of the host */
    uint32_t size;    /* sizeof(VrlApi) of the host: later versions only append members */

    /* Registrations, during the entry's call only. A refusal (a name already taken, a type
     * that does not resolve, a malformed pin) registers nothing and becomes the call's last
     * error. */
    int32_t (*register_struct_type)(VrlRegistry* registry, const VrlStructType* type);
    int32_t (*register_enum_type)(VrlRegistry* registry, const VrlEnumType* type);
    int32_t (*register_node_type)(VrlRegistry* registry, const VrlNodeType* node);
    /* The error reported when the entry returns false. */
    void (*set_error)(VrlRegistry* registry, const char* message);

    /* The flow input through which the node was entered. */
    uint32_t (*flow_input)(const VrlExec* exec);
    /* Inputs by type: a wrong index, an input without a value or of another type is
     * refused ("invalid input index", "input is not set", "invalid input type"). */
    int32_t (*get_f64)(VrlExec* exec, uint32_t input, double* out);
    int32_t (*get_i64)(VrlExec* exec, uint32_t input, int64_t* out);
    int32_t (*get_bool)(VrlExec* exec, uint32_t input, bool* out);
    /* A "string" input: its bytes (not NUL-terminated), valid until the activation ends. */
    int32_t (*get_string)(VrlExec* exec, uint32_t input, const char** data, size_t* size);
    /* Any input of a type that has a JSON form, as JSON text, valid until the activation ends. */
    int32_t (*get_json)(VrlExec* exec, uint32_t input, const char** data, size_t* size);
    /* Outputs by type; set_json takes the JSON form of the output's type. */
    int32_t (*set_f64)(VrlExec* exec, uint32_t output, double value);
    int32_t (*set_i64)(VrlExec* exec, uint32_t output, int64_t value);
    int32_t (*set_bool)(VrlExec* exec, uint32_t output, bool value);
    int32_t (*set_string)(VrlExec* exec, uint32_t output, const char* data, size_t size);
    int32_t (*set_json)(VrlExec* exec, uint32_t output, const char* json, size_t size);
    /* Fails the activation with `message` (NULL: with the last refusal); for an asynchronous
     * activation this ends it. */
    void (*fail)(VrlExec* exec, const char* message);
    /* Ends an asynchronous activation, continuing with flow output `outflow` (or VRL_NO_OUTFLOW). */
    void (*complete)(VrlExec* exec, int32_t outflow);
} VrlApi;

typedef struct VrlLoad {
    const VrlApi* api;     /* lives as long as the process: keep it for the executors */
    VrlRegistry* registry; /* valid during this call only */
} VrlLoad;

/* The entry every plugin library exports. */
typedef bool (*VrlPluginLoadFn)(const VrlLoad* load);

#ifdef __cplusplus
}
#endif

#endif /* VANTOREL_PLUGIN_H */

/*
 * An example native plugin, in plain C: a data type and two node types.
 *
 * - "example_point": a struct of two f64 fields, x and y; its make and break nodes
 *   ("struct/example_point/make", "struct/example_point/break") come with it.
 * - "example/wrap_angle": an angle in degrees brought into [-180, 180); a pure node with a
 *   synchronous executor.
 * - "example/wait": waits the given number of seconds on a thread of its own and goes on; an
 *   asynchronous executor, so the graph keeps running meanwhile.
 *
 * Built by CMake as build/<preset>/examples/example_plugin.so; see README.md.
 */
#include <math.h>
#include <pthread.h>
#include <stdlib.h>
#include <time.h>

#include "exec-graph-connector/plugins/vantorel_plugin.h"

VRL_PLUGIN_DECLARE_VERSION();

static const VrlApi* vrl;

static int32_t wrap_angle(void* data, VrlExec* exec) {
    (void)data;
    double degrees;
    if (vrl->get_f64(exec, 0, &degrees) != 0) return VRL_FAILED;
    double turn = fmod(degrees + 180.0, 360.0);
    if (turn < 0.0) turn += 360.0;
    if (vrl->set_f64(exec, 0, turn - 180.0) != 0) return VRL_FAILED;
    return 0;
}

struct Wait {
    VrlExec* exec;
    double seconds;
};

static void* wait_then_complete(void* arg) {
    struct Wait* wait = arg;
    struct timespec length;
    length.tv_sec = (time_t)wait->seconds;
    length.tv_nsec = (long)((wait->seconds - (double)length.tv_sec) * 1e9);
    while (nanosleep(&length, &length) != 0) {
    }
    if (vrl->set_f64(wait->exec, 0, wait->seconds) != 0)
        vrl->fail(wait->exec, NULL);
    else
        vrl->complete(wait->exec, 0);
    free(wait);
    return NULL;
}

static void wait_start(void* data, VrlExec* exec) {
    (void)data;
    double seconds;
    if (vrl->get_f64(exec, 0, &seconds) != 0) {
        vrl->fail(exec, NULL);
        return;
    }
    if (!(seconds >= 0.0 && seconds <= 3600.0)) {
        vrl->fail(exec, "Seconds must lie between 0 and 3600");
        return;
    }
    struct Wait* wait = malloc(sizeof *wait);
    if (wait == NULL) {
        vrl->fail(exec, "out of memory");
        return;
    }
    wait->exec = exec;
    wait->seconds = seconds;
    pthread_attr_t attributes;
    pthread_t thread;
    pthread_attr_init(&attributes);
    pthread_attr_setdetachstate(&attributes, PTHREAD_CREATE_DETACHED);
    const int started = pthread_create(&thread, &attributes, wait_then_complete, wait);
    pthread_attr_destroy(&attributes);
    if (started != 0) {
        free(wait);
        vrl->fail(exec, "cannot start a thread");
    }
}

static const VrlField point_fields[] = {
    {"x", "f64", "East, in metres."},
    {"y", "f64", "North, in metres."},
};

static const VrlStructType point_type = {"example_point", "A point on the ground.", point_fields, 2};

static const VrlPin wrap_inputs[] = {
    {.label = "Degrees", .kind = VRL_PIN_DATA, .data_type = "f64", .default_json = "0.0"},
};
static const VrlPin wrap_outputs[] = {
    {.label = "Wrapped", .description = "The same angle in [-180, 180).", .kind = VRL_PIN_DATA, .data_type = "f64"},
};
static const VrlNodeType wrap_node = {
    .name = "example/wrap_angle",
    .help_text = "Brings an angle in degrees into [-180, 180).",
    .category = "Examples/Math",
    .inputs = wrap_inputs,
    .input_count = 1,
    .outputs = wrap_outputs,
    .output_count = 1,
    .exec = wrap_angle,
};

static const VrlPin wait_inputs[] = {
    {.label = "flow", .kind = VRL_PIN_FLOW},
    {.label = "Seconds", .description = "How long to wait.", .kind = VRL_PIN_DATA, .data_type = "f64",
     .default_json = "1.0"},
};
static const VrlPin wait_outputs[] = {
    {.label = "flow", .kind = VRL_PIN_FLOW},
    {.label = "Waited", .description = "The seconds waited.", .kind = VRL_PIN_DATA, .data_type = "f64"},
};
static const VrlNodeType wait_node = {
    .name = "example/wait",
    .label = "Wait (thread)",
    .help_text = "Waits on a thread of its own, then goes on.",
    .category = "Examples/Flow",
    .inputs = wait_inputs,
    .input_count = 2,
    .outputs = wait_outputs,
    .output_count = 2,
    .start = wait_start,
};

VRL_PLUGIN_EXPORT bool VRLPlugin_load(const VrlLoad* load) {
    vrl = load->api;
    return vrl->register_struct_type(load->registry, &point_type) == 0 &&
           vrl->register_node_type(load->registry, &wrap_node) == 0 &&
           vrl->register_node_type(load->registry, &wait_node) == 0;
}

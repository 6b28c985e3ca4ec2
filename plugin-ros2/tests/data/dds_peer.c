/* An outside ROS 2 peer for the plugin's tests, on CycloneDDS with types that idlc made from
 * the IDL that rosidl made from the .msg files.
 *
 *   dds_peer echo <ns>             for each case: publishes a message on rt<ns>/in_<case> until
 *                                  the same message comes back on rt<ns>/out_<case>; compares it
 *                                  field by field; prints "OK <case>" or "FAIL <case>: <why>"
 *   dds_peer server <ns> answer    serves diagnostic_msgs/srv/AddDiagnostics on <ns>/add_diagnostics,
 *                                  answering "got <load_namespace>" between two replies to
 *                                  another client
 *   dds_peer server <ns> silent    the same server, never answering
 *   dds_peer strict <ns>           a reader of rt<ns>/out_string that asks for transient-local
 *                                  durability; prints how many messages it got in 3 s
 */
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include "dds/dds.h"
#include "std_msgs/msg/String.h"
#include "std_msgs/msg/Empty.h"
#include "std_msgs/msg/Float64MultiArray.h"
#include "geometry_msgs/msg/PoseWithCovariance.h"
#include "sensor_msgs/msg/Image.h"
#include "vantorel_test_msgs/msg/Bounded.h"
#include "service_wrappers.h"

/* The one participant, made by main before a mode runs; the topics, readers and writers below are
   its children. */
static dds_entity_t pp;

/* The descriptor under the ROS 2 type name, without XTypes information: ROS 2 programs on
 * CycloneDDS match by type name. */
static dds_entity_t topic_of(const dds_topic_descriptor_t *desc, const char *type_name, const char *name) {
  dds_topic_descriptor_t *d = malloc(sizeof *d);
  memcpy(d, desc, sizeof *d);
  /* NULL keeps the name that the generated descriptor carries, as the service topics do. */
  if (type_name) *(const char **)&d->m_typename = type_name;
  *(uint32_t *)&d->m_flagset &= ~(uint32_t)DDS_TOPIC_XTYPES_METADATA;
  memset((void *)&d->type_information, 0, sizeof d->type_information);
  memset((void *)&d->type_mapping, 0, sizeof d->type_mapping);
  dds_entity_t t = dds_create_topic(pp, d, name, NULL, NULL);
  /* CycloneDDS returns a negative code in place of an entity. Exiting here means that callers get
     only valid topics. */
  if (t < 0) {
    fprintf(stderr, "topic %s: %s\n", name, dds_strretcode(t));
    exit(2);
  }
  return t;
}

/* On failure writes the reason to `why` and returns 0 from the function around it, so it fits only
   functions where 0 means "differs". The do-while makes it one statement, which the loops without
   braces below rely on. */
#define CHECK(cond, ...)                 \
  do {                                   \
    if (!(cond)) {                       \
      snprintf(why, sizeof why, __VA_ARGS__); \
      return 0;                          \
    }                                    \
  } while (0)

/* The reason for the last mismatch, cut to fit. echo_case fills it with the timeout text first, so
   a case that gets no answer has a reason too. */
static char why[512];

/* ---- the messages sent, and their comparison with what came back ---- */

static void fill_string(std_msgs_msg_String *m) { m->data = dds_string_dup("h\xc3\xa9llo w\xc3\xb6rld"); }
/* The text has 11 characters in 13 bytes, as two of them take two bytes in UTF-8; a change of
   encoding on the way shows up here. */
static int same_string(const std_msgs_msg_String *a, const std_msgs_msg_String *b) {
  CHECK(strcmp(a->data, b->data) == 0, "data: \"%s\" != \"%s\"", a->data, b->data);
  return 1;
}

/* The message has no fields of its own; this member stands in because an IDL struct needs one.
   There is nothing to compare, so the arrival of a sample is the whole test. */
static void fill_empty(std_msgs_msg_Empty *m) { m->structure_needs_at_least_one_member = 0; }
static int same_empty(const std_msgs_msg_Empty *a, const std_msgs_msg_Empty *b) {
  (void)a;
  (void)b;
  return 1;
}

/* The message borrows static buffers, and `_release` is false so that CycloneDDS does not free
   them. The strides fit the 2 x 3 layout: 6 elements for the whole, 3 for a row. */
static void fill_multi(std_msgs_msg_Float64MultiArray *m) {
  static std_msgs_msg_MultiArrayDimension dims[2];
  static double data[] = {1.5, -2.25, 3.0, 1e300, -0.0, 42.0};
  dims[0].label = "rows";
  dims[0].size = 2;
  dims[0].stride = 6;
  dims[1].label = "cols";
  dims[1].size = 3;
  dims[1].stride = 3;
  m->layout.dim._buffer = dims;
  m->layout.dim._length = m->layout.dim._maximum = 2;
  m->layout.dim._release = false;
  m->layout.data_offset = 1;
  m->data._buffer = data;
  m->data._length = m->data._maximum = 6;
  m->data._release = false;
}
static int same_multi(const std_msgs_msg_Float64MultiArray *a, const std_msgs_msg_Float64MultiArray *b) {
  /* Lengths are compared before the elements, so the loop and the memcmp below do not read past
     the shorter sequence. */
  CHECK(a->layout.dim._length == b->layout.dim._length, "layout.dim: %u elements != %u", a->layout.dim._length,
        b->layout.dim._length);
  for (uint32_t i = 0; i < a->layout.dim._length; i++) {
    const std_msgs_msg_MultiArrayDimension *x = &a->layout.dim._buffer[i], *y = &b->layout.dim._buffer[i];
    CHECK(strcmp(x->label, y->label) == 0, "layout.dim[%u].label: %s != %s", i, x->label, y->label);
    CHECK(x->size == y->size, "layout.dim[%u].size", i);
    CHECK(x->stride == y->stride, "layout.dim[%u].stride", i);
  }
  CHECK(a->layout.data_offset == b->layout.data_offset, "layout.data_offset");
  CHECK(a->data._length == b->data._length, "data: %u elements != %u", a->data._length, b->data._length);
  /* Compares bits, not values: -0.0 that came back as 0.0 would pass with == but fails here. */
  CHECK(memcmp(a->data._buffer, b->data._buffer, a->data._length * sizeof(double)) == 0, "data");
  return 1;
}

static void fill_pose(geometry_msgs_msg_PoseWithCovariance *m) {
  m->pose.position.x = 1;
  m->pose.position.y = -2;
  m->pose.position.z = 3.5;
  m->pose.orientation.x = 0;
  m->pose.orientation.y = 0;
  m->pose.orientation.z = 0.7071;
  m->pose.orientation.w = 0.7071;
  /* Runs from 0 to 17.5 with no value twice, so a shifted or swapped element is noticed. */
  for (int i = 0; i < 36; i++) m->covariance[i] = i * 0.5;
}
static int same_pose(const geometry_msgs_msg_PoseWithCovariance *a, const geometry_msgs_msg_PoseWithCovariance *b) {
  /* Exact equality is right although 0.7071 has no exact binary form: both sides hold the same
     rounded double, and no arithmetic is done on it. */
  CHECK(a->pose.position.x == b->pose.position.x && a->pose.position.y == b->pose.position.y &&
            a->pose.position.z == b->pose.position.z,
        "pose.position");
  CHECK(a->pose.orientation.x == b->pose.orientation.x && a->pose.orientation.y == b->pose.orientation.y &&
            a->pose.orientation.z == b->pose.orientation.z && a->pose.orientation.w == b->pose.orientation.w,
        "pose.orientation");
  for (int i = 0; i < 36; i++) CHECK(a->covariance[i] == b->covariance[i], "covariance[%d]", i);
  return 1;
}

/* 640 x 480 rgb8: close to 1 MB, so that the sample is split into many fragments. */
static void fill_image(sensor_msgs_msg_Image *m) {
  static uint8_t *pixels;
  /* 921600 bytes, the same as `step` (1920) times the height (480). */
  const uint32_t n = 640 * 480 * 3;
  if (!pixels) {
    pixels = malloc(n);
    /* The i / 251 term keeps the pattern from repeating every 256 bytes: byte 0 is 0, but byte 256
       is (1792 + 1) mod 256 = 1. Fragments put together in the wrong place therefore show. */
    for (uint32_t i = 0; i < n; i++) pixels[i] = (uint8_t)(i * 7 + i / 251);
  }
  m->header.seq = 7;
  m->header.stamp.sec = 1700000000;
  m->header.stamp.nanosec = 123456789;
  m->header.frame_id = "camera";
  m->height = 480;
  m->width = 640;
  m->encoding = "rgb8";
  m->is_bigendian = 0;
  m->step = 640 * 3;
  m->data._buffer = pixels;
  m->data._length = m->data._maximum = n;
  m->data._release = false;
}
static int same_image(const sensor_msgs_msg_Image *a, const sensor_msgs_msg_Image *b) {
  CHECK(a->header.seq == b->header.seq, "header.seq");
  CHECK(a->header.stamp.sec == b->header.stamp.sec, "header.stamp.sec");
  CHECK(a->header.stamp.nanosec == b->header.stamp.nanosec, "header.stamp.nanosec");
  CHECK(strcmp(a->header.frame_id, b->header.frame_id) == 0, "header.frame_id");
  CHECK(a->height == b->height && a->width == b->width, "height, width");
  CHECK(strcmp(a->encoding, b->encoding) == 0, "encoding");
  CHECK(a->is_bigendian == b->is_bigendian && a->step == b->step, "is_bigendian, step");
  CHECK(a->data._length == b->data._length, "data: %u bytes != %u", a->data._length, b->data._length);
  CHECK(memcmp(a->data._buffer, b->data._buffer, a->data._length) == 0, "data");
  return 1;
}

static void fill_bounded(vantorel_test_msgs_msg_Bounded *m) {
  static int16_t values[] = {-1, 2, -3};
  m->values._buffer = values;
  m->values._length = 3;
  m->values._maximum = 5;
  m->values._release = false;
  strcpy(m->name, "short");
  m->flags[0] = true;
  m->flags[1] = false;
  m->nothing.structure_needs_at_least_one_member = 0;
  /* 2^63 + 5: too large for a signed 64-bit integer and not exact as a double, so a detour through
     either type changes it. */
  m->big = 9223372036854775813ull;
  m->small = -7;
}
static int same_bounded(const vantorel_test_msgs_msg_Bounded *a, const vantorel_test_msgs_msg_Bounded *b) {
  CHECK(a->values._length == b->values._length, "values: %u elements != %u", a->values._length, b->values._length);
  for (uint32_t i = 0; i < a->values._length; i++) CHECK(a->values._buffer[i] == b->values._buffer[i], "values[%u]", i);
  CHECK(strcmp(a->name, b->name) == 0, "name");
  CHECK(a->flags[0] == b->flags[0] && a->flags[1] == b->flags[1], "flags");
  CHECK(a->big == b->big, "big");
  CHECK(a->small == b->small, "small");
  return 1;
}

/* ---- echo ---- */

struct Case {
  const char *name;
  const dds_topic_descriptor_t *desc;
  const char *type_name;
  /* The size of the C struct, for allocating the message to send. */
  size_t size;
  void (*fill)(void *);
  /* 1 when both are the same; 0 when they differ, with the reason in `why`. */
  int (*same)(const void *, const void *);
};

/* Descriptor and size both come from T, so they cannot disagree. The casts switch off the
   compiler's check of the functions: `f` and `s` must take pointers to T. */
#define CASE(n, T, type, f, s) \
  { n, &T##_desc, type, sizeof(T), (void (*)(void *))f, (int (*)(const void *, const void *))s }

static const struct Case cases[] = {
    CASE("string", std_msgs_msg_String, "std_msgs::msg::dds_::String_", fill_string, same_string),
    CASE("empty", std_msgs_msg_Empty, "std_msgs::msg::dds_::Empty_", fill_empty, same_empty),
    CASE("multi", std_msgs_msg_Float64MultiArray, "std_msgs::msg::dds_::Float64MultiArray_", fill_multi, same_multi),
    CASE("pose", geometry_msgs_msg_PoseWithCovariance, "geometry_msgs::msg::dds_::PoseWithCovariance_", fill_pose,
         same_pose),
    CASE("image", sensor_msgs_msg_Image, "sensor_msgs::msg::dds_::Image_", fill_image, same_image),
    CASE("bounded", vantorel_test_msgs_msg_Bounded, "vantorel_test_msgs::msg::dds_::Bounded_", fill_bounded,
         same_bounded),
};

static int echo_case(const char *ns, const struct Case *c) {
  char in_name[256], out_name[256];
  /* With the namespace "/t" the case "string" uses "rt/t/in_string" and "rt/t/out_string", so `ns`
     has to bring its leading slash. */
  snprintf(in_name, sizeof in_name, "rt%s/in_%s", ns, c->name);
  snprintf(out_name, sizeof out_name, "rt%s/out_%s", ns, c->name);
  dds_entity_t in_topic = topic_of(c->desc, c->type_name, in_name);
  dds_entity_t out_topic = topic_of(c->desc, c->type_name, out_name);
  dds_entity_t writer = dds_create_writer(pp, in_topic, NULL, NULL);
  dds_entity_t reader = dds_create_reader(pp, out_topic, NULL, NULL);
  /* Zeroed, so a member that the fill function leaves alone is 0 or null and not garbage. */
  void *sent = calloc(1, c->size);
  c->fill(sent);
  /* A null pointer makes dds_take lend its own memory, which has to go back with dds_return_loan. */
  void *got[1] = {NULL};
  dds_sample_info_t info;
  /* 0 while nothing has come back, 1 for a match, -1 for a mismatch. */
  int ok = 0;
  strcpy(why, "no echo within 30 s");
  /* 120 rounds of 25 waits of 10 ms make the 30 s. Each round sends again, since a message written
     before the other side's reader is matched is lost. */
  for (int round = 0; round < 120 && !ok; round++) {
    dds_write(writer, sent);
    for (int wait = 0; wait < 25; wait++) {
      dds_sleepfor(DDS_MSECS(10));
      int n = dds_take(reader, got, &info, 1, 1);
      /* A sample without valid data only reports a change of state, such as a writer that went
         away; its loan is returned below and the wait goes on. */
      if (n > 0 && info.valid_data) {
        /* Compared before the loan is returned, as got[0] points into lent memory. The reason in
           `why` is a copy and stays readable. */
        ok = c->same(sent, got[0]) ? 1 : -1;
        dds_return_loan(reader, got, n);
        break;
      }
      if (n > 0) dds_return_loan(reader, got, n);
    }
    /* A mismatch is final; only silence is tried again. */
    if (ok < 0) break;
  }
  if (ok > 0)
    printf("OK %s\n", c->name);
  else
    printf("FAIL %s: %s\n", c->name, why);
  /* Output to a pipe is buffered in full, so without the flush the result would reach the test
     late. */
  fflush(stdout);
  return ok > 0;
}

/* ---- service ---- */

/* Waits up to 30 s until the reader (or writer) has matched an endpoint of the client. */
static int wait_matched(dds_entity_t entity, int is_writer) {
  for (int i = 0; i < 3000; i++) {
    uint32_t count = 0;
    if (is_writer) {
      dds_publication_matched_status_t st;
      /* A failed call leaves the count at 0 and is simply tried again. The current count is used,
         so a client that has already left does not pass for a match. */
      if (dds_get_publication_matched_status(entity, &st) == 0) count = st.current_count;
    } else {
      dds_subscription_matched_status_t st;
      if (dds_get_subscription_matched_status(entity, &st) == 0) count = st.current_count;
    }
    if (count > 0) return 1;
    dds_sleepfor(DDS_MSECS(10));
  }
  printf("NO CLIENT\n");
  fflush(stdout);
  return 0;
}

static int serve(const char *ns, int answer) {
  char rq[256], rr[256];
  /* For "/t" these are "rq/t/add_diagnosticsRequest" and "rr/t/add_diagnosticsReply", the request
     and reply topics of one service. */
  snprintf(rq, sizeof rq, "rq%s/add_diagnosticsRequest", ns);
  snprintf(rr, sizeof rr, "rr%s/add_diagnosticsReply", ns);
  dds_entity_t rq_topic = topic_of(&diagnostic_msgs_srv_dds__AddDiagnostics_Request__desc, NULL, rq);
  dds_entity_t rr_topic = topic_of(&diagnostic_msgs_srv_dds__AddDiagnostics_Response__desc, NULL, rr);
  dds_entity_t reader = dds_create_reader(pp, rq_topic, NULL, NULL);
  /* A reader drops what a writer sends before it has discovered that writer, and the client
   * sends its request as soon as it has discovered both of the server's endpoints. So the
   * reply writer appears only once the request reader knows the client's writer, and the
   * server answers only once its writer knows the client's reader. */
  if (!wait_matched(reader, 0)) return 1;
  dds_entity_t writer = dds_create_writer(pp, rr_topic, NULL, NULL);
  if (!wait_matched(writer, 1)) return 1;
  printf("READY\n");
  fflush(stdout);
  for (int i = 0; i < 6000; i++) { /* 60 s at most */
    void *got[1] = {NULL};
    dds_sample_info_t info;
    dds_sleepfor(DDS_MSECS(10));
    int n = dds_take(reader, got, &info, 1, 1);
    /* Nothing was lent in this case, so there is no loan to return. */
    if (n <= 0) continue;
    if (info.valid_data) {
      const diagnostic_msgs_srv_dds__AddDiagnostics_Request_ *req = got[0];
      /* Printed before the answer and in silent mode too, so the test can see that the request
         arrived. */
      printf("REQUEST %s %lld\n", req->request.load_namespace, (long long)req->sequence_number);
      fflush(stdout);
      if (answer) {
        char text[300];
        diagnostic_msgs_srv_dds__AddDiagnostics_Response_ reply;
        memset(&reply, 0, sizeof reply);
        /* the client's own reply between two to some other client, which the graph's client
         * must skip: all three come at once, before it has taken its own */
        reply.client_id = req->client_id + 1;
        /* All three replies carry the same sequence number, so only the client id tells them
           apart; a client that checked the number alone would take the wrong one. */
        reply.sequence_number = req->sequence_number;
        reply.response.success = false;
        reply.response.message = "not for you";
        /* dds_write has serialized the sample when it returns, so `reply` can be changed and sent
           again. */
        dds_write(writer, &reply);
        snprintf(text, sizeof text, "got %s", req->request.load_namespace);
        reply.client_id = req->client_id;
        reply.response.success = true;
        reply.response.message = text;
        dds_write(writer, &reply);
        reply.client_id = req->client_id + 1;
        reply.response.success = false;
        reply.response.message = "not for you";
        dds_write(writer, &reply);
      }
    }
    /* Comes after the last use of `req`, which points into the loan, and covers samples without
       valid data too. */
    dds_return_loan(reader, got, n);
  }
  return 0;
}

/* ---- a reader whose QoS the graph's writer cannot offer ---- */

static int strict(const char *ns) {
  char name[256];
  snprintf(name, sizeof name, "rt%s/out_string", ns);
  dds_entity_t t = topic_of(&std_msgs_msg_String_desc, "std_msgs::msg::dds_::String_", name);
  dds_qos_t *qos = dds_create_qos();
  /* A volatile writer offers less than this reader asks for, so DDS does not match the two and the
     count stays 0. */
  dds_qset_durability(qos, DDS_DURABILITY_TRANSIENT_LOCAL);
  dds_qset_reliability(qos, DDS_RELIABILITY_RELIABLE, DDS_SECS(1));
  dds_entity_t reader = dds_create_reader(pp, t, qos, NULL);
  int count = 0;
  /* Runs the full 300 x 10 ms even when messages come, since a count of 0 means something only
     after the whole time. */
  for (int i = 0; i < 300; i++) {
    void *got[1] = {NULL};
    dds_sample_info_t info;
    dds_sleepfor(DDS_MSECS(10));
    int n = dds_take(reader, got, &info, 1, 1);
    if (n > 0) {
      if (info.valid_data) count++;
      dds_return_loan(reader, got, n);
    }
  }
  printf("STRICT %d\n", count);
  return 0;
}

int main(int argc, char **argv) {
  if (argc < 3) return 2;
  /* The domain is fixed at 0 and ROS_DOMAIN_ID is not read, so the programs under test must be on
     domain 0 as well. */
  pp = dds_create_participant(0, NULL, NULL);
  if (pp < 0) {
    fprintf(stderr, "participant: %s\n", dds_strretcode(pp));
    return 2;
  }
  int ok = 1;
  if (strcmp(argv[1], "echo") == 0) {
    /* `&=` does not stop at a failure: the remaining cases still run and print their lines, and
       one failure makes the exit code 1. */
    for (size_t i = 0; i < sizeof cases / sizeof cases[0]; i++) ok &= echo_case(argv[2], &cases[i]);
  } else if (strcmp(argv[1], "server") == 0 && argc > 3) {
    /* The result is not used, so this mode exits with 0 even after "NO CLIENT"; the printed lines
       tell the outcome. A last word other than "answer" means silent. */
    serve(argv[2], strcmp(argv[3], "answer") == 0);
  } else if (strcmp(argv[1], "strict") == 0) {
    strict(argv[2]);
  } else {
    return 2;
  }
  /* Deletes the participant's topics, readers and writers along with it. */
  dds_delete(pp);
  return ok ? 0 : 1;
}

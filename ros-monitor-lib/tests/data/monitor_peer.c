/* A DDS participant that acts as a ROS 2 program for the monitor's tests, driven by lines on
 * standard input, each answered with "ok" or "error <text>" on standard output:
 *
 *   node <namespace> <name>                      a node of this participant (numbered from 0)
 *   pub <node> <topic> <type> [<reliability> <durability> <depth>]
 *   sub <node> <topic> <type> [<reliability> <durability> <depth>]
 *                                                a writer or reader (numbered from 0) of the
 *                                                node ("-": of none); topic and type are DDS
 *                                                names; reliability "reliable" or
 *                                                "best_effort", durability "volatile" or
 *                                                "transient_local"
 *   drop <endpoint>                              deletes a writer or reader
 *   announce                                     writes the node announcement
 *
 * At the end of its input it deletes its participant and ends. */
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include <dds/dds.h>

#include "ros_types.h"

#define MAX_NODES 8
/* Bounds the endpoints made in one run, not those alive at once, since a dropped one keeps its
   slot. */
#define MAX_ENDPOINTS 32

/* The index in `endpoints` is the number that "drop" takes. `entity` is 0 once the endpoint is
   deleted, and `node` is -1 when it belongs to no node. */
struct endpoint {
  dds_entity_t entity;
  int node;
  int reader;
  dds_guid_t guid;
};

static dds_entity_t participant;
static dds_entity_t announcer;
/* Room for the 256 characters that the "%256s" conversions in `main` accept, plus the terminating
   null. */
static char node_ns[MAX_NODES][257];
static char node_name[MAX_NODES][257];
static int nodes;
static struct endpoint endpoints[MAX_ENDPOINTS];
static int endpoint_count;

/* Matches the full DDS type name exactly; NULL makes the caller answer "unknown type". */
static const dds_topic_descriptor_t *descriptor_of(const char *type) {
  if (strcmp(type, "std_msgs::msg::dds_::String_") == 0) return &std_msgs_msg_dds__String__desc;
  if (strcmp(type, "example_interfaces::srv::dds_::AddTwoInts_Request_") == 0)
    return &example_interfaces_srv_dds__AddTwoInts_Request__desc;
  if (strcmp(type, "example_interfaces::srv::dds_::AddTwoInts_Response_") == 0)
    return &example_interfaces_srv_dds__AddTwoInts_Response__desc;
  return NULL;
}

static void copy_gid(rmw_dds_common_msg_dds__Gid_ *out, const dds_guid_t *guid) {
  memcpy(out->data, guid->v, 16);
}

/* Rebuilds the whole announcement from the tables on each call, so creating or dropping an
   endpoint shows in it only after the next "announce". Returns a negative DDS code on failure. */
static int announce(void) {
  rmw_dds_common_msg_dds__ParticipantEntitiesInfo_ info;
  memset(&info, 0, sizeof info);
  dds_guid_t pp;
  dds_get_guid(participant, &pp);
  copy_gid(&info.gid, &pp);
  rmw_dds_common_msg_dds__NodeEntitiesInfo_ node_infos[MAX_NODES];
  /* Per node, index 0 holds reader ids and index 1 writer ids. Each list has room for every
     endpoint, so the fill loop needs no bounds check. The arrays stay uninitialized, as only the
     first `_length` items are used. */
  rmw_dds_common_msg_dds__Gid_ gids[MAX_NODES][2][MAX_ENDPOINTS];
  /* The zeros matter: the loop below counts each sequence's `_length` up from 0. */
  memset(node_infos, 0, sizeof node_infos);
  for (int n = 0; n < nodes; n++) {
    rmw_dds_common_msg_dds__NodeEntitiesInfo_ *ni = &node_infos[n];
    strcpy(ni->node_namespace, node_ns[n]);
    strcpy(ni->node_name, node_name[n]);
    ni->reader_gid_seq._buffer = gids[n][0];
    ni->writer_gid_seq._buffer = gids[n][1];
    for (int e = 0; e < endpoint_count; e++) {
      /* Skips deleted endpoints and those of other nodes. An endpoint with node -1 matches no `n`
         and is never announced. After "sub 0", "pub 0", "pub 0" and "drop 1", node 0 lists one
         reader and one writer. */
      if (endpoints[e].entity == 0 || endpoints[e].node != n) continue;
      dds_sequence_rmw_dds_common_msg_dds__Gid_ *seq = endpoints[e].reader ? &ni->reader_gid_seq : &ni->writer_gid_seq;
      copy_gid(&seq->_buffer[seq->_length++], &endpoints[e].guid);
    }
    ni->reader_gid_seq._maximum = ni->reader_gid_seq._length;
    ni->writer_gid_seq._maximum = ni->writer_gid_seq._length;
  }
  info.node_entities_info_seq._buffer = node_infos;
  info.node_entities_info_seq._length = (uint32_t)nodes;
  info.node_entities_info_seq._maximum = (uint32_t)nodes;
  /* The sequences point into this function's stack, which is enough because the sample is
     serialized before the call returns. */
  return dds_write(announcer, &info);
}

/* Returns NULL on success or the error text for the answer. `strtok` splits `args` in place, so
   the caller's line is changed. */
static const char *make_endpoint(int reader, char *args) {
  char *node = strtok(args, " \n");
  char *topic_name = strtok(NULL, " \n");
  char *type = strtok(NULL, " \n");
  char *reliability = strtok(NULL, " \n");
  char *durability = strtok(NULL, " \n");
  char *depth = strtok(NULL, " \n");
  if (node == NULL || topic_name == NULL || type == NULL) return "missing arguments";
  const dds_topic_descriptor_t *desc = descriptor_of(type);
  if (desc == NULL) return "unknown type";
  if (endpoint_count == MAX_ENDPOINTS) return "too many endpoints";
  dds_entity_t topic = dds_create_topic(participant, desc, topic_name, NULL, NULL);
  if (topic < 0) return dds_strretcode(topic);
  dds_qos_t *qos = dds_create_qos();
  /* The three settings count only together; with one or two of them given, the DDS defaults stay.
     "best_effort transient_local 7" gives best effort, transient local and keep last 7. Any word
     other than "reliable" means best effort, and any other than "transient_local" means volatile. */
  if (reliability != NULL && durability != NULL && depth != NULL) {
    dds_qset_reliability(qos, strcmp(reliability, "reliable") == 0 ? DDS_RELIABILITY_RELIABLE : DDS_RELIABILITY_BEST_EFFORT,
                         DDS_MSECS(100));
    dds_qset_durability(qos, strcmp(durability, "transient_local") == 0 ? DDS_DURABILITY_TRANSIENT_LOCAL
                                                                          : DDS_DURABILITY_VOLATILE);
    dds_qset_history(qos, DDS_HISTORY_KEEP_LAST, atoi(depth));
  }
  dds_entity_t entity = reader ? dds_create_reader(participant, topic, qos, NULL)
                               : dds_create_writer(participant, topic, qos, NULL);
  dds_delete_qos(qos);
  if (entity < 0) return dds_strretcode(entity);
  /* The slot is taken only after the entity exists, so a failed command uses up no endpoint
     number. */
  struct endpoint *e = &endpoints[endpoint_count++];
  e->entity = entity;
  e->node = strcmp(node, "-") == 0 ? -1 : atoi(node);
  e->reader = reader;
  /* Kept from creation so that `announce` can list the endpoint without asking DDS again. */
  dds_get_guid(entity, &e->guid);
  return NULL;
}

int main(void) {
  /* ROS 2 programs name their security enclave in the participant's user data */
  dds_qos_t *pp_qos = dds_create_qos();
  /* 14 is the length of the text without its terminating null: 8 for "enclave=", 5 for "/peer" and
     1 for the semicolon. */
  dds_qset_userdata(pp_qos, "enclave=/peer;", 14);
  participant = dds_create_participant(0, pp_qos, NULL);
  dds_delete_qos(pp_qos);
  if (participant < 0) {
    fprintf(stderr, "participant: %s\n", dds_strretcode(participant));
    return 1;
  }
  dds_qos_t *qos = dds_create_qos();
  dds_qset_reliability(qos, DDS_RELIABILITY_RELIABLE, DDS_SECS(1));
  /* Together with the depth of 1 below, this hands the latest announcement to a transient-local
     reader that joins after it was written. */
  dds_qset_durability(qos, DDS_DURABILITY_TRANSIENT_LOCAL);
  dds_qset_history(qos, DDS_HISTORY_KEEP_LAST, 1);
  dds_entity_t topic = dds_create_topic(participant, &rmw_dds_common_msg_dds__ParticipantEntitiesInfo__desc,
                                        "ros_discovery_info", qos, NULL);
  announcer = dds_create_writer(participant, topic, qos, NULL);
  dds_delete_qos(qos);
  if (announcer < 0) {
    fprintf(stderr, "announcer: %s\n", dds_strretcode(announcer));
    return 1;
  }
  char line[1024];
  while (fgets(line, sizeof line, stdin) != NULL) {
    const char *error = NULL;
    if (strncmp(line, "node ", 5) == 0) {
      /* The count is tested first, so a full table is never written past its end. If only one word
         is read, `nodes` stays as it is and the next "node" command overwrites the slot. */
      if (nodes == MAX_NODES || sscanf(line + 5, "%256s %256s", node_ns[nodes], node_name[nodes]) != 2)
        error = "bad node";
      else
        nodes++;
    } else if (strncmp(line, "pub ", 4) == 0) {
      error = make_endpoint(0, line + 4);
    } else if (strncmp(line, "sub ", 4) == 0) {
      error = make_endpoint(1, line + 4);
    } else if (strncmp(line, "drop ", 5) == 0) {
      int e = atoi(line + 5);
      /* The zero entity check refuses a second drop of the same number. */
      if (e < 0 || e >= endpoint_count || endpoints[e].entity == 0) {
        error = "no such endpoint";
      } else {
        dds_delete(endpoints[e].entity);
        /* The slot is marked instead of removed, so the numbers of later endpoints do not shift. */
        endpoints[e].entity = 0;
      }
    } else if (strncmp(line, "announce", 8) == 0) {
      dds_return_t rc = announce();
      if (rc < 0) error = dds_strretcode(rc);
    } else {
      error = "unknown command";
    }
    if (error != NULL)
      printf("error %s\n", error);
    else
      printf("ok\n");
    /* Output to a pipe is fully buffered, so without the flush the answer would stay here while
       the driving program waits for it. */
    fflush(stdout);
  }
  /* Deletes the participant's readers, writers and topics with it, so other participants see them
     go. */
  dds_delete(participant);
  return 0;
}

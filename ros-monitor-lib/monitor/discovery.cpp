/*
 * Watches a DDS domain and writes changes of its ROS graph to a pipe as framed records. `open`
 * must succeed first: it creates the participant, a waitset and four readers, three for built-in
 * discovery topics and one for node announcements. `run` then wakes on data or after a second,
 * drains the readers into the model, and lets `emit` write the difference between the model's
 * graph and the one last sent. The loop ends when the pipe's reader has gone, or on a wait or
 * write error.
 */
#include "ros-monitor-lib/monitor/discovery.hpp"

#include <dds/dds.h>
#include <poll.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include <fmt/format.h>

#include "plugin-ros2/dds/qos.hpp"
#include "ros-monitor-lib/record.hpp"

namespace vantorel_ros_monitor {

namespace dds = plugin_ros2::dds;
using ros_monitor_lib::state::diff_graph_states;

namespace {

constexpr std::string_view announcement_topic = "ros_discovery_info";
constexpr std::string_view announcement_type = "rmw_dds_common::msg::dds_::ParticipantEntitiesInfo_";
constexpr int batch = 32;

// Copies as many bytes as a `Guid` holds, so `Guid` must not be larger than the DDS key.
Guid guid_of(const dds_guid_t& g) {
    Guid out;
    std::memcpy(out.data(), g.v, out.size());
    return out;
}

std::string user_data_of(const dds_qos_t* qos) {
    void* data = nullptr;
    std::size_t size = 0;
    // An entity without user data gives an empty string.
    if (qos == nullptr || !dds_qget_userdata(qos, &data, &size) || data == nullptr) return {};
    // Built from pointer and size, because the bytes may contain zeros and need no terminator. DDS
    // hands out its own copy, which is freed right after.
    std::string out(static_cast<const char*>(data), size);
    dds_free(data);
    return out;
}

support::Result<dds::Entity> builtin_reader(dds::Handle participant, dds::Handle topic, dds::Handle waitset) {
    const dds_entity_t reader = dds_create_reader(participant, topic, nullptr, nullptr);
    if (reader < 0) return support::fail(dds::dds_error("read the built-in discovery topics", reader));
    // Owned before the next steps, so that a failure below deletes the reader again.
    dds::Entity owned(reader);
    // The condition holds while the reader has any sample. The take functions must therefore empty
    // the reader, or the next wait returns at once.
    const dds_entity_t condition = dds_create_readcondition(reader, DDS_ANY_STATE);
    if (condition < 0) return support::fail(dds::dds_error("wait for discovery data", condition));
    const dds_return_t rc = dds_waitset_attach(waitset, condition, 0);
    if (rc < 0) return support::fail(dds::dds_error("wait for discovery data", rc));
    return owned;
}

// Whether the reading end of the output pipe has gone.
bool output_closed(int out) {
    // No events are requested, since poll reports an error or hang-up regardless; the zero timeout
    // makes this a check without waiting.
    pollfd p{out, 0, 0};
    return ::poll(&p, 1, 0) > 0 && (p.revents & (POLLERR | POLLHUP)) != 0;
}

}  // namespace

support::Result<void> Discovery::open(std::uint32_t domain) {
    participant_ = VR_TRY(dds::create_participant(domain, "vantorel_ros_monitor"));
    const dds_entity_t ws = dds_create_waitset(participant_.get());
    if (ws < 0) return support::fail(dds::dds_error("create a waitset", ws));
    // Taken into the member before the readers are made, so an early return leaves no loose
    // handle.
    waitset_ = dds::Entity(ws);
    participants_ = VR_TRY(builtin_reader(participant_.get(), DDS_BUILTIN_TOPIC_DCPSPARTICIPANT, ws));
    publications_ = VR_TRY(builtin_reader(participant_.get(), DDS_BUILTIN_TOPIC_DCPSPUBLICATION, ws));
    subscriptions_ = VR_TRY(builtin_reader(participant_.get(), DDS_BUILTIN_TOPIC_DCPSSUBSCRIPTION, ws));

    // The announcements as ROS 2 programs write them: reliable, kept for late joiners. The
    // topic has no key, so every participant's announcement is kept until taken.
    plugin_ros2::types::QosPolicies qos;
    qos.reliability = plugin_ros2::types::ReliabilityReliable{};
    qos.durability = plugin_ros2::types::Durability::TransientLocal;
    qos.history = plugin_ros2::types::HistoryKeepAll{};
    // The topic and the reader share this QoS, and it must live until both have been created.
    const dds::QosPtr dds_qos = dds::to_dds_qos(qos);
    dds::Topic topic = VR_TRY(dds::create_topic(participant_.get(), std::string(announcement_topic),
                                                std::string(announcement_type), dds_qos.get()));
    announcements_ = VR_TRY(dds::create_reader(participant_.get(), std::move(topic), std::string(announcement_topic),
                                               dds_qos.get()));
    const dds_entity_t condition = dds_create_readcondition(announcements_.handle(), DDS_ANY_STATE);
    if (condition < 0) return support::fail(dds::dds_error("wait for node announcements", condition));
    if (const dds_return_t rc = dds_waitset_attach(ws, condition, 0); rc < 0)
        return support::fail(dds::dds_error("wait for node announcements", rc));
    return {};
}

void Discovery::take_participants() {
    for (;;) {
        // Null pointers ask DDS to lend its own sample memory, which has to be given back after
        // each batch.
        void* samples[batch] = {};
        dds_sample_info_t infos[batch];
        const dds_return_t n = dds_take(participants_.get(), samples, infos, batch, batch);
        // An error ends the loop just as an empty reader does; the next pass of `run` tries again.
        if (n <= 0) return;
        for (dds_return_t i = 0; i < n; ++i) {
            const auto* s = static_cast<const dds_builtintopic_participant_t*>(samples[i]);
            const Guid key = guid_of(s->key);
            // The state is tested before `valid_data`, because a sample telling of an instance's
            // end may carry only its key.
            if (infos[i].instance_state != DDS_IST_ALIVE)
                model_.participant_gone(key);
            else if (infos[i].valid_data)
                model_.participant_seen(key, enclave_of(user_data_of(s->qos)));
        }
        // After this the sample pointers are invalid, so anything kept must have been copied in
        // the loop above.
        dds_return_loan(participants_.get(), samples, n);
    }
}

// Serves both endpoint readers; `writers` records which side the endpoints are on, as the sample
// type is the same for both.
void Discovery::take_endpoints(dds::Handle reader, bool writers) {
    for (;;) {
        void* samples[batch] = {};
        dds_sample_info_t infos[batch];
        const dds_return_t n = dds_take(reader, samples, infos, batch, batch);
        if (n <= 0) return;
        for (dds_return_t i = 0; i < n; ++i) {
            const auto* s = static_cast<const dds_builtintopic_endpoint_t*>(samples[i]);
            const Guid key = guid_of(s->key);
            if (infos[i].instance_state != DDS_IST_ALIVE) {
                model_.endpoint_gone(key);
            } else if (infos[i].valid_data && s->topic_name != nullptr && s->type_name != nullptr) {
                Endpoint e;
                e.participant = guid_of(s->participant_key);
                e.writer = writers;
                // Names are copied into the endpoint's strings, since the originals go back with
                // the loan.
                e.topic = s->topic_name;
                e.type = s->type_name;
                e.qos = qos_profile_of(dds::from_dds_qos(s->qos), discovery_carries_history(e.participant));
                model_.endpoint_seen(key, std::move(e));
            }
        }
        dds_return_loan(reader, samples, n);
    }
}

void Discovery::take_announcements() {
    for (;;) {
        // An error and an empty reader both end the loop.
        support::Result<std::optional<dds::Sample>> sample = announcements_.take();
        if (!sample || !*sample) return;
        const dds::Sample& s = **sample;
        // An announcement that does not decode is skipped: the next one from its participant
        // replaces it anyway.
        if (auto a = decode_announcement({s.data(), s.size()})) model_.announced(std::move(*a));
    }
}

support::Result<bool> Discovery::emit(int out) {
    // Only the net difference is sent: a node that came and went between two calls leaves no
    // record.
    ros_monitor_lib::state::RosGraphState now = model_.graph();
    const std::vector<ros_monitor_lib::types::RosGraphEvent> events = diff_graph_states(now, sent_);
    if (events.empty()) return true;
    frames_.clear();
    for (const auto& e : events) ros_monitor_lib::record::append_frame(frames_, sequence_++, e);
    std::size_t done = 0;
    // A pipe may accept only part of the data: if 4096 of 10000 bytes are written, the next call
    // starts at byte 4096. A frame left half written would put the reader out of step.
    while (done < frames_.size()) {
        const ssize_t n = ::write(out, frames_.data() + done, frames_.size() - done);
        if (n < 0 && errno == EINTR) continue;
        // The reading end has gone, which is a normal end and not an error. EPIPE is seen only
        // where SIGPIPE is ignored or handled; by default the signal ends the process.
        if (n < 0 && errno == EPIPE) return false;
        if (n < 0) return support::fail(fmt::format("failed to write the records: {}", std::strerror(errno)));
        done += static_cast<std::size_t>(n);
    }
    // Updated only after the whole write, so `sent_` matches what has gone into the pipe.
    sent_ = std::move(now);
    return true;
}

void Discovery::tell_left_out() {
    const std::uint64_t left_out = model_.left_out();
    if (left_out == told_left_out_) return;
    const auto now = std::chrono::steady_clock::now();
    // Returns without storing the count, so the difference is still there on a later pass. If 5
    // were told at 0 s and the count is 8 at 4 s, nothing is printed until 10 s have passed.
    if (told_at_ && now - *told_at_ < std::chrono::seconds(10)) return;
    told_at_ = now;
    told_left_out_ = left_out;
    std::fprintf(stderr,
                 "vantorel-ros-monitor: the domain is past the monitor's bounds: %llu participants, endpoints and "
                 "nodes left out so far\n",
                 static_cast<unsigned long long>(left_out));
}

int Discovery::run(int out) {
    for (;;) {
        // The one-second timeout matters in a quiet domain: without it the loop would not get
        // round to noticing a closed output.
        const dds_return_t rc = dds_waitset_wait(waitset_.get(), nullptr, 0, DDS_SECS(1));
        if (rc < 0) {
            std::fprintf(stderr, "vantorel-ros-monitor: %s\n", dds::dds_error("wait for discovery data", rc).message().c_str());
            return 1;
        }
        take_participants();
        take_endpoints(publications_.get(), true);
        take_endpoints(subscriptions_.get(), false);
        take_announcements();
        tell_left_out();
        support::Result<bool> written = emit(out);
        if (!written) {
            std::fprintf(stderr, "vantorel-ros-monitor: %s\n", written.error().message().c_str());
            return 1;
        }
        // Checked separately because `emit` writes nothing when the graph is unchanged and so
        // cannot notice a closed pipe then.
        if (!*written || output_closed(out)) return 0;
    }
}

}  // namespace vantorel_ros_monitor

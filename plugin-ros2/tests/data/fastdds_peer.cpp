// An outside ROS 2 peer on eProsima Fast DDS for the plugin's and the monitor's tests, and for
// the subscribe benchmark. It plays an ordinary ROS 2 node: participants with a ROS 2 enclave,
// topics "rt/<name>" under ROS 2's DDS type names, ROS 2's default QoS profile (reliable,
// volatile, keep last 10) unless a mode says otherwise, and the node's announcement on
// "ros_discovery_info". Messages are written and read with Fast CDR, field by field, from the
// definitions of ROS 2's own message packages: no layout comes from the agent.
//
// Traffic stays on loopback (UDP on 127.0.0.1, no multicast, no shared memory) on the domain
// that ROS_DOMAIN_ID names, as the agent and its monitor use it.
//
//   fastdds_peer echo <ns>            for each case (utf8, empty, big, imu): publishes a message on
//                                     rt<ns>/in_<case> until it comes back on rt<ns>/out_<case>;
//                                     compares it bit for bit; prints "OK <case>" or "FAIL <case>: <why>"
//   fastdds_peer burst <ns> <count>   publishes "probe" on rt<ns>/in_burst until one comes back on
//                                     rt<ns>/out_burst, then "burst 0" .. "burst <count-1>" back to
//                                     back; prints "ECHOED <n> IN ORDER" (or "OUT OF ORDER") for
//                                     what came back
//   fastdds_peer strict <ns>          a reader of rt<ns>/out_string asking for transient-local
//                                     durability, and a best-effort writer of rt<ns>/in_string;
//                                     prints "OFFERED INCOMPATIBLE" / "REQUESTED INCOMPATIBLE" as
//                                     the agent's endpoints fail to match them
//   fastdds_peer node <ns> <name>     a node with a keep-all writer of rt/chatter, a depth-10 reader
//                                     of rt/chatter and a best-effort, transient-local, depth-100
//                                     writer of rt/scan; announced; prints "ready" and runs until
//                                     its standard input closes
//   fastdds_peer flood <ns> <bytes>   a writer of rt<ns>/flood (std_msgs/msg/String of <bytes>
//                                     bytes); each line "<n>" on standard input writes n messages
//                                     back to back and prints "sent <n>"; ends at end of input
//   fastdds_peer count <ns>           a reader of rt<ns>/flood (std_msgs/msg/String) that takes and
//                                     counts every sample; each line on standard input prints
//                                     "count <n> cpu_us <processor time of this process>"; ends at
//                                     end of input (the flood benchmark's baseline reader)
//
// Every mode prints each endpoint that it discovers: "WRITER <topic> <reliability> <durability>"
// or "READER ...", with the QoS that the endpoint's discovery data carry.
#include <fastcdr/Cdr.h>
#include <fastcdr/FastBuffer.h>
#include <fastdds/dds/domain/DomainParticipant.hpp>
#include <fastdds/dds/domain/DomainParticipantFactory.hpp>
#include <fastdds/dds/domain/DomainParticipantListener.hpp>
#include <fastdds/dds/publisher/DataWriter.hpp>
#include <fastdds/dds/publisher/DataWriterListener.hpp>
#include <fastdds/dds/publisher/Publisher.hpp>
#include <fastdds/dds/subscriber/DataReader.hpp>
#include <fastdds/dds/subscriber/DataReaderListener.hpp>
#include <fastdds/dds/subscriber/SampleInfo.hpp>
#include <fastdds/dds/subscriber/Subscriber.hpp>
#include <fastdds/dds/topic/TopicDataType.hpp>
#include <fastdds/rtps/transport/UDPv4TransportDescriptor.h>
#include <fastrtps/utils/IPLocator.h>

#include <sys/resource.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <iostream>
#include <limits>
#include <map>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace {

using namespace eprosima::fastdds::dds;
namespace rtps = eprosima::fastrtps::rtps;
namespace fcdr = eprosima::fastcdr;
using Bytes = std::vector<unsigned char>;
using Clock = std::chrono::steady_clock;

std::mutex print_mutex;
template <class... A>
void say(const char* format, A... args) {
    std::lock_guard lock(print_mutex);
    std::printf(format, args...);
    std::printf("\n");
    std::fflush(stdout);
}

// ---- samples as bytes: the encapsulation header and the CDR data ----

struct Raw {
    Bytes bytes;
};

class RawType final : public TopicDataType {
public:
    explicit RawType(const std::string& name) {
        setName(name.c_str());
        m_typeSize = 1024;  // grown per sample (the endpoints reallocate)
        m_isGetKeyDefined = false;
        auto_fill_type_object(false);
        auto_fill_type_information(false);
    }
    bool serialize(void* data, rtps::SerializedPayload_t* payload) override {
        const Bytes& b = static_cast<Raw*>(data)->bytes;
        if (payload->max_size < b.size()) payload->reserve(static_cast<uint32_t>(b.size()));
        std::memcpy(payload->data, b.data(), b.size());
        payload->length = static_cast<uint32_t>(b.size());
        payload->encapsulation = b.size() > 1 && b[1] == 0 ? CDR_BE : CDR_LE;
        return true;
    }
    bool deserialize(rtps::SerializedPayload_t* payload, void* data) override {
        static_cast<Raw*>(data)->bytes.assign(payload->data, payload->data + payload->length);
        return true;
    }
    std::function<uint32_t()> getSerializedSizeProvider(void* data) override {
        const auto size = static_cast<uint32_t>(static_cast<Raw*>(data)->bytes.size());
        return [size] { return size; };
    }
    void* createData() override { return new Raw(); }
    void deleteData(void* data) override { delete static_cast<Raw*>(data); }
    bool getKey(void*, rtps::InstanceHandle_t*, bool) override { return false; }
};

// A message written with Fast CDR: little-endian plain CDR.
class Out {
public:
    Out() : buffer_(65536 + 1024), fast_(buffer_.data(), buffer_.size()), cdr_(fast_, fcdr::Cdr::LITTLE_ENDIANNESS, fcdr::Cdr::DDS_CDR) {
        cdr_.serialize_encapsulation();
    }
    fcdr::Cdr& cdr() { return cdr_; }
    Bytes bytes() {
        return Bytes(reinterpret_cast<unsigned char*>(buffer_.data()),
                     reinterpret_cast<unsigned char*>(buffer_.data()) + cdr_.getSerializedDataLength());
    }

private:
    std::vector<char> buffer_;
    fcdr::FastBuffer fast_;
    fcdr::Cdr cdr_;
};

// A received message read with Fast CDR. The reader is strict: once the message is read, what
// is left of the sample must be exactly the padding that its encapsulation options count.
class In {
public:
    explicit In(Bytes bytes)
        : bytes_(std::move(bytes)),
          fast_(reinterpret_cast<char*>(bytes_.data()), bytes_.size()),
          cdr_(fast_, fcdr::Cdr::DEFAULT_ENDIAN, fcdr::Cdr::DDS_CDR) {
        cdr_.read_encapsulation();
    }
    fcdr::Cdr& cdr() { return cdr_; }
    // Empty when the sample ends right; else what is wrong.
    std::string end() const {
        if (bytes_.size() < 4) return "no encapsulation header";
        const std::size_t padding = bytes_[3] & 3u;
        const std::size_t used = cdr_.getSerializedDataLength();
        if (used + padding != bytes_.size())
            return "the sample has " + std::to_string(bytes_.size() - used) + " bytes after the message, and its " +
                   "encapsulation options count " + std::to_string(padding) + " bytes of padding";
        for (std::size_t i = used; i < bytes_.size(); ++i)
            if (bytes_[i] != 0) return "padding that is not zero";
        return {};
    }

private:
    Bytes bytes_;
    fcdr::FastBuffer fast_;
    fcdr::Cdr cdr_;
};

// ---- the messages ----

Bytes string_message(const std::string& text) {
    Out o;
    o.cdr() << text;
    return o.bytes();
}

std::string read_string(const Bytes& bytes, std::string& why) {
    try {
        In in(bytes);
        std::string s;
        in.cdr() >> s;
        why = in.end();
        return s;
    } catch (const std::exception& e) {
        why = e.what();
        return {};
    }
}

// sensor_msgs/msg/Imu: header (stamp: sec, nanosec; frame_id), orientation (x y z w),
// orientation_covariance[9], angular_velocity (x y z), angular_velocity_covariance[9],
// linear_acceleration (x y z), linear_acceleration_covariance[9]: 37 doubles in that order.
struct Imu {
    std::int32_t sec = 0;
    std::uint32_t nanosec = 0;
    std::string frame_id;
    double values[37] = {};
};

Imu imu_sent() {
    Imu m;
    m.sec = std::numeric_limits<std::int32_t>::min();
    m.nanosec = std::numeric_limits<std::uint32_t>::max();
    m.frame_id = "imu_link \xe2\x9c\x93";
    const double d[37] = {
        -0.0, 0.5, -0.5, 1.0,                                                   // orientation
        std::numeric_limits<double>::denorm_min(), -std::numeric_limits<double>::denorm_min(),
        2.2250738585072009e-308,  // the largest subnormal
        std::numeric_limits<double>::min(), std::numeric_limits<double>::max(), -std::numeric_limits<double>::max(),
        std::numeric_limits<double>::infinity(), -std::numeric_limits<double>::infinity(), 1e300,
        0.1, -3.0e-320, 1.0000000000000002,                                     // angular velocity
        3.141592653589793, -2.718281828459045, 6.02214076e23, -1.602176634e-19, 9007199254740993.0, -0.0,
        1.5, 2.5, 3.5,
        -9.80665, 0.0, 123456789.125,                                           // linear acceleration
        -1e-300, 1e-300, 4.9406564584124654e-324, 1.7976931348623157e308, -1.0, 0.25, 0.75, 7.0, 8.0,
    };
    std::memcpy(m.values, d, sizeof d);
    return m;
}

Bytes imu_message(const Imu& m) {
    Out o;
    o.cdr() << m.sec << m.nanosec << m.frame_id;
    for (double v : m.values) o.cdr() << v;
    return o.bytes();
}

std::string compare_imu(const Bytes& bytes) {
    const Imu want = imu_sent();
    Imu got;
    std::string why;
    try {
        In in(bytes);
        in.cdr() >> got.sec >> got.nanosec >> got.frame_id;
        for (double& v : got.values) in.cdr() >> v;
        why = in.end();
    } catch (const std::exception& e) {
        return e.what();
    }
    if (!why.empty()) return why;
    if (got.sec != want.sec) return "sec " + std::to_string(got.sec);
    if (got.nanosec != want.nanosec) return "nanosec " + std::to_string(got.nanosec);
    if (got.frame_id != want.frame_id) return "frame_id \"" + got.frame_id + "\"";
    for (int i = 0; i < 37; ++i)
        if (std::memcmp(&got.values[i], &want.values[i], sizeof(double)) != 0) {
            char text[128];
            std::snprintf(text, sizeof text, "double %d: %.17g, sent %.17g", i, got.values[i], want.values[i]);
            return text;
        }
    return {};
}

// ---- the node ----

const char* reliability_name(ReliabilityQosPolicyKind k) { return k == RELIABLE_RELIABILITY_QOS ? "RELIABLE" : "BEST_EFFORT"; }
const char* durability_name(DurabilityQosPolicyKind k) {
    switch (k) {
        case VOLATILE_DURABILITY_QOS: return "VOLATILE";
        case TRANSIENT_LOCAL_DURABILITY_QOS: return "TRANSIENT_LOCAL";
        case TRANSIENT_DURABILITY_QOS: return "TRANSIENT";
        default: return "PERSISTENT";
    }
}

class Listener final : public DomainParticipantListener {
public:
    void on_publisher_discovery(DomainParticipant*, rtps::WriterDiscoveryInfo&& info) override {
        if (info.status != rtps::WriterDiscoveryInfo::DISCOVERED_WRITER) return;
        say("WRITER %s %s %s", info.info.topicName().c_str(), reliability_name(info.info.m_qos.m_reliability.kind),
            durability_name(info.info.m_qos.m_durability.kind));
    }
    void on_subscriber_discovery(DomainParticipant*, rtps::ReaderDiscoveryInfo&& info) override {
        if (info.status != rtps::ReaderDiscoveryInfo::DISCOVERED_READER) return;
        say("READER %s %s %s", info.info.topicName().c_str(), reliability_name(info.info.m_qos.m_reliability.kind),
            durability_name(info.info.m_qos.m_durability.kind));
    }
    void on_offered_incompatible_qos(DataWriter* w, const OfferedIncompatibleQosStatus& s) override {
        say("OFFERED INCOMPATIBLE %s policy %u", w->get_topic()->get_name().c_str(), unsigned(s.last_policy_id));
    }
    void on_requested_incompatible_qos(DataReader* r, const RequestedIncompatibleQosStatus& s) override {
        say("REQUESTED INCOMPATIBLE %s policy %u", r->get_topicdescription()->get_name().c_str(),
            unsigned(s.last_policy_id));
    }
};

struct EndpointQos {
    ReliabilityQosPolicyKind reliability = RELIABLE_RELIABILITY_QOS;
    DurabilityQosPolicyKind durability = VOLATILE_DURABILITY_QOS;
    HistoryQosPolicyKind history = KEEP_LAST_HISTORY_QOS;
    int depth = 10;
};

class Node {
public:
    Node(const std::string& ns, const std::string& name) : ns_(ns), name_(name) {
        int domain = 0;
        if (const char* d = std::getenv("ROS_DOMAIN_ID"); d != nullptr && *d != '\0') domain = std::atoi(d);
        DomainParticipantQos q;
        q.name(name);
        const std::string enclave = "enclave=/;";
        q.user_data().setValue(std::vector<rtps::octet>(enclave.begin(), enclave.end()));
        q.transport().use_builtin_transports = false;
        auto udp = std::make_shared<eprosima::fastdds::rtps::UDPv4TransportDescriptor>();
        udp->interfaceWhiteList.push_back("127.0.0.1");
        udp->maxInitialPeersRange = 32;
        q.transport().user_transports.push_back(udp);
        // Discovery by unicast on loopback only: listening on this participant's well-known
        // port, announcing to those of the first 32 participants of the domain.
        rtps::Locator_t local;
        eprosima::fastrtps::rtps::IPLocator::setIPv4(local, 127, 0, 0, 1);
        q.wire_protocol().builtin.metatrafficUnicastLocatorList.push_back(local);
        q.wire_protocol().builtin.initialPeersList.push_back(local);
        q.wire_protocol().default_unicast_locator_list.push_back(local);
        participant_ = DomainParticipantFactory::get_instance()->create_participant(domain, q, &listener_);
        if (participant_ == nullptr) fail("the participant could not be made");
        publisher_ = participant_->create_publisher(PUBLISHER_QOS_DEFAULT);
        subscriber_ = participant_->create_subscriber(SUBSCRIBER_QOS_DEFAULT);
    }
    ~Node() {
        participant_->delete_contained_entities();
        DomainParticipantFactory::get_instance()->delete_participant(participant_);
    }

    [[noreturn]] static void fail(const char* why) {
        say("ERROR %s", why);
        std::exit(2);
    }

    Topic* topic(const std::string& name, const std::string& type) {
        if (auto it = topics_.find(name); it != topics_.end()) return it->second;
        TypeSupport support(new RawType(type));
        support.register_type(participant_);
        Topic* t = participant_->create_topic(name, type, TOPIC_QOS_DEFAULT);
        if (t == nullptr) fail("a topic could not be made");
        topics_[name] = t;
        return t;
    }

    // The endpoint's policies; samples of any size (the history grows as they come).
    template <class Qos>
    static void apply(Qos& q, const EndpointQos& e) {
        q.reliability().kind = e.reliability;
        q.durability().kind = e.durability;
        q.history().kind = e.history;
        q.history().depth = e.depth;
        q.endpoint().history_memory_policy = rtps::DYNAMIC_REUSABLE_MEMORY_MODE;
    }

    DataWriter* writer(const std::string& name, const std::string& type, EndpointQos e = {}) {
        DataWriterQos q = publisher_->get_default_datawriter_qos();
        apply(q, e);
        DataWriter* w = publisher_->create_datawriter(topic(name, type), q);
        if (w == nullptr) fail("a writer could not be made");
        writers_.push_back(w->guid());
        return w;
    }

    DataReader* reader(const std::string& name, const std::string& type, EndpointQos e = {}) {
        DataReaderQos q = subscriber_->get_default_datareader_qos();
        apply(q, e);
        DataReader* r = subscriber_->create_datareader(topic(name, type), q);
        if (r == nullptr) fail("a reader could not be made");
        readers_.push_back(r->guid());
        return r;
    }

    // The node on "ros_discovery_info" (rmw_dds_common/msg/ParticipantEntitiesInfo, with GIDs of
    // 24 bytes: the GUID and zeros), as ROS 2 programs announce theirs.
    void announce() {
        if (announcer_ == nullptr) {
            DataWriterQos q = publisher_->get_default_datawriter_qos();
            apply(q, {RELIABLE_RELIABILITY_QOS, TRANSIENT_LOCAL_DURABILITY_QOS, KEEP_LAST_HISTORY_QOS, 1});
            announcer_ = publisher_->create_datawriter(
                topic("ros_discovery_info", "rmw_dds_common::msg::dds_::ParticipantEntitiesInfo_"), q);
            if (announcer_ == nullptr) fail("the announcement writer could not be made");
        }
        Out o;
        auto gid = [&](const rtps::GUID_t& g) {
            unsigned char b[24] = {};
            std::memcpy(b, g.guidPrefix.value, 12);
            std::memcpy(b + 12, g.entityId.value, 4);
            for (unsigned char c : b) o.cdr() << c;
        };
        gid(participant_->guid());
        o.cdr() << std::uint32_t{1} << ns_ << name_;
        o.cdr() << static_cast<std::uint32_t>(readers_.size());
        for (const auto& g : readers_) gid(g);
        o.cdr() << static_cast<std::uint32_t>(writers_.size());
        for (const auto& g : writers_) gid(g);
        Raw raw{o.bytes()};
        announcer_->write(&raw);
    }

    static bool matched(DataWriter* w) {
        PublicationMatchedStatus s;
        return w->get_publication_matched_status(s) == ReturnCode_t::RETCODE_OK && s.current_count > 0;
    }
    static bool write(DataWriter* w, Bytes bytes) {
        Raw raw{std::move(bytes)};
        return w->write(&raw);
    }
    // The next sample, waiting at most `wait`.
    static bool take(DataReader* r, Bytes& out, std::chrono::milliseconds wait) {
        const auto until = Clock::now() + wait;
        for (;;) {
            Raw raw;
            SampleInfo info;
            while (r->take_next_sample(&raw, &info) == ReturnCode_t::RETCODE_OK)
                if (info.valid_data) {
                    out = std::move(raw.bytes);
                    return true;
                }
            const auto now = Clock::now();
            if (now >= until) return false;
            const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(until - now).count();
            r->wait_for_unread_message(eprosima::fastrtps::Duration_t(0, static_cast<uint32_t>(std::min<long>(left, 100)) * 1'000'000u));
        }
    }

private:
    std::string ns_;
    std::string name_;
    Listener listener_;
    DomainParticipant* participant_ = nullptr;
    Publisher* publisher_ = nullptr;
    Subscriber* subscriber_ = nullptr;
    DataWriter* announcer_ = nullptr;
    std::map<std::string, Topic*> topics_;
    std::vector<rtps::GUID_t> readers_;
    std::vector<rtps::GUID_t> writers_;
};

const std::string string_type = "std_msgs::msg::dds_::String_";
const std::string imu_type = "sensor_msgs::msg::dds_::Imu_";

// ---- the modes ----

int echo(const std::string& ns) {
    struct Case {
        std::string name;
        std::string type;
        Bytes sent;
        std::function<std::string(const Bytes&)> check;  // empty when it is the same
        DataWriter* w = nullptr;
        DataReader* r = nullptr;
        bool done = false;
    };
    auto string_case = [](std::string name, std::string text) {
        Case c{name, string_type, string_message(text), {}};
        c.check = [text](const Bytes& b) {
            std::string why;
            const std::string got = read_string(b, why);
            if (!why.empty()) return why;
            if (got != text) return "\"" + got.substr(0, 80) + "\" (" + std::to_string(got.size()) + " bytes)";
            return std::string();
        };
        return c;
    };
    std::string big(65536, 'x');
    for (std::size_t i = 0; i < big.size(); ++i) big[i] = static_cast<char>('a' + i % 26);
    std::vector<Case> cases;
    cases.push_back(string_case("utf8", "h\xc3\xa9llo w\xc3\xb6rld \xe2\x9c\x93 \xf0\x9f\x98\x80"));
    cases.push_back(string_case("empty", ""));
    cases.push_back(string_case("big", big));
    cases.push_back(Case{"imu", imu_type, imu_message(imu_sent()), compare_imu});

    Node node(ns, "fastdds_echo");
    for (Case& c : cases) {
        c.w = node.writer("rt" + ns + "/in_" + c.name, c.type);
        c.r = node.reader("rt" + ns + "/out_" + c.name, c.type);
    }
    node.announce();
    const auto until = Clock::now() + std::chrono::seconds(90);
    std::size_t left = cases.size();
    int failed = 0;
    while (left > 0 && Clock::now() < until) {
        for (Case& c : cases)
            if (!c.done && Node::matched(c.w)) Node::write(c.w, c.sent);
        const auto round = Clock::now() + std::chrono::milliseconds(300);
        for (Case& c : cases) {
            Bytes got;
            while (!c.done && Node::take(c.r, got, std::chrono::duration_cast<std::chrono::milliseconds>(
                                                       std::max(round - Clock::now(), Clock::duration::zero())))) {
                const std::string why = c.check(got);
                if (why.empty()) {
                    say("OK %s", c.name.c_str());
                } else {
                    say("FAIL %s: %s", c.name.c_str(), why.c_str());
                    ++failed;
                }
                c.done = true;
                --left;
            }
        }
    }
    for (const Case& c : cases)
        if (!c.done) say("FAIL %s: nothing came back", c.name.c_str());
    return failed == 0 && left == 0 ? 0 : 1;
}

int burst(const std::string& ns, int count) {
    Node node(ns, "fastdds_burst");
    DataWriter* w = node.writer("rt" + ns + "/in_burst", string_type);
    // Everything that comes back is kept: the count is the agent's.
    DataReader* r = node.reader("rt" + ns + "/out_burst", string_type, {RELIABLE_RELIABILITY_QOS, VOLATILE_DURABILITY_QOS, KEEP_ALL_HISTORY_QOS, 0});
    node.announce();
    // The agent's reader has matched this writer once a probe comes back.
    const auto until = Clock::now() + std::chrono::seconds(60);
    bool probed = false;
    while (!probed && Clock::now() < until) {
        if (Node::matched(w)) Node::write(w, string_message("probe"));
        Bytes got;
        std::string why;
        while (Node::take(r, got, std::chrono::milliseconds(200)))
            if (read_string(got, why) == "probe") probed = true;
    }
    if (!probed) Node::fail("no probe came back");
    for (int i = 0; i < count; ++i)
        if (!Node::write(w, string_message("burst " + std::to_string(i)))) Node::fail("a write failed");
    say("SENT %d", count);
    int next = 0;
    bool in_order = true;
    Bytes got;
    while (next < count && Node::take(r, got, std::chrono::seconds(20))) {
        std::string why;
        const std::string text = read_string(got, why);
        if (text == "probe") continue;
        if (text != "burst " + std::to_string(next)) in_order = false;
        ++next;
    }
    say("ECHOED %d %s", next, in_order ? "IN ORDER" : "OUT OF ORDER");
    return next == count && in_order ? 0 : 1;
}

int strict(const std::string& ns) {
    Node node(ns, "fastdds_strict");
    node.reader("rt" + ns + "/out_string", string_type, {RELIABLE_RELIABILITY_QOS, TRANSIENT_LOCAL_DURABILITY_QOS, KEEP_LAST_HISTORY_QOS, 10});
    node.writer("rt" + ns + "/in_string", string_type, {BEST_EFFORT_RELIABILITY_QOS, VOLATILE_DURABILITY_QOS, KEEP_LAST_HISTORY_QOS, 10});
    node.announce();
    // The test stops the peer once the agent has said what it saw.
    std::this_thread::sleep_for(std::chrono::seconds(60));
    return 0;
}

int node_mode(const std::string& ns, const std::string& name) {
    Node node(ns, name);
    node.writer("rt/chatter", string_type, {RELIABLE_RELIABILITY_QOS, VOLATILE_DURABILITY_QOS, KEEP_ALL_HISTORY_QOS, 0});
    node.reader("rt/chatter", string_type, {RELIABLE_RELIABILITY_QOS, VOLATILE_DURABILITY_QOS, KEEP_LAST_HISTORY_QOS, 10});
    node.writer("rt/scan", "sensor_msgs::msg::dds_::LaserScan_",
                {BEST_EFFORT_RELIABILITY_QOS, TRANSIENT_LOCAL_DURABILITY_QOS, KEEP_LAST_HISTORY_QOS, 100});
    node.announce();
    say("ready");
    char c;
    while (::read(STDIN_FILENO, &c, 1) > 0) {
    }
    return 0;
}

int flood(const std::string& ns, std::size_t size) {
    Node node(ns, "fastdds_flood");
    DataWriter* w = node.writer("rt" + ns + "/flood", string_type);
    node.announce();
    const Bytes message = string_message(std::string(size, 'x'));
    std::string line;
    while (std::getline(std::cin, line)) {
        const long n = std::atol(line.c_str());
        long sent = 0;
        for (; sent < n; ++sent)
            if (!Node::write(w, message)) break;
        say("sent %ld", sent);
    }
    return 0;
}

// Counts on a thread of its own, woken by the reader as samples come, taking every sample that
// is there per wake-up (as a ROS 2 executor does).
int count(const std::string& ns) {
    Node node(ns, "fastdds_count");
    DataReader* r = node.reader("rt" + ns + "/flood", string_type);
    node.announce();
    std::atomic<std::uint64_t> taken{0};
    std::atomic<bool> done{false};
    std::thread taker([&] {
        while (!done.load()) {
            Raw raw;
            SampleInfo info;
            while (r->take_next_sample(&raw, &info) == ReturnCode_t::RETCODE_OK)
                if (info.valid_data) taken.fetch_add(1, std::memory_order_relaxed);
            r->wait_for_unread_message(eprosima::fastrtps::Duration_t(0, 100'000'000u));
        }
    });
    std::string line;
    while (std::getline(std::cin, line)) {
        rusage usage{};
        ::getrusage(RUSAGE_SELF, &usage);
        const long long cpu_us = (usage.ru_utime.tv_sec + usage.ru_stime.tv_sec) * 1'000'000LL +
                                 usage.ru_utime.tv_usec + usage.ru_stime.tv_usec;
        say("count %llu cpu_us %lld", static_cast<unsigned long long>(taken.load()), cpu_us);
    }
    done = true;
    taker.join();
    return 0;
}

}  // namespace

int main(int argc, char** argv) {
    const std::string mode = argc > 1 ? argv[1] : "";
    if (mode == "echo" && argc == 3) return echo(argv[2]);
    if (mode == "burst" && argc == 4) return burst(argv[2], std::atoi(argv[3]));
    if (mode == "strict" && argc == 3) return strict(argv[2]);
    if (mode == "node" && argc == 4) return node_mode(argv[2], argv[3]);
    if (mode == "count" && argc == 3) return count(argv[2]);
    if (mode == "flood" && argc == 4) return flood(argv[2], static_cast<std::size_t>(std::atol(argv[3])));
    std::fprintf(stderr, "usage: fastdds_peer echo|burst|strict|node|flood <ns> [...]\n");
    return 2;
}

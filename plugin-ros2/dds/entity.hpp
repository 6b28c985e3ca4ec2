#pragma once
// Our layer over CycloneDDS: owned entity handles, participants with a ROS 2 identity, and
// topics whose samples are opaque bytes (the encapsulation header and the CDR data, which
// cdr.hpp writes and reads), so that no generated type code is needed.
//
// Readers wake a waiting coroutine when data arrives; writers and readers log, once per
// change, when a remote endpoint's QoS cannot match theirs. Error texts are CycloneDDS's own.

#include <array>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "support/async/notify.hpp"
#include "support/error.hpp"

struct dds_qos;
struct ddsi_serdata;
struct ddsi_sertype;

namespace plugin_ros2::dds {

using Handle = std::int32_t;  // dds_entity_t

// "failed to <what>: <CycloneDDS's text>".
[[nodiscard]] support::Error dds_error(std::string_view what, std::int32_t rc);

// An entity handle deleted (with its children) when the owner goes.
class Entity {
public:
    Entity() noexcept = default;
    explicit Entity(Handle handle) noexcept : handle_(handle) {}
    Entity(Entity&& other) noexcept : handle_(std::exchange(other.handle_, 0)) {}
    Entity& operator=(Entity&& other) noexcept;
    ~Entity();
    [[nodiscard]] Handle get() const noexcept { return handle_; }

private:
    Handle handle_ = 0;
};

// A participant on `domain` that ROS 2 programs recognise: its user data names the security
// enclave ("enclave=/;"), its entity name is the node's.
[[nodiscard]] support::Result<Entity> create_participant(std::uint32_t domain, std::string_view entity_name);

// A counted reference to the type of a topic's samples.
class TypeRef {
public:
    TypeRef() noexcept = default;
    explicit TypeRef(const ddsi_sertype* type) noexcept;  // takes a new reference
    TypeRef(const TypeRef& other) noexcept : TypeRef(other.type_) {}
    TypeRef(TypeRef&& other) noexcept : type_(std::exchange(other.type_, nullptr)) {}
    TypeRef& operator=(TypeRef other) noexcept {
        std::swap(type_, other.type_);
        return *this;
    }
    ~TypeRef();
    [[nodiscard]] const ddsi_sertype* get() const noexcept { return type_; }

private:
    const ddsi_sertype* type_ = nullptr;
};

struct Topic {
    Entity entity;
    TypeRef type;
};

// A topic of opaque samples under the DDS type name `type_name`.
[[nodiscard]] support::Result<Topic> create_topic(Handle participant, const std::string& name,
                                                  const std::string& type_name, const dds_qos* qos);

// A sample to write: the encapsulation header and the data.
using SampleBytes = std::vector<unsigned char>;

class Writer {
public:
    Writer() = default;
    // Writes one sample, waiting (within the writer's reliability bound) until it is accepted.
    // On the wire the sample is padded to a multiple of 4 bytes, and its encapsulation options
    // count that padding.
    [[nodiscard]] support::Result<void> write(SampleBytes bytes) const;
    [[nodiscard]] std::int32_t matched_readers() const;
    [[nodiscard]] Handle handle() const noexcept { return entity_.get(); }

private:
    friend support::Result<Writer> create_writer(Handle, Topic, const std::string&, const dds_qos*);
    std::shared_ptr<std::string> name_;  // what the QoS listener logs; outlives the entity
    Topic topic_;                        // deleted after the writer
    Entity entity_;
};

// A writer of the topic, which it keeps.
[[nodiscard]] support::Result<Writer> create_writer(Handle participant, Topic topic, const std::string& topic_name,
                                                    const dds_qos* qos);

// One received sample, held until it is dropped.
class Sample {
public:
    Sample() noexcept = default;
    explicit Sample(ddsi_serdata* serdata) noexcept : serdata_(serdata) {}
    Sample(Sample&& other) noexcept : serdata_(std::exchange(other.serdata_, nullptr)) {}
    Sample& operator=(Sample&& other) noexcept;
    ~Sample();
    // The encapsulation header and the data.
    [[nodiscard]] const unsigned char* data() const noexcept;
    [[nodiscard]] std::size_t size() const noexcept;

private:
    ddsi_serdata* serdata_ = nullptr;
};

// The next valid sample of a reader, or none when nothing is waiting.
[[nodiscard]] support::Result<std::optional<Sample>> take_sample(Handle reader);

// Called on the DDS implementation's thread as data arrive, before the reader's waiting
// coroutine is woken; it may take samples (`take_sample`), and says whether to wake it.
using DataCallback = std::function<bool(Handle reader)>;

class Reader {
public:
    Reader() = default;
    // The next valid sample, or none when nothing is waiting.
    [[nodiscard]] support::Result<std::optional<Sample>> take() const { return take_sample(entity_.get()); }
    // Resolves once data may be waiting (a stored wake-up is taken at once).
    [[nodiscard]] support::async::Notify& data_available() const noexcept { return state_->notify; }
    [[nodiscard]] std::int32_t matched_writers() const;
    [[nodiscard]] Handle handle() const noexcept { return entity_.get(); }

    // What the reader's DDS listener is given; it outlives the entity.
    struct State {
        std::string topic;
        DataCallback on_data;
        support::async::Notify notify;
    };

private:
    friend support::Result<Reader> create_reader(Handle, Topic, const std::string&, const dds_qos*, DataCallback);
    std::shared_ptr<State> state_;  // the listener's argument; outlives the entity
    Topic topic_;                   // deleted after the reader
    Entity entity_;
};

// A reader of the topic, which it keeps.
[[nodiscard]] support::Result<Reader> create_reader(Handle participant, Topic topic, const std::string& topic_name,
                                                    const dds_qos* qos, DataCallback on_data = {});

// The GUID of an entity (participant, reader or writer), 16 bytes.
[[nodiscard]] support::Result<std::array<std::uint8_t, 16>> entity_guid(Handle entity);
// The instance handle of an entity: a number unique within the process.
[[nodiscard]] std::uint64_t instance_handle(Handle entity);

}  // namespace plugin_ros2::dds

/*
 * Carries ready-made byte buffers through CycloneDDS by giving it a sample type whose callbacks
 * copy or lend bytes and never interpret them. `create_participant` loads the library,
 * `create_topic` registers the type, and the writer or reader made on that topic then exchanges
 * reference-counted serdata. A written buffer is handed over to CycloneDDS, while a received one
 * stays alive through `Sample`. Listener callbacks run on CycloneDDS's threads and reach state
 * that the `Writer` or `Reader` holds through a shared pointer.
 */
#include "plugin-ros2/dds/entity.hpp"

#include <dds/dds.h>
#include <dds/ddsi/ddsi_serdata.h>
#include <dds/ddsi/ddsi_sertype.h>
#include <dds/ddsi/q_radmin.h>

#include <cstring>
#include <new>

#include <fmt/format.h>

#include "plugin-ros2/dds/library.hpp"
#include "support/log.hpp"
#include "support/text/echo.hpp"

namespace plugin_ros2::dds {

namespace {

constexpr std::string_view log_target = "plugin_ros2::dds";

// ---- the opaque-bytes type: a serdata owns one sample's bytes ----

// CycloneDDS reads a sample's bytes in whole 4-byte words: the buffer holds the sample and
// zeros up to the next multiple of 4.
struct BytesSerdata {
    ddsi_serdata c;  // first: CycloneDDS sees only this part
    std::vector<unsigned char> bytes;
    uint32_t size = 0;  // of the sample: a received one without the padding the buffer adds

    // Records the true length before the buffer grows. A 13-byte sample keeps `size` 13 and gets a
    // 16-byte buffer; one of 16 bytes is left as it is.
    void pad() {
        size = static_cast<uint32_t>(bytes.size());
        bytes.resize((bytes.size() + 3) & ~std::size_t{3}, 0);
    }
};

// What `dds_write` would hand `from_sample` for this type (we write through `dds_writecdr`).
struct BytesView {
    // Borrowed memory: the callbacks that take a view copy out of it before they return.
    const unsigned char* data;
    std::size_t size;
};

// The new serdata starts with one reference, owned by the caller. It is released with
// `ddsi_serdata_unref` and not with `delete`, since CycloneDDS may hold further references.
BytesSerdata* make_serdata(const ddsi_sertype* type, ddsi_serdata_kind kind) {
    auto* d = new BytesSerdata();
    ddsi_serdata_init(&d->c, type, kind);
    // Keyless: every sample is of the one instance.
    d->c.hash = type != nullptr ? type->serdata_basehash : 0;
    return d;
}

// Goes from the embedded header back to the whole object by address alone, which holds only while
// `c` is the first member. It also drops const, so the callbacks that take a const serdata can
// share it.
BytesSerdata* of(const ddsi_serdata* d) { return reinterpret_cast<BytesSerdata*>(const_cast<ddsi_serdata*>(d)); }

bool sd_eqkey(const ddsi_serdata*, const ddsi_serdata*) { return true; }
// For a received sample this leaves out the local padding. For a written one `Writer::write` has
// raised `size` to the padded length, so the padding is sent as well.
uint32_t sd_get_size(const ddsi_serdata* d) { return of(d)->size; }

// Joins the received fragments into one buffer. `off` is the end of what is copied so far, and
// `min` and `maxp1` are the bounds of a fragment within the sample. With fragments 0 to 8 and 4 to
// 12, the first copies 8 bytes and the second skips 4 and copies the last 4. The chain has to be
// in order and without gaps, because `off - min` is unsigned.
ddsi_serdata* sd_from_ser(const ddsi_sertype* type, ddsi_serdata_kind kind, const nn_rdata* fragchain,
                          size_t size) {
    BytesSerdata* d = make_serdata(type, kind);
    d->bytes.resize(size);
    // Fragments may overlap; each adds only the bytes past what is copied already.
    uint32_t off = 0;
    for (; fragchain != nullptr; fragchain = fragchain->nextfrag) {
        // A fragment that ends within the copied part, such as a retransmitted one, adds nothing.
        if (fragchain->maxp1 <= off) continue;
        const unsigned char* payload = NN_RMSG_PAYLOADOFF(fragchain->rmsg, NN_RDATA_PAYLOAD_OFF(fragchain));
        // Limits the copy to the buffer when a fragment reaches beyond the announced size.
        const uint32_t end = std::min<uint32_t>(fragchain->maxp1, static_cast<uint32_t>(size));
        if (end > off) std::memcpy(d->bytes.data() + off, payload + (off - fragchain->min), end - off);
        off = fragchain->maxp1;
    }
    d->pad();
    return &d->c;
}

// Does the same for a sample that arrives as a list of memory blocks, which are already in order
// and do not overlap.
ddsi_serdata* sd_from_ser_iov(const ddsi_sertype* type, ddsi_serdata_kind kind, ddsrt_msg_iovlen_t niov,
                              const ddsrt_iovec_t* iov, size_t size) {
    BytesSerdata* d = make_serdata(type, kind);
    d->bytes.reserve(size);
    for (ddsrt_msg_iovlen_t i = 0; i < niov; ++i) {
        const auto* p = static_cast<const unsigned char*>(iov[i].iov_base);
        d->bytes.insert(d->bytes.end(), p, p + iov[i].iov_len);
    }
    // Makes the length exactly `size`, whatever the blocks add up to: extra bytes are cut and
    // missing ones become zeros.
    d->bytes.resize(size);
    d->pad();
    return &d->c;
}

// With no key there is nothing to recover from the hash, so the result is a key serdata without
// bytes.
ddsi_serdata* sd_from_keyhash(const ddsi_sertype* type, const ddsi_keyhash*) {
    return &make_serdata(type, SDK_KEY)->c;
}

ddsi_serdata* sd_from_sample(const ddsi_sertype* type, ddsi_serdata_kind kind, const void* sample) {
    BytesSerdata* d = make_serdata(type, kind);
    // Only a data serdata reads `sample`; for a key the buffer stays empty.
    if (kind == SDK_DATA) {
        const auto* view = static_cast<const BytesView*>(sample);
        d->bytes.assign(view->data, view->data + view->size);
    }
    d->pad();
    return &d->c;
}

// The range may reach into the padding. For a 13-byte sample a read of bytes 12 to 16 still lies
// inside the buffer, which is why `pad` must have run on every serdata that holds data.
void sd_to_ser(const ddsi_serdata* d, size_t off, size_t sz, void* buf) {
    std::memcpy(buf, of(d)->bytes.data() + off, sz);
}

// Lends the buffer without copying. The extra reference keeps the bytes alive until
// `sd_to_ser_unref` gives it back, and the vector must not be resized in the meantime, as that
// could move the memory `ref` points to.
ddsi_serdata* sd_to_ser_ref(const ddsi_serdata* d, size_t off, size_t sz, ddsrt_iovec_t* ref) {
    ref->iov_base = of(d)->bytes.data() + off;
    ref->iov_len = static_cast<ddsrt_iov_len_t>(sz);
    return ddsi_serdata_ref(d);
}

void sd_to_ser_unref(ddsi_serdata* d, const ddsrt_iovec_t*) { ddsi_serdata_unref(d); }

// Samples are not read through `dds_read`/`dds_take` (we take the serdata itself); this
// copies into a byte vector for completeness.
bool sd_to_sample(const ddsi_serdata* d, void* sample, void**, void*) {
    // A key serdata has no content to give, so the caller's vector stays unchanged and the call
    // still succeeds.
    if (d->kind != SDK_DATA) return true;
    const BytesSerdata* b = of(d);
    // Copies up to `size` and not to the end of the buffer, so the local padding is left out.
    static_cast<std::vector<unsigned char>*>(sample)->assign(b->bytes.begin(), b->bytes.begin() + b->size);
    return true;
}

// Makes the form of the key that belongs to no type. The type is passed in first so that the hash
// is still set from it, and is cleared afterwards.
ddsi_serdata* sd_to_untyped(const ddsi_serdata* d) {
    BytesSerdata* u = make_serdata(d->type, SDK_KEY);
    u->c.type = nullptr;
    return &u->c;
}

bool sd_untyped_to_sample(const ddsi_sertype*, const ddsi_serdata*, void*, void**, void*) { return true; }

// CycloneDDS calls this when the last reference is dropped; the byte buffer goes with the object.
void sd_free(ddsi_serdata* d) { delete of(d); }

size_t sd_print(const ddsi_sertype*, const ddsi_serdata* d, char* buf, size_t size) {
    return static_cast<size_t>(std::snprintf(buf, size, "(%u bytes)", of(d)->size));
}

void sd_get_keyhash(const ddsi_serdata*, ddsi_keyhash* buf, bool) { std::memset(buf->value, 0, sizeof buf->value); }

// Holds only our own functions, so unlike `sertype_ops` it can be built before the library is
// loaded. Entries not assigned here stay null.
const ddsi_serdata_ops serdata_ops = [] {
    ddsi_serdata_ops ops{};
    ops.eqkey = sd_eqkey;
    ops.get_size = sd_get_size;
    ops.from_ser = sd_from_ser;
    ops.from_ser_iov = sd_from_ser_iov;
    ops.from_keyhash = sd_from_keyhash;
    ops.from_sample = sd_from_sample;
    ops.to_ser = sd_to_ser;
    ops.to_ser_ref = sd_to_ser_ref;
    ops.to_ser_unref = sd_to_ser_unref;
    ops.to_sample = sd_to_sample;
    ops.to_untyped = sd_to_untyped;
    ops.untyped_to_sample = sd_untyped_to_sample;
    ops.free = sd_free;
    ops.print = sd_print;
    ops.get_keyhash = sd_get_keyhash;
    return ops;
}();

// ---- the sertype ----

void st_free(ddsi_sertype* t) {
    // `ddsi_sertype_fini` releases what `ddsi_sertype_init` set up inside the object, so it has to
    // come before the delete.
    ddsi_sertype_fini(t);
    delete t;
}
void st_zero_samples(const ddsi_sertype*, void*, size_t) {}
void st_realloc_samples(void** ptrs, const ddsi_sertype*, void*, size_t, size_t count) {
    // Never reached: nothing reads samples of this type into application memory.
    for (size_t i = 0; i < count; ++i) ptrs[i] = nullptr;
}
void st_free_samples(const ddsi_sertype*, void**, size_t, dds_free_op_t) {}
// Our types hold nothing beyond the common `ddsi_sertype` part, so there is nothing more to
// compare here. `st_hash` has to agree with this: types that are equal must hash alike, hence its
// constant.
bool st_equal(const ddsi_sertype*, const ddsi_sertype*) { return true; }
uint32_t st_hash(const ddsi_sertype*) { return 0; }
// This and `st_serialize_into` expect `sample` to be a `BytesView`, as `sd_from_sample` does.
size_t st_serialized_size(const ddsi_sertype*, const void* sample) {
    return static_cast<const BytesView*>(sample)->size;
}
bool st_serialize_into(const ddsi_sertype*, const void* sample, void* dst, size_t size) {
    const auto* view = static_cast<const BytesView*>(sample);
    // Too small a destination is refused before anything is written to it.
    if (size < view->size) return false;
    std::memcpy(dst, view->data, view->size);
    return true;
}

// Built with the first topic, once the library is loaded: the version mark is an address in it.
const ddsi_sertype_ops& sertype_ops() {
    // Built once, on first use, and then kept. The version mark is null if the library could not
    // be loaded, and it would stay null; `create_participant` has checked the load before a topic
    // can exist.
    static const ddsi_sertype_ops ops = [] {
        ddsi_sertype_ops built{};
        built.version = sertype_version();
        built.free = st_free;
        built.zero_samples = st_zero_samples;
        built.realloc_samples = st_realloc_samples;
        built.free_samples = st_free_samples;
        built.equal = st_equal;
        built.hash = st_hash;
        built.get_serialized_size = st_serialized_size;
        built.serialize_into = st_serialize_into;
        return built;
    }();
    return ops;
}

// ---- listeners ----

void on_data_available(dds_entity_t reader, void* arg) {
    // `arg` is the raw pointer to the reader's state that `create_reader` registered. Without a
    // callback each event wakes the waiting coroutine; with one, a false result means that the
    // callback dealt with the data and the coroutine sleeps on.
    auto* state = static_cast<Reader::State*>(arg);
    if (!state->on_data || state->on_data(reader)) state->notify.notify_one();
}

// `arg` is the topic name alone, kept by the writer's `name_`.
void on_offered_incompatible(dds_entity_t, const dds_offered_incompatible_qos_status_t status, void* arg) {
    support::log::warn(log_target, "a reader of topic {} asks for a QoS that this writer does not offer (policy {})",
                       support::text::echo(*static_cast<const std::string*>(arg)), status.last_policy_id);
}

// Here `arg` points to the `topic` string inside the reader's state and not to the state itself.
void on_requested_incompatible(dds_entity_t, const dds_requested_incompatible_qos_status_t status, void* arg) {
    support::log::warn(log_target, "a writer of topic {} offers a QoS that does not match this reader (policy {})",
                       support::text::echo(*static_cast<const std::string*>(arg)), status.last_policy_id);
}

// The listener object is needed only while the entity is created, since the entity keeps its own
// copy of the callbacks. The arguments registered with it must live on.
struct ListenerDeleter {
    void operator()(dds_listener_t* l) const noexcept { dds_delete_listener(l); }
};
using ListenerPtr = std::unique_ptr<dds_listener_t, ListenerDeleter>;

}  // namespace

support::Error dds_error(std::string_view what, std::int32_t rc) {
    return support::Error(fmt::format("failed to {}: {}", what, dds_strretcode(rc)));
}

Entity& Entity::operator=(Entity&& other) noexcept {
    if (this != &other) {
        // The entity held so far is deleted before the new handle is taken over. Handles are
        // positive, so the 0 left in `other` makes its destructor do nothing.
        if (handle_ > 0) dds_delete(handle_);
        handle_ = std::exchange(other.handle_, 0);
    }
    return *this;
}

Entity::~Entity() {
    // The test also means that an empty `Entity` never calls into the library, which would abort
    // the process if it could not be loaded.
    if (handle_ > 0) dds_delete(handle_);
}

support::Result<Entity> create_participant(std::uint32_t domain, std::string_view entity_name) {
    // Has to come before the first CycloneDDS call: here a library that cannot be loaded is an
    // ordinary error, while in the calls below it would end the process.
    VR_TRY_VOID(load_library());
    dds_qos_t* qos = dds_create_qos();
    static constexpr std::string_view enclave = "enclave=/;";
    dds_qset_userdata(qos, enclave.data(), enclave.size());
    // A string view need not end in a zero, but the C function expects one.
    const std::string name(entity_name);
    dds_qset_entity_name(qos, name.c_str());
    const dds_entity_t pp = dds_create_participant(domain, qos, nullptr);
    // Deleted before the result is looked at, so that success and failure both release it.
    dds_delete_qos(qos);
    if (pp < 0) return support::fail(dds_error("create a DDS participant", pp));
    return Entity(pp);
}

TypeRef::TypeRef(const ddsi_sertype* type) noexcept : type_(type != nullptr ? ddsi_sertype_ref(type) : nullptr) {}

// Dropping the last reference makes CycloneDDS call `st_free`.
TypeRef::~TypeRef() {
    if (type_ != nullptr) ddsi_sertype_unref(const_cast<ddsi_sertype*>(type_));
}

support::Result<Topic> create_topic(Handle participant, const std::string& name, const std::string& type_name,
                                    const dds_qos* qos) {
    auto* st = new ddsi_sertype();
    // The final `true` marks the topic as keyless, in line with the constant key callbacks above.
    ddsi_sertype_init(st, type_name.c_str(), &sertype_ops(), &serdata_ops, true);
    // The topic takes our reference; `actual` is the type it uses (an equal one already
    // known to the domain, or ours).
    ddsi_sertype* actual = st;
    const dds_entity_t topic = dds_create_topic_sertype(participant, name.c_str(), &actual, qos, nullptr, nullptr);
    if (topic < 0) {
        // A failed call has not taken our reference, so it is released here, which frees the type.
        ddsi_sertype_unref(st);
        return support::fail(dds_error(fmt::format("create topic {}", name), topic));
    }
    // After success only `actual` may be used, because `st` may be gone if an equal type was
    // already known. `TypeRef` takes a reference of its own, so that `Writer::write` can build
    // serdata of this type.
    return Topic{Entity(topic), TypeRef(actual)};
}

support::Result<void> Writer::write(SampleBytes bytes) const {
    // The serdata must have the type the topic really uses, which is the one `create_topic`
    // stored.
    BytesSerdata* d = make_serdata(topic_.type.get(), SDK_DATA);
    d->bytes = std::move(bytes);
    d->pad();
    // The padding is part of the sample (a fragmented one too), and the low two bits of the
    // encapsulation options count it, so that a reader sees where the data end.
    if (d->size >= 4) d->bytes[3] = static_cast<unsigned char>((d->bytes[3] & ~3u) | (d->bytes.size() - d->size));
    // From here on the padding counts as data, so 13 becomes 16 in the example.
    d->size = static_cast<uint32_t>(d->bytes.size());
    d->c.timestamp.v = dds_time();
    // The writer takes over the serdata's reference.
    const dds_return_t rc = dds_writecdr(entity_.get(), &d->c);
    // `d` is neither used nor released after the write, on failure either, because its reference
    // has been handed over.
    if (rc < 0) return support::fail(dds_error("write a sample", rc));
    return {};
}

// Counts the readers matched at this moment, not all those seen so far. A failed query also gives
// 0.
std::int32_t Writer::matched_readers() const {
    dds_publication_matched_status_t st{};
    if (dds_get_publication_matched_status(entity_.get(), &st) < 0) return 0;
    return static_cast<std::int32_t>(st.current_count);
}

support::Result<Writer> create_writer(Handle participant, Topic topic, const std::string& topic_name,
                                      const dds_qos* qos) {
    Writer w;
    // The name lives on the heap because the listener keeps its raw address, which has to stay the
    // same when the `Writer` is moved.
    w.name_ = std::make_shared<std::string>(topic_name);
    w.topic_ = std::move(topic);
    ListenerPtr listener(dds_create_listener(nullptr));
    dds_lset_offered_incompatible_qos_arg(listener.get(), on_offered_incompatible, w.name_.get(), false);
    const dds_entity_t h = dds_create_writer(participant, w.topic_.entity.get(), qos, listener.get());
    // On this path `w` goes out of scope and deletes the topic it was given.
    if (h < 0) return support::fail(dds_error(fmt::format("create a writer of {}", topic_name), h));
    w.entity_ = Entity(h);
    return w;
}

Sample& Sample::operator=(Sample&& other) noexcept {
    if (this != &other) {
        // Releases the sample held so far before taking over the reference of the other.
        if (serdata_ != nullptr) ddsi_serdata_unref(serdata_);
        serdata_ = std::exchange(other.serdata_, nullptr);
    }
    return *this;
}

Sample::~Sample() {
    if (serdata_ != nullptr) ddsi_serdata_unref(serdata_);
}

// Needs a sample that holds something, not a default-constructed or moved-from one. The pointer is
// good for as long as this `Sample` keeps its reference.
const unsigned char* Sample::data() const noexcept { return of(serdata_)->bytes.data(); }
std::size_t Sample::size() const noexcept { return of(serdata_)->size; }

// Takes one entry at a time until it finds data or the reader is empty. With a state change queued
// before a sample, the first round drops the change and the second returns the sample.
support::Result<std::optional<Sample>> take_sample(Handle reader) {
    for (;;) {
        ddsi_serdata* sd = nullptr;
        dds_sample_info_t info;
        const dds_return_t n = dds_takecdr(reader, &sd, 1, &info, DDS_ANY_STATE);
        if (n < 0) return support::fail(dds_error("take a sample", n));
        if (n == 0) return std::optional<Sample>{};
        // Takes charge of the reference before the validity test, so an entry without data is
        // released at the end of its round.
        Sample sample(sd);
        // Instance state changes (a writer gone) come without data.
        if (info.valid_data) return std::optional<Sample>(std::move(sample));
    }
}

std::int32_t Reader::matched_writers() const {
    dds_subscription_matched_status_t st{};
    if (dds_get_subscription_matched_status(entity_.get(), &st) < 0) return 0;
    return static_cast<std::int32_t>(st.current_count);
}

support::Result<Reader> create_reader(Handle participant, Topic topic, const std::string& topic_name,
                                      const dds_qos* qos, DataCallback on_data) {
    Reader r;
    r.topic_ = std::move(topic);
    // The state must be complete before the reader is created, since data can arrive on another
    // thread before this function returns. For the same reason the callback gets the handle as an
    // argument and does not rely on `r`.
    r.state_ = std::make_shared<Reader::State>();
    r.state_->topic = topic_name;
    r.state_->on_data = std::move(on_data);
    ListenerPtr listener(dds_create_listener(nullptr));
    dds_lset_data_available_arg(listener.get(), on_data_available, r.state_.get(), false);
    dds_lset_requested_incompatible_qos_arg(listener.get(), on_requested_incompatible, &r.state_->topic, false);
    const dds_entity_t h = dds_create_reader(participant, r.topic_.entity.get(), qos, listener.get());
    if (h < 0) return support::fail(dds_error(fmt::format("create a reader of {}", topic_name), h));
    r.entity_ = Entity(h);
    return r;
}

support::Result<std::array<std::uint8_t, 16>> entity_guid(Handle entity) {
    dds_guid_t guid;
    const dds_return_t rc = dds_get_guid(entity, &guid);
    if (rc < 0) return support::fail(dds_error("read a GUID", rc));
    std::array<std::uint8_t, 16> out{};
    // Copies the 16 bytes in the order in which CycloneDDS stores them.
    std::memcpy(out.data(), guid.v, out.size());
    return out;
}

}  // namespace plugin_ros2::dds

namespace plugin_ros2::dds {

std::uint64_t instance_handle(Handle entity) {
    dds_instance_handle_t h = 0;
    // Failure is reported as 0, which DDS uses for no instance.
    if (dds_get_instance_handle(entity, &h) < 0) return 0;
    return h;
}

}  // namespace plugin_ros2::dds

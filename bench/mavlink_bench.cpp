// Cost of decoding MAVLink payloads of the common dialect by message id (a table lookup and
// the field reads), of the whole receive path of one frame, and of encoding.
#include <benchmark/benchmark.h>

#include <vector>

#include "mavlink-dialects/frame/frame.hpp"
#include "mavlink-dialects/mavlink/dialects/common/common.hpp"

namespace {

using namespace mavlink_dialects;
using namespace mavlink_dialects::common;

// A full-length MAVLink 2 payload of `R` whose bytes are all valid for it.
template <class R>
MessagePayload sample_payload() {
    std::vector<std::uint8_t> bytes(R::V2_LENGTH);
    for (std::size_t i = 0; i < bytes.size(); ++i) bytes[i] = static_cast<std::uint8_t>(i * 37 + 11);
    MessagePayload p = MessagePayload::make(R::ID, bytes, MavLinkVersion::V2);
    // enumeration fields: the decoder must accept them, so zero (a member of these messages' enums)
    const auto& m = common::detail::message_layouts[R::INDEX];
    std::size_t off = 0;
    for (std::size_t i = 0; i < m.wire_fields; ++i) {
        const auto& w = m.wire[i];
        if (w.kind == mavlink_dialects::detail::ValueKind::Enum) std::fill_n(p.bytes.begin() + off, w.count * w.wire_size, 0);
        off += std::size_t{w.count} * w.wire_size;
    }
    return p;
}

template <class R>
void BM_DecodeById(benchmark::State& state) {
    const MessagePayload p = sample_payload<R>();
    if (!decode_common_message(p)) state.SkipWithError("sample does not decode");
    for (auto _ : state) {
        auto msg = decode_common_message(p);
        benchmark::DoNotOptimize(msg);
    }
}
// HEARTBEAT: 9 bytes, three enumerations and a flag set
BENCHMARK(BM_DecodeById<Heartbeat>)->Name("BM_DecodeById/Heartbeat_9B");
// ATTITUDE: 28 bytes of plain numbers
BENCHMARK(BM_DecodeById<Attitude>)->Name("BM_DecodeById/Attitude_28B");
// LOCAL_POSITION_NED_COV: 225 bytes, a 45-element float array and an enumeration
BENCHMARK(BM_DecodeById<LocalPositionNedCov>)->Name("BM_DecodeById/LocalPositionNedCov_225B");
// OBSTACLE_DISTANCE: 167 bytes, a 72-element u16 array and two enumerations
BENCHMARK(BM_DecodeById<ObstacleDistance>)->Name("BM_DecodeById/ObstacleDistance_167B");

// A received HEARTBEAT frame: read, checksum checked with the table's CRC extra, decoded.
void BM_ReceiveHeartbeatFrame(benchmark::State& state) {
    Heartbeat hb;
    hb.type_ = MavType::Quadrotor;
    hb.autopilot = MavAutopilot::Px4;
    hb.base_mode = MavModeFlag{0x81};
    hb.custom_mode = 65536;
    hb.mavlink_version = 3;
    const auto wire = *MavLinkFrame::build(1, 1, 1, *encode_message(hb, MavLinkVersion::V2), Heartbeat::CRC_EXTRA).serialize();
    for (auto _ : state) {
        std::span<const std::uint8_t> view(wire);
        auto frame = read_frame(view);
        const auto* info = find_message_info(frame->message_id());
        if (info == nullptr || !frame->checksum_matches(info->crc_extra)) state.SkipWithError("bad frame");
        auto msg = decode_common_message(frame->payload);
        benchmark::DoNotOptimize(msg);
    }
}
BENCHMARK(BM_ReceiveHeartbeatFrame);

void BM_EncodeHeartbeat(benchmark::State& state) {
    Heartbeat hb;
    hb.type_ = MavType::Quadrotor;
    hb.custom_mode = 65536;
    hb.mavlink_version = 3;
    for (auto _ : state) {
        auto p = encode_message(hb, MavLinkVersion::V2);
        benchmark::DoNotOptimize(p);
    }
}
BENCHMARK(BM_EncodeHeartbeat);

}  // namespace

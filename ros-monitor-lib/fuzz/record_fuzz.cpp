// libFuzzer entry: bytes as one update record of the ROS graph monitor's stream. Built only by
// scripts/fuzz-ros-monitor, which defines VANTOREL_FUZZ_TARGET.
//
// A record that decodes encodes to one that decodes to the same event.

#ifdef VANTOREL_FUZZ_TARGET

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <span>
#include <string>

#include "ros-monitor-lib/record.hpp"

namespace record = ros_monitor_lib::record;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    auto event = record::decode_update_record(std::span<const std::uint8_t>(data, size));
    if (!event) return 0;
    const std::string bytes = record::encode_update_record(7, *event);
    auto again = record::decode_update_record(
        std::span<const std::uint8_t>(reinterpret_cast<const std::uint8_t*>(bytes.data()), bytes.size()));
    if (!again || !(*again == *event)) std::abort();
    return 0;
}

#endif

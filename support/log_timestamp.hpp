#pragma once
// The time stamp that heads every log record.

#include <chrono>
#include <string>

namespace support::log {

// `now` as a record's time stamp: UTC to the microsecond, "2026-12-16T04:27:38.123456Z".
std::string timestamp_text(std::chrono::system_clock::time_point now);

}  // namespace support::log

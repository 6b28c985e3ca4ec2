#pragma once
// Tests' capture of log records: while a LogCapture lives, every record that its filter lets
// through is kept (target, level, message) instead of being written. Safe against records
// written on other threads.

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "support/log.hpp"

namespace support::log::testing {

struct LogRecord {
    Level level;
    std::string target;
    std::string message;
};

class LogCapture {
public:
    explicit LogCapture(std::string_view filter = "trace") {
        install(Filter::parse(filter), false);
        set_writer([this](Level level, std::string_view line) {
            // "<timestamp>  LEVEL target: message"
            std::string_view rest = line.substr(std::min(line.size(), std::size_t{27}));
            rest.remove_prefix(std::min(rest.size(), rest.find_first_not_of(' ')));
            rest.remove_prefix(std::min(rest.size(), rest.find(' ') + 1));
            const std::size_t colon = rest.find(": ");
            std::lock_guard lock(mutex_);
            records_.push_back({level, std::string(rest.substr(0, colon)),
                                colon == std::string_view::npos ? std::string() : std::string(rest.substr(colon + 2))});
            added_.notify_all();
        });
    }
    LogCapture(const LogCapture&) = delete;
    LogCapture& operator=(const LogCapture&) = delete;
    ~LogCapture() {
        set_writer({});
        install(Filter::with_default(Level::info), false);
    }

    [[nodiscard]] std::vector<LogRecord> records() const {
        std::lock_guard lock(mutex_);
        return records_;
    }
    void clear() {
        std::lock_guard lock(mutex_);
        records_.clear();
    }
    // The messages of one level, in order.
    [[nodiscard]] std::vector<std::string> at(Level level) const {
        std::vector<std::string> out;
        for (const auto& r : records())
            if (r.level == level) out.push_back(r.message);
        return out;
    }
    // The messages of one target (and level, unless off), in order.
    [[nodiscard]] std::vector<std::string> messages(std::string_view target, Level level = Level::off) const {
        std::vector<std::string> out;
        for (const auto& r : records())
            if (r.target == target && (level == Level::off || r.level == level)) out.push_back(r.message);
        return out;
    }
    [[nodiscard]] std::size_t count(std::string_view message) const {
        const auto all = records();
        return static_cast<std::size_t>(
            std::count_if(all.begin(), all.end(), [&](const LogRecord& r) { return r.message == message; }));
    }
    [[nodiscard]] bool has(std::string_view message) const { return count(message) > 0; }
    // Whether `message` is logged within `limit`: for a record that another thread writes after
    // something the test can observe directly.
    [[nodiscard]] bool wait_for(std::string_view message, std::chrono::milliseconds limit) const {
        std::unique_lock lock(mutex_);
        return added_.wait_for(lock, limit, [&] {
            return std::any_of(records_.begin(), records_.end(), [&](const LogRecord& r) { return r.message == message; });
        });
    }
    [[nodiscard]] bool has_prefix(std::string_view prefix) const {
        const auto all = records();
        return std::any_of(all.begin(), all.end(), [&](const LogRecord& r) { return r.message.starts_with(prefix); });
    }

private:
    mutable std::mutex mutex_;
    mutable std::condition_variable added_;
    std::vector<LogRecord> records_;
};

}  // namespace support::log::testing

#pragma once
// Running a monitor in tests: an io_context on two threads, a child program written as a shell
// script, a named pipe through which a test feeds the child's output, and blocking reads of a
// subscription's items with a deadline.

#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <future>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/use_future.hpp>
#include <gtest/gtest.h>

#include "plugin-ros2/tests/ros2_test_support.hpp"
#include "ros-monitor-lib/json.hpp"
#include "ros-monitor-lib/lib.hpp"
#include "ros-monitor-lib/record.hpp"

namespace ros_monitor_lib::testing {

namespace asio = boost::asio;
namespace fs = std::filesystem;
using namespace std::chrono_literals;
using plugin_ros2::testing::LogCapture;
using plugin_ros2::testing::TempDir;

// An item as text: the event's JSON form, "closed", or "lagged by N".
inline std::string item_text(const RosGraphEventStream::Item& item) {
    if (item) return types::serialize_ros_graph_event(**item);
    return item.error().kind == RosGraphRecvError::Kind::closed ? "closed"
                                                               : "lagged by " + std::to_string(item.error().missed);
}

inline std::string frames(const std::vector<types::RosGraphEvent>& events) {
    std::string out;
    std::uint64_t sequence = 0;
    for (const auto& e : events) record::append_frame(out, sequence++, e);
    return out;
}

inline std::string json(const types::RosGraphEvent& e) { return types::serialize_ros_graph_event(e); }

// The write end of a named pipe that the child reads.
class Fifo {
public:
    explicit Fifo(fs::path path) : path_(std::move(path)) {
        if (::mkfifo(path_.c_str(), 0600) != 0) throw std::runtime_error("mkfifo failed");
    }
    ~Fifo() { close(); }
    const fs::path& path() const { return path_; }

    // Waits until the child has opened the pipe for reading.
    bool open(std::chrono::milliseconds limit = 10s) {
        const auto deadline = std::chrono::steady_clock::now() + limit;
        while (std::chrono::steady_clock::now() < deadline) {
            fd_ = ::open(path_.c_str(), O_WRONLY | O_NONBLOCK | O_CLOEXEC);
            if (fd_ >= 0) {
                ::fcntl(fd_, F_SETFL, ::fcntl(fd_, F_GETFL) & ~O_NONBLOCK);
                return true;
            }
            std::this_thread::sleep_for(5ms);
        }
        return false;
    }
    bool write(std::string_view bytes) {
        while (!bytes.empty()) {
            const ssize_t n = ::write(fd_, bytes.data(), bytes.size());
            if (n <= 0) return false;
            bytes.remove_prefix(static_cast<std::size_t>(n));
        }
        return true;
    }
    void close() {
        if (fd_ >= 0) ::close(fd_);
        fd_ = -1;
    }

private:
    fs::path path_;
    int fd_ = -1;
};

class MonitorTest : public ::testing::Test {
protected:
    void SetUp() override {
        ::signal(SIGPIPE, SIG_IGN);  // a child that is gone shows as a failed write
        for (int i = 0; i < 2; ++i) threads_.emplace_back([this] { io_.run(); });
    }
    void TearDown() override {
        monitor_.reset();
        work_.reset();
        io_.stop();
        for (auto& t : threads_) t.join();
    }

    // The child: a shell script with `body`; "$DIR" is the test's folder.
    fs::path script(const std::string& body) {
        const fs::path path = dir_ / "monitor";
        plugin_ros2::testing::write_file(path, "#!/bin/sh\nDIR='" + dir_.path().string() + "'\n" + body + "\n");
        fs::permissions(path, fs::perms::owner_all);
        return path;
    }

    RosMonitor& start(const fs::path& program, std::chrono::milliseconds min_run = restart_after) {
        monitor_.emplace(new_ros_monitor(io_.get_executor(), program, min_run));
        return *monitor_;
    }

    std::optional<RosGraphEventStream> subscribe() { return subscribe_ros_graph(*monitor_); }

    // Up to `count` items, each within `limit` of the one before.
    std::vector<std::string> read(RosGraphEventStream& stream, std::size_t count, std::chrono::milliseconds limit = 5s) {
        auto body = [](RosGraphEventStream& s, std::size_t n,
                       std::chrono::milliseconds each) -> asio::awaitable<std::vector<std::string>> {
            using namespace asio::experimental::awaitable_operators;
            std::vector<std::string> out;
            const asio::any_io_executor ex = co_await asio::this_coro::executor;
            asio::steady_timer timer(ex);
            while (out.size() < n) {
                timer.expires_after(each);
                std::variant<std::optional<RosGraphEventStream::Item>, std::monostate> r =
                    co_await (s.next() || timer.async_wait(asio::use_awaitable));
                if (r.index() == 1) break;
                const std::optional<RosGraphEventStream::Item>& item = std::get<0>(r);
                if (!item) {
                    out.push_back("ended");
                    break;
                }
                out.push_back(item_text(*item));
            }
            co_return out;
        };
        return asio::co_spawn(io_, body(stream, count, limit), asio::use_future).get();
    }

    // Waits (bounded) for the reader task to finish.
    bool stopped(std::chrono::milliseconds limit = 10s) {
        const auto deadline = std::chrono::steady_clock::now() + limit;
        while (monitor_->is_running()) {
            if (std::chrono::steady_clock::now() >= deadline) return false;
            std::this_thread::sleep_for(5ms);
        }
        return true;
    }

    TempDir dir_;
    asio::io_context io_;
    std::optional<asio::executor_work_guard<asio::io_context::executor_type>> work_{asio::make_work_guard(io_)};
    std::vector<std::thread> threads_;
    std::optional<RosMonitor> monitor_;
};

}  // namespace ros_monitor_lib::testing

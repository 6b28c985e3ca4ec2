// Wake-up lateness and processor time of the time driver's precise-sleep service, beside the
// sleeper it replaced (blocking until 33 ms before each deadline, then yielding the processor
// until it has passed) and the floor, a plain loop of absolute sleeps
// (`clock_nanosleep(CLOCK_MONOTONIC, TIMER_ABSTIME)`, the thread's timer slack left as it is), in
// one run.
//
// For each rate a sleeper is asked for deadlines one period apart on a fixed schedule, as a
// periodic timer is, each by the wake-up before it on the sleeper's thread (as the time driver
// asks), and each wake-up notes when it came. Every sleeper runs at once, each
// on its own thread, for the same stretch. Lateness is the time from a deadline to its wake-up
// call on the sleeper's thread; the processor time is that thread's, as a share of one core
// over the run.
//
//     vantorel-sleep-bench [--seconds 30] [--rates 1,10,100,1000]
//
// With `--floor RATE`, the program is the floor alone as a process of its own, for a graph's
// timer to be put beside: it sleeps to absolute deadlines at RATE and prints the time of each
// wake-up as a log line does ("2024-01-31T12:00:00.123456Z tick"), until it is stopped.

#include <pthread.h>
#include <time.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <semaphore>
#include <string>
#include <thread>
#include <vector>

#include "exec-graph-agent/precise_sleep.hpp"

namespace {

using Clock = std::chrono::steady_clock;
using namespace std::chrono_literals;
using exec_graph_connector::time_driver::PreciseSleeper;

// The sleeper as it was: blocks until 33 ms before the deadline, then spins, yielding.
class SpinningSleeper {
public:
    explicit SpinningSleeper(std::function<void()> wake) : wake_(std::move(wake)) {}
    ~SpinningSleeper() {
        {
            std::lock_guard lock(mutex_);
            stop_ = true;
        }
        cv_.notify_all();
        if (thread_.joinable()) thread_.join();
    }
    void start(const PreciseSleeper::Starter& starter) { thread_ = starter([this] { run(); }); }
    void request(Clock::time_point deadline) {
        {
            std::lock_guard lock(mutex_);
            deadline_ = deadline;
        }
        cv_.notify_all();
    }

private:
    static constexpr auto spin_window = 33ms;
    void run() {
        std::unique_lock lock(mutex_);
        for (;;) {
            if (stop_) return;
            if (!deadline_) {
                cv_.wait(lock);
                continue;
            }
            const Clock::time_point due = *deadline_;
            const Clock::time_point now = Clock::now();
            if (now + spin_window < due) {
                cv_.wait_until(lock, due - spin_window);
                continue;
            }
            if (now < due) {
                lock.unlock();
                std::this_thread::yield();
                lock.lock();
                continue;
            }
            deadline_.reset();
            lock.unlock();
            wake_();
            lock.lock();
        }
    }
    std::function<void()> wake_;
    std::mutex mutex_;
    std::condition_variable cv_;
    std::optional<Clock::time_point> deadline_;
    bool stop_ = false;
    std::thread thread_;
};

struct Result {
    std::string kind;
    int rate = 0;
    std::vector<double> lateness_us;
    double cpu_share = 0;  // of one core
    double margin_us = -1;
    double wake_cost_us = -1;
};

double thread_cpu_seconds(clockid_t clock) {
    timespec ts{};
    clock_gettime(clock, &ts);
    return static_cast<double>(ts.tv_sec) + static_cast<double>(ts.tv_nsec) * 1e-9;
}

timespec monotonic_timespec(Clock::time_point t) {
    const auto ns = std::chrono::duration_cast<std::chrono::nanoseconds>(t.time_since_epoch()).count();
    return timespec{static_cast<time_t>(ns / 1'000'000'000), static_cast<long>(ns % 1'000'000'000)};
}

// Runs the floor at `rate` from `first` until `end`, on this thread.
void measure_floor(Result& out, int rate, Clock::time_point first, Clock::time_point end) {
    const auto period = std::chrono::duration_cast<Clock::duration>(std::chrono::nanoseconds(1'000'000'000 / rate));
    const double cpu_before = thread_cpu_seconds(CLOCK_THREAD_CPUTIME_ID);
    const Clock::time_point began = Clock::now();
    for (Clock::time_point due = first; due < end; due += period) {
        const timespec at = monotonic_timespec(due);
        while (clock_nanosleep(CLOCK_MONOTONIC, TIMER_ABSTIME, &at, nullptr) == EINTR) {
        }
        out.lateness_us.push_back(std::chrono::duration<double, std::micro>(Clock::now() - due).count());
    }
    out.cpu_share = (thread_cpu_seconds(CLOCK_THREAD_CPUTIME_ID) - cpu_before) /
                    std::chrono::duration<double>(Clock::now() - began).count();
}

// The floor as a process: a line per wake-up, stamped with the wall clock, until stopped.
int floor_process(int rate) {
    const auto period = std::chrono::duration_cast<Clock::duration>(std::chrono::nanoseconds(1'000'000'000 / rate));
    for (Clock::time_point due = Clock::now() + period;; due += period) {
        const timespec at = monotonic_timespec(due);
        while (clock_nanosleep(CLOCK_MONOTONIC, TIMER_ABSTIME, &at, nullptr) == EINTR) {
        }
        timespec wall{};
        clock_gettime(CLOCK_REALTIME, &wall);
        tm utc{};
        gmtime_r(&wall.tv_sec, &utc);
        char stamp[32];
        std::strftime(stamp, sizeof stamp, "%Y-%m-%dT%H:%M:%S", &utc);
        std::printf("%s.%06ldZ tick\n", stamp, wall.tv_nsec / 1000);
        std::fflush(stdout);
    }
}

// Runs one sleeper at `rate` from `first` until `end`. Each wake-up asks for the next deadline
// itself, on the sleeper's thread, as the time driver does when it fires its timers there.
template <class Sleeper>
void measure(Result& out, int rate, Clock::time_point first, Clock::time_point end) {
    const auto period = std::chrono::duration_cast<Clock::duration>(std::chrono::nanoseconds(1'000'000'000 / rate));
    std::binary_semaphore done(0);
    Clock::time_point due = first;
    Sleeper* self = nullptr;
    Sleeper sleeper([&] {
        out.lateness_us.push_back(std::chrono::duration<double, std::micro>(Clock::now() - due).count());
        due += period;
        if (due < end)
            self->request(due);
        else
            done.release();
    });
    self = &sleeper;
    pthread_t handle{};
    sleeper.start([&](std::function<void()> body) {
        std::thread t(std::move(body));
        handle = t.native_handle();
        return t;
    });
    clockid_t cpu_clock{};
    pthread_getcpuclockid(handle, &cpu_clock);
    const double cpu_before = thread_cpu_seconds(cpu_clock);
    const Clock::time_point began = Clock::now();
    sleeper.request(due);
    done.acquire();
    const double cpu = thread_cpu_seconds(cpu_clock) - cpu_before;
    out.cpu_share = cpu / std::chrono::duration<double>(Clock::now() - began).count();
    if constexpr (std::is_same_v<Sleeper, PreciseSleeper>) {
        out.margin_us = std::chrono::duration<double, std::micro>(sleeper.margin()).count();
        out.wake_cost_us = std::chrono::duration<double, std::micro>(sleeper.wake_cost()).count();
    }
}

double quantile(std::vector<double> v, double q) {
    std::sort(v.begin(), v.end());
    const auto i = static_cast<std::size_t>(q * static_cast<double>(v.size() - 1) + 0.5);
    return v[std::min(i, v.size() - 1)];
}

std::vector<int> parse_rates(const char* text) {
    std::vector<int> out;
    for (const char* p = text; *p != '\0';) {
        char* next = nullptr;
        const long r = std::strtol(p, &next, 10);
        if (next == p || r <= 0 || r > 100000) return {};
        out.push_back(static_cast<int>(r));
        p = *next == ',' ? next + 1 : next;
    }
    return out;
}

}  // namespace

int main(int argc, char** argv) {
    double seconds = 30;
    std::vector<int> rates = {1, 10, 100, 1000};
    for (int i = 1; i < argc; ++i) {
        const std::string arg = argv[i];
        if (arg == "--seconds" && i + 1 < argc) {
            seconds = std::atof(argv[++i]);
        } else if (arg == "--rates" && i + 1 < argc) {
            rates = parse_rates(argv[++i]);
        } else if (arg == "--floor" && i + 1 < argc) {
            const std::vector<int> rate = parse_rates(argv[++i]);
            if (rate.size() != 1) {
                std::fprintf(stderr, "--floor takes one rate in Hz\n");
                return 2;
            }
            return floor_process(rate[0]);
        } else {
            std::fprintf(stderr, "usage: %s [--seconds 30] [--rates 1,10,100,1000] | --floor RATE\n", argv[0]);
            return 2;
        }
    }
    if (!(seconds > 0) || rates.empty()) {
        std::fprintf(stderr, "--seconds must be positive and --rates a list of rates in Hz\n");
        return 2;
    }
    std::vector<Result> results;
    for (int rate : rates) {
        results.push_back(Result{"floor", rate});
        results.push_back(Result{"spin 33 ms", rate});
        results.push_back(Result{"new", rate});
    }
    // The sleepers' deadlines are spread over the first period so that they do not coincide.
    const Clock::time_point start = Clock::now() + 100ms;
    const Clock::time_point end = start + std::chrono::duration_cast<Clock::duration>(std::chrono::duration<double>(seconds));
    std::vector<std::thread> threads;
    for (std::size_t i = 0; i < results.size(); ++i) {
        Result& r = results[i];
        const Clock::time_point first = start + std::chrono::microseconds(1'000'000 / r.rate) * (i + 1) / (results.size() + 1);
        if (i % 3 == 0)
            threads.emplace_back([&r, first, end] { measure_floor(r, r.rate, first, end); });
        else if (i % 3 == 1)
            threads.emplace_back([&r, first, end] { measure<SpinningSleeper>(r, r.rate, first, end); });
        else
            threads.emplace_back([&r, first, end] { measure<PreciseSleeper>(r, r.rate, first, end); });
    }
    for (std::thread& t : threads) t.join();

    std::printf("%-10s %7s %7s %11s %11s %11s %9s %10s %10s\n", "sleeper", "rate", "wakes", "median us", "p99 us",
                "worst us", "cpu %", "margin us", "wait us");
    for (const Result& r : results) {
        if (r.lateness_us.empty()) continue;
        std::printf("%-10s %5d Hz %7zu %11.1f %11.1f %11.1f %9.2f", r.kind.c_str(), r.rate, r.lateness_us.size(),
                    quantile(r.lateness_us, 0.5), quantile(r.lateness_us, 0.99),
                    *std::max_element(r.lateness_us.begin(), r.lateness_us.end()), 100 * r.cpu_share);
        if (r.margin_us >= 0)
            std::printf(" %10.1f %10.1f\n", r.margin_us, r.wake_cost_us);
        else
            std::printf(" %10s %10s\n", "-", "-");
    }
    return 0;
}

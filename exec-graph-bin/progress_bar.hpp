#pragma once
// A one-line progress bar for byte counts, drawn on standard error when it is a terminal:
//     ⠙ [00:00:03] [##########>---------] 1.25 MiB/2.00 MiB (1.8s)
// (spinner, elapsed time, bar, bytes done and total, estimated time left). Redrawn in place
// at most ten times a second; `finish` draws it full one last time and ends the line.

#include <chrono>
#include <cstdint>
#include <string>

namespace vantorel_agent {

// "12.5s": the estimated time left, in seconds with one decimal.
[[nodiscard]] std::string eta_text(double seconds);
// "512 B", "1.50 KiB", "2.00 MiB", ...
[[nodiscard]] std::string human_bytes(std::uint64_t bytes);

struct ProgressLook {
    std::size_t width = 80;  // terminal columns
    bool colour = true;
    unsigned tick = 0;  // which spinner frame
};

// The line for `position` of `total` after `elapsed`, without the carriage return.
[[nodiscard]] std::string progress_line(std::uint64_t position, std::uint64_t total, std::chrono::duration<double> elapsed,
                                        const ProgressLook& look);

class ProgressBar {
public:
    explicit ProgressBar(std::uint64_t total);
    ProgressBar(const ProgressBar&) = delete;
    ProgressBar& operator=(const ProgressBar&) = delete;
    // An unfinished bar stays as it was drawn; the line ends.
    ~ProgressBar();

    void advance(std::uint64_t bytes);
    void finish();

private:
    void draw();

    std::uint64_t total_;
    std::uint64_t position_ = 0;
    bool visible_;
    bool colour_;
    unsigned tick_ = 0;
    std::chrono::steady_clock::time_point start_;
    std::chrono::steady_clock::time_point last_draw_;
};

}  // namespace vantorel_agent

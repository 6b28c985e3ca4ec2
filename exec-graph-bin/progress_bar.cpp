/*
 * Draws a byte-count progress line in place on standard error. progress_line builds the text
 * purely from its arguments, while ProgressBar holds the count, clock and spinner state and
 * decides when to draw. The constructor draws first, advance redraws at intervals, and finish or
 * the destructor ends the line. Without a terminal, nothing is written.
 */
#include "exec-graph-bin/progress_bar.hpp"

#include <sys/ioctl.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cstdio>
#include <cstdlib>
#include <string_view>

#include <fmt/core.h>

namespace vantorel_agent {

namespace {

constexpr std::array<std::string_view, 8> spinner{"⠁", "⠂", "⠄", "⡀", "⢀", "⠠", "⠐", "⠈"};
constexpr std::string_view green = "\x1b[32m", cyan = "\x1b[36m", blue = "\x1b[34m", reset = "\x1b[0m";
constexpr auto redraw_every = std::chrono::milliseconds(100);

// A terminal may report zero columns, so that falls back to 80 just like a failed query.
std::size_t terminal_width() {
    winsize size{};
    if (ioctl(STDERR_FILENO, TIOCGWINSZ, &size) == 0 && size.ws_col > 0) return size.ws_col;
    return 80;
}

}  // namespace

std::string eta_text(double seconds) { return fmt::format("{:.1f}s", std::max(seconds, 0.0)); }

std::string human_bytes(std::uint64_t bytes) {
    constexpr std::array<std::string_view, 6> units{"KiB", "MiB", "GiB", "TiB", "PiB", "EiB"};
    if (bytes < 1024) return fmt::format("{} B", bytes);
    double value = static_cast<double>(bytes) / 1024;
    std::size_t unit = 0;
    // 1536 bytes give "1.50 KiB". The unit bound keeps the index inside the table.
    while (value >= 1024 && unit + 1 < units.size()) {
        value /= 1024;
        ++unit;
    }
    return fmt::format("{:.2f} {}", value, units[unit]);
}

std::string progress_line(std::uint64_t position, std::uint64_t total, std::chrono::duration<double> elapsed,
                          const ProgressLook& look) {
    const double seconds = elapsed.count();
    // Capping keeps total - shown from wrapping when more bytes arrive than announced.
    const std::uint64_t shown = std::min(position, total);
    // Assumes the average rate so far continues: 30 of 120 bytes after 3 s leaves 3 * 90 / 30 = 9
    // s.
    const double left = shown == 0 ? 0.0 : seconds * static_cast<double>(total - shown) / static_cast<double>(shown);
    const auto whole = static_cast<std::uint64_t>(seconds);
    std::string head = fmt::format(" [{:02}:{:02}:{:02}] [", whole / 3600, whole / 60 % 60, whole % 60);
    std::string tail = fmt::format("] {}/{} ({})", human_bytes(position), human_bytes(total), eta_text(left));
    // the spinner takes one column; the bar takes what the rest leaves, at least 10
    const std::size_t fixed = 1 + head.size() + tail.size();
    // With width 80, a 13-character head and a 26-character tail, fixed is 40 and the bar 40; 1.25
    // of 2.00 MiB then fills 25 cells. Colour codes take no columns and aren't counted.
    const std::size_t bar = look.width > fixed + 10 ? look.width - fixed : 10;
    const std::size_t filled = total == 0 ? bar : static_cast<std::size_t>(bar * shown / total);

    std::string line;
    if (look.colour) line += green;
    line += spinner[look.tick % spinner.size()];
    if (look.colour) line += reset;
    line += head;
    if (look.colour) line += cyan;
    line.append(filled, '#');
    // The arrow takes one cell, and the guard stops the subtraction from wrapping on a full bar.
    if (filled < bar) {
        line += '>';
        if (look.colour) line += blue;
        line.append(bar - filled - 1, '-');
    }
    if (look.colour) line += reset;
    line += tail;
    return line;
}

ProgressBar::ProgressBar(std::uint64_t total)
    : total_(total),
      visible_(isatty(STDERR_FILENO) == 1),
      colour_(std::getenv("NO_COLOR") == nullptr || *std::getenv("NO_COLOR") == '\0'),
      start_(std::chrono::steady_clock::now()) {
    if (visible_) draw();
}

ProgressBar::~ProgressBar() {
    if (visible_) std::fputc('\n', stderr);
}

void ProgressBar::advance(std::uint64_t bytes) {
    // Bytes are counted even when the redraw is skipped, so the next draw catches up.
    position_ += bytes;
    if (visible_ && std::chrono::steady_clock::now() - last_draw_ >= redraw_every) draw();
}

void ProgressBar::finish() {
    if (!visible_) return;
    position_ = std::max(position_, total_);
    draw();
    std::fputc('\n', stderr);
    std::fflush(stderr);
    // Keeps the destructor from ending the line twice and later advances from drawing.
    visible_ = false;
}

void ProgressBar::draw() {
    // Set before the line is built, because the elapsed time is computed from it.
    last_draw_ = std::chrono::steady_clock::now();
    ProgressLook look{.width = terminal_width(), .colour = colour_, .tick = tick_++};
    std::string line = progress_line(position_, total_, last_draw_ - start_, look);
    // return to the line's start and clear what a longer line left behind
    std::fprintf(stderr, "\r%s\x1b[K", line.c_str());
    std::fflush(stderr);
}

}  // namespace vantorel_agent

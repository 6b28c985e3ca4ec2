#pragma once
// The debugger's prompt: a line editor with emacs key bindings and an in-memory history of
// 1000 lines. The prompt has a left text, given per read, and on the right the local date
// and time. Ctrl-C and Ctrl-D (on an empty line) end the read with a signal of their own.

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <variant>

#include "support/error.hpp"

namespace vantorel_agent::dbg {

enum class LineSignal : std::uint8_t { CtrlC, CtrlD };

// "CtrlC", "CtrlD".
[[nodiscard]] std::string_view line_signal_name(LineSignal signal) noexcept;

// A line (without its line end), a signal, or the editor's input or output error.
using ReadLine = std::variant<std::string, LineSignal, support::Error>;

// "%m/%d/%Y %I:%M:%S %p" of the local time now.
[[nodiscard]] std::string prompt_clock_text();

class LineEditor {
public:
    // The editor on standard input and output; "the line editor cannot start: ..." when
    // it cannot be set up.
    [[nodiscard]] static support::Result<LineEditor> create();

    LineEditor(LineEditor&&) noexcept;
    LineEditor& operator=(LineEditor&&) noexcept;
    ~LineEditor();

    // Shows `left` followed by the indicator "〉" and reads one line. Non-empty lines go
    // into the history.
    [[nodiscard]] ReadLine read_line(std::string_view left);

private:
    struct Impl;
    explicit LineEditor(std::unique_ptr<Impl> impl);
    std::unique_ptr<Impl> impl_;
};

}  // namespace vantorel_agent::dbg

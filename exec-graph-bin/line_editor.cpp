#include "exec-graph-bin/line_editor.hpp"

#include <histedit.h>
#include <langinfo.h>

#include <cerrno>
#include <clocale>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <optional>
#include <utility>

#include <fmt/core.h>

namespace vantorel_agent::dbg {

namespace {

constexpr int history_size = 1000;
constexpr std::string_view indicator = "〉";

// The prompt and the indicator are UTF-8: the editor measures them with the character
// type of the locale, so a locale of single-byte characters is replaced by a UTF-8 one.
void use_utf8_characters() {
    if (MB_CUR_MAX > 1) return;
    if (std::setlocale(LC_CTYPE, "") != nullptr && MB_CUR_MAX > 1) return;
    if (std::setlocale(LC_CTYPE, "C.UTF-8") == nullptr) std::setlocale(LC_CTYPE, "C");
}

}  // namespace

std::string_view line_signal_name(LineSignal signal) noexcept {
    return signal == LineSignal::CtrlC ? "CtrlC" : "CtrlD";
}

std::string prompt_clock_text() {
    const std::time_t now = std::time(nullptr);
    std::tm local{};
    localtime_r(&now, &local);
    char text[64];
    const std::size_t n = std::strftime(text, sizeof text, "%m/%d/%Y %I:%M:%S %p", &local);
    return std::string(text, n);
}

struct LineEditor::Impl {
    EditLine* editor = nullptr;
    History* history = nullptr;
    std::string left;        // the left prompt of the current read
    std::string right;       // the clock of the current redraw
    std::optional<LineSignal> signal;

    Impl() = default;
    Impl(const Impl&) = delete;
    Impl& operator=(const Impl&) = delete;
    ~Impl() {
        if (editor != nullptr) el_end(editor);
        if (history != nullptr) history_end(history);
    }

    static Impl& of(EditLine* editor) {
        void* data = nullptr;
        el_get(editor, EL_CLIENTDATA, &data);
        return *static_cast<Impl*>(data);
    }
    static char* left_prompt(EditLine* editor) { return of(editor).left.data(); }
    static char* right_prompt(EditLine* editor) {
        Impl& self = of(editor);
        self.right = prompt_clock_text();
        return self.right.data();
    }
    // Ctrl-C reaches the editor as a character (the terminal's signal keys are off while it
    // edits) and ends the read.
    static unsigned char on_ctrl_c(EditLine* editor, int) {
        Impl& self = of(editor);
        self.signal = LineSignal::CtrlC;
        std::fputs("\n", stdout);
        std::fflush(stdout);
        return CC_EOF;
    }
    // Ctrl-D ends the read on an empty line and deletes the character under the cursor
    // otherwise.
    static unsigned char on_ctrl_d(EditLine* editor, int) {
        const LineInfo* line = el_line(editor);
        if (line->buffer == line->lastchar) {
            of(editor).signal = LineSignal::CtrlD;
            std::fputs("\n", stdout);
            std::fflush(stdout);
            return CC_EOF;
        }
        if (line->cursor == line->lastchar) return CC_ERROR;
        el_cursor(editor, 1);
        el_deletestr(editor, 1);
        return CC_REFRESH;
    }
};

LineEditor::LineEditor(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}
LineEditor::LineEditor(LineEditor&&) noexcept = default;
LineEditor& LineEditor::operator=(LineEditor&&) noexcept = default;
LineEditor::~LineEditor() = default;

support::Result<LineEditor> LineEditor::create() {
    use_utf8_characters();
    auto impl = std::make_unique<Impl>();
    impl->history = history_init();
    if (impl->history == nullptr) return support::fail("the line editor cannot start: no history");
    HistEvent event;
    history(impl->history, &event, H_SETSIZE, history_size);
    history(impl->history, &event, H_SETUNIQUE, 0);

    impl->editor = el_init("vantorel-agent", stdin, stdout, stderr);
    if (impl->editor == nullptr)
        return support::fail(fmt::format("the line editor cannot start: {}", std::strerror(errno)));
    EditLine* el = impl->editor;
    el_set(el, EL_CLIENTDATA, impl.get());
    el_set(el, EL_EDITOR, "emacs");
    el_set(el, EL_HIST, history, impl->history);
    el_set(el, EL_PROMPT, &Impl::left_prompt);
    el_set(el, EL_RPROMPT, &Impl::right_prompt);
    // Ctrl-C is read as a key, not sent as a signal, while a line is edited.
    el_set(el, EL_SETTY, "-d", "-isig", nullptr);
    // The wide form: the editor keeps these texts without copying them (the narrow form
    // copies them and never frees the copies).
    el_wset(el, EL_ADDFN, L"vantorel-ctrl-c", L"end the prompt with Ctrl-C", &Impl::on_ctrl_c);
    el_wset(el, EL_ADDFN, L"vantorel-ctrl-d", L"end the prompt with Ctrl-D or delete a character", &Impl::on_ctrl_d);
    el_set(el, EL_BIND, "^C", "vantorel-ctrl-c", nullptr);
    el_set(el, EL_BIND, "^D", "vantorel-ctrl-d", nullptr);
    return LineEditor(std::move(impl));
}

ReadLine LineEditor::read_line(std::string_view left) {
    Impl& self = *impl_;
    self.left.assign(left);
    self.left += indicator;
    self.signal.reset();
    // The terminal may have changed size since the last prompt (no signal handler tells).
    el_resize(self.editor);
    int count = 0;
    errno = 0;
    const char* line = el_gets(self.editor, &count);
    if (line == nullptr || count <= 0) {
        if (self.signal) return *self.signal;
        // Without a terminal the editor reports a failed read as the end of the input,
        // leaving the cause in errno.
        const int error = errno;
        if (count < 0 || error != 0) {
            return support::Error(fmt::format("cannot read a line: {}",
                                              error != 0 ? std::strerror(error) : "input or output error"));
        }
        return LineSignal::CtrlD;
    }
    std::string text(line, static_cast<std::size_t>(count));
    if (!text.empty() && text.back() == '\n') text.pop_back();
    if (!text.empty()) {
        HistEvent event;
        history(self.history, &event, H_ENTER, text.c_str());
    }
    return text;
}

}  // namespace vantorel_agent::dbg

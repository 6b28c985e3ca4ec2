/*
 * Joins an error and its causes into one text, compares errors by their whole chain of messages,
 * turns an exception into text, and ends the program after logging why.
 */
#include "support/error.hpp"

#include <cstdio>
#include <cstdlib>

#include "support/log.hpp"

namespace support {

std::string Error::chain() const {
    std::string out = message_;
    for (const Error* c = cause(); c != nullptr; c = c->cause()) {
        out += ": ";
        out += c->message_;
    }
    return out;
}

bool operator==(const Error& a, const Error& b) noexcept {
    if (a.message_ != b.message_) return false;
    // If either side has no cause, the two are equal only when both have none; past this line both
    // pointers can be dereferenced.
    if (!a.cause_ || !b.cause_) return !a.cause_ && !b.cause_;
    return *a.cause_ == *b.cause_;
}

std::string exception_text(const std::exception_ptr& error) {
    try {
        std::rethrow_exception(error);
    } catch (const std::exception& e) {
        return e.what();
    } catch (...) {
        return "unknown exception";
    }
}

void fatal(std::string_view text) noexcept {
    try {
        log::log(log::Level::error, "vantorel_agent", "{}", text);
        log::flush();
    } catch (...) {
        // Logging must not keep the program from stopping.
    }
    // The length is passed along because a string_view need not end in a zero byte.
    std::fprintf(stderr, "fatal: %.*s\n", static_cast<int>(text.size()), text.data());
    std::fflush(stderr);
    std::abort();
}

}  // namespace support

#pragma once
// Errors as values: a message with an optional cause, and the result type built on it.

#include <exception>
#include <expected>
#include <memory>
#include <string>
#include <string_view>
#include <utility>

namespace support {

class Error {
public:
    Error() = default;
    explicit Error(std::string message) : message_(std::move(message)) {}
    Error(std::string message, Error cause)
        : message_(std::move(message)), cause_(std::make_shared<const Error>(std::move(cause))) {}

    // The text of an error is its own message; causes are reached through cause().
    [[nodiscard]] const std::string& message() const noexcept { return message_; }
    [[nodiscard]] const Error* cause() const noexcept { return cause_.get(); }

    // The message followed by every cause, joined with ": ".
    [[nodiscard]] std::string chain() const;

    // Wraps this error as the cause of a new one with the given message.
    [[nodiscard]] Error context(std::string message) const& { return Error(std::move(message), *this); }
    [[nodiscard]] Error context(std::string message) && { return Error(std::move(message), std::move(*this)); }

    friend bool operator==(const Error& a, const Error& b) noexcept;

private:
    std::string message_;
    std::shared_ptr<const Error> cause_;
};

template <class T>
using Result = std::expected<T, Error>;

using Unexpected = std::unexpected<Error>;

// Shorthand for returning a failure: `return support::fail("unknown node type: {}")`.
inline Unexpected fail(std::string message) { return Unexpected(Error(std::move(message))); }
inline Unexpected fail(Error error) { return Unexpected(std::move(error)); }

// Adds context to the error of a result, keeping the original as its cause.
template <class T>
Result<T> context(Result<T> result, std::string message) {
    if (result) return result;
    return Unexpected(std::move(result.error()).context(std::move(message)));
}

// Same, with the message built only on failure.
template <class T, class F>
    requires std::is_invocable_r_v<std::string, F>
Result<T> with_context(Result<T> result, F&& make_message) {
    if (result) return result;
    return Unexpected(std::move(result.error()).context(std::forward<F>(make_message)()));
}

// Unwraps a result inside a function that returns a Result (or std::expected with a
// compatible error): evaluates to the value, or returns the error to the caller.
//   auto doc = VR_TRY(read_document(path));
// A GNU statement expression; not usable inside coroutines (use a named local there).
#define VR_TRY(...)                                                         \
    __extension__({                                                         \
        auto vr_try_result_ = (__VA_ARGS__);                                \
        if (!vr_try_result_) return ::std::unexpected(::std::move(vr_try_result_).error()); \
        ::std::move(vr_try_result_).value();                                \
    })

// Same for a result whose value is void or unused.
#define VR_TRY_VOID(...)                                                    \
    do {                                                                    \
        auto vr_try_result_ = (__VA_ARGS__);                                \
        if (!vr_try_result_) return ::std::unexpected(::std::move(vr_try_result_).error()); \
    } while (0)

// The text of an exception: its what(), or "unknown exception" for one of another type.
[[nodiscard]] std::string exception_text(const std::exception_ptr& error);

// Stops the program: logs the text at error level, writes it to standard error,
// flushes every log sink and aborts. For programming errors that input cannot reach.
[[noreturn]] void fatal(std::string_view text) noexcept;

}  // namespace support

#pragma once
// The one error type of a dialect: what decoding, encoding and the enumerations' validating
// conversions report. A plain value.

#include <cstddef>
#include <cstdint>
#include <expected>
#include <string>
#include <string_view>

#include "mavlink-dialects/frame/payload.hpp"

namespace mavlink_dialects {

class DialectError {
public:
    enum class Kind : std::uint8_t {
        UnsupportedMavLinkVersion,  // actual, minimal
        NotInDialect,               // message id
        InvalidEnumValue,           // enum_name
        InvalidV1PayloadSize,       // actual, expected
        V2PayloadIsTooLong,         // actual, maximum
    };

    static DialectError unsupported_mavlink_version(MavLinkVersion actual, MavLinkVersion minimal) noexcept {
        DialectError e(Kind::UnsupportedMavLinkVersion);
        e.actual_version_ = actual;
        e.minimal_version_ = minimal;
        return e;
    }
    static DialectError not_in_dialect(std::uint32_t id) noexcept {
        DialectError e(Kind::NotInDialect);
        e.id_ = id;
        return e;
    }
    // `enum_name` is a static text: the enumeration's dialect name ("MAV_TYPE").
    static DialectError invalid_enum_value(const char* enum_name) noexcept {
        DialectError e(Kind::InvalidEnumValue);
        e.enum_name_ = enum_name;
        return e;
    }
    static DialectError invalid_v1_payload_size(std::size_t actual, std::size_t expected) noexcept {
        DialectError e(Kind::InvalidV1PayloadSize);
        e.actual_ = actual;
        e.limit_ = expected;
        return e;
    }
    static DialectError v2_payload_is_too_long(std::size_t actual, std::size_t maximum) noexcept {
        DialectError e(Kind::V2PayloadIsTooLong);
        e.actual_ = actual;
        e.limit_ = maximum;
        return e;
    }

    [[nodiscard]] Kind kind() const noexcept { return kind_; }
    // UnsupportedMavLinkVersion
    [[nodiscard]] MavLinkVersion actual_version() const noexcept { return actual_version_; }
    [[nodiscard]] MavLinkVersion minimal_version() const noexcept { return minimal_version_; }
    // NotInDialect
    [[nodiscard]] std::uint32_t message_id() const noexcept { return id_; }
    // InvalidEnumValue
    [[nodiscard]] std::string_view enum_name() const noexcept { return enum_name_ ? enum_name_ : ""; }
    // InvalidV1PayloadSize, V2PayloadIsTooLong: the payload's length
    [[nodiscard]] std::size_t actual() const noexcept { return actual_; }
    // InvalidV1PayloadSize: the message's MAVLink 1 length
    [[nodiscard]] std::size_t expected() const noexcept { return limit_; }
    // V2PayloadIsTooLong: the message's MAVLink 2 length
    [[nodiscard]] std::size_t maximum() const noexcept { return limit_; }

    // The text form: `InvalidV1PayloadSize { actual: 10, expected: 9 }`,
    // `InvalidEnumValue { enum_name: "MAV_TYPE" }`, `NotInDialect(3)`.
    [[nodiscard]] std::string text() const;

    friend bool operator==(const DialectError& a, const DialectError& b) noexcept;

    DialectError() = default;

private:
    explicit DialectError(Kind k) noexcept : kind_(k) {}

    Kind kind_ = Kind::NotInDialect;
    MavLinkVersion actual_version_ = MavLinkVersion::V1;
    MavLinkVersion minimal_version_ = MavLinkVersion::V1;
    std::uint32_t id_ = 0;
    const char* enum_name_ = nullptr;
    std::size_t actual_ = 0;
    std::size_t limit_ = 0;
};

void debug_fmt(support::text::Formatter& f, const DialectError& e);

template <class T>
using DialectResult = std::expected<T, DialectError>;

}  // namespace mavlink_dialects

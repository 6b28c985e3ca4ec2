/*
 * Gives dialect errors their text form and their equality. Both switch on the error's kind and
 * read just the fields that kind fills, since the others keep their defaults and mean nothing. A
 * new kind therefore needs a case in each switch as well as a factory in the class.
 */
#include "mavlink-dialects/dialect/error.hpp"

#include <cstring>

#include "support/text/debug.hpp"

namespace mavlink_dialects {

void debug_fmt(support::text::Formatter& f, const DialectError& e) {
    using Kind = DialectError::Kind;
    switch (e.kind()) {
        case Kind::UnsupportedMavLinkVersion:
            f.debug_struct("UnsupportedMavLinkVersion")
                .field("actual", e.actual_version())
                .field("minimal", e.minimal_version())
                .finish();
            return;
        case Kind::NotInDialect:
            f.debug_tuple("NotInDialect").field(e.message_id()).finish();
            return;
        case Kind::InvalidEnumValue:
            f.debug_struct("InvalidEnumValue").field("enum_name", e.enum_name()).finish();
            return;
        case Kind::InvalidV1PayloadSize:
            f.debug_struct("InvalidV1PayloadSize").field("actual", e.actual()).field("expected", e.expected()).finish();
            return;
        case Kind::V2PayloadIsTooLong:
            f.debug_struct("V2PayloadIsTooLong").field("actual", e.actual()).field("maximum", e.maximum()).finish();
            return;
    }
}

std::string DialectError::text() const { return support::text::debug(*this); }

bool operator==(const DialectError& a, const DialectError& b) noexcept {
    // Kinds are compared first because the two payload size kinds share actual_ and limit_: 10
    // against 9 under one kind must not equal 10 against 9 under the other.
    if (a.kind_ != b.kind_) return false;
    using Kind = DialectError::Kind;
    switch (a.kind_) {
        case Kind::UnsupportedMavLinkVersion:
            return a.actual_version_ == b.actual_version_ && a.minimal_version_ == b.minimal_version_;
        case Kind::NotInDialect: return a.id_ == b.id_;
        // Compared as text through string_view, not by address, so equal names stored in two
        // places match; a null name reads as empty.
        case Kind::InvalidEnumValue: return a.enum_name() == b.enum_name();
        case Kind::InvalidV1PayloadSize:
        case Kind::V2PayloadIsTooLong: return a.actual_ == b.actual_ && a.limit_ == b.limit_;
    }
    // Reached only when kind_ holds no listed enumerator.
    return false;
}

}  // namespace mavlink_dialects

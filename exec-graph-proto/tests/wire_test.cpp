// The wire layer on its own: varints and zigzag at their boundaries, lengths written in front of bodies,
// typed readers and their failures.

#include <gtest/gtest.h>

#include <limits>

#include "exec-graph-proto/tests/hex.hpp"
#include "exec-graph-proto/wire.hpp"

namespace exec_graph_proto::wire {
namespace {

using tests::hex;
using tests::to_hex;

// A varint holds seven bits to a byte, lowest group first, and a set top bit says that more
// follow. So 300, which is 2 * 128 + 44, becomes ac 02. Each value is written, compared, then read
// back to the end of the buffer.
TEST(Wire, Varints) {
    struct Case {
        std::uint64_t value;
        std::string_view bytes;
    };
    // The pairs 127 and 128, 16383 and 16384 lie on either side of a step in length. The last two
    // values need all ten bytes, the tenth holding only bit 63.
    const Case cases[] = {
        {0, "00"},
        {1, "01"},
        {127, "7f"},
        {128, "80 01"},
        {300, "ac 02"},
        {16383, "ff 7f"},
        {16384, "80 80 01"},
        {4294967295u, "ff ff ff ff 0f"},
        {std::uint64_t{1} << 63, "80 80 80 80 80 80 80 80 80 01"},
        {std::numeric_limits<std::uint64_t>::max(), "ff ff ff ff ff ff ff ff ff 01"},
    };
    for (const auto& c : cases) {
        Bytes out;
        Writer(out).varint(c.value);
        EXPECT_EQ(to_hex(out), c.bytes);
        Reader r(out);
        std::uint64_t v = 0;
        ASSERT_TRUE(r.varint(v)) << c.bytes;
        EXPECT_EQ(v, c.value);
        EXPECT_TRUE(r.at_end());
    }
    // a value may be written with more bytes than it needs, up to ten
    Bytes padded = hex("81 80 80 80 80 80 80 80 80 00");
    // Only the first byte carries a set value bit; the other nine add zeros, so the value is still
    // 1.
    Reader r(padded);
    std::uint64_t v = 0;
    ASSERT_TRUE(r.varint(v));
    EXPECT_EQ(v, 1u);
    // In order: no input, two that break off while more is announced, a tenth byte whose set bit
    // would be bit 64, and a value that runs on to an eleventh byte.
    for (std::string_view bad : {"", "80", "ff ff", "80 80 80 80 80 80 80 80 80 02", "80 80 80 80 80 80 80 80 80 80 00"}) {
        Bytes b = hex(bad);
        Reader rb(b);
        EXPECT_FALSE(rb.varint(v)) << bad;
        EXPECT_EQ(rb.description(), "invalid varint") << bad;
    }
}

// Zigzag maps n to 2n, or to -2n - 1 when n is negative, so that small negative numbers stay short
// as varints. The smallest integer thus maps to all ones.
TEST(Wire, Zigzag) {
    EXPECT_EQ(zigzag_encode32(0), 0u);
    EXPECT_EQ(zigzag_encode32(-1), 1u);
    EXPECT_EQ(zigzag_encode32(1), 2u);
    EXPECT_EQ(zigzag_encode32(-2), 3u);
    EXPECT_EQ(zigzag_encode32(std::numeric_limits<std::int32_t>::max()), 0xFFFFFFFEu);
    EXPECT_EQ(zigzag_encode32(std::numeric_limits<std::int32_t>::min()), 0xFFFFFFFFu);
    EXPECT_EQ(zigzag_encode64(std::numeric_limits<std::int64_t>::min()), std::numeric_limits<std::uint64_t>::max());
    // The extremes are included because doubling them does not fit the signed type.
    for (std::int64_t v : {std::int64_t{0}, std::int64_t{-1}, std::int64_t{5}, std::numeric_limits<std::int64_t>::min(),
                           std::numeric_limits<std::int64_t>::max()})
        EXPECT_EQ(zigzag_decode64(zigzag_encode64(v)), v);
    for (std::int32_t v : {0, -1, 5, std::numeric_limits<std::int32_t>::min(), std::numeric_limits<std::int32_t>::max()})
        EXPECT_EQ(zigzag_decode32(zigzag_encode32(v)), v);
}

// A key is the field number times eight plus the wire type, written as a varint. Field 16 gives
// 128, hence 80 01, and the largest number, 2^29 - 1, gives f8 ff ff ff 0f.
TEST(Wire, KeysAndFieldsWritten) {
    Bytes out;
    Writer w(out);
    w.int32_field(1, -1);           // sign-extended: ten bytes
    w.uint32_field(16, 1);          // a two-byte key
    // Zigzag turns -2 into 3, so one byte follows the key, unlike the ten bytes of the plain int32
    // above.
    w.sint64_field(2, -2);
    w.bool_field(536870911, true);  // the largest field number
    // Fixed-width values are little-endian: 04 03 02 01.
    w.fixed32_field(3, 0x01020304);
    w.double_field(4, 1.0);
    EXPECT_EQ(to_hex(out),
              "08 ff ff ff ff ff ff ff ff ff 01 80 01 01 10 03 f8 ff ff ff 0f 01 1d 04 03 02 01 21 00 00 00 00 00 00 f0 3f");
}

// `end` puts the body's length in front of it, moving the body when the length needs more than a byte.
TEST(Wire, LengthsInFrontOfBodies) {
    // Sizes on both sides of each step from one length byte to four. The outer body also holds the
    // inner key and length, so at 127 the inner length fits one byte while the outer, 129, already
    // needs two.
    for (std::size_t n : {0u, 1u, 127u, 128u, 16383u, 16384u, 2097152u}) {
        Bytes out;
        Writer w(out);
        out.push_back(0xAA);  // something before the field
        const auto outer = w.begin(7);
        const auto inner = w.begin(1);
        // The bytes count up modulo 256, so a body moved by the wrong distance shows in the
        // comparison further down.
        for (std::size_t i = 0; i < n; ++i) w.raw(static_cast<std::uint8_t>(i));
        // The inner field is closed first, because the outer length must count the inner length
        // bytes in their final size.
        w.end(inner);
        w.end(outer);

        // Skips the leading 0xAA, which is no field. It is checked at the end to show that moving
        // the bodies left it alone.
        Reader r{ByteView(out).subspan(1)};
        std::size_t seen = 0;
        ASSERT_TRUE(r.fields([&](Reader& ro, Key k) {
            EXPECT_EQ(k.field, 7u);
            return ro.message(k, [&](Reader& ri, Key ki) {
                Bytes body;
                if (!ri.read_bytes(ki, body)) return false;
                for (std::size_t i = 0; i < body.size(); ++i)
                    if (body[i] != static_cast<std::uint8_t>(i)) return false;
                seen = body.size();
                return true;
            });
        })) << n << ": " << r.description();
        EXPECT_EQ(seen, n);
        EXPECT_EQ(out[0], 0xAA);
    }
}

// Three values under the same key are read one after another by three different typed readers.
TEST(Wire, TypedReaders) {
    // a 64-bit varint read as 32 bits keeps the low bits, as every protobuf reader does
    Bytes b = hex("08 ff ff ff ff ff ff ff ff ff 01 08 80 80 80 80 10 08 01");
    Reader r(b);
    Key k;
    std::int32_t i32 = 0;
    // Starts at 7 so that the 0 expected later must come from the read. The bytes 80 80 80 80 10
    // are 2^32, whose low 32 bits are all zero.
    std::uint32_t u32 = 7;
    std::int32_t s32 = 0;
    ASSERT_TRUE(r.key(k) && r.read_int32(k, i32));
    EXPECT_EQ(i32, -1);
    ASSERT_TRUE(r.key(k) && r.read_uint32(k, u32));
    EXPECT_EQ(u32, 0u);
    ASSERT_TRUE(r.key(k) && r.read_sint32(k, s32));
    // The raw value 1 is -1 in zigzag form.
    EXPECT_EQ(s32, -1);
    EXPECT_TRUE(r.at_end());

    using Read = bool (*)(Reader&, Key);
    // These lambdas capture nothing, so they convert to the plain function pointer in the table.
    // The value read is dropped; only the failure matters.
    const Read fixed32 = [](Reader& rr, Key kk) { std::uint32_t v; return rr.read_fixed32(kk, v); };
    const Read dbl = [](Reader& rr, Key kk) { double v; return rr.read_double(kk, v); };
    const Read text = [](Reader& rr, Key kk) {
        std::string v = "before";
        if (rr.read_string(kk, v)) return true;
        EXPECT_TRUE(v.empty() || v == "before") << "a failed read left " << v;  // never part of the bad text
        return false;
    };
    struct Case {
        std::string_view bytes;
        Read read;
        std::string_view description;
    };
    // The wire type is checked before the content, so 0a 00 fails a fixed32 on its type and not
    // for want of bytes.
    const Case failures[] = {
        {"0d 00 00 00", fixed32, "buffer underflow"},
        {"09 00 00 00 00 00 00 00", dbl, "buffer underflow"},
        {"0a 05 61", text, "buffer underflow"},
        {"0a 01 80", text, "invalid string value: data is not UTF-8 encoded"},        // a lone continuation byte
        {"0a 03 ed a0 80", text, "invalid string value: data is not UTF-8 encoded"},  // a surrogate
        {"08 01", text, "invalid wire type: Varint (expected LengthDelimited)"},
        {"0b", text, "invalid wire type: StartGroup (expected LengthDelimited)"},
        {"0c", dbl, "invalid wire type: EndGroup (expected SixtyFourBit)"},
        {"0a 00", fixed32, "invalid wire type: LengthDelimited (expected ThirtyTwoBit)"},
    };
    for (const auto& c : failures) {
        Bytes in = hex(c.bytes);
        Reader rf(in);
        Key kf;
        // Either step could make this false; the description compared next tells which failure it
        // was.
        EXPECT_FALSE(rf.key(kf) && c.read(rf, kf)) << c.bytes;
        EXPECT_EQ(rf.description(), c.description) << c.bytes;
    }
}

TEST(Wire, RepeatedFields) {
    std::vector<std::int64_t> values;
    // packed run, a single value, another packed run: all appended in order
    Bytes b = hex("0a 03 02 03 04 08 05 0a 00 0a 01 06");
    // Traced in zigzag: 02 03 04 gives 1, -2, 2; the single 05 gives -3; the empty run adds
    // nothing; 06 gives 3.
    Reader r(b);
    // The wire type passed is that of a single value, and the member function reads one such
    // value. Both the packed and the single form go through this one call.
    ASSERT_TRUE(r.fields([&](Reader& rr, Key k) { return rr.read_repeated(k, WireType::Varint, values, &Reader::read_sint64); }))
        << r.description();
    EXPECT_EQ(values, (std::vector<std::int64_t>{1, -2, 2, -3, 3}));

    std::vector<float> floats;
    // A run of eight bytes holds two floats of four bytes each.
    Bytes f = hex("0a 08 00 00 80 3f 00 00 00 c0");
    Reader rf(f);
    ASSERT_TRUE(rf.fields([&](Reader& rr, Key k) { return rr.read_repeated(k, WireType::ThirtyTwoBit, floats, &Reader::read_float); }));
    EXPECT_EQ(floats, (std::vector<float>{1.0F, -2.0F}));

    struct Case {
        std::string_view bytes;
        std::string_view description;
    };
    // In the second row the four bytes of the float are in the buffer, but the run claims only
    // two, hence a different description from a plain underflow. For a wrong type the message
    // names the type of a single value, not the packed form.
    const Case failures[] = {
        {"0a 05 00 00 80 3f", "buffer underflow"},            // the run's length past the end
        {"0a 02 00 00 80 3f", "delimited length exceeded"},   // the last value past the run's length
        {"0d 00 00", "buffer underflow"},
        {"08 00", "invalid wire type: Varint (expected ThirtyTwoBit)"},
    };
    for (const auto& c : failures) {
        Bytes in = hex(c.bytes);
        Reader rc(in);
        std::vector<float> out;
        EXPECT_FALSE(rc.fields([&](Reader& rr, Key k) { return rr.read_repeated(k, WireType::ThirtyTwoBit, out, &Reader::read_float); }));
        EXPECT_EQ(rc.description(), c.description) << c.bytes;
    }
}

TEST(Wire, ErrorTextCarriesThePathInnermostFirst) {
    // An outer field of one byte whose body is just the key of a varint field, so reading its
    // value fails.
    Bytes b = hex("0a 01 08");
    Reader r(b);
    const bool ok = r.fields([](Reader& ro, Key k) {
        return ro.message(k, [](Reader& ri, Key ki) {
                   // `at` runs only after a failed read and notes the record and field, and the
                   // result stays false. The inner call returns before the outer one, which puts
                   // the innermost name first in the text.
                   bool flag;
                   return ri.read_bool(ki, flag) || ri.at("Inner", "flag");
               }) ||
               ro.at("Outer", "inner");
    });
    ASSERT_FALSE(ok);
    EXPECT_EQ(r.take_error().message(), "failed to decode Protobuf message: Inner.flag: Outer.inner: invalid varint");
    // the first failure is the one kept
    r.fail("later");
    // `description` gives the bare reason without the path, even after the error has been taken.
    EXPECT_EQ(r.description(), "invalid varint");
    EXPECT_EQ(wire_type_name(WireType::SixtyFourBit), "SixtyFourBit");
}

}  // namespace
}  // namespace exec_graph_proto::wire

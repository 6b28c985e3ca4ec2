// Streamed response bodies: the stored gzip files inflated piece by piece, and streamed bodies
// compressed on the way, read back with each coding's own decoder.

#include <brotli/decode.h>
#include <gtest/gtest.h>
#include <zlib.h>
#include <zstd.h>

#include <string>
#include <vector>

#include "exec-graph-web/body.hpp"

namespace exec_graph_web::body {
namespace {

// `text` as one gzip member, as the build stores the editor's files.
std::string gzip_member(const std::string& text) {
    z_stream z{};
    // Adding 16 to the window bits makes zlib write a gzip header and trailer instead of its own
    // wrapper.
    deflateInit2(&z, 9, Z_DEFLATED, 16 + MAX_WBITS, 8, Z_DEFAULT_STRATEGY);
    // The bound covers the worst case, wrapper included, so the single Z_FINISH call below can
    // complete the member even for an empty text.
    std::string out(deflateBound(&z, static_cast<uLong>(text.size())), '\0');
    z.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(text.data()));
    z.avail_in = static_cast<uInt>(text.size());
    z.next_out = reinterpret_cast<Bytef*>(out.data());
    z.avail_out = static_cast<uInt>(out.size());
    deflate(&z, Z_FINISH);
    out.resize(z.total_out);
    deflateEnd(&z);
    return out;
}

// A text that compresses like source code: repeated words with varying numbers.
std::string sample_text(std::size_t size) {
    std::string text;
    // The numbers run 0, 919, 838, 757 and so on, repeating only after 1000 lines, so neighbouring
    // lines differ while their words stay the same.
    for (unsigned i = 0; text.size() < size; ++i) text += "const value" + std::to_string(i * 7919 % 1000) + " = read();\n";
    // The loop stops at the first whole line that reaches the size, so the surplus is cut off to
    // give exactly `size` bytes.
    text.resize(size);
    return text;
}

// What a source gave until it stopped: the bytes joined, the size of each non-empty piece, and an
// error that stays empty after a normal end. After a failure the bytes before it are kept.
struct Drained {
    std::string bytes;
    std::vector<std::size_t> pieces;
    std::string error;
};

Drained drain(BodySource& source) {
    Drained d;
    // The bound turns a source that never ends into a failed test instead of a hang.
    for (int guard = 0; guard < 1'000'000; ++guard) {
        auto piece = source.next();
        if (!piece) {
            d.error = piece.error().message();
            return d;
        }
        // An empty piece marks the end of the body, so it is not recorded as a piece.
        if (piece->empty()) return d;
        d.pieces.push_back(piece->size());
        d.bytes.append(*piece);
    }
    d.error = "no end";
    return d;
}

TEST(InflatingBody, GivesTheFileInPiecesOfAtMost4096Bytes) {
    // Empty, tiny, one below, at and above 4096, and a text of many pieces.
    for (const std::size_t size : {std::size_t{0}, std::size_t{1}, std::size_t{4095}, std::size_t{4096}, std::size_t{4097},
                                   std::size_t{300'000}}) {
        SCOPED_TRACE(size);
        const std::string text = sample_text(size);
        const std::string gz = gzip_member(text);
        auto source = inflating_source(gz);
        const Drained d = drain(*source);
        EXPECT_EQ(d.error, "");
        EXPECT_EQ(d.bytes, text);
        for (std::size_t n : d.pieces) EXPECT_LE(n, inflate_piece);
        if (size >= 2 * inflate_piece) {
            EXPECT_GE(d.pieces.size(), size / inflate_piece);  // never all at once
        }
        // the end stays the end
        auto after = source->next();
        ASSERT_TRUE(after);
        EXPECT_TRUE(after->empty());
    }
}

TEST(InflatingBody, ACutMemberEndsWithAnError) {
    const std::string gz = gzip_member(sample_text(50'000));
    // The cuts fall inside the 10-byte gzip header, amid the compressed data, and before the
    // trailer's last four bytes, where all the text is already there but the member is incomplete.
    for (const std::size_t keep : {std::size_t{5}, gz.size() / 2, gz.size() - 4}) {
        SCOPED_TRACE(keep);
        auto source = inflating_source(std::string_view(gz).substr(0, keep));
        const Drained d = drain(*source);
        EXPECT_NE(d.error, "");
        // The text set by `drain` when its guard runs out would also be non-empty, so it is ruled
        // out: the source itself must report the cut.
        EXPECT_NE(d.error, "no end");
    }
}

// Decodes a whole stream with the coding's own library. A stream that is damaged or incomplete
// gives a marker such as "<bad br>", which equals no sample text, not even the empty one, so the
// caller's comparison fails.
std::string decode(Coding coding, const std::string& data) {
    if (coding == Coding::br) {
        std::string out;
        BrotliDecoderState* s = BrotliDecoderCreateInstance(nullptr, nullptr, nullptr);
        std::size_t in_left = data.size();
        const auto* in = reinterpret_cast<const std::uint8_t*>(data.data());
        BrotliDecoderResult r = BROTLI_DECODER_RESULT_NEEDS_MORE_OUTPUT;
        // All input is supplied up front, so a decoder asking for more input has met a cut stream;
        // that leaves the loop and gives the marker.
        while (r == BROTLI_DECODER_RESULT_NEEDS_MORE_OUTPUT) {
            std::uint8_t buffer[8192];
            std::size_t out_left = sizeof buffer;
            std::uint8_t* o = buffer;
            r = BrotliDecoderDecompressStream(s, &in_left, &in, &out_left, &o, nullptr);
            out.append(reinterpret_cast<char*>(buffer), sizeof buffer - out_left);
        }
        BrotliDecoderDestroyInstance(s);
        return r == BROTLI_DECODER_RESULT_SUCCESS ? out : "<bad br>";
    }
    if (coding == Coding::zstd) {
        std::string out;
        ZSTD_DCtx* d = ZSTD_createDCtx();
        ZSTD_inBuffer in{data.data(), data.size(), 0};
        // Zero means a frame is fully decoded and flushed, so starting at 1 keeps empty input from
        // passing as a complete frame.
        std::size_t left = 1;
        while (in.pos < in.size || left != 0) {
            char buffer[8192];
            ZSTD_outBuffer o{buffer, sizeof buffer, 0};
            left = ZSTD_decompressStream(d, &o, &in);
            if (ZSTD_isError(left)) break;
            out.append(buffer, o.pos);
            // With the input used up and nothing produced, a cut frame would otherwise loop
            // forever; `left` stays non-zero and gives the marker.
            if (o.pos == 0 && in.pos == in.size) break;
        }
        ZSTD_freeDCtx(d);
        return left == 0 ? out : "<bad zstd>";
    }
    z_stream z{};
    // The deflate coding is read with the zlib wrapper, not as raw deflate data.
    inflateInit2(&z, coding == Coding::gzip ? 16 + MAX_WBITS : MAX_WBITS);
    std::string out;
    z.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(data.data()));
    z.avail_in = static_cast<uInt>(data.size());
    int rc = Z_OK;
    // On a cut stream inflate stops making progress and returns Z_BUF_ERROR, which ends the loop.
    while (rc == Z_OK) {
        char buffer[8192];
        z.next_out = reinterpret_cast<Bytef*>(buffer);
        z.avail_out = sizeof buffer;
        rc = inflate(&z, Z_NO_FLUSH);
        out.append(buffer, sizeof buffer - z.avail_out);
    }
    inflateEnd(&z);
    return rc == Z_STREAM_END ? out : "<bad zlib>";
}

TEST(CompressingBody, EachCodingReadsBackToTheInflatedFile) {
    const std::vector<std::pair<Coding, const char*>> codings = {
        {Coding::gzip, "gzip"}, {Coding::deflate, "deflate"}, {Coding::br, "br"}, {Coding::zstd, "zstd"}};
    for (const std::size_t size : {std::size_t{0}, std::size_t{100}, std::size_t{200'000}}) {
        const std::string text = sample_text(size);
        const std::string gz = gzip_member(text);
        for (const auto& [coding, name] : codings) {
            SCOPED_TRACE(std::string(name) + " of " + std::to_string(size) + " bytes");
            auto source = compressing_source(inflating_source(gz), coding);
            const Drained d = drain(*source);
            ASSERT_EQ(d.error, "");
            EXPECT_EQ(decode(coding, d.bytes), text);
            // Only the 200,000-byte text is held to a ratio, under 50,000 bytes; on the small ones
            // the format's own overhead weighs too much.
            if (size > 100'000) {
                EXPECT_LT(d.bytes.size(), size / 4);
            }
        }
    }
}

// A failure of the inner body reaches whoever pulls the compressed one.
TEST(CompressingBody, AnInnerFailureIsPassedOn) {
    const std::string gz = gzip_member(sample_text(100'000));
    auto source = compressing_source(inflating_source(std::string_view(gz).substr(0, gz.size() / 2)), Coding::zstd);
    EXPECT_NE(drain(*source).error, "");
}

}  // namespace
}  // namespace exec_graph_web::body

/*
 * Makes response bodies on demand from a chain of pulled sources. An inflating source unpacks a
 * gzip member into its own small buffer; a compressing source pulls pieces from an inner source
 * and feeds them to an encoder, with one encoder class per library behind a common step. Returned
 * views point into a source's own buffer, so a piece must be used up before the next pull. Errors
 * while running come back as results, and a library that does not start is fatal.
 */
#include "exec-graph-web/body.hpp"

#include <brotli/encode.h>
#include <zlib.h>
#include <zstd.h>

#include <array>

#include <fmt/core.h>

namespace exec_graph_web::body {

namespace {

// zlib declares its input pointer as non-const by default, though it only reads through it, so the
// const is cast away.
Bytef* bytes(const char* p) { return reinterpret_cast<Bytef*>(const_cast<char*>(p)); }

class InflatingSource final : public BodySource {
public:
    explicit InflatingSource(std::string_view gz) {
        // The added 16 makes zlib expect a gzip header and trailer instead of its own wrapping.
        if (inflateInit2(&z_, 16 + MAX_WBITS) != Z_OK) support::fatal("zlib failed to start");
        z_.next_in = bytes(gz.data());
        z_.avail_in = static_cast<uInt>(gz.size());
    }
    // zlib's internal state points back at its z_stream, so the object must stay where it was
    // built.
    InflatingSource(const InflatingSource&) = delete;
    InflatingSource& operator=(const InflatingSource&) = delete;
    ~InflatingSource() override { inflateEnd(&z_); }

    support::Result<std::string_view> next() override {
        // A call of inflate can take input (the member's header, a block's head) and give no
        // output: it is called again until it gives some or the member ends.
        while (!done_) {
            z_.next_out = reinterpret_cast<Bytef*>(piece_.data());
            z_.avail_out = static_cast<uInt>(piece_.size());
            const int rc = inflate(&z_, Z_NO_FLUSH);
            // The end is noted before the last bytes are returned, so the call after them gives
            // the empty view. Input that runs out before the member ends makes inflate return
            // Z_BUF_ERROR without a message, hence the fallback word below.
            if (rc == Z_STREAM_END) done_ = true;
            else if (rc != Z_OK) return support::fail(fmt::format("stored file does not inflate: {}", z_.msg ? z_.msg : "truncated"));
            const std::size_t n = piece_.size() - z_.avail_out;
            if (n > 0) return std::string_view(piece_.data(), n);
        }
        return std::string_view{};
    }

private:
    z_stream z_{};
    std::array<char, inflate_piece> piece_{};
    bool done_ = false;
};

// One encoder's step: takes what it can of `in` into `out` (advancing both), finishing the
// stream when `finish`; true once the stream is complete.
class Encoder {
public:
    virtual ~Encoder() = default;
    [[nodiscard]] virtual support::Result<bool> step(std::string_view& in, bool finish, char*& out, std::size_t& room) = 0;
};

class ZlibEncoder final : public Encoder {
public:
    explicit ZlibEncoder(bool gzip) {
        if (deflateInit2(&z_, Z_DEFAULT_COMPRESSION, Z_DEFLATED, gzip ? 16 + MAX_WBITS : MAX_WBITS, 8,
                         Z_DEFAULT_STRATEGY) != Z_OK)
            support::fatal("zlib failed to start");
    }
    ZlibEncoder(const ZlibEncoder&) = delete;
    ZlibEncoder& operator=(const ZlibEncoder&) = delete;
    ~ZlibEncoder() override { deflateEnd(&z_); }
    support::Result<bool> step(std::string_view& in, bool finish, char*& out, std::size_t& room) override {
        // The input view and the output room belong to the caller and may differ at each step, so
        // the stream's pointers are set anew; only the compression state carries over.
        z_.next_in = bytes(in.data());
        z_.avail_in = static_cast<uInt>(in.size());
        z_.next_out = reinterpret_cast<Bytef*>(out);
        z_.avail_out = static_cast<uInt>(room);
        const int rc = deflate(&z_, finish ? Z_FINISH : Z_NO_FLUSH);
        // Z_BUF_ERROR means only that this call could make no progress; the stream stays usable
        // once it gets more input or room.
        if (rc != Z_OK && rc != Z_STREAM_END && rc != Z_BUF_ERROR) return support::fail("deflate failed");
        in.remove_prefix(in.size() - z_.avail_in);
        out = reinterpret_cast<char*>(z_.next_out);
        room = z_.avail_out;
        return rc == Z_STREAM_END;
    }

private:
    z_stream z_{};
};

class BrotliEncoder final : public Encoder {
public:
    BrotliEncoder() : state_(BrotliEncoderCreateInstance(nullptr, nullptr, nullptr)) {
        if (!state_) support::fatal("brotli failed to start");
        // The mode is a hint for better compression of text; other bytes still encode correctly.
        BrotliEncoderSetParameter(state_, BROTLI_PARAM_MODE, BROTLI_MODE_TEXT);
    }
    BrotliEncoder(const BrotliEncoder&) = delete;
    BrotliEncoder& operator=(const BrotliEncoder&) = delete;
    ~BrotliEncoder() override { BrotliEncoderDestroyInstance(state_); }
    support::Result<bool> step(std::string_view& in, bool finish, char*& out, std::size_t& room) override {
        std::size_t avail_in = in.size();
        const auto* next_in = reinterpret_cast<const std::uint8_t*>(in.data());
        auto* next_out = reinterpret_cast<std::uint8_t*>(out);
        if (!BrotliEncoderCompressStream(state_, finish ? BROTLI_OPERATION_FINISH : BROTLI_OPERATION_PROCESS, &avail_in,
                                         &next_in, &room, &next_out, nullptr))
            return support::fail("brotli failed");
        in.remove_prefix(in.size() - avail_in);
        out = reinterpret_cast<char*>(next_out);
        // The encoder counts as finished only when its output has also been taken, so a full
        // buffer gives false and the step is repeated with new room.
        return finish && BrotliEncoderIsFinished(state_) != 0;
    }

private:
    BrotliEncoderState* state_;
};

class ZstdEncoder final : public Encoder {
public:
    ZstdEncoder() : cctx_(ZSTD_createCCtx()) {
        if (!cctx_) support::fatal("zstd failed to start");
    }
    ZstdEncoder(const ZstdEncoder&) = delete;
    ZstdEncoder& operator=(const ZstdEncoder&) = delete;
    ~ZstdEncoder() override { ZSTD_freeCCtx(cctx_); }
    support::Result<bool> step(std::string_view& in, bool finish, char*& out, std::size_t& room) override {
        ZSTD_inBuffer input{in.data(), in.size(), 0};
        ZSTD_outBuffer output{out, room, 0};
        const std::size_t left = ZSTD_compressStream2(cctx_, &output, &input, finish ? ZSTD_e_end : ZSTD_e_continue);
        if (ZSTD_isError(left)) return support::fail(fmt::format("zstd failed: {}", ZSTD_getErrorName(left)));
        in.remove_prefix(input.pos);
        out += output.pos;
        room -= output.pos;
        // After ZSTD_e_end a zero means the frame is complete and flushed. With ZSTD_e_continue
        // the value is only a hint of the next input size, so it counts only when finishing.
        return finish && left == 0;
    }

private:
    ZSTD_CCtx* cctx_;
};

// Pulls the inner body through the encoder; each piece is one full output buffer, the last
// one what remains when the stream is finished.
class CompressingSource final : public BodySource {
public:
    CompressingSource(std::unique_ptr<BodySource> inner, std::unique_ptr<Encoder> encoder)
        : inner_(std::move(inner)), encoder_(std::move(encoder)) {}

    support::Result<std::string_view> next() override {
        if (finished_) return std::string_view{};
        char* out = buffer_.data();
        std::size_t room = buffer_.size();
        while (room > 0) {
            // The inner source is pulled only when the encoder has taken all of its last piece,
            // because the next pull may overwrite the bytes that pending_ views. An empty piece
            // marks the inner end, and from then on the steps ask the encoder to finish.
            if (pending_.empty() && !inner_done_) {
                pending_ = VR_TRY(inner_->next());
                inner_done_ = pending_.empty();
            }
            finished_ = VR_TRY(encoder_->step(pending_, inner_done_, out, room));
            if (finished_) break;
        }
        // If the buffer fills just as the last bytes leave, the finish may be seen only on the
        // next call, which can then return an empty view; that ends the body just as well.
        return std::string_view(buffer_.data(), buffer_.size() - room);
    }

private:
    std::unique_ptr<BodySource> inner_;
    std::unique_ptr<Encoder> encoder_;
    std::string_view pending_;  // what the inner body gave and the encoder has not taken yet
    bool inner_done_ = false;
    bool finished_ = false;
    std::array<char, 16 * 1024> buffer_{};
};

}  // namespace

std::unique_ptr<BodySource> inflating_source(std::string_view gzip_member) {
    return std::make_unique<InflatingSource>(gzip_member);
}

std::unique_ptr<BodySource> compressing_source(std::unique_ptr<BodySource> inner, Coding coding) {
    std::unique_ptr<Encoder> encoder;
    switch (coding) {
        case Coding::gzip: encoder = std::make_unique<ZlibEncoder>(true); break;
        case Coding::deflate: encoder = std::make_unique<ZlibEncoder>(false); break;
        case Coding::br: encoder = std::make_unique<BrotliEncoder>(); break;
        case Coding::zstd: encoder = std::make_unique<ZstdEncoder>(); break;
    }
    return std::make_unique<CompressingSource>(std::move(inner), std::move(encoder));
}

}  // namespace exec_graph_web::body

#include "ProxyEngine/Body/ContentEncodingDecoder.hpp"

#include <brotli/decode.h>
#include <zlib.h>
#include <zstd.h>
#include <zstd_errors.h>

#include <algorithm>
#include <climits>
#include <cstring>
#include <memory>
#include <optional>
#include <span>
#include <vector>

#include "Platform/Foundation/Text.hpp"
#include "ProxyEngine/Body/Internal/Codings.hpp"
#include "ProxyEngine/Body/Internal/DecodedSink.hpp"

namespace vyre::ContentEncodingDecoder {

namespace {

using internal::Coding;

// Up front the output gets room for what the body's own header announces,
// but never more than this.
constexpr std::size_t kLargestFirstCapacity = std::size_t{64} << 20;
// zlib counts input in 32 bits; larger bodies are fed in pieces.
constexpr std::size_t kLargestZlibFeed = std::size_t{1} << 30;
// No deflate stream expands more than this.
constexpr std::size_t kDeflateMaximumRatio = 1032;

DecodeError decompressionFailure(std::string description) { return DecodeError::decompressionFailed(std::move(description)); }

// Memory for decoded output, kept per thread between calls so that bodies
// of ordinary size decode into memory that is already mapped. Part i holds
// kFirstPart << max(i - 1, 0) bytes; the first kRetainedParts (4 MiB in all)
// are kept, larger ones are freed after each body.
constexpr std::size_t kFirstPart = 65536;
constexpr std::size_t kRetainedParts = 7;

struct ScratchParts {
    std::vector<std::unique_ptr<char[]>> parts;
    bool inUse = false;
};
thread_local ScratchParts scratchParts;

// Decoded bytes, written by the codecs straight into memory of their own.
// When the body announces its decoded size, the output goes straight into a
// result of that size and, when the announcement was true (the usual case),
// is returned as it stands. Otherwise, and beyond an announced size, it goes
// into parts of growing size that are joined once at the end: nothing is
// copied while the output grows. The parts never offer room past limit + 1
// bytes, so the first byte over the limit is the last one ever written.
class Output {
public:
    Output(std::int64_t limit, std::optional<std::size_t> announcedSize)
        : limit_(limit < 0 ? 0 : static_cast<std::uint64_t>(limit)),
          capacityBound_(limit_ >= SIZE_MAX - 1 ? SIZE_MAX - 1 : static_cast<std::size_t>(limit_) + 1),
          scratch_(scratchParts.inUse ? ownParts_ : scratchParts.parts),
          borrowsScratch_(!scratchParts.inUse) {
        if (borrowsScratch_) scratchParts.inUse = true;
        if (announcedSize && *announcedSize > 0) {
            // A header may lie; past this size the parts take over.
            head_.resize(std::min({*announcedSize, capacityBound_, kLargestFirstCapacity}));
            current_ = head_.data();
            currentSize_ = head_.size();
        }
    }
    ~Output() {
        if (scratch_.size() > kRetainedParts) scratch_.resize(kRetainedParts);
        if (borrowsScratch_) scratchParts.inUse = false;
    }
    Output(const Output&) = delete;
    Output& operator=(const Output&) = delete;

    // Writable room after the bytes written so far; never empty.
    std::span<char> window() {
        if (currentUsed_ == currentSize_) startPart();
        return {current_ + currentUsed_, currentSize_ - currentUsed_};
    }
    void commit(std::size_t count) {
        currentUsed_ += count;
        total_ += count;
    }
    bool exceedsLimit() const { return total_ > limit_; }
    std::size_t total() const { return total_; }

    // Sizes the result for `expected` bytes before anything was written
    // (past them the parts take over, as for an announced size).
    void expect(std::size_t expected) {
        if (total_ != 0 || !head_.empty() || expected == 0) return;
        head_.resize(std::min({expected, capacityBound_, kLargestFirstCapacity}));
        current_ = head_.data();
        currentSize_ = head_.size();
    }

    std::string take() {
        if (partsUsed_.empty()) {
            head_.resize(total_);
            // An announcement far above the truth gives its spare room back.
            if (head_.capacity() - total_ > std::max(total_ / 4, kFirstPart)) head_.shrink_to_fit();
            return std::move(head_);
        }
        partsUsed_.back() = currentUsed_;
        std::string joined;
        joined.reserve(total_);
        joined.append(head_.data(), headUsed_);
        for (std::size_t i = 0; i < partsUsed_.size(); ++i) joined.append(scratch_[i].get(), partsUsed_[i]);
        return joined;
    }

private:
    void startPart() {
        if (partsUsed_.empty()) {
            headUsed_ = currentUsed_;
        } else {
            partsUsed_.back() = currentUsed_;
        }
        const std::size_t index = partsUsed_.size();
        const std::size_t size = index == 0 ? kFirstPart : kFirstPart << std::min<std::size_t>(index - 1, 40);
        if (scratch_.size() == index) scratch_.push_back(std::make_unique_for_overwrite<char[]>(size));
        partsUsed_.push_back(0);
        current_ = scratch_[index].get();
        // total_ <= limit_ here, so there is room for at least one byte.
        currentSize_ = std::min(size, capacityBound_ - total_);
        currentUsed_ = 0;
    }

    std::uint64_t limit_;
    std::size_t capacityBound_;
    std::vector<std::unique_ptr<char[]>> ownParts_;
    std::vector<std::unique_ptr<char[]>>& scratch_;
    bool borrowsScratch_;
    std::string head_;
    std::size_t headUsed_ = 0;
    std::vector<std::size_t> partsUsed_;
    char* current_ = nullptr;
    std::size_t currentSize_ = 0;
    std::size_t currentUsed_ = 0;
    std::size_t total_ = 0;
};

// Decoded bytes handed to a sink in pieces of one buffer's size instead of
// kept: the same interface as Output, for a caller that wants only part of
// the output, or only its size. A new attempt at a body starts the sink over.
class SinkOutput {
public:
    SinkOutput(std::int64_t limit, DecodedSink& sink)
        : limit_(limit < 0 ? 0 : static_cast<std::uint64_t>(limit)),
          sink_(sink),
          buffer_(std::make_unique_for_overwrite<char[]>(kFirstPart)) {
        sink_.restart();
    }
    SinkOutput(const SinkOutput&) = delete;
    SinkOutput& operator=(const SinkOutput&) = delete;

    std::span<char> window() {
        if (used_ == kFirstPart) flush();
        return {buffer_.get() + used_, kFirstPart - used_};
    }
    void commit(std::size_t count) {
        used_ += count;
        total_ += count;
    }
    bool exceedsLimit() const { return total_ > limit_; }
    void expect(std::size_t) {}
    std::string take() {
        flush();
        return {};
    }

private:
    void flush() {
        if (used_ > 0) sink_.append({buffer_.get(), used_});
        used_ = 0;
    }

    std::uint64_t limit_;
    DecodedSink& sink_;
    std::unique_ptr<char[]> buffer_;
    std::size_t used_ = 0;
    std::uint64_t total_ = 0;
};

// The decoded size a gzip member announces in its trailer (modulo 2^32),
// when it is one a deflate stream of this length can produce.
std::optional<std::size_t> announcedGzipSize(std::string_view input) {
    if (input.size() < 18 || static_cast<unsigned char>(input[0]) != 0x1F ||
        static_cast<unsigned char>(input[1]) != 0x8B) {
        return std::nullopt;
    }
    const auto* tail = reinterpret_cast<const unsigned char*>(input.data() + input.size() - 4);
    const std::size_t announced = tail[0] | (tail[1] << 8) | (tail[2] << 16) | (std::size_t{tail[3]} << 24);
    if (announced > input.size() * kDeflateMaximumRatio) return std::nullopt;
    return announced;
}

template <class MakeOutput>
std::string inflateOnce(std::string_view input, int windowBits, std::string_view name, std::int64_t limit,
                        const MakeOutput& makeOutput) {
    z_stream stream{};
    if (inflateInit2(&stream, windowBits) != Z_OK) throw decompressionFailure(std::string(name));
    const std::unique_ptr<z_stream, decltype(&inflateEnd)> end(&stream, &inflateEnd);

    auto output = makeOutput(limit, announcedGzipSize(input));
    std::size_t fed = 0;
    for (;;) {
        if (stream.avail_in == 0 && fed < input.size()) {
            const std::size_t piece = std::min(input.size() - fed, kLargestZlibFeed);
            stream.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(input.data() + fed));
            stream.avail_in = static_cast<uInt>(piece);
            fed += piece;
        }
        const std::span<char> window = output.window();
        const auto room = static_cast<uInt>(std::min<std::size_t>(window.size(), UINT_MAX));
        stream.next_out = reinterpret_cast<Bytef*>(window.data());
        stream.avail_out = room;
        const int result = inflate(&stream, Z_NO_FLUSH);
        output.commit(room - stream.avail_out);
        // A stream cut short ends here too: with no input left inflate reports Z_BUF_ERROR.
        if (result != Z_OK && result != Z_STREAM_END) throw decompressionFailure(std::string(name));
        if (output.exceedsLimit()) throw DecodeError::outputSizeLimitExceeded();
        if (result == Z_STREAM_END) return output.take();
    }
}

template <class MakeOutput>
std::string inflateBody(std::string_view input, std::string_view name, Coding coding, std::int64_t limit,
                        const MakeOutput& makeOutput) {
    // 47 reads a zlib or a gzip header; 31 gzip only; -15 raw deflate.
    const int candidates[2] = {47, coding == Coding::deflate ? -15 : 31};
    DecodeError lastError = decompressionFailure(std::string(name));
    for (int windowBits : candidates) {
        try {
            return inflateOnce(input, windowBits, name, limit, makeOutput);
        } catch (const DecodeError& error) {
            // A bomb stays a bomb whatever the header says: no second reading.
            if (error.kind() == DecodeError::Kind::outputSizeLimitExceeded) throw;
            lastError = error;
        }
    }
    throw lastError;
}

template <class MakeOutput>
std::string decodeBrotli(std::string_view input, std::int64_t limit, const MakeOutput& makeOutput) {
    const std::unique_ptr<BrotliDecoderState, decltype(&BrotliDecoderDestroyInstance)> state(
        BrotliDecoderCreateInstance(nullptr, nullptr, nullptr), &BrotliDecoderDestroyInstance);
    if (!state) throw decompressionFailure("br");

    // The format announces no decoded size. The decoder fills its own window
    // and the output is taken from there; the first piece taken tells the
    // ratio, from which the result is sized once, so a large body is written
    // straight into it instead of into parts that are joined at the end.
    auto output = makeOutput(limit, std::nullopt);
    std::size_t availableIn = input.size();
    const auto* nextIn = reinterpret_cast<const std::uint8_t*>(input.data());
    bool sized = false;
    for (;;) {
        std::size_t noRoom = 0;
        const BrotliDecoderResult result =
            BrotliDecoderDecompressStream(state.get(), &availableIn, &nextIn, &noRoom, nullptr, nullptr);
        if (result == BROTLI_DECODER_RESULT_ERROR) throw decompressionFailure("br");
        while (BrotliDecoderHasMoreOutput(state.get())) {
            std::size_t size = 0;  // all there is
            const std::uint8_t* taken = BrotliDecoderTakeOutput(state.get(), &size);
            if (!sized) {
                sized = true;
                const std::size_t consumed = input.size() - availableIn;
                if (result == BROTLI_DECODER_RESULT_SUCCESS) {
                    output.expect(size);
                } else if (consumed > 0) {
                    const double ratio = static_cast<double>(size) / static_cast<double>(consumed);
                    output.expect(static_cast<std::size_t>(ratio * static_cast<double>(input.size()) * 1.125));
                }
            }
            while (size > 0) {
                const std::span<char> window = output.window();
                const std::size_t count = std::min(size, window.size());
                std::memcpy(window.data(), taken, count);
                output.commit(count);
                // Damaged data and data cut short are decode failures, never a size overflow.
                if (output.exceedsLimit()) throw DecodeError::outputSizeLimitExceeded();
                taken += count;
                size -= count;
            }
        }
        if (result == BROTLI_DECODER_RESULT_SUCCESS) return output.take();
        if (result == BROTLI_DECODER_RESULT_NEEDS_MORE_INPUT) throw decompressionFailure("br");
    }
}

std::string zstdFailure(std::size_t code) {
    const char* name = ZSTD_getErrorName(code);
    if (name == nullptr || *name == '\0') return "zstd";
    return std::string("zstd: ") + name;
}

template <class MakeOutput>
std::string decodeZstd(std::string_view input, std::int64_t limit, const MakeOutput& makeOutput) {
    const std::unique_ptr<ZSTD_DStream, decltype(&ZSTD_freeDStream)> stream(ZSTD_createDStream(), &ZSTD_freeDStream);
    if (!stream) throw decompressionFailure("zstd");
    if (const std::size_t started = ZSTD_initDStream(stream.get()); ZSTD_isError(started)) {
        throw decompressionFailure(zstdFailure(started));
    }
    if (const std::size_t set = ZSTD_DCtx_setParameter(stream.get(), ZSTD_d_windowLogMax, internal::kZstdWindowLogMax);
        ZSTD_isError(set)) {
        throw decompressionFailure(zstdFailure(set));
    }

    std::optional<std::size_t> announcedSize;
    const unsigned long long announced = ZSTD_getFrameContentSize(input.data(), input.size());
    if (announced != ZSTD_CONTENTSIZE_UNKNOWN && announced != ZSTD_CONTENTSIZE_ERROR) {
        announcedSize = static_cast<std::size_t>(std::min<unsigned long long>(announced, kLargestFirstCapacity));
    }
    auto output = makeOutput(limit, announcedSize);
    ZSTD_inBuffer in{input.data(), input.size(), 0};
    bool frameStart = true;
    for (;;) {
        if (frameStart && internal::isLegacyZstdFrame(input.substr(in.pos))) {
            throw decompressionFailure(std::string("zstd: ") + ZSTD_getErrorString(ZSTD_error_prefix_unknown));
        }
        const std::size_t consumedBefore = in.pos;
        const std::span<char> window = output.window();
        ZSTD_outBuffer out{window.data(), window.size(), 0};
        const std::size_t hint = ZSTD_decompressStream(stream.get(), &out, &in);
        if (ZSTD_isError(hint)) throw decompressionFailure(zstdFailure(hint));
        output.commit(out.pos);
        if (output.exceedsLimit()) throw DecodeError::outputSizeLimitExceeded();
        // More input wanted, none left: the stream is cut off.
        if (hint > 0 && in.pos == consumedBefore && out.pos == 0) throw decompressionFailure("zstd");
        if (hint == 0 && in.pos == in.size) return output.take();
        frameStart = hint == 0;
    }
}

std::string describe(DecodeError::Kind kind, const std::string& text) {
    switch (kind) {
        case DecodeError::Kind::unsupportedEncoding: return "unsupportedEncoding(\"" + text + "\")";
        case DecodeError::Kind::decompressionFailed: return "decompressionFailed(\"" + text + "\")";
        case DecodeError::Kind::outputSizeLimitExceeded: return "outputSizeLimitExceeded";
    }
    return {};
}

}  // namespace

DecodeError::DecodeError(Kind kind, std::string text)
    : kind_(kind), text_(std::move(text)), message_(describe(kind_, text_)) {}

namespace {

template <class MakeOutput>
std::string decodeWith(std::string_view encoded, std::string_view encoding, std::int64_t limit,
                       const MakeOutput& makeOutput) {
    const std::optional<Coding> coding = internal::codingNamed(lowercased(encoding));
    if (!coding) throw DecodeError::unsupportedEncoding(std::string(encoding));
    switch (*coding) {
        case Coding::gzip:
        case Coding::deflate: return inflateBody(encoded, encoding, *coding, limit, makeOutput);
        case Coding::brotli: return decodeBrotli(encoded, limit, makeOutput);
        case Coding::zstd: return decodeZstd(encoded, limit, makeOutput);
    }
    throw DecodeError::unsupportedEncoding(std::string(encoding));
}

}  // namespace

std::string decode(std::string_view encoded, std::string_view encoding, std::int64_t limit) {
    return decodeWith(encoded, encoding, limit, [](std::int64_t bound, std::optional<std::size_t> announced) {
        return Output(bound, announced);
    });
}

void decode(std::string_view encoded, std::string_view encoding, std::int64_t limit, DecodedSink& sink) {
    decodeWith(encoded, encoding, limit,
               [&sink](std::int64_t bound, std::optional<std::size_t>) { return SinkOutput(bound, sink); });
}

}  // namespace vyre::ContentEncodingDecoder

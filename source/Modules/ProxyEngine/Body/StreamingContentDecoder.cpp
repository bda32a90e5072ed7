#include "ProxyEngine/Body/StreamingContentDecoder.hpp"

#include <brotli/decode.h>
#include <zlib.h>
#include <zstd.h>

#include <algorithm>

#include "Platform/Foundation/Text.hpp"
#include "ProxyEngine/Body/Internal/Codings.hpp"

namespace vyre {

using ContentEncodingDecoder::DecodeError;

namespace {

// The largest piece handed on at once; each stage decodes into its own
// buffer of this size, reused for every call.
constexpr std::size_t kPieceSize = 65536;
// zlib counts input in 32 bits.
constexpr std::size_t kLargestZlibFeed = std::size_t{1} << 30;

DecodeError failed(std::string description) { return DecodeError::decompressionFailed(std::move(description)); }

}  // namespace

class StreamingContentDecoder::Stage {
public:
    virtual ~Stage() = default;
    // The stage has seen the end of its compressed stream.
    virtual bool isComplete() const = 0;
    virtual void decode(std::string_view chunk, Emit emit) = 0;

protected:
    std::unique_ptr<char[]> piece_ = std::make_unique_for_overwrite<char[]>(kPieceSize);
};

namespace {

class ZlibStage final : public StreamingContentDecoder::Stage {
public:
    explicit ZlibStage(std::string encoding) : encoding_(std::move(encoding)), isGzip_(encoding_ != "deflate") {}
    ~ZlibStage() override {
        if (initialized_) inflateEnd(&stream_);
    }

    bool isComplete() const override { return isComplete_; }

    void decode(std::string_view chunk, StreamingContentDecoder::Emit emit) override {
        if (chunk.empty()) return;
        if (initialized_) return feed(chunk, emit);

        int windowBits = 31;  // gzip wrapper only
        std::string held;
        std::string_view first = chunk;
        if (!isGzip_) {
            // Whether deflate data carries the zlib wrapper shows in its first two bytes.
            if (!prefix_.empty() || chunk.size() < 2) {
                prefix_.append(chunk);
                if (prefix_.size() < 2) return;
                held = std::move(prefix_);
                prefix_.clear();
                first = held;
            }
            const auto b0 = static_cast<unsigned char>(first[0]);
            const auto b1 = static_cast<unsigned char>(first[1]);
            const bool zlibWrapped = (b0 & 0x8F) == 0x08 && (b0 * 256 + b1) % 31 == 0;
            windowBits = zlibWrapped ? 15 : -15;
        }
        if (inflateInit2(&stream_, windowBits) != Z_OK) throw failed(encoding_);
        initialized_ = true;
        feed(first, emit);
    }

private:
    void feed(std::string_view input, StreamingContentDecoder::Emit emit) {
        struct Detach {
            z_stream& stream;
            ~Detach() {
                stream.next_in = nullptr;
                stream.avail_in = 0;
                stream.next_out = nullptr;
                stream.avail_out = 0;
            }
        } detach{stream_};

        while (!input.empty()) {
            const std::size_t piece = std::min(input.size(), kLargestZlibFeed);
            stream_.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(input.data()));
            stream_.avail_in = static_cast<uInt>(piece);
            input.remove_prefix(piece);
            inflatePiece(emit);
        }
    }

    void inflatePiece(StreamingContentDecoder::Emit emit) {
        for (;;) {
            if (isComplete_) {
                // Only gzip may follow one stream with another (a new member).
                if (!isGzip_ || inflateReset(&stream_) != Z_OK) throw failed(encoding_);
                isComplete_ = false;
            }
            const uInt inputBefore = stream_.avail_in;
            stream_.next_out = reinterpret_cast<Bytef*>(piece_.get());
            stream_.avail_out = kPieceSize;
            const int result = inflate(&stream_, Z_NO_FLUSH);
            if (result != Z_OK && result != Z_STREAM_END && result != Z_BUF_ERROR) throw failed(encoding_);
            const std::size_t produced = kPieceSize - stream_.avail_out;
            if (produced > 0) emit({piece_.get(), produced});
            isComplete_ = result == Z_STREAM_END;

            const bool inputLeft = stream_.avail_in > 0;
            const bool progressed = produced > 0 || stream_.avail_in != inputBefore;
            if (isComplete_ && !inputLeft) return;
            if (!progressed) return;
            if (!inputLeft && produced < kPieceSize) return;
        }
    }

    z_stream stream_{};
    std::string encoding_;
    bool isGzip_;
    bool initialized_ = false;
    std::string prefix_;
    bool isComplete_ = false;
};

class BrotliStage final : public StreamingContentDecoder::Stage {
public:
    BrotliStage() : state_(BrotliDecoderCreateInstance(nullptr, nullptr, nullptr), &BrotliDecoderDestroyInstance) {
        if (!state_) throw failed("br");
    }

    bool isComplete() const override { return isComplete_; }

    void decode(std::string_view chunk, StreamingContentDecoder::Emit emit) override {
        if (chunk.empty()) return;
        if (isComplete_) throw failed("br trailing bytes");
        std::size_t availableIn = chunk.size();
        const auto* nextIn = reinterpret_cast<const std::uint8_t*>(chunk.data());
        for (;;) {
            std::size_t availableOut = kPieceSize;
            auto* nextOut = reinterpret_cast<std::uint8_t*>(piece_.get());
            const BrotliDecoderResult result =
                BrotliDecoderDecompressStream(state_.get(), &availableIn, &nextIn, &availableOut, &nextOut, nullptr);
            if (result == BROTLI_DECODER_RESULT_ERROR) throw failed("br");
            const std::size_t produced = kPieceSize - availableOut;
            if (produced > 0) emit({piece_.get(), produced});
            if (result == BROTLI_DECODER_RESULT_SUCCESS) {
                if (availableIn > 0) throw failed("br trailing bytes");
                isComplete_ = true;
                return;
            }
            if (result == BROTLI_DECODER_RESULT_NEEDS_MORE_INPUT) return;
        }
    }

private:
    std::unique_ptr<BrotliDecoderState, decltype(&BrotliDecoderDestroyInstance)> state_;
    bool isComplete_ = false;
};

class ZstdStage final : public StreamingContentDecoder::Stage {
public:
    ZstdStage() : stream_(ZSTD_createDStream(), &ZSTD_freeDStream) {
        if (!stream_ || ZSTD_isError(ZSTD_initDStream(stream_.get()))) throw failed("zstd");
    }

    bool isComplete() const override { return isComplete_; }

    void decode(std::string_view chunk, StreamingContentDecoder::Emit emit) override {
        if (chunk.empty()) return;
        ZSTD_inBuffer in{chunk.data(), chunk.size(), 0};
        for (;;) {
            const std::size_t consumedBefore = in.pos;
            ZSTD_outBuffer out{piece_.get(), kPieceSize, 0};
            const std::size_t result = ZSTD_decompressStream(stream_.get(), &out, &in);
            if (ZSTD_isError(result)) throw failed("zstd");
            if (out.pos > 0) emit({piece_.get(), out.pos});
            // 0: a frame is completely decoded and flushed. Another may follow.
            isComplete_ = result == 0;
            if (out.pos == 0 && in.pos == consumedBefore) return;
            if (in.pos == in.size && (result == 0 || out.pos < kPieceSize)) return;
        }
    }

private:
    std::unique_ptr<ZSTD_DStream, decltype(&ZSTD_freeDStream)> stream_;
    bool isComplete_ = false;
};

std::unique_ptr<StreamingContentDecoder::Stage> makeStage(const std::string& name) {
    const std::optional<internal::Coding> coding = internal::codingNamed(name);
    if (!coding) throw DecodeError::unsupportedEncoding(name);
    switch (*coding) {
        case internal::Coding::gzip:
        case internal::Coding::deflate: return std::make_unique<ZlibStage>(name);
        case internal::Coding::brotli: return std::make_unique<BrotliStage>();
        case internal::Coding::zstd: return std::make_unique<ZstdStage>();
    }
    throw DecodeError::unsupportedEncoding(name);
}

template <class Text>
std::vector<std::unique_ptr<StreamingContentDecoder::Stage>> makeStages(std::span<const Text> values) {
    std::vector<std::string> names;
    for (std::string_view value : values) {
        std::size_t start = 0;
        while (start <= value.size()) {
            const std::size_t comma = std::min(value.find(',', start), value.size());
            std::string name = lowercased(trimWhitespace(value.substr(start, comma - start)));
            if (!name.empty() && name != "identity") names.push_back(std::move(name));
            start = comma + 1;
        }
    }
    // The coding applied last is undone first.
    std::vector<std::unique_ptr<StreamingContentDecoder::Stage>> stages;
    stages.reserve(names.size());
    for (auto name = names.rbegin(); name != names.rend(); ++name) stages.push_back(makeStage(*name));
    return stages;
}

}  // namespace

StreamingContentDecoder::StreamingContentDecoder(std::span<const std::string_view> contentEncodings)
    : stages_(makeStages(contentEncodings)) {}
StreamingContentDecoder::StreamingContentDecoder(std::span<const std::string> contentEncodings)
    : stages_(makeStages(contentEncodings)) {}
StreamingContentDecoder::~StreamingContentDecoder() = default;
StreamingContentDecoder::StreamingContentDecoder(StreamingContentDecoder&&) noexcept = default;
StreamingContentDecoder& StreamingContentDecoder::operator=(StreamingContentDecoder&&) noexcept = default;

void StreamingContentDecoder::decode(std::string_view chunk, Emit emit) { feed(0, chunk, emit); }

void StreamingContentDecoder::feed(std::size_t stage, std::string_view chunk, Emit emit) {
    if (stage == stages_.size()) return emit(chunk);
    // Each piece goes through every later stage before this one goes on.
    stages_[stage]->decode(chunk, [this, stage, emit](std::string_view piece) { feed(stage + 1, piece, emit); });
}

void StreamingContentDecoder::finish() const {
    for (const auto& stage : stages_) {
        if (!stage->isComplete()) throw failed("Truncated compressed event stream");
    }
}

}  // namespace vyre

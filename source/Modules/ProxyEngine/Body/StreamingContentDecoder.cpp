#include "ProxyEngine/Body/StreamingContentDecoder.hpp"

#include <brotli/decode.h>
#include <zlib.h>
#include <zstd.h>

#include <algorithm>
#include <array>

#include "Platform/Foundation/Text.hpp"
#include "ProxyEngine/Body/Internal/Codings.hpp"

namespace vyre {

using ContentEncodingDecoder::DecodeError;

namespace {

// The largest piece handed on at once.
constexpr std::size_t kPieceSize = 65536;
// What a stage decodes into until its output first fills it.
constexpr std::size_t kFirstPieceSize = 1024;
// zlib counts input in 32 bits.
constexpr std::size_t kLargestZlibFeed = std::size_t{1} << 30;

DecodeError failed(std::string description) { return DecodeError::decompressionFailed(std::move(description)); }

}  // namespace

// One coding undone. The decoder gives a stage its input, then takes the
// decoded pieces one by one; a piece stays valid until the next is taken.
class StreamingContentDecoder::Stage {
public:
    virtual ~Stage() = default;
    // The stage has seen the end of its compressed stream.
    virtual bool isComplete() const = 0;
    // The next input, which stays valid until next() has answered empty.
    virtual void give(std::string_view chunk) = 0;
    // The next decoded piece; empty once the input given is used up.
    virtual std::string_view next() = 0;

protected:
    // Where the codec writes next: a small buffer until the stage first
    // fills it, then one of kPieceSize, so a chain of stages that never
    // produce much never holds 64 KiB each.
    std::span<char> room() {
        if (piece_) return {piece_.get(), kPieceSize};
        return firstPiece_;
    }
    // The `count` bytes just written to `room` as a piece.
    std::string_view produced(std::span<char> room, std::size_t count) {
        if (!piece_ && count == room.size()) piece_ = std::make_unique_for_overwrite<char[]>(kPieceSize);
        return {room.data(), count};
    }

private:
    std::array<char, kFirstPieceSize> firstPiece_;
    std::unique_ptr<char[]> piece_;
};

namespace {

class ZlibStage final : public StreamingContentDecoder::Stage {
public:
    explicit ZlibStage(std::string encoding) : encoding_(std::move(encoding)), isGzip_(encoding_ != "deflate") {}
    ~ZlibStage() override {
        if (initialized_) inflateEnd(&stream_);
    }

    bool isComplete() const override { return isComplete_; }

    void give(std::string_view chunk) override {
        if (chunk.empty()) return;
        if (!initialized_) {
            int windowBits = 31;  // gzip wrapper only
            if (!isGzip_) {
                // Whether deflate data carries the zlib wrapper shows in its first two bytes.
                if (!held_.empty() || chunk.size() < 2) {
                    held_.append(chunk);
                    if (held_.size() < 2) return;
                    chunk = held_;
                }
                const auto b0 = static_cast<unsigned char>(chunk[0]);
                const auto b1 = static_cast<unsigned char>(chunk[1]);
                const bool zlibWrapped = (b0 & 0x8F) == 0x08 && (b0 * 256 + b1) % 31 == 0;
                windowBits = zlibWrapped ? 15 : -15;
            }
            if (inflateInit2(&stream_, windowBits) != Z_OK) throw failed(encoding_);
            initialized_ = true;
        }
        input_ = chunk;
    }

    std::string_view next() override {
        for (;;) {
            if (stream_.avail_in == 0) {
                if (!input_.empty()) {
                    const std::size_t piece = std::min(input_.size(), kLargestZlibFeed);
                    stream_.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(input_.data()));
                    stream_.avail_in = static_cast<uInt>(piece);
                    input_.remove_prefix(piece);
                } else if (!outputPending_) {
                    if (initialized_) held_ = std::string();
                    return {};
                }
            }
            if (isComplete_) {
                // Only gzip may follow one stream with another (a new member).
                if (!isGzip_ || inflateReset(&stream_) != Z_OK) throw failed(encoding_);
                isComplete_ = false;
            }
            const std::span<char> room = this->room();
            const uInt inputBefore = stream_.avail_in;
            stream_.next_out = reinterpret_cast<Bytef*>(room.data());
            stream_.avail_out = static_cast<uInt>(room.size());
            const int result = inflate(&stream_, Z_NO_FLUSH);
            if (result != Z_OK && result != Z_STREAM_END && result != Z_BUF_ERROR) throw failed(encoding_);
            const std::size_t count = room.size() - stream_.avail_out;
            isComplete_ = result == Z_STREAM_END;
            // A full room may leave output inside zlib even without input.
            outputPending_ = count == room.size() && !isComplete_;
            if (count > 0) return produced(room, count);
            if (stream_.avail_in == inputBefore) {
                stream_.avail_in = 0;
                input_ = {};
                outputPending_ = false;
            }
        }
    }

private:
    z_stream stream_{};
    std::string encoding_;
    bool isGzip_;
    bool initialized_ = false;
    // The first bytes of deflate data, until there are two to tell the wrapper from.
    std::string held_;
    std::string_view input_;
    bool outputPending_ = false;
    bool isComplete_ = false;
};

class BrotliStage final : public StreamingContentDecoder::Stage {
public:
    BrotliStage() : state_(BrotliDecoderCreateInstance(nullptr, nullptr, nullptr), &BrotliDecoderDestroyInstance) {
        if (!state_) throw failed("br");
    }

    bool isComplete() const override { return isComplete_; }

    void give(std::string_view chunk) override {
        if (chunk.empty()) return;
        if (isComplete_) throw failed("br trailing bytes");
        nextIn_ = reinterpret_cast<const std::uint8_t*>(chunk.data());
        availableIn_ = chunk.size();
        active_ = true;
    }

    std::string_view next() override {
        while (active_) {
            const std::span<char> room = this->room();
            std::size_t availableOut = room.size();
            auto* nextOut = reinterpret_cast<std::uint8_t*>(room.data());
            const BrotliDecoderResult result =
                BrotliDecoderDecompressStream(state_.get(), &availableIn_, &nextIn_, &availableOut, &nextOut, nullptr);
            if (result == BROTLI_DECODER_RESULT_ERROR) throw failed("br");
            if (result == BROTLI_DECODER_RESULT_SUCCESS) {
                isComplete_ = true;
                trailingBytes_ = availableIn_ > 0;
                active_ = false;
            } else if (result == BROTLI_DECODER_RESULT_NEEDS_MORE_INPUT) {
                active_ = false;
            }
            const std::size_t count = room.size() - availableOut;
            if (count > 0) return produced(room, count);
        }
        // Reported after the stream's last piece has gone on.
        if (trailingBytes_) throw failed("br trailing bytes");
        return {};
    }

private:
    std::unique_ptr<BrotliDecoderState, decltype(&BrotliDecoderDestroyInstance)> state_;
    const std::uint8_t* nextIn_ = nullptr;
    std::size_t availableIn_ = 0;
    bool active_ = false;
    bool trailingBytes_ = false;
    bool isComplete_ = false;
};

class ZstdStage final : public StreamingContentDecoder::Stage {
public:
    ZstdStage() : stream_(ZSTD_createDStream(), &ZSTD_freeDStream) {
        if (!stream_ || ZSTD_isError(ZSTD_initDStream(stream_.get())) ||
            ZSTD_isError(ZSTD_DCtx_setParameter(stream_.get(), ZSTD_d_windowLogMax, internal::kZstdWindowLogMax))) {
            throw failed("zstd");
        }
    }

    bool isComplete() const override { return isComplete_; }

    void give(std::string_view chunk) override {
        if (chunk.empty()) return;
        in_ = {chunk.data(), chunk.size(), 0};
        active_ = true;
    }

    std::string_view next() override {
        while (active_) {
            if (frameStart_ && !startFrame()) return {};
            const std::span<char> room = this->room();
            const std::size_t consumedBefore = in_.pos;
            ZSTD_outBuffer out{room.data(), room.size(), 0};
            const std::size_t result = ZSTD_decompressStream(stream_.get(), &out, &in_);
            if (ZSTD_isError(result)) throw failed("zstd");
            // 0: a frame is completely decoded and flushed. Another may follow.
            isComplete_ = result == 0;
            frameStart_ = result == 0;
            const bool stalled = out.pos == 0 && in_.pos == consumedBefore;
            if (stalled || (in_.pos == in_.size && (result == 0 || out.pos < room.size()))) active_ = false;
            if (out.pos > 0) return produced(room, out.pos);
        }
        return {};
    }

private:
    // Checks a frame's magic number before the library sees it and hands the
    // library those four bytes in one piece (split, a legacy one would slip
    // past both). False while fewer than four have come.
    bool startFrame() {
        const std::string_view input(static_cast<const char*>(in_.src) + in_.pos, in_.size - in_.pos);
        if (heldCount_ == 0 && input.size() >= held_.size()) {
            if (internal::isLegacyZstdFrame(input)) throw failed("zstd");
            frameStart_ = false;
            return true;
        }
        const std::size_t taken = std::min(input.size(), held_.size() - heldCount_);
        std::copy_n(input.data(), taken, held_.data() + heldCount_);
        heldCount_ += taken;
        in_.pos += taken;
        if (heldCount_ < held_.size()) {
            isComplete_ = false;
            active_ = false;
            return false;
        }
        const std::string_view magic(held_.data(), held_.size());
        if (internal::isLegacyZstdFrame(magic)) throw failed("zstd");
        ZSTD_inBuffer in{magic.data(), magic.size(), 0};
        ZSTD_outBuffer out{room().data(), 0, 0};
        if (ZSTD_isError(ZSTD_decompressStream(stream_.get(), &out, &in)) || in.pos != in.size) throw failed("zstd");
        heldCount_ = 0;
        frameStart_ = false;
        return true;
    }

    std::unique_ptr<ZSTD_DStream, decltype(&ZSTD_freeDStream)> stream_;
    ZSTD_inBuffer in_{};
    std::array<char, 4> held_;
    std::size_t heldCount_ = 0;
    bool frameStart_ = true;
    bool active_ = false;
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
            if (!name.empty() && name != "identity") {
                // Nothing real stacks more codings; a long chain only costs memory.
                if (names.size() == StreamingContentDecoder::kMaximumCodings) throw failed("Too many content codings");
                names.push_back(std::move(name));
            }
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

void StreamingContentDecoder::decode(std::string_view chunk, Emit emit) {
    if (stages_.empty()) return emit(chunk);
    // Each piece goes through every later stage before its own stage makes
    // the next one: a walk up and down the chain, without recursion.
    stages_.front()->give(chunk);
    std::size_t stage = 0;
    for (;;) {
        const std::string_view piece = stages_[stage]->next();
        if (piece.empty()) {
            if (stage == 0) return;
            --stage;
        } else if (stage + 1 == stages_.size()) {
            emit(piece);
        } else {
            stages_[++stage]->give(piece);
        }
    }
}

void StreamingContentDecoder::finish() const {
    for (const auto& stage : stages_) {
        if (!stage->isComplete()) throw failed("Truncated compressed event stream");
    }
}

}  // namespace vyre

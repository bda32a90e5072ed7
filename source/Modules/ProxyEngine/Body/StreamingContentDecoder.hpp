#pragma once

// Undoes the content codings of a body that arrives in pieces, handing the
// decoded bytes on as soon as the codecs release them.
//
//     StreamingContentDecoder decoder(contentEncodingValues);   // throws DecodeError
//     decoder.decode(chunk, [&](std::string_view piece) { parser.consume(piece); });
//     ...
//     decoder.finish();   // throws when a compressed stream was cut off
//
// One decoder serves one body on one thread. Nothing is buffered beyond the
// codecs' own state; each piece handed on is at most 65,536 bytes and only
// valid during the call. A stage takes its 64 KiB piece buffer only once its
// output fills a small first one. There is no bound on the total output: a
// receiver that has seen enough stops the decoding by throwing.

#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>
#include <vector>

#include "ProxyEngine/Body/ContentEncodingDecoder.hpp"

namespace vyre {

class StreamingContentDecoder {
public:
    // A non-owning reference to the receiver of decoded pieces.
    class Emit {
    public:
        template <class F>
            requires(!std::is_same_v<std::remove_cvref_t<F>, Emit> && std::is_invocable_v<F&, std::string_view>)
        Emit(F&& receiver)  // NOLINT: implicit, so a lambda can be passed directly
            : object_(const_cast<void*>(static_cast<const void*>(std::addressof(receiver)))),
              call_([](void* object, std::string_view piece) {
                  (*static_cast<std::remove_reference_t<F>*>(object))(piece);
              }) {}
        void operator()(std::string_view piece) const { call_(object_, piece); }

    private:
        void* object_;
        void (*call_)(void*, std::string_view);
    };

    // No body carries more codings than this.
    static constexpr std::size_t kMaximumCodings = 8;

    // One stage per coding named in the Content-Encoding values (each may be a
    // comma-separated list); "identity" and empty names make none. Throws
    // ContentEncodingDecoder::DecodeError: decompressionFailed("Too many content
    // codings") past kMaximumCodings, unsupportedEncoding with the lowercased,
    // trimmed name, or decompressionFailed when a codec cannot start.
    explicit StreamingContentDecoder(std::span<const std::string_view> contentEncodings);
    explicit StreamingContentDecoder(std::span<const std::string> contentEncodings);
    StreamingContentDecoder(std::initializer_list<std::string_view> contentEncodings)
        : StreamingContentDecoder(
              std::span<const std::string_view>(contentEncodings.begin(), contentEncodings.size())) {}
    ~StreamingContentDecoder();
    StreamingContentDecoder(StreamingContentDecoder&&) noexcept;
    StreamingContentDecoder& operator=(StreamingContentDecoder&&) noexcept;

    // Feeds the next piece of the body. Throws DecodeError for damaged data,
    // or whatever `emit` throws; the decoder is not to be fed again after that.
    // Without stages the chunk goes to `emit` as it is.
    void decode(std::string_view chunk, Emit emit);
    // Convenience: appends the decoded bytes to `output`.
    void decode(std::string_view chunk, std::string& output) {
        decode(chunk, [&output](std::string_view piece) { output.append(piece); });
    }

    // After the last chunk: throws decompressionFailed("Truncated compressed
    // event stream") unless every compressed stream has ended. Emits nothing.
    void finish() const;

    // The number of stages, the one undoing the last-applied coding first.
    std::size_t stageCount() const { return stages_.size(); }

    class Stage;

private:
    std::vector<std::unique_ptr<Stage>> stages_;
};

}  // namespace vyre

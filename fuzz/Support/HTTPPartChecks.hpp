#pragma once

// Drives an HTTP/1 decoder in an embedded channel and checks what comes out:
// each message is a head, body pieces, an end, in that order; nothing comes
// after an error; body bytes never outnumber the bytes fed.

#include <memory>
#include <optional>
#include <string_view>
#include <utility>

#include "Platform/Channels/Core/EmbeddedChannel.hpp"
#include "Platform/Channels/HTTP1/HTTPTypes.hpp"
#include "Support/FuzzSupport.hpp"

namespace vyre::fuzz {

// `onHead` sees every head that comes out.
template <class Part, class OnHead>
class HTTPPartChecker {
public:
    HTTPPartChecker(std::shared_ptr<EmbeddedChannel> channel, OnHead onHead)
        : channel_(std::move(channel)), onHead_(std::move(onHead)) {}

    // Feeds `bytes` in pieces of `pieceSize` (all at once when 0), checking
    // the parts after each piece.
    void feed(std::string_view bytes, std::size_t pieceSize) {
        if (pieceSize == 0) pieceSize = bytes.size() + 1;
        for (std::size_t offset = 0; offset < bytes.size(); offset += pieceSize) {
            const std::string_view piece = bytes.substr(offset, pieceSize);
            fed_ += piece.size();
            channel_->writeInbound(ByteBuffer(piece));
            drain();
        }
    }

    // Closes the channel and checks what the end of input brought.
    void finish() {
        channel_->finish();
        drain();
    }

    // Checks the parts that arrived since the last look.
    void drain() {
        const bool failedBefore = failed_;
        while (channel_->inboundCount() > 0) {
            std::optional<Part> part;
            try {
                part = channel_->template readInbound<Part>();
            } catch (const MessageTypeMismatch&) {
                // Bytes after a switch of protocols, passed on when the decoder left.
                const std::optional<ByteBuffer> bytes = channel_->template readInbound<ByteBuffer>();
                forwarded_ += bytes->readableBytes();
                FUZZ_CHECK(forwarded_ <= fed_);
                continue;
            }
            FUZZ_CHECK(!failedBefore);
            if (part->isHead()) {
                FUZZ_CHECK(!inMessage_);
                inMessage_ = true;
                onHead_(part->head());
            } else if (part->isBody()) {
                FUZZ_CHECK(inMessage_);
                bodyBytes_ += part->body().readableBytes();
                FUZZ_CHECK(bodyBytes_ <= fed_);
            } else {
                FUZZ_CHECK(inMessage_);
                inMessage_ = false;
            }
        }
        failed_ = failed_ || !channel_->errors().empty();
    }

private:
    std::shared_ptr<EmbeddedChannel> channel_;
    OnHead onHead_;
    std::size_t fed_ = 0;
    std::size_t bodyBytes_ = 0;
    std::size_t forwarded_ = 0;
    bool inMessage_ = false;
    bool failed_ = false;
};

}  // namespace vyre::fuzz

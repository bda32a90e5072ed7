#pragma once

// Turns one message of the app connection or of the storage channel into one
// frame and back. The message goes into the header as compact JSON (keys in
// coding order, "/" escaped); every byte string in it is appended raw to the
// payload and written in its place as [offset, length]:
//
//     {"type":"core.reply","id":7,"reply":{"bodies":{"_0":{...,"requestBody":[0,5],"responseBody":[5,3]}}}}
//     payload: the 5 request bytes, then the 3 response bytes
//
// Decoding trusts no reference: each must be two integers, both 0 or more,
// inside the payload, and its bytes are copied out. References may overlap or
// leave payload bytes unread, but the bytes copied out of one frame stay
// within the largest frame the socket carries, so a small frame cannot make
// the reader copy its payload without end. Encoding and decoding share nothing
// between calls and run on any thread.

#include <cstdint>
#include <exception>
#include <optional>
#include <string>
#include <string_view>

#include "Platform/JSON/JSONReader.hpp"
#include "Platform/JSON/JSONWriter.hpp"
#include "VyreCoreKit/Wire/CoreEnvelope.hpp"
#include "VyreCoreKit/Wire/StoreEnvelope.hpp"
#include "VyreMCPProtocol/Wire/WireFraming.hpp"

namespace vyre {

struct PayloadFrameCoder {
    // A byte-string reference that is not two integers 0 or more inside the
    // payload. The whole message is refused.
    struct Malformed : std::exception {
        const char* what() const noexcept override { return "malformed payload reference"; }
    };

    // Throws JSONEncodeError (a non-finite number) and makes no frame.
    static WireFrame encode(const CoreEnvelope& envelope);

    // Nothing when the type lacks the "core." prefix (the socket's own
    // messages). Throws JSONParseError, JSONDecodeError or Malformed.
    static std::optional<CoreEnvelope> decodeCoreEnvelope(const WireFrame& frame);

    // The storage channel's messages. Throws JSONEncodeError and makes no frame.
    static WireFrame encode(const StoreEnvelope& envelope);
    // Nothing when the frame does not read for any reason (bad JSON, no single
    // case, a bad reference); never throws for the frame's content.
    static std::optional<StoreEnvelope> decodeStoreEnvelope(const WireFrame& frame);

    // The writer's hook for one byte string: appends it to `payload` and
    // writes its reference.
    static void encodeData(std::string& payload, JSONWriter& writer, std::string_view bytes);
    // The reader's hook: a copy of the referenced bytes. A value that is not an
    // array of integers fails with the reader's error; any other bad
    // reference with Malformed.
    static std::string decodeData(const JSONReader& reader, std::string_view payload);

    // Any message with a JSON coding, the storage channel's included.
    template <class Message>
    static WireFrame encodeMessage(const Message& message) {
        std::string payload;
        JSONWriter writer({}, [&payload](JSONWriter& w, std::string_view bytes) { encodeData(payload, w, bytes); });
        writer.value(message);
        return WireFrame{writer.finish(), std::move(payload)};
    }
    // Throws like decodeCoreEnvelope; Malformed also when the references
    // together copy more than `copyLimit` bytes.
    template <class Message>
    static Message decodeMessage(const WireFrame& frame, std::uint64_t copyLimit = maxBytesCopied) {
        const JSONValue document = JSONValue::parse(frame.header);
        const std::string_view payload = frame.payload;
        std::uint64_t copied = 0;
        const JSONDataReader data = [payload, &copied, copyLimit](const JSONReader& reader) {
            std::string bytes = decodeData(reader, payload);
            copied += bytes.size();
            if (copied > copyLimit) throw Malformed();
            return bytes;
        };
        return JSONReader(document, data).read<Message>();
    }

    // The most bytes that the references of one frame may copy out together.
    static constexpr std::uint64_t maxBytesCopied = WireFraming::maxFrameLength;
};

}  // namespace vyre

#pragma once

// The small values a captured exchange is described with. All are immutable
// values that may be copied freely between threads.

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "Platform/JSON/RawValueCoding.hpp"
#include "Platform/Foundation/Clock.hpp"
#include "Platform/Foundation/UUID.hpp"
#include "Platform/JSON/JSONReader.hpp"
#include "Platform/JSON/JSONWriter.hpp"
#include "ProxyEngine/Traffic/BreakpointPhase.hpp"
#include "ProxyEngine/Traffic/ContentType.hpp"
#include "ProxyEngine/Traffic/HeaderPairs.hpp"
#include "ProxyEngine/Traffic/SharedBytes.hpp"

namespace vyre {

// The life state of an exchange.
enum class ConnectionState : std::uint8_t {
    connecting,
    requestSent,
    responseHeaderReceived,
    completed,
    failed,
    breakpointed,
    webSocket,
};
std::string_view rawValue(ConnectionState state);
template <>
std::optional<ConnectionState> fromRawValue<ConnectionState>(std::string_view text);

// One captured WebSocket frame.
struct WebSocketMessage {
    enum class Direction : std::uint8_t { sent, received };  // client to server, server to client
    enum class Opcode : std::uint8_t { text, binary, ping, pong, close, continuation };

    UUID id;
    Date timestamp;
    Direction direction = Direction::sent;
    Opcode opcode = Opcode::text;
    SharedBytes payload;
    // In memory only: the size of a payload released to keep the capture
    // within its memory budget (the payload is then empty).
    std::uint32_t releasedBytes = 0;

    friend bool operator==(const WebSocketMessage&, const WebSocketMessage&) = default;
};
std::string_view rawValue(WebSocketMessage::Direction direction);
std::string_view rawValue(WebSocketMessage::Opcode opcode);
template <>
std::optional<WebSocketMessage::Direction> fromRawValue<WebSocketMessage::Direction>(std::string_view text);
template <>
std::optional<WebSocketMessage::Opcode> fromRawValue<WebSocketMessage::Opcode>(std::string_view text);

// Frames of one WebSocket conversation that were relayed but not kept, as
// its capture reached a budget (the conversation's own, or the live
// capture's memory budget): counts since the last report.
struct WebSocketShortfall {
    enum class Reason : std::uint8_t { connectionBudget, captureMemoryBudget };
    Reason reason = Reason::connectionBudget;
    std::uint64_t budget = 0;  // bytes
    std::uint64_t frames = 0;
    std::uint64_t bytes = 0;  // their payloads, as relayed
};

// The user's colour mark; a transaction without one holds no value.
enum class HighlightColor : std::uint8_t { red, orange, yellow, green, blue, purple, gray };
inline constexpr std::array<HighlightColor, 7> kAllHighlightColors = {
    HighlightColor::red,  HighlightColor::orange, HighlightColor::yellow, HighlightColor::green,
    HighlightColor::blue, HighlightColor::purple, HighlightColor::gray,
};
std::string_view rawValue(HighlightColor color);
template <>
std::optional<HighlightColor> fromRawValue<HighlightColor>(std::string_view text);

// The response as the response rules left it.
struct ModifiedResponse {
    std::int64_t statusCode = 0;
    std::optional<std::string> statusMessage;
    HeaderPairs headers;
    std::optional<SharedBytes> body;
};

template <>
struct JSONCoding<ConnectionState> {
    static void write(JSONWriter& writer, ConnectionState value) { writer.string(rawValue(value)); }
    static ConnectionState read(const JSONReader& reader);
};
template <>
struct JSONCoding<WebSocketMessage::Direction> {
    static void write(JSONWriter& writer, WebSocketMessage::Direction value) { writer.string(rawValue(value)); }
    static WebSocketMessage::Direction read(const JSONReader& reader);
};
template <>
struct JSONCoding<WebSocketMessage::Opcode> {
    static void write(JSONWriter& writer, WebSocketMessage::Opcode value) { writer.string(rawValue(value)); }
    static WebSocketMessage::Opcode read(const JSONReader& reader);
};
template <>
struct JSONCoding<HighlightColor> {
    static void write(JSONWriter& writer, HighlightColor value) { writer.string(rawValue(value)); }
    static HighlightColor read(const JSONReader& reader);
};
template <>
struct JSONCoding<WebSocketMessage> {
    static void write(JSONWriter& writer, const WebSocketMessage& message);
    static WebSocketMessage read(const JSONReader& reader);
};
template <>
struct JSONCoding<ModifiedResponse> {
    static void write(JSONWriter& writer, const ModifiedResponse& response);
    static ModifiedResponse read(const JSONReader& reader);
};

}  // namespace vyre

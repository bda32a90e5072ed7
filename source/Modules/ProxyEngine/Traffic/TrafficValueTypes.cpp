#include "ProxyEngine/Traffic/TrafficValueTypes.hpp"

namespace vyre {

namespace {

constexpr std::array<std::string_view, 7> kConnectionStates = {
    "connecting", "requestSent", "responseHeaderReceived", "completed", "failed", "breakpointed", "webSocket",
};
constexpr std::array<std::string_view, 2> kDirections = {"sent", "received"};
constexpr std::array<std::string_view, 6> kOpcodes = {"text", "binary", "ping", "pong", "close", "continuation"};
constexpr std::array<std::string_view, 7> kHighlightColors = {"red", "orange", "yellow", "green", "blue", "purple", "gray"};

template <class E, std::size_t N>
std::optional<E> lookUp(const std::array<std::string_view, N>& names, std::string_view text) {
    for (std::size_t i = 0; i < N; ++i) {
        if (names[i] == text) return static_cast<E>(i);
    }
    return std::nullopt;
}

template <class E, std::size_t N>
E readRawValue(const JSONReader& reader, const std::array<std::string_view, N>& names, std::string_view typeName) {
    const std::string text = reader.readString();
    if (auto value = lookUp<E>(names, text)) return *value;
    reader.fail("Cannot initialize " + std::string(typeName) + " from invalid String value " + text);
}

}  // namespace

std::string_view rawValue(ConnectionState state) { return kConnectionStates[static_cast<std::size_t>(state)]; }
std::string_view rawValue(WebSocketMessage::Direction direction) { return kDirections[static_cast<std::size_t>(direction)]; }
std::string_view rawValue(WebSocketMessage::Opcode opcode) { return kOpcodes[static_cast<std::size_t>(opcode)]; }
std::string_view rawValue(HighlightColor color) { return kHighlightColors[static_cast<std::size_t>(color)]; }

template <>
std::optional<ConnectionState> fromRawValue<ConnectionState>(std::string_view text) {
    return lookUp<ConnectionState>(kConnectionStates, text);
}
template <>
std::optional<WebSocketMessage::Direction> fromRawValue<WebSocketMessage::Direction>(std::string_view text) {
    return lookUp<WebSocketMessage::Direction>(kDirections, text);
}
template <>
std::optional<WebSocketMessage::Opcode> fromRawValue<WebSocketMessage::Opcode>(std::string_view text) {
    return lookUp<WebSocketMessage::Opcode>(kOpcodes, text);
}
template <>
std::optional<HighlightColor> fromRawValue<HighlightColor>(std::string_view text) {
    return lookUp<HighlightColor>(kHighlightColors, text);
}

ConnectionState JSONCoding<ConnectionState>::read(const JSONReader& reader) {
    return readRawValue<ConnectionState>(reader, kConnectionStates, "ConnectionState");
}
WebSocketMessage::Direction JSONCoding<WebSocketMessage::Direction>::read(const JSONReader& reader) {
    return readRawValue<WebSocketMessage::Direction>(reader, kDirections, "Direction");
}
WebSocketMessage::Opcode JSONCoding<WebSocketMessage::Opcode>::read(const JSONReader& reader) {
    return readRawValue<WebSocketMessage::Opcode>(reader, kOpcodes, "Opcode");
}
HighlightColor JSONCoding<HighlightColor>::read(const JSONReader& reader) {
    return readRawValue<HighlightColor>(reader, kHighlightColors, "HighlightColor");
}

void JSONCoding<WebSocketMessage>::write(JSONWriter& writer, const WebSocketMessage& message) {
    writer.beginObject()
        .member("id", message.id)
        .member("timestamp", message.timestamp)
        .member("direction", message.direction)
        .member("opcode", message.opcode)
        .member("payload", message.payload)
        .endObject();
}

WebSocketMessage JSONCoding<WebSocketMessage>::read(const JSONReader& reader) {
    return WebSocketMessage{
        reader.read<UUID>("id"),
        reader.read<Date>("timestamp"),
        reader.read<WebSocketMessage::Direction>("direction"),
        reader.read<WebSocketMessage::Opcode>("opcode"),
        reader.read<SharedBytes>("payload"),
    };
}

void JSONCoding<ModifiedResponse>::write(JSONWriter& writer, const ModifiedResponse& response) {
    writer.beginObject().member("statusCode", response.statusCode).memberIfPresent("statusMessage", response.statusMessage);
    encodeHeaderPairs(writer, "headers", response.headers);
    writer.memberIfPresent("body", response.body).endObject();
}

ModifiedResponse JSONCoding<ModifiedResponse>::read(const JSONReader& reader) {
    ModifiedResponse response;
    response.statusCode = reader.read<std::int64_t>("statusCode");
    response.statusMessage = reader.readIfPresent<std::string>("statusMessage");
    response.headers = decodeHeaderPairs(reader, "headers");
    response.body = reader.readIfPresent<SharedBytes>("body");
    return response;
}

}  // namespace vyre

#include "ProxyEngine/Traffic/TrafficValueTypes.hpp"

#include "Platform/JSON/RawValueCoding.hpp"

namespace vyre {

namespace {

constexpr std::array<std::string_view, 7> kConnectionStates = {
    "connecting", "requestSent", "responseHeaderReceived", "completed", "failed", "breakpointed", "webSocket",
};
constexpr std::array<std::string_view, 2> kDirections = {"sent", "received"};
constexpr std::array<std::string_view, 6> kOpcodes = {"text", "binary", "ping", "pong", "close", "continuation"};
constexpr std::array<std::string_view, 7> kHighlightColors = {"red", "orange", "yellow", "green", "blue", "purple", "gray"};

}  // namespace

std::string_view rawValue(ConnectionState state) { return rawvalue::name(kConnectionStates, state); }
std::string_view rawValue(WebSocketMessage::Direction direction) { return rawvalue::name(kDirections, direction); }
std::string_view rawValue(WebSocketMessage::Opcode opcode) { return rawvalue::name(kOpcodes, opcode); }
std::string_view rawValue(HighlightColor color) { return rawvalue::name(kHighlightColors, color); }

template <>
std::optional<ConnectionState> fromRawValue<ConnectionState>(std::string_view text) {
    return rawvalue::parse<ConnectionState>(kConnectionStates, text);
}
template <>
std::optional<WebSocketMessage::Direction> fromRawValue<WebSocketMessage::Direction>(std::string_view text) {
    return rawvalue::parse<WebSocketMessage::Direction>(kDirections, text);
}
template <>
std::optional<WebSocketMessage::Opcode> fromRawValue<WebSocketMessage::Opcode>(std::string_view text) {
    return rawvalue::parse<WebSocketMessage::Opcode>(kOpcodes, text);
}
template <>
std::optional<HighlightColor> fromRawValue<HighlightColor>(std::string_view text) {
    return rawvalue::parse<HighlightColor>(kHighlightColors, text);
}

ConnectionState JSONCoding<ConnectionState>::read(const JSONReader& reader) {
    return rawvalue::read<ConnectionState>(reader, kConnectionStates, "ConnectionState");
}
WebSocketMessage::Direction JSONCoding<WebSocketMessage::Direction>::read(const JSONReader& reader) {
    return rawvalue::read<WebSocketMessage::Direction>(reader, kDirections, "Direction");
}
WebSocketMessage::Opcode JSONCoding<WebSocketMessage::Opcode>::read(const JSONReader& reader) {
    return rawvalue::read<WebSocketMessage::Opcode>(reader, kOpcodes, "Opcode");
}
HighlightColor JSONCoding<HighlightColor>::read(const JSONReader& reader) {
    return rawvalue::read<HighlightColor>(reader, kHighlightColors, "HighlightColor");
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

#include "VyreCoreKit/Wire/PayloadFrameCoder.hpp"

#include <cstdint>
#include <vector>

namespace vyre {

void PayloadFrameCoder::encodeData(std::string& payload, JSONWriter& writer, std::string_view bytes) {
    // One encoding owns its payload on one thread, so it needs no lock.
    const auto offset = static_cast<std::int64_t>(payload.size());
    payload.append(bytes);
    writer.beginArray().integer(offset).integer(static_cast<std::int64_t>(bytes.size())).endArray();
}

std::string PayloadFrameCoder::decodeData(const JSONReader& reader, std::string_view payload) {
    const auto reference = reader.read<std::vector<std::int64_t>>();
    if (reference.size() != 2) throw Malformed();
    const std::int64_t offset = reference[0];
    const std::int64_t length = reference[1];
    if (offset < 0 || length < 0) throw Malformed();
    const auto size = static_cast<std::uint64_t>(payload.size());
    // offset + length without overflow: both are below 2^63.
    if (static_cast<std::uint64_t>(offset) > size || static_cast<std::uint64_t>(length) > size - static_cast<std::uint64_t>(offset)) {
        throw Malformed();
    }
    return std::string(payload.substr(static_cast<std::size_t>(offset), static_cast<std::size_t>(length)));
}

WireFrame PayloadFrameCoder::encode(const CoreEnvelope& envelope) { return encodeMessage(envelope); }

std::optional<CoreEnvelope> PayloadFrameCoder::decodeCoreEnvelope(const WireFrame& frame) {
    auto envelope = decodeMessage<CoreEnvelope>(frame);
    if (!envelope.type.starts_with(CoreProtocol::typePrefix)) return std::nullopt;
    return envelope;
}

WireFrame PayloadFrameCoder::encode(const StoreEnvelope& envelope) { return encodeMessage(envelope); }

std::optional<StoreEnvelope> PayloadFrameCoder::decodeStoreEnvelope(const WireFrame& frame) {
    try {
        return decodeMessage<StoreEnvelope>(frame);
    } catch (const JSONParseError&) {
    } catch (const JSONDecodeError&) {
    } catch (const Malformed&) {
    }
    return std::nullopt;
}

}  // namespace vyre

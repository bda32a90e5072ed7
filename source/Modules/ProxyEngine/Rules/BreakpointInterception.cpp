#include "ProxyEngine/Rules/BreakpointInterception.hpp"

#include "Platform/Foundation/URL.hpp"

namespace vyre {

std::string BreakpointInterception::hostOf(std::string_view url) {
    const auto parsed = URL::parse(url);
    if (!parsed) return {};
    return parsed->host().value_or(std::string());
}

void JSONCoding<BreakpointInterception>::write(JSONWriter& writer, const BreakpointInterception& value) {
    writer.beginObject()
        .member("id", value.id)
        .member("transactionId", value.transactionId)
        .member("createdAt", value.createdAt)
        .member("phase", value.phase)
        .member("matchedRule", value.matchedRule)
        .member("method", value.method)
        .member("url", value.url)
        .member("host", value.host);
    encodeHeaderPairs(writer, "headers", value.headers);
    writer.memberIfPresent("body", value.body)
        .memberIfPresent("statusCode", value.statusCode).memberIfPresent("statusMessage", value.statusMessage);
    encodeHeaderPairsIfPresent(writer, "requestHeaders", value.requestHeaders);
    writer.memberIfPresent("requestBody", value.requestBody).endObject();
}

BreakpointInterception JSONCoding<BreakpointInterception>::read(const JSONReader& reader) {
    BreakpointInterception value;
    value.id = reader.read<UUID>("id");
    value.transactionId = reader.read<UUID>("transactionId");
    value.createdAt = reader.read<Date>("createdAt");
    value.phase = reader.read<BreakpointPhase>("phase");
    value.matchedRule = reader.read<BreakpointRule>("matchedRule");
    value.method = reader.read<std::string>("method");
    value.url = reader.read<std::string>("url");
    value.host = reader.read<std::string>("host");
    value.headers = decodeHeaderPairs(reader, "headers");
    value.body = reader.readIfPresent<SharedBytes>("body");
    value.statusCode = reader.readIfPresent<std::uint64_t>("statusCode");
    value.statusMessage = reader.readIfPresent<std::string>("statusMessage");
    value.requestHeaders = decodeHeaderPairsIfPresent(reader, "requestHeaders");
    value.requestBody = reader.readIfPresent<SharedBytes>("requestBody");
    return value;
}

void JSONCoding<BreakpointQueueSnapshot>::write(JSONWriter& writer, const BreakpointQueueSnapshot& snapshot) {
    writer.beginObject().member("isArmed", snapshot.isArmed).member("interceptions", snapshot.interceptions).endObject();
}

BreakpointQueueSnapshot JSONCoding<BreakpointQueueSnapshot>::read(const JSONReader& reader) {
    return {reader.read<bool>("isArmed"), reader.read<std::vector<BreakpointInterception>>("interceptions")};
}

}  // namespace vyre

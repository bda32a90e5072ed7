#include "VyreFoundation/Requests/RepeatableRequest.hpp"

#include "Platform/Foundation/Text.hpp"
#include "ProxyEngine/Traffic/HttpTransaction.hpp"

namespace vyre {

namespace {

std::string nameFromPath(std::string_view method, std::string path) {
    return std::string(method) + " " + (path.empty() ? std::string("/") : std::move(path));
}

constexpr std::array<std::string_view, 3> kSourceCases = {"new", "transaction", "saved"};

}  // namespace

RepeatableRequest RepeatableRequest::fromTransaction(const HttpTransaction& transaction) {
    RepeatableRequest request;
    request.id = transaction.id();
    request.source = Source::transaction();
    request.name = nameFromPath(transaction.method(), transaction.url().path());
    request.method = transaction.method();
    request.urlString = transaction.url().absoluteString();
    for (const auto& header : transaction.requestHeaders()) request.headers.push_back({header.name, header.value});
    request.body = transaction.requestBody();
    return request;
}

RepeatableRequest RepeatableRequest::fromCurl(UUID id, const CurlCommandParser::Request& parsed) {
    RepeatableRequest request;
    request.id = id;
    request.source = Source::fresh();
    request.name = defaultName(parsed.method, parsed.url);
    request.method = parsed.method;
    request.urlString = parsed.url;
    for (const auto& header : parsed.headers) request.headers.push_back({header.name, header.value});
    if (parsed.body) request.body = SharedBytes::copying(*parsed.body);
    return request;
}

std::string RepeatableRequest::defaultName(std::string_view method, std::string_view urlString) {
    const auto components = URL::parseStrict(urlString);
    return nameFromPath(method, components ? components->path() : std::string());
}

std::optional<URL> RepeatableRequest::url() const {
    auto parsed = URL::parse(urlString);
    if (!parsed || !parsed->scheme()) return std::nullopt;
    const std::string scheme = lowercased(*parsed->scheme());
    if (scheme != "http" && scheme != "https") return std::nullopt;
    std::optional<std::string> host;
    if (const auto encoded = parsed->percentEncodedHost()) {
        host = std::string(*encoded);
    } else {
        host = parsed->host();
    }
    if (!host || host->empty()) return std::nullopt;
    return parsed;
}

HeaderPairs RepeatableRequest::headerPairs() const {
    HeaderPairs pairs;
    pairs.reserve(headers.size());
    for (const auto& header : headers) pairs.push_back({header.name, header.value});
    return pairs;
}

void JSONCoding<RepeatableRequest::Source>::write(JSONWriter& writer, const RepeatableRequest::Source& source) {
    const std::string_view name = kSourceCases[static_cast<std::size_t>(source.kind())];
    if (const auto saved = source.savedRequestID()) {
        writer.beginCase(name).member("_0", *saved).endCase();
    } else {
        writer.emptyCase(name);
    }
}

RepeatableRequest::Source JSONCoding<RepeatableRequest::Source>::read(const JSONReader& reader) {
    const auto found = reader.keyedCase(kSourceCases);
    switch (static_cast<RepeatableRequest::Source::Kind>(found.index)) {
        case RepeatableRequest::Source::Kind::new_: return RepeatableRequest::Source::fresh();
        case RepeatableRequest::Source::Kind::transaction: return RepeatableRequest::Source::transaction();
        case RepeatableRequest::Source::Kind::saved: break;
    }
    return RepeatableRequest::Source::saved(found.values.read<UUID>("_0"));
}

void JSONCoding<RepeatableRequest>::write(JSONWriter& writer, const RepeatableRequest& request) {
    writer.beginObject()
        .member("id", request.id)
        .member("source", request.source)
        .member("name", request.name)
        .member("method", request.method)
        .member("urlString", request.urlString)
        .member("headers", request.headers)
        .memberIfPresent("body", request.body)
        .member("captures", request.captures)
        .endObject();
}

RepeatableRequest JSONCoding<RepeatableRequest>::read(const JSONReader& reader) {
    RepeatableRequest request;
    request.id = reader.read<UUID>("id");
    request.source = reader.read<RepeatableRequest::Source>("source");
    request.name = reader.read<std::string>("name");
    request.method = reader.read<std::string>("method");
    request.urlString = reader.read<std::string>("urlString");
    request.headers = reader.read<std::vector<OrderedRequestHeader>>("headers");
    request.body = reader.readIfPresent<SharedBytes>("body");
    request.captures = reader.readIfPresent<std::vector<VariableCapture>>("captures").value_or(std::vector<VariableCapture>());
    return request;
}

}  // namespace vyre

#include "ProxyEngine/Body/HTTPBodyDecoder.hpp"

#include <algorithm>

#include "Platform/Foundation/Text.hpp"
#include "ProxyEngine/Body/ContentEncodingDecoder.hpp"
#include "ProxyEngine/Body/JSONPrettyPrinter.hpp"

namespace vyre::HTTPBodyDecoder {

namespace {

using ContentEncodingDecoder::DecodeError;
using Kind = ContentType::Kind;

constexpr std::size_t kTextSniffLength = 1024;
constexpr std::size_t kHTMLSniffLength = 2048;

struct Codings {
    std::vector<std::string> names;
    bool inferred = false;
};

// The declared codings, or "gzip" guessed from the bytes when none are declared.
Codings codingsOf(std::string_view body, std::optional<std::string_view> contentEncoding) {
    Codings codings{contentEncodings(contentEncoding)};
    if (codings.names.empty() && looksLikeGzip(body)) {
        codings.names.emplace_back("gzip");
        codings.inferred = true;
    }
    return codings;
}

// Undoes the codings from the last applied to the first; throws what the
// decoder throws (or anything else that goes wrong, such as running out of memory).
SharedBytes undo(const SharedBytes& body, const std::vector<std::string>& codings, std::int64_t limit) {
    if (codings.empty()) return body;
    std::string decoded;
    std::string_view input = body.view();
    for (auto coding = codings.rbegin(); coding != codings.rend(); ++coding) {
        decoded = ContentEncodingDecoder::decode(input, *coding, limit);
        input = decoded;
    }
    return SharedBytes(std::move(decoded));
}

std::string joined(const std::vector<std::string>& names) {
    std::string out;
    for (const std::string& name : names) {
        if (!out.empty()) out += ", ";
        out += name;
    }
    return out;
}

}  // namespace

std::optional<SharedBytes> DecodedBody::decodedData() const {
    if (status.kind == Status::Kind::decoded || status.kind == Status::Kind::identity) return renderedData;
    return std::nullopt;
}

std::optional<std::string> DecodedBody::decodingNote() const {
    switch (status.kind) {
        case Status::Kind::decoded:
            return "Decoded " + joined(status.codings) + " content-encoding" +
                   (status.inferred ? " (inferred from bytes)" : "") + ".";
        case Status::Kind::unsupported: return "Unsupported Content-Encoding: " + joined(status.codings) + ".";
        case Status::Kind::failed: return "Failed to decode Content-Encoding: " + joined(status.codings) + ".";
        case Status::Kind::identity: return std::nullopt;
    }
    return std::nullopt;
}

std::optional<DecodedBody> decode(const SharedBytes& body, const ContentType& known,
                                  std::optional<std::string_view> contentType,
                                  std::optional<std::string_view> contentEncoding, std::int64_t limit) {
    if (body.empty()) return std::nullopt;
    Codings codings = codingsOf(body.view(), contentEncoding);
    DecodedBody result{body, body, {}, Status::identity()};
    if (!codings.names.empty()) {
        try {
            result.renderedData = undo(body, codings.names, limit);
            result.status = Status::decoded(std::move(codings.names), codings.inferred);
        } catch (const DecodeError& error) {
            result.status = error.kind() == DecodeError::Kind::unsupportedEncoding
                                ? Status::unsupported(std::move(codings.names))
                                : Status::failed(std::move(codings.names));
        } catch (const std::exception&) {
            result.status = Status::failed(std::move(codings.names));
        }
    }
    result.contentType = detectContentType(contentType, known, result.renderedData.view());
    return result;
}

std::optional<SharedBytes> searchableData(const SharedBytes& body, std::optional<std::string_view> contentType,
                                          std::optional<std::string_view> contentEncoding, std::int64_t limit) {
    if (body.empty()) return std::nullopt;
    const ContentType declared = ContentType::fromMimeType(contentType);
    const Kind kind = declared.kind();
    if (kind == Kind::multipartFormData || kind == Kind::binary || kind == Kind::image) return std::nullopt;
    SharedBytes decoded;
    try {
        decoded = undo(body, codingsOf(body.view(), contentEncoding).names, limit);
    } catch (const std::exception&) {
        return std::nullopt;
    }
    if (kind == Kind::unknown && !looksLikeText(decoded.view())) return std::nullopt;
    return decoded;
}

std::vector<std::string> contentEncodings(std::optional<std::string_view> value) {
    std::vector<std::string> names;
    if (!value) return names;
    std::size_t start = 0;
    while (start <= value->size()) {
        const std::size_t comma = std::min(value->find(',', start), value->size());
        std::string name = lowercased(trimWhitespaceAndNewlines(value->substr(start, comma - start)));
        if (!name.empty() && name != "identity") names.push_back(std::move(name));
        start = comma + 1;
    }
    return names;
}

bool looksLikeGzip(std::string_view bytes) {
    return bytes.size() >= 3 && bytes[0] == '\x1F' && bytes[1] == '\x8B' && bytes[2] == '\x08';
}

bool looksLikeText(std::string_view bytes) {
    const std::string_view examined = bytes.substr(0, kTextSniffLength);
    if (examined.empty()) return true;
    const auto controls = std::ranges::count_if(examined, [](char c) {
        const auto byte = static_cast<unsigned char>(c);
        return byte < 0x20 && byte != '\t' && byte != '\n' && byte != '\r';
    });
    // Below 5 %, strictly.
    return static_cast<std::size_t>(controls) * 20 < examined.size();
}

bool looksLikeHTML(std::string_view bytes) {
    if (!looksLikeText(bytes)) return false;
    const std::string_view head = bytes.substr(0, kHTMLSniffLength);
    // A cut inside a character makes the head read as Latin-1; the markers are ASCII either way.
    const std::string text = isValidUTF8(head) ? std::string(head) : *decodeText(head, Charset::isoLatin1);
    const std::string lowered = lowercased(trimWhitespaceAndNewlines(text));
    if (lowered.empty()) return false;
    if (lowered.starts_with("<!doctype html") || lowered.starts_with("<html")) return true;
    return lowered.find("<head") != std::string::npos && lowered.find("<body") != std::string::npos;
}

ContentType detectContentType(std::optional<std::string_view> contentType, const ContentType& known,
                              std::string_view bytes) {
    const ContentType declared = ContentType::fromMimeType(contentType);
    if (declared.kind() == Kind::plainText) return looksLikeHTML(bytes) ? Kind::html : Kind::plainText;
    if (declared.kind() != Kind::unknown) return declared;
    switch (known.kind()) {
        case Kind::unknown:
            if (JSONPrettyPrinter::isJSONContainer(bytes)) return Kind::json;
            if (looksLikeHTML(bytes)) return Kind::html;
            return looksLikeText(bytes) ? Kind::plainText : Kind::binary;
        case Kind::plainText: return looksLikeHTML(bytes) ? Kind::html : Kind::plainText;
        default: return known;
    }
}

}  // namespace vyre::HTTPBodyDecoder

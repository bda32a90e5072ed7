#include "VyreMCPServer/Traffic/BodyRenderer.hpp"

#include <openssl/sha.h>

#include <algorithm>
#include <tuple>

#include "ProxyEngine/Body/BodyExcerpt.hpp"
#include "ProxyEngine/Body/HTTPBodyText.hpp"
#include "ProxyEngine/Body/HTTPCharset.hpp"

namespace vyre {

namespace {

bool isContinuation(unsigned char byte) { return byte >= 0x80 && byte <= 0xBF; }

std::string hexDigits(std::string_view bytes) {
    static constexpr char kHex[] = "0123456789abcdef";
    std::string out;
    out.reserve(2 * bytes.size());
    for (const char c : bytes) {
        const auto byte = static_cast<unsigned char>(c);
        out += kHex[byte >> 4];
        out += kHex[byte & 0x0F];
    }
    return out;
}

std::string joined(const std::vector<std::string>& names) {
    std::string out;
    for (const auto& name : names) out += (out.empty() ? "" : ", ") + name;
    return out;
}

// Lines that begin like a fence get the mark in front.
std::string withFencesMarked(std::string text) {
    static constexpr std::string_view kBegin = "--- BEGIN UNTRUSTED ";
    static constexpr std::string_view kEnd = "--- END UNTRUSTED ";
    std::string out;
    std::size_t start = 0;
    bool changed = false;
    while (start <= text.size()) {
        const auto end = std::min(text.find('\n', start), text.size());
        const std::string_view line = std::string_view(text).substr(start, end - start);
        if (line.starts_with(kBegin) || line.starts_with(kEnd)) {
            if (!changed) out.assign(text, 0, start);
            changed = true;
            out.append(BodyRenderer::kFenceLineMark);
        }
        if (changed) {
            out.append(line);
            if (end < text.size()) out += '\n';
        }
        start = end + 1;
    }
    return changed ? out : text;
}

}  // namespace

std::pair<std::size_t, std::size_t> utf8PageRange(std::string_view bytes, std::size_t offset, std::size_t maxBytes) {
    const std::size_t count = bytes.size();
    std::size_t start = offset;
    while (start < count && isContinuation(static_cast<unsigned char>(bytes[start]))) ++start;
    std::size_t end = std::min(count, start + std::min(maxBytes, count));
    if (start < end) {
        while (end < count && isContinuation(static_cast<unsigned char>(bytes[end]))) {
            --end;
            if (end == start) break;
        }
    }
    return {start, std::max(start, end)};
}

std::string sha256Hex(std::string_view bytes) {
    unsigned char digest[SHA256_DIGEST_LENGTH];
    SHA256(reinterpret_cast<const unsigned char*>(bytes.data()), bytes.size(), digest);
    return hexDigits(std::string_view(reinterpret_cast<const char*>(digest), sizeof digest));
}

JSONObject BodyRenderer::releasedDescription(std::int64_t bytes) {
    return JSONObject{{"kind", "released"}, {"wire_bytes", bytes}, {"note", std::string(kReleasedBodyNote)}};
}

BodyRenderer::Rendering BodyRenderer::render(const std::optional<SharedBytes>& body, std::span<const HeaderPair> headers,
                                             bool includeText) const {
    const JSONObject empty{{"kind", "empty"}, {"bytes", 0}};
    if (!body || body->empty()) return {empty, std::nullopt};
    const auto contentType = HTTPBodyText::headerValue("content-type", headers);
    const auto contentEncoding = HTTPBodyText::headerValue("content-encoding", headers);
    // Only the page is kept of the decoded body, with the few bytes past it
    // that tell where its last character ends.
    const auto from = static_cast<std::uint64_t>(std::max<std::int64_t>(offset, 0));
    const std::uint64_t wanted = includeText ? static_cast<std::uint64_t>(maxBytes) + 8 : 0;
    auto decoded = HTTPBodyDecoder::excerpt(*body, ContentType(), contentType, contentEncoding, kDecodedLimit, from,
                                            wanted, true);
    if (!decoded) return {empty, std::nullopt};

    using Kind = HTTPBodyDecoder::Status::Kind;
    JSONObject d{{"wire_bytes", static_cast<std::int64_t>(body->size())}};
    if (decoded->status.kind == Kind::decoded) d.set("content_encoding", joined(decoded->status.codings));
    if (static_cast<std::int64_t>(body->size()) >= captureLimit) {
        d.set("warning", "Reached Vyre's capture limit (" + std::to_string(captureLimit) +
                             " bytes); the body may be cut off.");
    }
    if (!decoded->isDecoded()) {
        d.set("kind", "undecodable");
        d.set("reason", JSONValue(decoded->statusMessage()));
        return {d, std::nullopt};
    }
    const std::uint64_t total = decoded->size;
    d.set("bytes", static_cast<std::int64_t>(total));
    if (!HTTPBodyText::isTextual(decoded->contentType)) {
        d.set("kind", "binary");
        d.set("sha256", hexDigits(decoded->sha256.value_or(std::string())));
        return {d, std::nullopt};
    }
    d.set("kind", "text");
    if (!includeText) {
        d.set("returned", nullptr);
        return {d, std::nullopt};
    }
    if (from >= total) {
        d.set("returned", nullptr);
        d.set("note", "body_offset " + std::to_string(offset) + " is past the end of this body.");
        return {d, std::nullopt};
    }
    // The page as utf8PageRange finds it in the whole body: the kept bytes
    // reach past the page's end, or to the body's.
    auto [pageStart, pageEnd] = utf8PageRange(decoded->bytes, 0, static_cast<std::size_t>(maxBytes));
    if (from + decoded->bytes.size() < total && pageStart + static_cast<std::uint64_t>(maxBytes) >= decoded->bytes.size()) {
        // A run of continuation bytes moved the page's start past what was
        // kept (never in valid text): keep the rest of the body.
        decoded = HTTPBodyDecoder::excerpt(*body, ContentType(), contentType, contentEncoding, kDecodedLimit, from,
                                           total - from, false);
        std::tie(pageStart, pageEnd) = utf8PageRange(decoded->bytes, 0, static_cast<std::size_t>(maxBytes));
    }
    const std::string_view kept = decoded->bytes;
    const std::string page = HTTPCharset::decodeText(kept.substr(pageStart, pageEnd - pageStart), contentType);
    const std::uint64_t start = from + pageStart;
    const std::uint64_t end = from + pageEnd;
    const bool truncated = end < total;
    const std::string last = std::to_string(static_cast<std::int64_t>(end) - 1);
    d.set("returned", std::to_string(start) + "-" + last);
    d.set("truncated", truncated);
    std::string range = "bytes " + std::to_string(start) + "-" + last + " of " + std::to_string(total);
    if (truncated) {
        d.set("next_offset", static_cast<std::int64_t>(end));
        range += ", truncated; continue with body_offset=" + std::to_string(end);
    }
    const std::string title = "UNTRUSTED " + origin + " " + label + " BODY";
    std::string fenced = "--- BEGIN " + title + " (" + owner + " " + transactionID.uuidString() + ", " + range + ") ---\n";
    fenced += withFencesMarked(page);
    fenced += "\n--- END " + title + " ---";
    return {d, std::move(fenced)};
}

}  // namespace vyre

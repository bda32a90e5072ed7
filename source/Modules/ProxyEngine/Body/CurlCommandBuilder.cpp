#include "ProxyEngine/Body/CurlCommandBuilder.hpp"

#include "Platform/Channels/HTTP1/HTTPTypes.hpp"
#include "Platform/Foundation/Text.hpp"
#include "ProxyEngine/Body/HTTPBodyDecoder.hpp"

namespace vyre::CurlCommandBuilder {

namespace {

constexpr std::string_view kSeparator = " \\\n";

// An Accept-Encoding header that names any coding besides identity; curl's
// --compressed asks for what curl itself can decode instead.
bool isCompressionRequest(std::string_view name, std::string_view value) {
    return equalsIgnoringCase(name, "accept-encoding") && !HTTPBodyDecoder::contentEncodings(value).empty();
}

void appendQuoted(std::string& out, std::string_view text) {
    out += '\'';
    out += escapeSingleQuotes(text);
    out += '\'';
}

}  // namespace

std::string escapeSingleQuotes(std::string_view text) {
    std::string out;
    out.reserve(text.size() + 8);
    for (char c : text) {
        if (c == '\'') {
            out += "'\\''";
        } else {
            out += c;
        }
    }
    return out;
}

std::string command(std::string_view method, std::string_view url,
                    std::span<const HeaderPair> headers,
                    std::optional<std::string_view> body) {
    // With -X HEAD curl still waits for the body the answer announces.
    std::string out = method == "HEAD" ? "curl --head " : "curl -X ";
    if (method != "HEAD") {
        appendQuoted(out, method);
        out += ' ';
    }
    appendQuoted(out, url);
    // curl reads [] and {} in a URL as globs; the URL is meant as written.
    if (url.find_first_of("[]{}") != std::string_view::npos) {
        out += kSeparator;
        out += "  --globoff";
    }

    bool leftOutCompression = false;
    for (const auto& [name, value] : headers) {
        if (isCompressionRequest(name, value)) {
            leftOutCompression = true;
            continue;
        }
        out += kSeparator;
        out += "  -H '";
        out += escapeSingleQuotes(name);
        out += ": ";
        out += escapeSingleQuotes(value);
        out += '\'';
    }
    if (leftOutCompression) {
        out += kSeparator;
        out += "  --compressed";
    }

    if (body && !body->empty()) {
        out += kSeparator;
        if (isValidUTF8(*body) && body->find('\0') == std::string_view::npos) {
            out += "  --data-raw ";
            appendQuoted(out, *body);
        } else {
            out += "  --data-binary @- # (binary body, " + std::to_string(body->size()) + " bytes)";
        }
    }
    return out;
}

}  // namespace vyre::CurlCommandBuilder

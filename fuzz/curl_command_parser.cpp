// curl commands pasted by users: the shell words, the option tables and the
// finishing steps. Every input is a request or a ParseError; a request is
// valid UTF-8 throughout, reads the same twice, and the exporter's command
// for it reads back as the same request, with none of the exporter's own
// options (--globoff for a URL with brackets or braces) noted as ignored.

#include "Platform/Foundation/Text.hpp"
#include "ProxyEngine/Body/CurlCommandBuilder.hpp"
#include "Support/FuzzSupport.hpp"
#include "VyreFoundation/Requests/CurlCommandParser.hpp"

using namespace vyre;

namespace {

bool isUTF8(const CurlCommandParser::Request& request) {
    bool valid = isValidUTF8(request.method) && isValidUTF8(request.url);
    for (const auto& header : request.headers) valid = valid && isValidUTF8(header.name) && isValidUTF8(header.value);
    for (const auto& option : request.ignoredOptions) valid = valid && isValidUTF8(option);
    return valid && (!request.body || isValidUTF8(*request.body));
}

// What the exporter writes and the parser reads alike: no compression
// request (written as --compressed), no empty body (left out), no header
// that the parser would trim or drop or read as a file name (a name that
// starts with "@" is no HTTP token, so no captured request has one), and a
// URL that is not an option.
bool exportable(const CurlCommandParser::Request& request) {
    if (request.url.starts_with('-') || (request.body && request.body->empty())) return false;
    if (request.body && request.body->find('\0') != std::string::npos) return false;
    for (const auto& header : request.headers) {
        if (lowercased(header.name) == "accept-encoding" || header.value.empty() || header.name.starts_with('@')) return false;
        for (const std::string& text : {header.name, header.value}) {
            if (text.front() == ' ' || text.front() == '\t' || text.back() == ' ' || text.back() == '\t') return false;
        }
    }
    return true;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string_view text(reinterpret_cast<const char*>(data), size);
    (void)CurlCommandParser::looksLikeCurlCommand(text);
    CurlCommandParser::Request request;
    try {
        request = CurlCommandParser::parse(text);
    } catch (const CurlCommandParser::ParseError& error) {
        FUZZ_CHECK(*error.what() != '\0');
        return 0;
    }
    FUZZ_CHECK(request.url.find("://") != std::string::npos);
    FUZZ_CHECK(isUTF8(request));
    FUZZ_CHECK(CurlCommandParser::parse(text) == request);

    if (!exportable(request)) return 0;
    HeaderPairs headers;
    for (const auto& header : request.headers) headers.push_back({header.name, header.value});
    const std::string command = CurlCommandBuilder::command(request.method, request.url, headers, request.body);
    const auto again = CurlCommandParser::parse(command);
    FUZZ_CHECK(again.method == request.method);
    FUZZ_CHECK(again.url == request.url);
    FUZZ_CHECK(again.headers == request.headers);
    FUZZ_CHECK(again.body == request.body);
    FUZZ_CHECK(again.ignoredOptions.empty());
    return 0;
}

#pragma once

// A curl command pasted into the request editor, read as a request: method,
// URL, ordered headers and body. Only the options that shape a request take
// effect; transport, output and diagnostic options are reported back as
// ignored (not --globoff: a URL is always taken as written, so turning
// globbing off changes nothing), and options that need files or multipart
// forms are refused. The
// shell quoting that pasted commands use (single and double quotes, $'...',
// backslashes, line continuations, comments) is understood; nothing is
// expanded, read or run. Pure functions, callable from any thread.
//
//     if (CurlCommandParser::looksLikeCurlCommand(pasted)) {
//         auto request = CurlCommandParser::parse(pasted);   // throws ParseError
//         RepeatableRequest editable(UUID::random(), request);
//     }

#include <cstdint>
#include <exception>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "VyreFoundation/Localization/CatalogError.hpp"

namespace vyre::CurlCommandParser {

struct Header {
    std::string name;
    std::string value;
    friend bool operator==(const Header&, const Header&) = default;
};

struct Request {
    std::string method;
    // "http://" in front when the text has no "://"; with the get option the
    // data follows as a query.
    std::string url;
    // In option order, then the headers the finishing steps add.
    std::vector<Header> headers;
    std::optional<std::string> body;
    // Every ignored or unknown option as written, once, in order of first appearance.
    std::vector<std::string> ignoredOptions;

    friend bool operator==(const Request&, const Request&) = default;
};

// Why a text is not a request. what() is the English description.
class ParseError : public std::exception, public CatalogError {
public:
    enum class Kind : std::uint8_t { missingValue, unsupportedOption, notCurl, unterminatedQuote, missingURL };

    // `option` is the option as written ("-H", "--form"), plus " @file" or
    // " file" where the refusal is about a file.
    static ParseError missingValue(std::string option) { return ParseError(Kind::missingValue, std::move(option)); }
    static ParseError unsupportedOption(std::string option) { return ParseError(Kind::unsupportedOption, std::move(option)); }
    static ParseError notCurl() { return ParseError(Kind::notCurl, {}); }
    static ParseError unterminatedQuote() { return ParseError(Kind::unterminatedQuote, {}); }
    static ParseError missingURL() { return ParseError(Kind::missingURL, {}); }

    Kind kind() const { return kind_; }
    // Empty for the cases without one.
    const std::string& option() const { return option_; }

    std::string message(const Locale& locale) const override;
    const char* what() const noexcept override { return english_.c_str(); }

    friend bool operator==(const ParseError& a, const ParseError& b) { return a.kind_ == b.kind_ && a.option_ == b.option_; }

private:
    ParseError(Kind kind, std::string option);
    Kind kind_;
    std::string option_;
    std::string english_;
};

// Whether the text, trimmed of white space and line breaks, starts with the
// word curl (alone, or followed by white space).
bool looksLikeCurlCommand(std::string_view text);

// The request of a curl command; the first fault in word order is thrown as
// a ParseError (a quoting fault before anything else).
Request parse(std::string_view text);

}  // namespace vyre::CurlCommandParser

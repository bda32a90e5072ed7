#pragma once

// The edits an AI client names when it sends, replays, saves or resumes a
// request (or resumes a response): only the parts that should differ. Each
// edit set is read from a tool's arguments and applied to a copy; reading and
// applying touch nothing else, and a failure (a ToolFailure with the text
// shown to the client) leaves every input as it was.
//
//     const auto line = RequestLineEdits::read(arguments);
//     const auto message = MessageEdits::read(arguments);
//     auto [method, url] = line.apply(captured.method, captured.url.absoluteString());
//     auto edited = message.apply(captured.requestHeaders, captured.requestBody);
//
// Header names are compared without regard to letter case.

#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "ProxyEngine/Rules/BreakpointInterception.hpp"
#include "ProxyEngine/Traffic/HeaderPairs.hpp"
#include "ProxyEngine/Traffic/SharedBytes.hpp"
#include "VyreMCPServer/Arguments/ToolArguments.hpp"

namespace vyre {

// A new method and URL for a request.
struct RequestLineEdits {
    std::optional<std::string> method;  // trimmed of spaces and tabs, upper-cased
    std::optional<std::string> url;     // as the client wrote it

    static constexpr std::string_view urlMessage =
        "`url` must be an absolute http or https URL, e.g. https://api.example.com/v1/items.";

    // Reads "method", then "url".
    static RequestLineEdits read(const ToolArguments& arguments);
    bool isEmpty() const { return !method && !url; }

    // The edited method and URL text. An edited URL must be an absolute http
    // or https URL with a host and is kept exactly as written; the current URL
    // is not checked.
    std::pair<std::string, std::string> apply(std::string method, std::string url) const;
};

// Whether `text` parses as a URL with a host and the scheme http or https
// (either letter case).
bool isAbsoluteHTTPURL(std::string_view text);

template <class Body>
struct EditedMessage {
    HeaderPairs headers;
    Body body;
    bool removedContentEncoding = false;  // a body edit took a Content-Encoding away
};

// Headers to set or remove and a new body for a request or response.
struct MessageEdits {
    std::optional<HeaderPairs> setHeaders;                 // non-empty names, in order
    std::optional<std::vector<std::string>> removeHeaders;  // non-empty names
    std::optional<std::string> body;

    // Reads "set_headers", then "remove_headers", then "body".
    static MessageEdits read(const ToolArguments& arguments);
    bool isEmpty() const { return !setHeaders && !removeHeaders && !body; }

    // Removes, then sets (the first header of the name replaced in place,
    // later ones dropped, else appended), then replaces the body. A new body
    // takes away every Content-Encoding other than identity, unless a set
    // pair names Content-Encoding. Nothing else is touched: Content-Length is
    // the sender's to fix.
    EditedMessage<std::optional<SharedBytes>> apply(HeaderPairs headers, std::optional<SharedBytes> body) const;
    EditedMessage<std::optional<std::string>> apply(HeaderPairs headers, std::optional<std::string> body) const;
    // Whether a set pair has this name.
    bool sets(std::string_view headerName) const;

private:
    bool editHeaders(HeaderPairs& headers) const;
};

// The edits of a paused request or response.
struct BreakpointEdits {
    RequestLineEdits line;
    MessageEdits message;
    std::optional<std::int64_t> status;  // 100...599
    std::optional<std::string> statusMessage;

    // The line edits, the message edits, "status", then "status_message".
    static BreakpointEdits read(const ToolArguments& arguments);
    // An empty list or text counts as an edit.
    bool isEmpty() const { return line.isEmpty() && message.isEmpty() && !status && !statusMessage; }

    struct Applied {
        BreakpointInterception interception;
        bool removedContentEncoding = false;
    };
    // For a non-empty edit set. A line edit on a paused response, or a status
    // edit on a paused request, fails before any value is checked.
    Applied apply(BreakpointInterception interception) const;
};

}  // namespace vyre

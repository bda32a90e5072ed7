#include "VyreMCPServer/Edits/RequestEdits.hpp"

#include <algorithm>

#include "Platform/Channels/HTTP1/HTTPTypes.hpp"
#include "Platform/Foundation/Text.hpp"
#include "Platform/Foundation/URL.hpp"

namespace vyre {

namespace {

bool sameName(std::string_view a, std::string_view b) { return equalsIgnoringCase(a, b); }

}  // namespace

bool isAbsoluteHTTPURL(std::string_view text) {
    const auto url = URL::parse(text);
    if (!url) return false;
    const auto scheme = url->scheme();
    if (!scheme) return false;
    const std::string lower = lowercased(*scheme);
    if (lower != "http" && lower != "https") return false;
    const auto host = url->host();
    return host && !host->empty();
}

RequestLineEdits RequestLineEdits::read(const ToolArguments& arguments) {
    RequestLineEdits edits;
    // Spaces and tabs only: a line break stays, and the sender refuses the method.
    if (auto method = arguments.string("method")) edits.method = uppercased(trimWhitespace(*method));
    edits.url = arguments.string("url");
    return edits;
}

std::pair<std::string, std::string> RequestLineEdits::apply(std::string currentMethod, std::string currentURL) const {
    if (method && method->empty()) throw ToolFailure("`method` can't be empty.");
    if (url && !isAbsoluteHTTPURL(*url)) throw ToolFailure(std::string(urlMessage));
    return {method ? *method : std::move(currentMethod), url ? *url : std::move(currentURL)};
}

MessageEdits MessageEdits::read(const ToolArguments& arguments) {
    MessageEdits edits;
    if (auto pairs = arguments.headerPairs("set_headers")) {
        // The shared reader already refuses an empty name: it is no HTTP token.
        edits.setHeaders = std::move(*pairs);
    }
    if (auto names = arguments.array("remove_headers")) {
        std::vector<std::string> list;
        list.reserve(names->size());
        for (const auto& element : *names) {
            const std::string* name = element.stringValue();
            if (!name || name->empty()) throw ToolFailure("`remove_headers` must be a list of header names.");
            list.push_back(*name);
        }
        edits.removeHeaders = std::move(list);
    }
    edits.body = arguments.string("body");
    return edits;
}

bool MessageEdits::sets(std::string_view headerName) const {
    return setHeaders && std::any_of(setHeaders->begin(), setHeaders->end(),
                                     [&](const HeaderPair& pair) { return sameName(pair.name, headerName); });
}

bool MessageEdits::editHeaders(HeaderPairs& headers) const {
    if (removeHeaders) {
        for (const auto& name : *removeHeaders) {
            std::erase_if(headers, [&](const HeaderPair& header) { return sameName(header.name, name); });
        }
    }
    if (setHeaders) {
        for (const auto& pair : *setHeaders) {
            auto first = std::find_if(headers.begin(), headers.end(),
                                      [&](const HeaderPair& header) { return sameName(header.name, pair.name); });
            if (first == headers.end()) {
                headers.push_back(pair);
                continue;
            }
            *first = pair;
            const auto keep = static_cast<std::size_t>(first - headers.begin());
            std::size_t index = 0;
            std::erase_if(headers, [&](const HeaderPair& header) {
                return index++ > keep && sameName(header.name, pair.name);
            });
        }
    }
    if (!body || sets("Content-Encoding")) return false;
    // The new body is sent as written: an encoding the old body had would
    // make the receiver decode plain text.
    const auto before = headers.size();
    std::erase_if(headers, [](const HeaderPair& header) {
        return sameName(header.name, "Content-Encoding") && lowercased(header.value) != "identity";
    });
    return headers.size() != before;
}

EditedMessage<std::optional<SharedBytes>> MessageEdits::apply(HeaderPairs headers,
                                                              std::optional<SharedBytes> currentBody) const {
    const bool removed = editHeaders(headers);
    if (body) currentBody = SharedBytes::copying(*body);
    return {std::move(headers), std::move(currentBody), removed};
}

EditedMessage<std::optional<std::string>> MessageEdits::apply(HeaderPairs headers,
                                                              std::optional<std::string> currentBody) const {
    const bool removed = editHeaders(headers);
    if (body) currentBody = *body;
    return {std::move(headers), std::move(currentBody), removed};
}

BreakpointEdits BreakpointEdits::read(const ToolArguments& arguments) {
    BreakpointEdits edits;
    edits.line = RequestLineEdits::read(arguments);
    edits.message = MessageEdits::read(arguments);
    if (arguments.has("status")) edits.status = arguments.integer("status", 100, 599, 0);
    edits.statusMessage = arguments.string("status_message");
    return edits;
}

BreakpointEdits::Applied BreakpointEdits::apply(BreakpointInterception interception) const {
    if (interception.phase == BreakpointPhase::response) {
        if (!line.isEmpty()) throw ToolFailure("`method` and `url` only apply to paused requests.");
        if (status) interception.statusCode = static_cast<std::uint64_t>(*status);
        if (statusMessage) interception.statusMessage = *statusMessage;
    } else {
        if (status || statusMessage) {
            throw ToolFailure("`status` and `status_message` only apply to paused responses.");
        }
        auto [method, url] = line.apply(interception.method, interception.url);
        interception.method = std::move(method);
        interception.url = std::move(url);
    }
    auto edited = message.apply(std::move(interception.headers), std::move(interception.body));
    interception.headers = std::move(edited.headers);
    interception.body = std::move(edited.body);
    return {std::move(interception), edited.removedContentEncoding};
}

}  // namespace vyre

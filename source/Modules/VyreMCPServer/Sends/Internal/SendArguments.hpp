#pragma once

// What replay_transaction and send_request share: their arguments and the
// request they build from a captured or saved one.

#include <chrono>
#include <optional>
#include <string>
#include <string_view>

#include "VyreMCPServer/Control/ReplayValues.hpp"
#include "VyreMCPServer/Edits/RequestEdits.hpp"

namespace vyre::SendTools::detail {

struct SendArguments {
    UUID id;
    RequestLineEdits line;
    MessageEdits message;
    bool appliesRules = true;
    std::chrono::seconds timeout{30};

    // "id", the line edits, the message edits, "apply_space_rules", "timeout_seconds".
    static SendArguments read(const ToolArguments& arguments, std::string_view idHint);
};

struct PreparedSend {
    ReplayRequest request;
    bool removedContentEncoding = false;
};

URL sendableURL(const URL& url);

// The request to send to `target`, under a new transaction id: the message
// edits applied to the headers and body, after the credentials are dropped
// when `target` is another origin than `originalURL` (or there is none).
PreparedSend prepareSend(const SendArguments& arguments, ReplayRequest::Source source,
                         const std::optional<URL>& originalURL, const URL& target, std::string method,
                         HeaderPairs headers, std::optional<std::string> body, const RedactionPolicy& policy);

}  // namespace vyre::SendTools::detail

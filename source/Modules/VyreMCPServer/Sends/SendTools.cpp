#include "VyreMCPServer/Sends/SendTools.hpp"

#include <algorithm>

#include <asio/error.hpp>
#include <asio/system_error.hpp>

#include "Platform/Foundation/Clock.hpp"
#include "Platform/Foundation/Text.hpp"
#include "VyreMCPServer/Control/ControlGate.hpp"
#include "VyreMCPServer/Sends/Internal/SendArguments.hpp"
#include "VyreMCPServer/Traffic/Redactor.hpp"
#include "VyreMCPServer/Traffic/TransactionRows.hpp"

namespace vyre::SendTools {

namespace {

constexpr auto kCompletedCaptureWait = std::chrono::seconds(2);

std::optional<std::uint16_t> effectivePort(const URL& url, const std::string& scheme) {
    if (url.port()) return url.port();
    if (scheme == "http") return 80;
    if (scheme == "https") return 443;
    return std::nullopt;
}

std::string lowercasedScheme(const URL& url) { return lowercased(url.scheme().value_or("")); }

}  // namespace

bool sameOrigin(const URL& a, const URL& b) {
    const std::string schemeA = lowercasedScheme(a);
    const std::string schemeB = lowercasedScheme(b);
    if (schemeA != schemeB) return false;
    const auto hostA = a.host();
    const auto hostB = b.host();
    if (!hostA || !hostB || lowercased(*hostA) != lowercased(*hostB)) return false;
    return effectivePort(a, schemeA) == effectivePort(b, schemeB);
}

HeaderPairs withoutCredentials(HeaderPairs headers, const RedactionPolicy& policy, const MessageEdits& edits) {
    const Redactor redactor{policy};
    std::erase_if(headers, [&](const HeaderPair& header) {
        return redactor.isSensitiveHeader(header.name) && !edits.sets(header.name);
    });
    return headers;
}

namespace detail {

SendArguments SendArguments::read(const ToolArguments& arguments, std::string_view idHint) {
    SendArguments read;
    read.id = arguments.requiredID("id", idHint);
    read.line = RequestLineEdits::read(arguments);
    read.message = MessageEdits::read(arguments);
    read.appliesRules = arguments.boolean("apply_space_rules", true);
    read.timeout = std::chrono::seconds(arguments.integer("timeout_seconds", 1, 120, 30));
    return read;
}

// The scheme in lower case: the sender only knows "http" and "https", and a
// client may write either in capitals.
URL sendableURL(const URL& url) {
    const auto scheme = url.scheme();
    if (!scheme || lowercased(*scheme) == *scheme) return url;
    const std::string& text = url.absoluteString();
    return URL::parse(lowercased(*scheme) + text.substr(scheme->size())).value_or(url);
}

PreparedSend prepareSend(const SendArguments& arguments, ReplayRequest::Source source,
                         const std::optional<URL>& originalURL, const URL& target, std::string method,
                         HeaderPairs headers, std::optional<std::string> body, const RedactionPolicy& policy) {
    if (!originalURL || !sameOrigin(*originalURL, target)) {
        headers = withoutCredentials(std::move(headers), policy, arguments.message);
    }
    auto edited = arguments.message.apply(std::move(headers), std::move(body));
    PreparedSend prepared;
    prepared.request.source = source;
    prepared.request.transactionID = UUID::timeOrdered();
    prepared.request.method = std::move(method);
    prepared.request.url = sendableURL(target);
    prepared.request.headers = std::move(edited.headers);
    prepared.request.body = std::move(edited.body);
    prepared.request.appliesRules = arguments.appliesRules;
    prepared.request.timeout = arguments.timeout;
    prepared.removedContentEncoding = edited.removedContentEncoding;
    return prepared;
}

}  // namespace detail

Task<std::optional<TransactionSnapshot>> awaitCapture(MCPToolbox toolbox, UUID id, std::chrono::nanoseconds within) {
    const auto deadline = ContinuousClock::now() + within;
    while (true) {
        const TrafficSnapshot snapshot = co_await toolbox.snapshots->snapshot();
        std::optional<TransactionSnapshot> captured;
        if (const auto found = snapshot.transactions.position(id)) captured = snapshot.transactions[*found];
        if (captured) co_return captured;
        const auto now = ContinuousClock::now();
        if (now >= deadline) co_return std::nullopt;
        try {
            co_await sleepFor(std::min<std::chrono::nanoseconds>(deadline - now, toolbox.pollInterval));
        } catch (const asio::system_error& error) {
            if (error.code() == asio::error::operation_aborted) co_return std::nullopt;
            throw;
        }
    }
}

Task<JSONObject> sendAndReport(MCPToolbox toolbox, ReplayRequest request, ToolClient client) {
    const UUID transactionID = request.transactionID;
    const bool appliesRules = request.appliesRules;
    const ReplayOutcome outcome = co_await toolbox.control->send(std::move(request), client);
    const auto wait = outcome.completed ? std::chrono::nanoseconds(kCompletedCaptureWait) : std::chrono::nanoseconds(0);
    const auto capture = co_await awaitCapture(toolbox, transactionID, wait);
    const RedactionPolicy policy = co_await toolbox.snapshots->redactionPolicy();

    JSONObject report;
    report.set("transaction_id", transactionID.uuidString());
    report.set("approval", std::string(rawValue(outcome.approval)));
    report.set("completed", outcome.completed);
    report.set("applied_space_rules", appliesRules);
    report.set("transaction", capture ? transactionRow(*capture, policy) : JSONValue());
    report.set("note", capture ? "Call get_transaction with transaction_id for the response headers and body."
                               : "Vyre hasn't captured the request yet (or the capture filter excludes its host). "
                                 "Call get_transaction with transaction_id later.");
    if (!outcome.savedVariables.empty()) {
        JSONArray names;
        for (const auto& name : outcome.savedVariables) names.push_back(name);
        report.set("saved_variables", std::move(names));
    }
    co_return report;
}

Task<JSONValue> replayTransaction(MCPToolbox toolbox, ToolArguments arguments, ToolClient client) {
    const auto read = detail::SendArguments::read(arguments, "a transaction id from list_transactions");
    co_await ControlGate::requireAllowed(*toolbox.control);

    TrafficSnapshot snapshot = co_await toolbox.snapshots->snapshot();
    const auto found = snapshot.transactions.position(read.id);
    if (!found) {
        throw ToolFailure("No captured transaction with id " + read.id.uuidString() + ". Call list_transactions.");
    }
    const TransactionSnapshot& captured = snapshot.transactions[*found];
    if (captured.isWebSocket) {
        throw ToolFailure("WebSocket connections can't be replayed; replay_transaction sends HTTP requests.");
    }
    auto [method, urlText] = read.line.apply(captured.method, captured.url->absoluteString());
    const auto target = URL::parse(urlText);
    if (!target) throw ToolFailure("The captured URL can't be sent again; pass `url`.");

    std::optional<std::string> body;
    if (captured.requestBody) body = std::string(captured.requestBody->view());
    auto prepared = detail::prepareSend(read, ReplayRequest::Source{ReplayRequest::Source::Kind::transaction, read.id},
                                        *captured.url, *target, std::move(method), *captured.requestHeaders,
                                        std::move(body), snapshot.redaction);
    const bool removedContentEncoding = prepared.removedContentEncoding;
    JSONObject report = co_await sendAndReport(toolbox, std::move(prepared.request), client);
    report.set("source_transaction_id", read.id.uuidString());
    report.set("removed_content_encoding", removedContentEncoding);
    co_return JSONValue(std::move(report));
}

Task<JSONValue> sendRequest(MCPToolbox toolbox, ToolArguments arguments, ToolClient client) {
    const auto read = detail::SendArguments::read(arguments, "a saved request id from list_requests");
    co_await ControlGate::requireAllowed(*toolbox.control);

    const RequestLibrary library = co_await toolbox.control->requestLibrary();
    SavedRequestRecord saved = MCPToolbox::findSavedRequest(read.id, library);
    // Edits come after the variables, so edited parts go exactly as written.
    const SavedRequestRecord resolved = co_await toolbox.control->resolvingVariables(std::move(saved));
    auto [method, urlText] = read.line.apply(resolved.method, resolved.url);
    if (!isAbsoluteHTTPURL(urlText)) throw ToolFailure("The saved URL isn't an absolute http or https URL; pass `url`.");
    const URL target = *URL::parse(urlText);
    std::optional<URL> savedURL;
    if (isAbsoluteHTTPURL(resolved.url)) savedURL = URL::parse(resolved.url);

    RedactionPolicy policy;
    if (!savedURL || !sameOrigin(*savedURL, target)) policy = co_await toolbox.snapshots->redactionPolicy();
    HeaderPairs headers(resolved.headers.begin(), resolved.headers.end());
    auto prepared = detail::prepareSend(read, ReplayRequest::Source{ReplayRequest::Source::Kind::savedRequest, read.id},
                                        savedURL, target, std::move(method), std::move(headers), resolved.body, policy);
    const bool removedContentEncoding = prepared.removedContentEncoding;
    JSONObject report = co_await sendAndReport(toolbox, std::move(prepared.request), client);
    report.set("request_id", read.id.uuidString());
    report.set("removed_content_encoding", removedContentEncoding);
    co_return JSONValue(std::move(report));
}

}  // namespace vyre::SendTools

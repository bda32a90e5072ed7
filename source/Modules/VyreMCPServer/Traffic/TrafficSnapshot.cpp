#include "VyreMCPServer/Traffic/TrafficSnapshot.hpp"

#include "ProxyEngine/Traffic/HttpTransaction.hpp"
#include "ProxyEngine/Traffic/TrafficStore.hpp"

namespace vyre {

const URL& blankURL() { return *sharedBlankURL(); }

std::string takenPortNote(std::int64_t takenPort, std::string_view endpoint) {
    const std::string port = std::to_string(takenPort);
    return "Port " + port + " was taken, so this proxy listens on " + std::string(endpoint) +
           ". On a shared machine port " + port + " may be another user's proxy: point your clients at " +
           std::string(endpoint) + " and download the root certificate from http://" + std::string(endpoint) +
           "/ca.pem, not from port " + port + ".";
}

const Shared<URL>& sharedBlankURL() {
    static const Shared<URL> blank(*URL::parse("about:blank"));
    return blank;
}

namespace {

// Empty lists share one storage; only the few exchanges with messages,
// rules or a modified response pay for a copy.
template <class T>
Shared<std::vector<T>> sharedCopy(const std::vector<T>& list) {
    if (list.empty()) return {};
    return Shared<std::vector<T>>(list);
}

// The transaction's notices, and what its released bodies say.
Shared<std::vector<std::string>> noticesOf(const HttpTransaction& t) {
    auto released = t.releaseNotice();
    if (!released) return sharedCopy(t.notices());
    auto notices = t.notices();
    notices.push_back(std::move(*released));
    return Shared<std::vector<std::string>>(std::move(notices));
}

}  // namespace

TransactionSnapshot TransactionSnapshot::of(const HttpTransaction& t) {
    return TransactionSnapshot{
        .id = t.id(),
        .sequenceNumber = t.sequenceNumber(),
        .startTime = t.startTime(),
        .method = t.method(),
        .url = t.sharedURL(),
        .host = t.sharedHost(),
        .requestHeaders = t.sharedRequestHeaders(),
        .requestBody = t.requestBody(),
        .requestSize = t.requestSize(),
        .statusCode = t.statusCode(),
        .statusMessage = t.statusMessage(),
        .responseHeaders = t.sharedResponseHeaders(),
        .responseBody = t.responseBody(),
        .responseSize = t.responseSize(),
        .requestSentTime = t.requestSentTime(),
        .firstByteTime = t.firstByteTime(),
        .completionTime = t.completionTime(),
        .isHTTPS = t.isHTTPS(),
        .connectionState = t.connectionState(),
        .bodyTextForms = {},
        .contentType = t.contentType(),
        .clientAddress = t.clientAddress(),
        .clientApp = t.sharedClientApp(),
        .isSentByVyre = t.isSentByVyre(),
        .duplicateOf = t.duplicateOf(),
        .isWebSocket = t.isWebSocket(),
        .webSocketMessages = sharedCopy(t.webSocketMessages()),
        .appliedRules = sharedCopy(t.appliedRules()),
        .modifiedResponse = t.modifiedResponse() ? Shared<std::optional<ModifiedResponse>>(t.modifiedResponse())
                                                 : Shared<std::optional<ModifiedResponse>>(),
        .nPlusOneGroup = t.nPlusOneGroup(),
        .notices = noticesOf(t),
        .releasedBodies = t.releasedBodies(),
        .releasedModifiedBodyBytes = t.releasedModifiedBodyBytes(),
    };
}

std::optional<std::int64_t> TransactionSnapshot::releasedRequestBodyBytes() const {
    if (!(releasedBodies & HttpTransaction::releasedRequest)) return std::nullopt;
    return std::max<std::int64_t>(0, requestSize - capturedHeadersSize(*requestHeaders));
}

std::optional<std::int64_t> TransactionSnapshot::releasedResponseBodyBytes() const {
    if (!(releasedBodies & HttpTransaction::releasedResponse)) return std::nullopt;
    const auto& headers = *responseHeaders;
    return std::max<std::int64_t>(0, responseSize.value_or(0) - (headers ? capturedHeadersSize(*headers) : 0));
}

std::optional<std::int64_t> TransactionSnapshot::releasedModifiedResponseBodyBytes() const {
    if (!(releasedBodies & HttpTransaction::releasedModifiedResponse)) return std::nullopt;
    return releasedModifiedBodyBytes;
}

bool TransactionSnapshot::isSettled() const {
    return connectionState == ConnectionState::completed || connectionState == ConnectionState::failed ||
           connectionState == ConnectionState::webSocket;
}

TrafficSearchSubject TransactionSnapshot::searchSubject() const {
    const auto& modified = *modifiedResponse;
    if (!modified) {
        return makeSearchSubject(*requestHeaders, requestBody, *responseHeaders, responseBody, std::nullopt, std::nullopt);
    }
    return makeSearchSubject(*requestHeaders, requestBody, *responseHeaders, responseBody, modified->headers,
                             modified->body);
}

Task<RedactionPolicy> TrafficSnapshotProvider::redactionPolicy() {
    const TrafficSnapshot taken = co_await snapshot();
    co_return taken.redaction;
}

}  // namespace vyre

#include "VyreMCPServer/Traffic/TrafficSnapshot.hpp"

#include "ProxyEngine/Traffic/HttpTransaction.hpp"

namespace vyre {

const URL& blankURL() {
    static const URL blank = *URL::parse("about:blank");
    return blank;
}

TransactionSnapshot TransactionSnapshot::of(const HttpTransaction& t) {
    return TransactionSnapshot{
        .id = t.id(),
        .sequenceNumber = t.sequenceNumber(),
        .startTime = t.startTime(),
        .method = t.method(),
        .url = t.url(),
        .host = t.host(),
        .requestHeaders = t.requestHeaders(),
        .requestBody = t.requestBody(),
        .requestSize = t.requestSize(),
        .statusCode = t.statusCode(),
        .statusMessage = t.statusMessage(),
        .responseHeaders = t.responseHeaders(),
        .responseBody = t.responseBody(),
        .responseSize = t.responseSize(),
        .requestSentTime = t.requestSentTime(),
        .firstByteTime = t.firstByteTime(),
        .completionTime = t.completionTime(),
        .isHTTPS = t.isHTTPS(),
        .connectionState = t.connectionState(),
        .contentType = t.contentType(),
        .clientAddress = t.clientAddress(),
        .clientApp = t.clientApp(),
        .isSentByVyre = t.isSentByVyre(),
        .duplicateOf = t.duplicateOf(),
        .isWebSocket = t.isWebSocket(),
        .webSocketMessages = t.webSocketMessages(),
        .appliedRules = t.appliedRules(),
        .modifiedResponse = t.modifiedResponse(),
        .nPlusOneGroup = t.nPlusOneGroup(),
    };
}

bool TransactionSnapshot::isSettled() const {
    return connectionState == ConnectionState::completed || connectionState == ConnectionState::failed ||
           connectionState == ConnectionState::webSocket;
}

TrafficSearchSubject TransactionSnapshot::searchSubject() const {
    if (!modifiedResponse) {
        return makeSearchSubject(requestHeaders, requestBody, responseHeaders, responseBody, std::nullopt, std::nullopt);
    }
    return makeSearchSubject(requestHeaders, requestBody, responseHeaders, responseBody, modifiedResponse->headers,
                             modifiedResponse->body);
}

Task<RedactionPolicy> TrafficSnapshotProvider::redactionPolicy() {
    const TrafficSnapshot taken = co_await snapshot();
    co_return taken.redaction;
}

}  // namespace vyre

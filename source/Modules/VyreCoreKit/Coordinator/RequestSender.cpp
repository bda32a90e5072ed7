#include "VyreCoreKit/Coordinator/RequestSender.hpp"

#include "ProxyEngine/Proxy/ProxyRequestClient.hpp"
#include "VyreFoundation/Localization/CatalogError.hpp"

namespace vyre {

Task<std::optional<std::string>> RequestSender::send(RepeatableRequest request, bool appliesRules, UUID transactionID) {
    auto url = request.url();
    if (!url) co_return std::string(invalidURLText);
    auto method = request.method;
    auto headers = request.headerPairs();
    auto body = request.body;
    co_return co_await send(std::move(method), std::move(*url), std::move(headers), std::move(body), appliesRules,
                            transactionID);
}

Task<std::optional<std::string>> RequestSending::send(RepeatableRequest request, bool appliesRules) {
    co_return co_await send(std::move(request), appliesRules, UUID::timeOrdered());
}

Task<std::optional<std::string>> RequestSender::replay(const HttpTransaction& transaction) {
    auto request = RepeatableRequest::fromTransaction(transaction);
    co_return co_await send(std::move(request), true, UUID::timeOrdered());
}

Task<std::optional<std::string>> RequestSender::send(std::string method, URL url, HeaderPairs headers,
                                                     std::optional<SharedBytes> body, bool appliesRules,
                                                     UUID transactionID) {
    if (!connectionProvider_) co_return std::string(proxyNotRunningText);
    // The provider is copied: an owner may replace it while this send waits.
    auto provider = connectionProvider_;
    std::optional<ProxyConnection> connection;
    std::exception_ptr failure;
    try {
        connection = co_await provider();
    } catch (...) {
        failure = std::current_exception();
    }
    if (failure) co_return catalogMessage(failure);

    std::optional<std::string> bodyText;
    if (body) bodyText = std::string(body->view());  // a zero-byte body is still a body
    try {
        co_await ProxyRequestClient::send(std::move(url), std::move(method), std::move(headers), std::move(bodyText),
                                          connection->endpoint, connection->certificateDER, appliesRules, transactionID,
                                          true);
    } catch (...) {
        failure = std::current_exception();
    }
    if (failure) co_return catalogMessage(failure);
    co_return std::nullopt;
}

}  // namespace vyre

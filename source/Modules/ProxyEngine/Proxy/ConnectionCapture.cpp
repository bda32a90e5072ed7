#include "ProxyEngine/Proxy/ConnectionCapture.hpp"

#include <charconv>

#include "Platform/Channels/Core/Channel.hpp"
#include "Platform/Channels/HTTP1/HTTPTypes.hpp"

namespace vyre {

std::optional<std::size_t> announcedBodyLength(const HTTPHeaders& headers) {
    const auto text = headers.first("Content-Length");
    if (!text || text->empty()) return std::nullopt;
    std::size_t length = 0;
    const auto [end, error] = std::from_chars(text->data(), text->data() + text->size(), length);
    if (error != std::errc() || end != text->data() + text->size()) return std::nullopt;
    return length;
}

Future<void> ConnectionCapture::resolveClientApp(const Channel& channel) {
    if (resolved_ || !resolver_) return loop_->makeSucceededFuture();
    auto promise = loop_->makePromise<void>();
    waiting_.push_back(promise);
    if (looking_) return promise.future();
    looking_ = true;
    std::weak_ptr<ConnectionCapture> weak = weak_from_this();
    waitLimit_ = loop_->scheduleTask(lookupWait, [weak] {
        if (auto self = weak.lock()) self->finishWaiting();
    });
    resolver_->lookup(channel, *loop_).whenComplete([weak](const Result<ClientProcessResolver::Lookup>& result) {
        auto self = weak.lock();
        if (!self) return;
        self->looking_ = false;
        if (result.isSuccess() && result.value().kind != ClientProcessResolver::Lookup::Kind::deferred) {
            self->resolved_ = true;
            self->clientApp_ = result.value().app;
        }
        self->finishWaiting();
    });
    return promise.future();
}

void ConnectionCapture::recordArrivingRequest() {
    auto request = arriving_->request.lock();
    arriving_.reset();
    if (request) request->recordNow();
}

void ConnectionCapture::finishWaiting() {
    waitLimit_.cancel();
    auto waiting = std::move(waiting_);
    waiting_.clear();
    for (auto& promise : waiting) promise.succeed();
}

void ConnectionCapture::recordRequest(CapturedRequest request) const {
    if (!request.isSentByVyre) request.clientApp = clientApp_;
    ingest_.recordRequest(std::move(request));
}

}  // namespace vyre

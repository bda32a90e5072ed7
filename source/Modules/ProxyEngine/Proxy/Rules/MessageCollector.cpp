#include "ProxyEngine/Proxy/Rules/MessageCollector.hpp"

#include "Platform/Channels/Core/ChannelError.hpp"
#include "Platform/Foundation/Logger.hpp"
#include "Platform/Foundation/MebibyteSetting.hpp"
#include "ProxyEngine/Proxy/ConnectionCapture.hpp"
#include "ProxyEngine/Proxy/LocalAnswer.hpp"
#include "ProxyEngine/Rules/PatternMatcher.hpp"

namespace vyre {

namespace {

constexpr std::size_t kMiB = 1024 * 1024;
constexpr std::size_t kLargestLimitMiB = 1024;

std::string limitText(std::size_t limit) {
    if (limit % kMiB == 0) return std::to_string(limit / kMiB) + " MiB";
    return std::to_string(limit) + " bytes";
}

std::string rulesText(AppliedRule::Kind kind, const std::vector<std::string>& names) {
    const bool several = names.size() > 1;
    std::string text;
    switch (kind) {
        case AppliedRule::Kind::mapLocal: text = several ? "map local rules" : "map local rule"; break;
        case AppliedRule::Kind::rewrite: text = several ? "rewrite rules" : "rewrite rule"; break;
        case AppliedRule::Kind::breakpoint: text = several ? "breakpoints" : "breakpoint"; break;
    }
    if (names.empty()) return "the " + text + "s";
    for (std::size_t index = 0; index < names.size(); ++index) {
        text += index == 0 ? " \"" : ", \"";
        text += names[index] + "\"";
    }
    return text;
}

}  // namespace

std::optional<std::size_t> RuleBodyLimit::parse(std::string_view text) { return parseMebibytes(text, kLargestLimitMiB); }

std::size_t RuleBodyLimit::fromEnvironment() {
    static const std::size_t limit =
        mebibytesFromEnvironment(variable, kLargestLimitMiB, defaultBytes, proxyServerLogger(), "rules hold " + limitText(defaultBytes));
    return limit;
}

template <class Head>
void MessageCollector<Head>::pass(ChannelHandlerContext& context, AnyMessage data, Promise<void> promise) {
    if constexpr (isResponse) {
        context.write(std::move(data), std::move(promise));
    } else {
        context.fireChannelRead(std::move(data));
    }
}

template <class Head>
void MessageCollector<Head>::begin(Head head) {
    announced_ = announcedBodyLength(head.headers);
    head_ = std::move(head);
    body_ = ByteBuffer();
    bodyBytes_ = 0;
    heldEnd_.reset();
    heldEndPromise_ = {};
    spilling_ = false;
    overLimit_ = announced_ && *announced_ > limit_;
}

template <class Head>
typename MessageCollector<Head>::Step MessageCollector<Head>::add(ChannelHandlerContext& context, AnyMessage& data,
                                                                   const Part& part, Promise<void>& promise) {
    if (spilling_ || !head_) {
        if (spilling_ && part.isBody()) bodyBytes_ += part.body().readableBytes();
        const bool end = part.isEnd();
        pass(context, std::move(data), std::move(promise));
        if (spilling_ && end) finishSpill();
        return Step::passed;
    }
    if (part.isBody()) {
        const auto bytes = part.body().readableView();
        if (body_.empty() && announced_ && *announced_ > 0 && *announced_ <= limit_) body_.reserveCapacity(*announced_);
        bodyBytes_ += bytes.size();
        // Over the limit, what still comes before the handler can spill it is
        // held too: one read's worth.
        body_.writeString(bytes);
        if (!overLimit_ && body_.readableBytes() > limit_) {
            overLimit_ = true;
            return Step::overLimit;
        }
        return Step::held;
    }
    if (!part.isEnd()) return Step::held;
    if (overLimit_) {
        heldEnd_ = part.end();
        heldEndPromise_ = std::move(promise);
        return Step::held;
    }
    return Step::ended;
}

template <class Head>
std::pair<Head, ByteBuffer> MessageCollector<Head>::take() {
    std::pair<Head, ByteBuffer> message{std::move(*head_), std::move(body_)};
    head_.reset();
    announced_.reset();
    body_ = ByteBuffer();
    overLimit_ = false;
    return message;
}


template <class Head>
void MessageCollector<Head>::spill(ChannelHandlerContext& context, std::optional<SteppedAside> report,
                                   std::shared_ptr<ConnectionCapture> capture) {
    report_ = std::move(report);
    capture_ = std::move(capture);
    auto end = std::move(heldEnd_);
    heldEnd_.reset();
    auto endPromise = std::move(heldEndPromise_);
    heldEndPromise_ = {};
    auto [head, body] = take();
    spilling_ = true;
    pass(context, Part(std::move(head)), {});
    if (!body.empty()) pass(context, Part(std::move(body)), {});
    if (end) {
        pass(context, Part(std::move(*end)), std::move(endPromise));
        finishSpill();
    }
    if (readHeld_) {
        readHeld_ = false;
        context.read();
    }
}

template <class Head>
void MessageCollector<Head>::finishSpill() {
    spilling_ = false;
    if (report_) report_->report(bodyBytes_, capture_.get());
    report_.reset();
    capture_.reset();
}

template <class Head>
bool MessageCollector<Head>::holdsRead() {
    if (!overLimit_) return false;
    readHeld_ = true;
    return true;
}

template <class Head>
void MessageCollector<Head>::drop() {
    if (heldEnd_) heldEndPromise_.fail(std::make_exception_ptr(ChannelError(ChannelError::Code::ioOnClosedChannel)));
    head_.reset();
    announced_.reset();
    body_ = ByteBuffer();
    heldEnd_.reset();
    heldEndPromise_ = {};
    overLimit_ = false;
    spilling_ = false;
    readHeld_ = false;
    report_.reset();
    capture_.reset();
}

template class MessageCollector<HTTPRequestHead>;
template class MessageCollector<HTTPResponseHead>;

SteppedAside steppedAside(const RequestCollector& collector, AppliedRule::Kind kind,
                          const RuleEngines::Handle& engines, std::string_view targetHost,
                          std::optional<UUID> transactionID) {
    const auto& head = collector.head();
    auto matchURL = PatternMatcher::matchTarget(targetHost, head.uri);
    auto names = engines.requestRuleNames(kind, matchURL, head.method);
    return SteppedAside{false, kind, std::move(names), head.method, std::move(matchURL), transactionID,
                        collector.limit()};
}

std::string SteppedAside::notice(std::uint64_t bodyBytes) const {
    const char* message = isResponse ? "response" : "request";
    return std::string("The ") + message + " body (" + std::to_string(bodyBytes) + " bytes) is larger than the " +
           limitText(limit) + " rules hold, so " + rulesText(kind, ruleNames) + " did not apply; the " + message +
           " went on unchanged.";
}

void SteppedAside::report(std::uint64_t bodyBytes, const ConnectionCapture* capture) const {
    std::string rules = rulesText(kind, ruleNames);
    rules[0] = char(rules[0] - 'a' + 'A');
    const std::string exchange = (isResponse ? "the response to " : "") + method + " " + loggableTarget(matchURL);
    proxyServerLogger().notice(rules + " stepped aside for " + exchange + ": its body of " + std::to_string(bodyBytes) +
                               " bytes is larger than the " + limitText(limit) + " rules hold");
    if (transactionID && capture) capture->ingest().addNotice(notice(bodyBytes), *transactionID);
}

}  // namespace vyre

#include "ProxyEngine/Proxy/Rules/RequestCollector.hpp"

#include <charconv>
#include <cstdlib>

#include "Platform/Foundation/Logger.hpp"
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

std::optional<std::size_t> RuleBodyLimit::parse(std::string_view text) {
    std::size_t mebibytes = 0;
    const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), mebibytes);
    if (text.empty() || error != std::errc() || end != text.data() + text.size()) return std::nullopt;
    if (mebibytes < 1 || mebibytes > kLargestLimitMiB) return std::nullopt;
    return mebibytes * kMiB;
}

std::size_t RuleBodyLimit::fromEnvironment() {
    static const std::size_t limit = [] {
        const char* text = std::getenv(variable);
        if (!text) return defaultBytes;
        if (const auto parsed = parse(text)) return *parsed;
        proxyServerLogger().warning(std::string(variable) + " is not a whole number of MiB from 1 to " +
                                    std::to_string(kLargestLimitMiB) + "; rules hold " + limitText(defaultBytes));
        return defaultBytes;
    }();
    return limit;
}

void RequestCollector::begin(HTTPRequestHead head) {
    const auto announced = announcedBodyLength(head.headers);
    head_ = std::move(head);
    body_ = ByteBuffer();
    bodyBytes_ = 0;
    endHeld_ = false;
    spilling_ = false;
    overLimit_ = announced && *announced > limit_;
    if (announced && *announced > 0 && !overLimit_) body_.reserveCapacity(*announced);
}

RequestCollector::Step RequestCollector::add(ChannelHandlerContext& context, AnyMessage& data,
                                             const HTTPServerRequestPart& part) {
    if (spilling_ || !head_) {
        if (spilling_ && part.isBody()) bodyBytes_ += part.body().readableBytes();
        const bool end = part.isEnd();
        context.fireChannelRead(std::move(data));
        if (spilling_ && end) finishSpill();
        return Step::passed;
    }
    if (part.isBody()) {
        const auto bytes = part.body().readableView();
        bodyBytes_ += bytes.size();
        // Over the limit, what still comes before the handler stops reading
        // is held too: one read's worth.
        body_.writeString(bytes);
        if (!overLimit_ && body_.readableBytes() > limit_) {
            overLimit_ = true;
            return Step::overLimit;
        }
        return Step::held;
    }
    if (!part.isEnd()) return Step::held;
    if (overLimit_) {
        endHeld_ = true;
        return Step::held;
    }
    return Step::ended;
}

std::pair<HTTPRequestHead, ByteBuffer> RequestCollector::take() {
    std::pair<HTTPRequestHead, ByteBuffer> request{std::move(*head_), std::move(body_)};
    head_.reset();
    body_ = ByteBuffer();
    overLimit_ = false;
    return request;
}

SteppedAsideRequest RequestCollector::steppedAside(AppliedRule::Kind kind, const RuleEngines::Handle& engines,
                                                   std::string_view targetHost,
                                                   std::optional<UUID> transactionID) const {
    auto matchURL = PatternMatcher::matchTarget(targetHost, head_->uri);
    auto names = engines.requestRuleNames(kind, matchURL, head_->method);
    return SteppedAsideRequest{kind, std::move(names), head_->method, std::move(matchURL), transactionID, limit_};
}

void RequestCollector::spill(ChannelHandlerContext& context, std::optional<SteppedAsideRequest> report,
                             std::shared_ptr<ConnectionCapture> capture) {
    report_ = std::move(report);
    capture_ = std::move(capture);
    const bool ended = endHeld_;
    auto [head, body] = take();
    endHeld_ = false;
    spilling_ = true;
    context.fireChannelRead(HTTPServerRequestPart(std::move(head)));
    if (!body.empty()) context.fireChannelRead(HTTPServerRequestPart(std::move(body)));
    if (ended) {
        context.fireChannelRead(HTTPServerRequestPart(HTTPEnd{}));
        finishSpill();
    }
    if (readHeld_) {
        readHeld_ = false;
        context.read();
    }
}

void RequestCollector::finishSpill() {
    spilling_ = false;
    if (report_) report_->report(bodyBytes_, capture_.get());
    report_.reset();
    capture_.reset();
}

bool RequestCollector::holdsRead() {
    if (!overLimit_) return false;
    readHeld_ = true;
    return true;
}

std::string SteppedAsideRequest::notice(std::uint64_t bodyBytes) const {
    return "The request body (" + std::to_string(bodyBytes) + " bytes) is larger than the " + limitText(limit) +
           " rules hold, so " + rulesText(kind, ruleNames) + " did not apply; the request went on unchanged.";
}

void SteppedAsideRequest::report(std::uint64_t bodyBytes, const ConnectionCapture* capture) const {
    std::string rules = rulesText(kind, ruleNames);
    rules[0] = char(rules[0] - 'a' + 'A');
    proxyServerLogger().notice(rules + " stepped aside for " + method + " " +
                               loggableTarget(matchURL) + ": its body of " + std::to_string(bodyBytes) +
                               " bytes is larger than the " + limitText(limit) + " rules hold");
    if (transactionID && capture) capture->ingest().addNotice(notice(bodyBytes), *transactionID);
}

}  // namespace vyre

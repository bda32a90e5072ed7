#include "ProxyEngine/Proxy/Rules/MapLocalHandler.hpp"

#include <limits>
#include <system_error>

#include "Platform/Channels/Core/BlockingTaskPool.hpp"
#include "Platform/Channels/Core/Channel.hpp"
#include "Platform/Foundation/Files.hpp"
#include "Platform/Foundation/Logger.hpp"
#include "ProxyEngine/Proxy/ConnectionCapture.hpp"
#include "ProxyEngine/Proxy/ExchangeRecord.hpp"
#include "ProxyEngine/Proxy/LocalAnswer.hpp"
#include "ProxyEngine/Proxy/OutboundHeadRefusal.hpp"
#include "ProxyEngine/Proxy/Rules/RuleMessages.hpp"
#include "ProxyEngine/Rules/AppliedRule.hpp"
#include "ProxyEngine/Rules/MapLocalResponseMetadata.hpp"
#include "ProxyEngine/Rules/PatternMatcher.hpp"

namespace vyre {

namespace {


// One thread for every local file read of the process, one read at a time.
BlockingTaskPool& fileWorker() {
    static BlockingTaskPool worker(1);
    return worker;
}

struct LocalFile {
    ByteBuffer body;
    SharedBytes recorded;  // what the transaction keeps
};

LocalFile readLocalFileContents(const std::string& path, std::size_t recordLimit) {
    std::string bytes = readRegularFile(path);
    // A body part is one buffer, which holds less than 4 GiB.
    if (bytes.size() >= std::numeric_limits<std::uint32_t>::max()) {
        throw std::system_error(EFBIG, std::generic_category(), path + " is too large to serve");
    }
    LocalFile file{ByteBuffer(std::string_view(bytes)), {}};
    file.recorded = bytes.size() <= recordLimit ? SharedBytes(std::move(bytes)) : recordedBytes(bytes, recordLimit);
    return file;
}

}  // namespace

MapLocalHandler::MapLocalHandler(RuleEngines::Handle engines, std::shared_ptr<ConnectionCapture> capture,
                                 std::string targetHost, std::int64_t maxBodyCaptureSize, std::size_t bodyLimit)
    : engines_(std::move(engines)),
      capture_(std::move(capture)),
      targetHost_(std::move(targetHost)),
      maxBodyCaptureSize_(std::size_t(std::max<std::int64_t>(maxBodyCaptureSize, 0))),
      collector_(bodyLimit) {}

void MapLocalHandler::channelRead(ChannelHandlerContext& context, AnyMessage data) {
    auto* part = admitRequestPart(context, data, bypass_);
    if (!part) return;
    if (part->isHead()) {
        // Nothing to collect for a pipelined request, or one no rule can answer.
        const auto& head = part->head();
        if (isProcessingRule_ || !engines_.mayMapLocal(PatternMatcher::matchTarget(targetHost_, head.uri), head.method)) {
            context.fireChannelRead(std::move(data));
            return;
        }
        collector_.begin(std::move(part->head()));
        if (collector_.isOverLimit()) stepAside(context);
        return;
    }
    switch (collector_.add(context, data, *part)) {
        case RequestCollector::Step::ended: askEngine(context); break;
        case RequestCollector::Step::overLimit: stepAside(context); break;
        case RequestCollector::Step::passed:
        case RequestCollector::Step::held: break;
    }
}

void MapLocalHandler::stepAside(ChannelHandlerContext& context) {
    // No other request waits here: one that came while another was asked
    // about passed unheld.
    const auto transactionID = transactionIdOf(collector_.head());
    auto report = steppedAside(collector_, AppliedRule::Kind::mapLocal, engines_, targetHost_, transactionID);
    collector_.spill(context, std::move(report), capture_);
}

void MapLocalHandler::askEngine(ChannelHandlerContext& context) {
    auto [head, body] = collector_.take();
    isProcessingRule_ = true;
    const auto transactionID = transactionIdOf(head);
    auto matchURL = PatternMatcher::matchTarget(targetHost_, head.uri);
    std::weak_ptr<ChannelHandlerContext> weak = context.shared_from_this();
    engines_.mapLocalRule(matchURL, head.method, context.eventLoop())
        .whenComplete([weak, head = std::move(head), body = std::move(body), transactionID,
                       matchURL](const Result<std::optional<MapLocalRule>>& answer) mutable {
            auto context = weak.lock();
            if (!context || context->isRemoved()) return;
            auto& self = dynamic_cast<MapLocalHandler&>(context->handler());
            self.handleAnswer(*context, answer.isSuccess() ? answer.value() : std::nullopt, std::move(head),
                              std::move(body), transactionID, matchURL);
        });
}

void MapLocalHandler::handleAnswer(ChannelHandlerContext& context, std::optional<MapLocalRule> rule,
                                   HTTPRequestHead head, ByteBuffer body, std::optional<UUID> transactionID,
                                   const std::string& matchURL) {
    isProcessingRule_ = false;
    if (!rule) {
        forwardCollectedRequest(context, std::move(head), std::move(body));
        return;
    }
    if (transactionID && capture_) {
        capture_->ingest().recordAppliedRule(
            AppliedRule{rule->id, rule->name, AppliedRule::Kind::mapLocal, AppliedRule::Phase::response}, *transactionID);
    }
    if (rule->responseSource == ResponseSource::inlineBody) {
        proxyServerLogger().info("Map Local hit for " + head.method + " " + loggableTarget(matchURL) + " \u2192 inline body");
        const std::string_view inlineBody = rule->responseBody ? std::string_view(*rule->responseBody) : std::string_view();
        writeRuleResponse(context, *rule, head.version, ByteBuffer(inlineBody),
                          recordedBytes(inlineBody, maxBodyCaptureSize_), transactionID);
        return;
    }
    proxyServerLogger().info("Map Local hit for " + head.method + " " + loggableTarget(matchURL) + " \u2192 file: " + rule->localPath);
    readLocalFile(context, std::move(*rule), std::move(head), transactionID);
}

void MapLocalHandler::readLocalFile(ChannelHandlerContext& context, MapLocalRule rule, HTTPRequestHead head,
                                    std::optional<UUID> transactionID) {
    auto promise = context.eventLoop().makePromise<LocalFile>();
    fileWorker().submit([promise, path = rule.localPath, limit = maxBodyCaptureSize_] {
        try {
            promise.succeed(readLocalFileContents(path, limit));
        } catch (...) {
            promise.fail(std::current_exception());
        }
    });
    std::weak_ptr<ChannelHandlerContext> weak = context.shared_from_this();
    promise.future().whenComplete([weak, rule = std::move(rule), version = head.version,
                                   transactionID](const Result<LocalFile>& read) {
        auto context = weak.lock();
        if (!context || context->isRemoved()) return;
        auto& self = dynamic_cast<MapLocalHandler&>(context->handler());
        if (read.isSuccess()) {
            const auto& file = read.value();
            self.writeRuleResponse(*context, rule, version, file.body, file.recorded, transactionID);
            return;
        }
        proxyServerLogger().warning("Map Local file not found: " + rule.localPath + " \u2014 " + describeError(read.error()));
        self.writeFileNotFound(*context, transactionID);
    });
}

void MapLocalHandler::writeRuleResponse(ChannelHandlerContext& context, const MapLocalRule& rule, HTTPVersion version,
                                        ByteBuffer body, SharedBytes recorded, std::optional<UUID> transactionID) {
    HTTPHeaders headers;
    for (const auto& [name, value] : rule.responseHeaders) {
        // A header HTTP cannot carry would get the whole answer refused;
        // framing comes from the body actually sent.
        if (!isHTTPToken(name) || !isValidHeaderValue(value)) {
            proxyServerLogger().warning("Map Local rule " + rule.name + ": header left out, HTTP cannot carry it");
            continue;
        }
        if (equalsIgnoringCase(name, "Content-Length") || equalsIgnoringCase(name, "Transfer-Encoding")) continue;
        headers.add(name, value);
    }
    if (!headers.contains("Content-Type")) {
        headers.add("Content-Type", MapLocalResponseMetadataResolver::resolve(rule).contentType);
    }
    headers.add("Content-Length", std::to_string(body.readableBytes()));
    headers.add("Connection", "close");
    auto [status, invalid] = ruleStatus(rule.statusCode);
    if (invalid) {
        proxyServerLogger().warning("Map Local rule " + rule.name + " has status code " + std::to_string(rule.statusCode) +
                                    ", which HTTP cannot carry; answering 500");
    }
    if (transactionID && capture_) {
        capture_->recordResponse(*transactionID, status.code, status.reasonPhrase, headerPairs(headers),
                                 recorded.empty() ? std::nullopt : std::optional<SharedBytes>(recorded), std::nullopt,
                                 true);
    }
    writeOutboundPart(HTTPServerResponsePart(HTTPResponseHead{version, std::move(status), std::move(headers)}), context,
                      transactionID, {}, capture_);
    if (!body.empty()) context.write(HTTPServerResponsePart(std::move(body)));
    finish(context);
}

void MapLocalHandler::writeFileNotFound(ChannelHandlerContext& context, std::optional<UUID> transactionID) {
    const std::string message(fileNotFoundMessage);
    HTTPHeaders headers{{"Content-Type", "text/plain"},
                        {"Content-Length", std::to_string(message.size())},
                        {"Connection", "close"}};
    if (transactionID && capture_) {
        capture_->recordResponse(*transactionID, 502, "Bad Gateway", HeaderPairs{}, std::nullopt, std::nullopt, true);
    }
    answerAndClose(context,
                   HTTPResponseHead{HTTPVersion::http1_1(), HTTPResponseStatus(502, "Bad Gateway"), std::move(headers)},
                   message);
}

void MapLocalHandler::finish(ChannelHandlerContext& context) {
    // Every answer ends its connection, once it has gone out.
    auto written = context.eventLoop().makePromise<void>();
    written.future().whenComplete([channel = context.channelPtr()](const Result<void>&) { channel->close(); });
    context.writeAndFlush(HTTPServerResponsePart(HTTPEnd{}), written);
}

}  // namespace vyre

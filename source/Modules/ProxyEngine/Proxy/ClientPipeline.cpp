#include "ProxyEngine/Proxy/ClientPipeline.hpp"

#include <algorithm>

#include "Platform/Channels/HTTP1/HTTPServerHandlers.hpp"
#include "ProxyEngine/Proxy/DeferredUpstreamRelayHandler.hpp"
#include "ProxyEngine/Proxy/HTTPStatusLineValidator.hpp"
#include "ProxyEngine/Proxy/ProxyServices.hpp"
#include "ProxyEngine/Proxy/Rules/RuleStage.hpp"
#include "ProxyEngine/Proxy/ConnectionRecord.hpp"
#include "ProxyEngine/Proxy/UpstreamConnector.hpp"

namespace vyre {

namespace {

ClientPipelineTarget makeTarget(bool isHTTPS, std::string host, std::int64_t port) {
    const std::int64_t defaultPort = isHTTPS ? 443 : 80;
    ClientPipelineTarget target;
    target.isHTTPS = isHTTPS;
    target.targetHost = port == defaultPort ? host : host + ":" + std::to_string(port);
    const bool bracket = host.find(':') != std::string::npos && !host.starts_with("[");
    target.origin = std::string(isHTTPS ? "https://" : "http://") + (bracket ? "[" + host + "]" : host) +
                    (port == defaultPort ? "" : ":" + std::to_string(port));
    if (host.size() >= 2 && host.front() == '[' && host.back() == ']') host = host.substr(1, host.size() - 2);
    target.host = std::move(host);
    target.port = port;
    return target;
}

}  // namespace

ClientPipelineTarget ClientPipelineTarget::plain(std::string host, std::int64_t port) {
    return makeTarget(false, std::move(host), port);
}

ClientPipelineTarget ClientPipelineTarget::intercepted(std::string host, std::int64_t port) {
    auto target = makeTarget(true, std::move(host), port);
    target.defaultAuthority = target.origin;
    return target;
}

ClientPipelineTarget ClientPipelineTarget::plainTunnel(std::string host, std::int64_t port) {
    auto target = makeTarget(false, std::move(host), port);
    target.defaultAuthority = target.origin;
    return target;
}

ClientPipeline makeClientPipeline(const ProxyServices& services, const std::shared_ptr<ConnectionCapture>& capture,
                                  const ClientPipelineTarget& target, std::int64_t maxBodyCaptureSize,
                                  RequestCaptureHandler::HostFilter shouldCaptureHost, bool trustsOwnClient,
                                  const std::vector<std::shared_ptr<ChannelHandler>>& codec) {
    ClientPipeline pipeline;
    auto connection = std::make_shared<ConnectionRecord>();
    connection->timeLimits = services.timeLimits;
    pipeline.connection = connection;
    auto requestCapture = std::make_shared<RequestCaptureHandler>(
        capture, std::max<std::int64_t>(maxBodyCaptureSize, 0), std::move(shouldCaptureHost), target.isHTTPS,
        target.targetHost, target.origin, connection->client.reads, trustsOwnClient);
    auto connector = makeUpstreamConnector(UpstreamDefaults{target.host, target.port, target.isHTTPS,
                                                            maxBodyCaptureSize, services.upstreamTLSContext, capture,
                                                            connection});
    auto relay = std::make_shared<DeferredUpstreamRelayHandler>(std::move(connector), true, target.defaultAuthority,
                                                                connection, capture);
    const auto rules = makeRuleStage(services, capture, target.targetHost, target.origin, connection->origin.reads,
                                     maxBodyCaptureSize);
    pipeline.handlers = {std::make_shared<HTTPServerPipelineHandler>(), std::make_shared<HTTPResponseHeaderValidator>(),
                         std::make_shared<HTTPStatusLineValidator>(), requestCapture, rules.mapLocal, rules.rewrite,
                         rules.breakpoint, relay};
    auto& clientHandlers = connection->client.httpHandlers;
    clientHandlers.assign(codec.begin(), codec.end());
    for (const auto& handler : pipeline.handlers) clientHandlers.push_back(handler);
    return pipeline;
}

}  // namespace vyre

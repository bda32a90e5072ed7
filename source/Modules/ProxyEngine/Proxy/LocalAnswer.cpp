#include "ProxyEngine/Proxy/LocalAnswer.hpp"

#include "Platform/Channels/Core/Channel.hpp"

namespace vyre {

LocalAnswer LocalAnswer::badGateway() {
    LocalAnswer answer{HTTPResponseHead{HTTPVersion::http1_1(), HTTPResponseStatus(502, "Bad Gateway"), {}}, "Bad Gateway"};
    answer.head.headers.add("Content-Type", "text/plain");
    answer.head.headers.add("Content-Length", std::to_string(answer.body.size()));
    return answer;
}

void answerAndClose(ChannelHandlerContext& context, HTTPResponseHead head, std::string body) {
    context.write(HTTPServerResponsePart(std::move(head)));
    if (!body.empty()) context.write(HTTPServerResponsePart(ByteBuffer(body)));
    auto written = context.eventLoop().makePromise<void>();
    written.future().whenComplete([channel = context.channelPtr()](const Result<void>&) { channel->close(); });
    context.writeAndFlush(HTTPServerResponsePart(HTTPEnd{}), written);
}

std::string loggableTarget(std::string_view target) {
    return std::string(target.substr(0, target.find_first_of("?#")));
}

}  // namespace vyre

#pragma once

#include "Platform/Channels/Core/ChannelHandler.hpp"

namespace vyre {

// Outbound, in every client pipeline next to the response header validator:
// refuses a response head whose reason phrase holds a CR or LF (a rule or a
// breakpoint edit can put one there). The head's write fails with
// OutboundHeadRefusal statusLine, the refusal is fired as an error towards
// the inbound handlers behind it (the relay closes the connection), and from
// then on every write on the connection fails the same way and is dropped.
class HTTPStatusLineValidator final : public ChannelOutboundHandler {
public:
    void write(ChannelHandlerContext& context, AnyMessage data, Promise<void> promise) override;

private:
    bool dropping_ = false;
};

}  // namespace vyre

#include "ProxyEngine/Proxy/ChannelClosing.hpp"

#include <memory>

#include "Platform/Channels/Core/ByteBuffer.hpp"

namespace vyre {

void closeWhenWritten(const ChannelPtr& channel, std::chrono::steady_clock::duration limit) {
    if (!channel || !channel->isOpen()) return;
    auto& loop = channel->eventLoop();
    auto closeOnce = [channel, closed = std::make_shared<bool>(false)] {
        if (*closed) return;
        *closed = true;
        if (channel->isOpen()) channel->close();
    };
    auto deadline = loop.scheduleTask(limit, closeOnce);
    // An empty write completes once everything queued before it has gone out.
    auto written = loop.makePromise<void>();
    written.future().whenComplete([closeOnce, deadline](const Result<void>&) mutable {
        deadline.cancel();
        closeOnce();
    });
    channel->writeAndFlush(ByteBuffer(), written);
}

}  // namespace vyre

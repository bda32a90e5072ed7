#pragma once

// The whole channel layer: event loops, futures, byte buffers, channels and
// pipelines, bootstraps, and the HTTP/1, TLS and WebSocket handlers.

#include "Platform/Channels/Core/Bootstrap.hpp"
#include "Platform/Channels/Core/ByteBuffer.hpp"
#include "Platform/Channels/Core/ByteToMessageHandler.hpp"
#include "Platform/Channels/Core/Channel.hpp"
#include "Platform/Channels/Core/ChannelError.hpp"
#include "Platform/Channels/Core/ChannelHandler.hpp"
#include "Platform/Channels/Core/ChannelPipeline.hpp"
#include "Platform/Channels/Core/EmbeddedChannel.hpp"
#include "Platform/Channels/Core/EventLoop.hpp"
#include "Platform/Channels/Core/SocketAddress.hpp"
#include "Platform/Channels/HTTP1/HTTPDecoder.hpp"
#include "Platform/Channels/HTTP1/HTTPEncoder.hpp"
#include "Platform/Channels/HTTP1/HTTPServerHandlers.hpp"
#include "Platform/Channels/HTTP1/HTTPTypes.hpp"
#include "Platform/Channels/TLS/TLSContext.hpp"
#include "Platform/Channels/TLS/TLSHandler.hpp"
#include "Platform/Channels/WebSocket/WebSocketFrame.hpp"

#include <gtest/gtest.h>

#include "ChannelTestSupport.hpp"
#include "Platform/Channels/Core/ChannelError.hpp"
#include "Platform/Channels/Core/EmbeddedChannel.hpp"
#include "Platform/Channels/HTTP1/HTTPDecoder.hpp"
#include "Platform/Channels/HTTP1/HTTPEncoder.hpp"
#include "Platform/Channels/HTTP1/HTTPServerHandlers.hpp"

using namespace vyre;
using namespace vyre::testing;

namespace {

// Reads every request part that reached the end of the pipeline.
std::vector<HTTPRequestPart> requestParts(EmbeddedChannel& channel) {
    std::vector<HTTPRequestPart> parts;
    while (auto part = channel.readInbound<HTTPRequestPart>()) parts.push_back(std::move(*part));
    return parts;
}

std::vector<HTTPResponsePart> responseParts(EmbeddedChannel& channel) {
    std::vector<HTTPResponsePart> parts;
    while (auto part = channel.readInbound<HTTPResponsePart>()) parts.push_back(std::move(*part));
    return parts;
}

std::string bodyOf(const std::vector<HTTPRequestPart>& parts) {
    std::string body;
    for (const auto& part : parts) {
        if (part.isBody()) body.append(part.body().readableView());
    }
    return body;
}

std::string outboundBytes(EmbeddedChannel& channel) {
    std::string bytes;
    while (auto buffer = channel.readOutbound<ByteBuffer>()) bytes.append(buffer->readableView());
    return bytes;
}

std::string errorCode(EmbeddedChannel& channel) {
    if (channel.errors().empty()) return "none";
    try {
        std::rethrow_exception(channel.errors().front());
    } catch (const HTTPParserError& e) {
        return std::string(HTTPParserError::name(e.code()));
    } catch (const std::exception& e) {
        return e.what();
    }
}

}  // namespace

TEST(HTTPRequestDecoderTest, PipelinedRequestsComeOutInOrder) {
    auto channel = EmbeddedChannel::make({std::make_shared<HTTPRequestDecoder>()});
    channel->writeInbound(ByteBuffer(
        "GET /a HTTP/1.1\r\nHost: x\r\nEmpty:\r\n\r\n"
        "POST /b HTTP/1.1\r\nContent-Length: 5\r\n\r\nhello"
        "DELETE /c HTTP/1.0\r\n\r\n"));
    auto parts = requestParts(*channel);
    ASSERT_EQ(parts.size(), 7u);
    EXPECT_EQ(parts[0].head().method, "GET");
    EXPECT_EQ(parts[0].head().uri, "/a");
    EXPECT_EQ(parts[0].head().headers, (HTTPHeaders{{"Host", "x"}, {"Empty", ""}}));
    EXPECT_TRUE(parts[1].isEnd());
    EXPECT_EQ(parts[2].head().method, "POST");
    EXPECT_EQ(parts[3].body().readableView(), "hello");
    EXPECT_TRUE(parts[4].isEnd());
    EXPECT_EQ(parts[5].head().version, HTTPVersion::http1_0());
    EXPECT_FALSE(parts[5].head().isKeepAlive());
    EXPECT_TRUE(parts[6].isEnd());
    EXPECT_TRUE(channel->errors().empty());
    channel->finish();
}

TEST(HTTPRequestDecoderTest, ChunkedBodyFedByteByByteKeepsItsBytesAndTrailers) {
    auto channel = EmbeddedChannel::make({std::make_shared<HTTPRequestDecoder>()});
    const std::string wire =
        "PUT /upload HTTP/1.1\r\nTransfer-Encoding: chunked\r\n\r\n"
        "5\r\nhello\r\n7;ext=1\r\n, world\r\n0\r\nX-Checksum: 42\r\n\r\n";
    for (char c : wire) channel->writeInbound(ByteBuffer(std::string_view(&c, 1)));
    auto parts = requestParts(*channel);
    ASSERT_FALSE(parts.empty());
    EXPECT_EQ(parts.front().head().uri, "/upload");
    EXPECT_EQ(bodyOf(parts), "hello, world");
    ASSERT_TRUE(parts.back().isEnd());
    EXPECT_EQ(parts.back().end().trailers, (HTTPHeaders{{"X-Checksum", "42"}}));
    channel->finish();
}

TEST(HTTPRequestDecoderTest, BodiesAreSlicesOfTheBytesRead) {
    auto channel = EmbeddedChannel::make({std::make_shared<HTTPRequestDecoder>()});
    ByteBuffer wire("POST / HTTP/1.1\r\nContent-Length: 4\r\n\r\nbody");
    ByteBuffer original = wire;
    channel->writeInbound(std::move(wire));
    auto parts = requestParts(*channel);
    ASSERT_EQ(parts.size(), 3u);
    EXPECT_TRUE(parts[1].body().sharesStorageWith(original));
    channel->finish();
}

TEST(HTTPRequestDecoderTest, BadInputFiresAParserErrorAndStopsParsing) {
    struct Case {
        std::string wire;
        std::string error;
    };
    const std::vector<Case> cases = {
        {"GET / HTTP/1.1\r\nBad Name: x\r\n\r\n", "invalidHeaderToken"},
        {"GET / HTTP/1.1\r\nName: a\rb\r\n\r\n", "lineEndingExpected"},
        {"BREW / HTTP/1.1\r\n\r\n", "invalidMethod"},
        {"CONNECT \r\n\r\n", "invalidURL"},
        {"GET / HTTP/9.9\r\n\r\n", "invalidVersion"},
        {"POST / HTTP/1.1\r\nContent-Length: x\r\n\r\n", "invalidContentLength"},
        {"POST / HTTP/1.1\r\nContent-Length: 1\r\nContent-Length: 2\r\n\r\n", "unexpectedContentLength"},
        {"POST / HTTP/1.1\r\nTransfer-Encoding: chunked\r\n\r\nZZ\r\n", "invalidChunkSize"},
        {"POST / HTTP/1.1\r\nTransfer-Encoding: gzip\r\n\r\n", "invalidTransferEncoding"},
    };
    for (const auto& [wire, error] : cases) {
        SCOPED_TRACE(wire);
        auto channel = EmbeddedChannel::make({std::make_shared<HTTPRequestDecoder>()});
        channel->writeInbound(ByteBuffer(wire));
        EXPECT_EQ(errorCode(*channel), error);
        // Nothing after the error is parsed.
        requestParts(*channel);
        channel->writeInbound(ByteBuffer("GET / HTTP/1.1\r\n\r\n"));
        EXPECT_EQ(channel->inboundCount(), 0u);
        EXPECT_EQ(channel->errors().size(), 1u);
        channel->finish();
    }
}

TEST(HTTPRequestDecoderTest, AnEndlessHeadIsRefusedAtTheBound) {
    auto channel = EmbeddedChannel::make({std::make_shared<HTTPRequestDecoder>(
        ByteToMessageHandler::LeftoverStrategy::drop, 4096)});
    channel->writeInbound(ByteBuffer("GET / HTTP/1.1\r\n"));
    std::size_t sent = 0;
    while (channel->errors().empty() && sent < 1024 * 1024) {
        channel->writeInbound(ByteBuffer("X-Filler: " + std::string(100, 'a') + "\r\n"));
        sent += 112;
    }
    EXPECT_EQ(errorCode(*channel), "headTooLarge");
    EXPECT_LE(sent, 4096u + 112u);
    EXPECT_EQ(channel->pipeline().handler<HTTPRequestDecoder>()->bufferedBytes(), 0u);
    // A long URL counts too.
    auto other = EmbeddedChannel::make({std::make_shared<HTTPRequestDecoder>(
        ByteToMessageHandler::LeftoverStrategy::drop, 4096)});
    other->writeInbound(ByteBuffer("GET /" + std::string(8192, 'u')));
    EXPECT_EQ(errorCode(*other), "headTooLarge");
    // So do the trailers of a chunked body.
    auto trailers = EmbeddedChannel::make({std::make_shared<HTTPRequestDecoder>(
        ByteToMessageHandler::LeftoverStrategy::drop, 4096)});
    trailers->writeInbound(ByteBuffer("POST / HTTP/1.1\r\nTransfer-Encoding: chunked\r\n\r\n0\r\nX-Filler: "));
    for (int i = 0; i < 64 && trailers->errors().empty(); ++i) trailers->writeInbound(ByteBuffer(std::string(1024, 'a')));
    EXPECT_EQ(errorCode(*trailers), "headTooLarge");
    channel->finish();
    other->finish();
    trailers->finish();
}

TEST(HTTPRequestDecoderTest, ARefusedHeadSaysWhereItWasRefusedAndWhatItsRequestLineWas) {
    struct Case {
        std::string label;
        std::string wire;
        std::string error;
        HTTPParserError::Place place;
        std::optional<std::string> requestLine;  // method, target and version, as read
    };
    const std::string head = "POST /up HTTP/1.0\r\n";
    const std::vector<Case> cases = {
        {"a target past the bound", "GET /" + std::string(8192, 'u'), "headTooLarge", HTTPParserError::Place::head,
         std::nullopt},
        {"fields past the bound", head + "X-Filler: " + std::string(8192, 'a'), "headTooLarge",
         HTTPParserError::Place::head, "POST /up 1.0"},
        {"a bad field name", head + "Bad Name: x\r\n\r\n", "invalidHeaderToken", HTTPParserError::Place::head,
         "POST /up 1.0"},
        {"a bad method", "BREW / HTTP/1.1\r\n\r\n", "invalidMethod", HTTPParserError::Place::head, std::nullopt},
        {"a bad version", "GET / HTTP/9.9\r\n\r\n", "invalidVersion", HTTPParserError::Place::head, std::nullopt},
        {"no target", "CONNECT \r\n\r\n", "invalidURL", HTTPParserError::Place::head, std::nullopt},
        {"a bad chunk", head + "Transfer-Encoding: chunked\r\n\r\nZZ\r\n", "invalidChunkSize",
         HTTPParserError::Place::body, std::nullopt},
        {"trailers past the bound", head + "Transfer-Encoding: chunked\r\n\r\n0\r\nX: " + std::string(8192, 't'),
         "headTooLarge", HTTPParserError::Place::body, std::nullopt},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.label);
        auto channel = EmbeddedChannel::make({std::make_shared<HTTPRequestDecoder>(
            ByteToMessageHandler::LeftoverStrategy::drop, 4096)});
        channel->writeInbound(ByteBuffer(c.wire));
        ASSERT_EQ(errorCode(*channel), c.error);
        try {
            std::rethrow_exception(channel->errors().front());
        } catch (const HTTPParserError& error) {
            EXPECT_EQ(error.place(), c.place);
            const auto& line = error.requestLine();
            EXPECT_EQ(line ? std::optional(line->method + " " + line->uri + " " + std::to_string(line->version.major) +
                                           "." + std::to_string(line->version.minor))
                           : std::nullopt,
                      c.requestLine);
        }
        requestParts(*channel);
        channel->finish();
    }
}

// RFC 9112 7.1.1: any number of extensions, each with optional whitespace
// before its ";" and around its "=", and a token or a quoted string as value.
TEST(HTTPDecoderTest, ChunkExtensionsAndTheWhitespaceBeforeThemAreTakenBothWays) {
    const std::vector<std::string> sizeLines = {
        "5;a=b;c=\"d\"",
        "5 ;a=b",
        "5\t ; a = b ;c\t=\t\"d e\"",
        "5;a=\"x\\\"y;z=\\\\\";b=c",
        "5;a;b;c=d",
        "005;name=\"\"",
    };
    for (const auto& sizeLine : sizeLines) {
        // The last chunk and the one after the first take extensions too.
        const std::string body = sizeLine + "\r\nhello\r\n7 ;n=1\r\n, world\r\n0 ;done=\"yes\"\r\nX-Sum: 12\r\n\r\n";
        for (const bool bytewise : {false, true}) {
            SCOPED_TRACE(sizeLine + (bytewise ? ", byte by byte" : ", at once"));
            const auto feed = [&](EmbeddedChannel& channel, const std::string& wire) {
                if (!bytewise) {
                    channel.writeInbound(ByteBuffer(wire));
                    return;
                }
                for (const char c : wire) channel.writeInbound(ByteBuffer(std::string_view(&c, 1)));
            };
            auto requests = EmbeddedChannel::make({std::make_shared<HTTPRequestDecoder>()});
            feed(*requests, "POST /up HTTP/1.1\r\nTransfer-Encoding: chunked\r\n\r\n" + body + "GET /next HTTP/1.1\r\n\r\n");
            auto request = requestParts(*requests);
            EXPECT_EQ(errorCode(*requests), "none");
            EXPECT_EQ(bodyOf(request), "hello, world");
            ASSERT_GE(request.size(), 4u);
            const auto& end = request[request.size() - 3];
            ASSERT_TRUE(end.isEnd());
            EXPECT_EQ(end.end().trailers, (HTTPHeaders{{"X-Sum", "12"}}));
            EXPECT_EQ(request[request.size() - 2].head().uri, "/next");
            requests->finish();

            auto responses = EmbeddedChannel::make({std::make_shared<HTTPRequestEncoder>(), std::make_shared<HTTPResponseDecoder>()});
            for (int i = 0; i < 2; ++i) {
                responses->writeOutbound(HTTPRequestPart(HTTPRequestHead{HTTPVersion::http1_1(), "GET", "/", {}}));
                responses->writeOutbound(HTTPRequestPart(HTTPEnd{}));
            }
            feed(*responses, "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n" + body +
                                 "HTTP/1.1 204 No Content\r\n\r\n");
            const auto response = responseParts(*responses);
            EXPECT_EQ(errorCode(*responses), "none");
            std::string received;
            for (const auto& part : response) {
                if (part.isBody()) received.append(part.body().readableView());
            }
            EXPECT_EQ(received, "hello, world");
            ASSERT_GE(response.size(), 4u);
            EXPECT_EQ(response[response.size() - 3].end().trailers, (HTTPHeaders{{"X-Sum", "12"}}));
            EXPECT_EQ(response[response.size() - 2].head().status.code, 204);
            responses->finish();
        }
    }
}

TEST(HTTPDecoderTest, AChunkLineOutsideTheGrammarOrPastTheBoundIsRefused) {
    const std::vector<std::string> sizeLines = {
        "5 ",            // whitespace with no extension after it
        "5;",            // no name
        "5;a=\"b",       // an unterminated quoted value
        "5;a b",         // two names with no ";" between them
        "5;a=b c",       // a value with a space in it
        "5;a=\"b\"c",    // something after a quoted value
        "5;a=b\nhello",  // a line ended by LF alone
        "; a=b",         // no size
    };
    for (const auto& sizeLine : sizeLines) {
        SCOPED_TRACE(sizeLine);
        auto channel = EmbeddedChannel::make({std::make_shared<HTTPRequestDecoder>()});
        channel->writeInbound(ByteBuffer("POST / HTTP/1.1\r\nTransfer-Encoding: chunked\r\n\r\n" + sizeLine +
                                         "\r\nhello\r\n0\r\n\r\n"));
        const auto parts = requestParts(*channel);
        EXPECT_NE(errorCode(*channel), "none");
        EXPECT_FALSE(parts.back().isEnd());
        channel->finish();
    }
    // A line that never ends is not held past the head's bound.
    auto channel = EmbeddedChannel::make({std::make_shared<HTTPRequestDecoder>(
        ByteToMessageHandler::LeftoverStrategy::drop, 4096)});
    channel->writeInbound(ByteBuffer("POST / HTTP/1.1\r\nTransfer-Encoding: chunked\r\n\r\n5;a=\""));
    for (int i = 0; i < 16 && channel->errors().empty(); ++i) channel->writeInbound(ByteBuffer(std::string(1024, 'x')));
    EXPECT_EQ(errorCode(*channel), "invalidChunkSize");
    EXPECT_EQ(channel->pipeline().handler<HTTPRequestDecoder>()->bufferedBytes(), 0u);
    requestParts(*channel);
    channel->finish();
}

TEST(HTTPRequestDecoderTest, BytesAfterCONNECTAreHandedOnWhenTheDecoderLeaves) {
    for (auto strategy : {ByteToMessageHandler::LeftoverStrategy::forward, ByteToMessageHandler::LeftoverStrategy::drop}) {
        auto decoder = std::make_shared<HTTPRequestDecoder>(strategy);
        auto channel = EmbeddedChannel::make({decoder});
        channel->writeInbound(ByteBuffer("CONNECT example.test:443 HTTP/1.1\r\nHost: example.test:443\r\n\r\n\x16\x03\x01hello"));
        auto parts = requestParts(*channel);
        ASSERT_EQ(parts.size(), 2u);
        EXPECT_EQ(parts[0].head().method, "CONNECT");
        EXPECT_EQ(parts[0].head().uri, "example.test:443");
        // Later bytes are not HTTP either; they wait with the others.
        channel->writeInbound(ByteBuffer(" more"));
        EXPECT_EQ(channel->inboundCount(), 0u);
        channel->pipeline().removeHandler(*decoder);
        channel->runPending();
        if (strategy == ByteToMessageHandler::LeftoverStrategy::forward) {
            EXPECT_EQ(channel->readInbound<ByteBuffer>()->readableView(), "\x16\x03\x01hello more");
        } else {
            EXPECT_EQ(channel->inboundCount(), 0u);
        }
        channel->writeInbound(ByteBuffer("after"));
        EXPECT_EQ(channel->readInbound<ByteBuffer>()->readableView(), "after");
        channel->finish();
    }
}

TEST(HTTPRequestDecoderTest, ReadingStopsAfterCONNECTOrAnUpgradeUntilTheHandOver) {
    struct Case {
        std::string request;
        bool leave;  // the decoder leaves (hand-over) or a refusal resumes HTTP
    };
    const std::vector<Case> cases = {
        {"CONNECT example.test:443 HTTP/1.1\r\n\r\n", true},
        {"GET /chat HTTP/1.1\r\nConnection: Upgrade\r\nUpgrade: websocket\r\n\r\n", true},
        {"GET /chat HTTP/1.1\r\nConnection: Upgrade\r\nUpgrade: websocket\r\n\r\n", false},
    };
    for (const auto& [request, leave] : cases) {
        SCOPED_TRACE(request + (leave ? " leaves" : " refused"));
        auto decoder = std::make_shared<HTTPRequestDecoder>();
        auto channel = EmbeddedChannel::make({std::make_shared<HTTPResponseEncoder>(), decoder});
        channel->writeInbound(ByteBuffer(request));
        EXPECT_EQ(requestParts(*channel).size(), 2u);
        const auto reads = channel->readRequests();
        // A flood of bytes that are not HTTP: no more of them is asked for.
        channel->writeInbound(ByteBuffer(std::string(64 * 1024, 'x')));
        channel->read();
        channel->read();
        EXPECT_EQ(channel->readRequests(), reads);
        if (leave) {
            channel->pipeline().removeHandler(*decoder);
        } else {
            channel->writeOutbound(HTTPResponsePart(HTTPResponseHead{HTTPVersion::http1_1(), 400, {{"Content-Length", "0"}}}));
            channel->writeOutbound(HTTPResponsePart(HTTPEnd{}));
        }
        channel->runPending();
        // The read that was held goes out once.
        EXPECT_EQ(channel->readRequests(), reads + 1);
        channel->finish();
    }
}

TEST(HTTPRequestDecoderTest, ARefusedUpgradeGoesBackToHTTP) {
    auto channel = EmbeddedChannel::make({std::make_shared<HTTPResponseEncoder>(), std::make_shared<HTTPRequestDecoder>()});
    channel->writeInbound(ByteBuffer(
        "GET /chat HTTP/1.1\r\nConnection: Upgrade\r\nUpgrade: websocket\r\n\r\n"
        "GET /next HTTP/1.1\r\n\r\n"));
    EXPECT_EQ(requestParts(*channel).size(), 2u);
    // Held while the switch is undecided.
    EXPECT_EQ(channel->inboundCount(), 0u);
    HTTPResponseHead refusal{HTTPVersion::http1_1(), HTTPResponseStatus(403), {{"Content-Length", "0"}}};
    channel->writeOutbound(HTTPResponsePart(refusal));
    channel->writeOutbound(HTTPResponsePart(HTTPEnd{}));
    auto parts = requestParts(*channel);
    ASSERT_EQ(parts.size(), 2u);
    EXPECT_EQ(parts[0].head().uri, "/next");
    channel->finish();
}

TEST(HTTPRequestDecoderTest, EndOfInputInsideARequestIsAnError) {
    auto idle = EmbeddedChannel::make({std::make_shared<HTTPRequestDecoder>()});
    idle->writeInbound(ByteBuffer("GET / HTTP/1.1\r\n\r\n"));
    idle->finish();
    EXPECT_TRUE(idle->errors().empty());

    auto cut = EmbeddedChannel::make({std::make_shared<HTTPRequestDecoder>()});
    cut->writeInbound(ByteBuffer("POST / HTTP/1.1\r\nContent-Length: 10\r\n\r\nabc"));
    cut->finish();
    EXPECT_EQ(errorCode(*cut), "invalidEOFState");
}

TEST(HTTPRequestDecoderTest, AHandlerThatClosesMidMessageGetsThePartsInOrderAndOneError) {
    // Records the parts it gets and closes the channel on the first body piece.
    class Closer final : public ChannelInboundHandler {
    public:
        std::vector<std::string> seen;
        void channelRead(ChannelHandlerContext& context, AnyMessage data) override {
            auto part = data.take<HTTPRequestPart>();
            seen.push_back(part.isHead() ? part.head().uri : part.isBody() ? part.body().toString() : "end");
            if (part.isBody() && seen.size() == 2) context.close();
        }
    };
    auto closer = std::make_shared<Closer>();
    auto channel = EmbeddedChannel::make({std::make_shared<HTTPRequestDecoder>(), closer});
    channel->writeInbound(ByteBuffer(
        "POST /1 HTTP/1.1\r\nContent-Length: 3\r\n\r\nabc"
        "POST /2 HTTP/1.1\r\nContent-Length: 9\r\n\r\nxy"));
    EXPECT_EQ(closer->seen, (std::vector<std::string>{"/1", "abc", "end", "/2", "xy"}));
    ASSERT_EQ(channel->errors().size(), 1u);
    EXPECT_EQ(errorCode(*channel), "invalidEOFState");
}

TEST(HTTPRequestDecoderTest, ACloseWhileTheClientMayStillBeSendingLingers) {
    // Closing a connection whose request is not read to its end would answer
    // the unread bytes with a reset, which takes an answer already written
    // with it.
    struct Case {
        std::string label;
        std::string bytes;
        bool lingers;
    };
    const std::vector<Case> cases = {
        {"between requests", "GET / HTTP/1.1\r\n\r\n", false},
        {"inside a body", "POST / HTTP/1.1\r\nContent-Length: 10\r\n\r\nabc", true},
        {"inside a head", "GET / HTTP/1.1\r\nHost: ", true},
        {"after a refused head", "GET / HTTP/1.1\r\nBad Name: x\r\n\r\nmore", true},
        {"with a request not parsed yet, after an upgrade", "CONNECT h:443 HTTP/1.1\r\n\r\n\x16\x03\x01", true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.label);
        auto channel = EmbeddedChannel::make({std::make_shared<HTTPRequestDecoder>()});
        channel->writeInbound(ByteBuffer(c.bytes));
        channel->close();
        channel->runPending();
        EXPECT_FALSE(channel->isOpen());
        EXPECT_EQ(channel->closedLingering(), c.lingers);
    }
}

TEST(HTTPResponseDecoderTest, ResponsesFollowTheRequestsWrittenThroughIt) {
    auto decoder = std::make_shared<HTTPResponseDecoder>();
    auto channel = EmbeddedChannel::make({std::make_shared<HTTPRequestEncoder>(), decoder});
    channel->writeOutbound(HTTPRequestPart(HTTPRequestHead{HTTPVersion::http1_1(), "HEAD", "/", {}}));
    channel->writeOutbound(HTTPRequestPart(HTTPEnd{}));
    channel->writeOutbound(HTTPRequestPart(HTTPRequestHead{HTTPVersion::http1_1(), "GET", "/", {}}));
    channel->writeOutbound(HTTPRequestPart(HTTPEnd{}));
    EXPECT_EQ(outboundBytes(*channel), "HEAD / HTTP/1.1\r\n\r\nGET / HTTP/1.1\r\n\r\n");
    // The HEAD response announces a length but carries no body; an interim
    // response leaves the GET's pairing alone.
    channel->writeInbound(ByteBuffer(
        "HTTP/1.1 200 OK\r\nContent-Length: 100\r\n\r\n"
        "HTTP/1.1 100 Continue\r\n\r\n"
        "HTTP/1.1 200 OK\r\nContent-Length: 2\r\n\r\nok"));
    auto parts = responseParts(*channel);
    ASSERT_EQ(parts.size(), 7u);
    EXPECT_TRUE(parts[1].isEnd());
    EXPECT_EQ(parts[2].head().status.code, 100);
    EXPECT_EQ(parts[4].head().status.code, 200);
    EXPECT_EQ(parts[5].body().readableView(), "ok");
    channel->finish();
}

TEST(HTTPResponseDecoderTest, InformationalResponsesCanBeDropped) {
    auto channel = EmbeddedChannel::make({std::make_shared<HTTPResponseDecoder>(
        ByteToMessageHandler::LeftoverStrategy::drop, HTTPResponseDecoder::InformationalResponseStrategy::drop)});
    channel->writeInbound(ByteBuffer("HTTP/1.1 103 Early Hints\r\nLink: </a>\r\n\r\nHTTP/1.1 204 No Content\r\n\r\n"));
    auto parts = responseParts(*channel);
    ASSERT_EQ(parts.size(), 2u);
    EXPECT_EQ(parts[0].head().status, HTTPResponseStatus(204, "No Content"));
    channel->finish();
}

TEST(HTTPResponseDecoderTest, AStatusCodeOfOtherThanThreeDigitsIsMalformed) {
    const std::pair<const char*, std::string> cases[] = {
        {"HTTP/1.1 2 OK\r\nContent-Length: 0\r\n\r\n", "invalidStatus"},
        {"HTTP/1.1 20 OK\r\n\r\n", "invalidStatus"},
        {"HTTP/1.1 099 Low\r\n\r\n", "invalidStatus"},
        {"HTTP/1.1 1000 High\r\n\r\n", "invalidStatus"},
        {"HTTP/1.1 999 Odd\r\nContent-Length: 0\r\n\r\n", "none"},
        {"HTTP/1.1 100 Continue\r\n\r\n", "none"},
    };
    for (const auto& [wire, error] : cases) {
        auto channel = EmbeddedChannel::make({std::make_shared<HTTPResponseDecoder>()});
        channel->writeInbound(ByteBuffer(wire));
        EXPECT_EQ(errorCode(*channel), error) << wire;
        EXPECT_EQ(responseParts(*channel).empty(), error != "none") << wire;
        channel->finish();
    }
}

TEST(HTTPResponseDecoderTest, SwitchingProtocolsKeepsTheFollowingBytesForTheNextHandler) {
    auto decoder = std::make_shared<HTTPResponseDecoder>(ByteToMessageHandler::LeftoverStrategy::forward);
    auto channel = EmbeddedChannel::make({decoder});
    channel->writeInbound(
        ByteBuffer("HTTP/1.1 101 Switching Protocols\r\nConnection: Upgrade\r\nUpgrade: websocket\r\n\r\n\x81\x02hi"));
    auto parts = responseParts(*channel);
    ASSERT_EQ(parts.size(), 2u);
    EXPECT_EQ(parts[0].head().status.code, 101);
    channel->pipeline().removeHandler(*decoder);
    channel->runPending();
    EXPECT_EQ(channel->readInbound<ByteBuffer>()->readableView(), "\x81\x02hi");
    channel->finish();
}

TEST(HTTPResponseDecoderTest, ABodyDelimitedByTheCloseEndsWithTheConnection) {
    auto channel = EmbeddedChannel::make({std::make_shared<HTTPResponseDecoder>()});
    channel->writeInbound(ByteBuffer("HTTP/1.1 200 OK\r\nConnection: close\r\n\r\npart one, "));
    channel->writeInbound(ByteBuffer("part two"));
    channel->finish();
    auto parts = responseParts(*channel);
    ASSERT_EQ(parts.size(), 4u);
    EXPECT_EQ(parts[1].body().readableView(), "part one, ");
    EXPECT_EQ(parts[2].body().readableView(), "part two");
    EXPECT_TRUE(parts[3].isEnd());
    EXPECT_TRUE(channel->errors().empty());
}

TEST(HTTPEncoderTest, ResponsesAreFramedByTheirHeaders) {
    struct Case {
        HTTPResponseHead head;
        std::vector<std::string> body;
        std::string wire;
    };
    const std::vector<Case> cases = {
        {{HTTPVersion::http1_1(), 200, {{"Content-Length", "5"}}}, {"hello"},
         "HTTP/1.1 200 OK\r\nContent-Length: 5\r\n\r\nhello"},
        {{HTTPVersion::http1_1(), 200, {}}, {"ab", "cde"},
         "HTTP/1.1 200 OK\r\ntransfer-encoding: chunked\r\n\r\n2\r\nab\r\n3\r\ncde\r\n0\r\n\r\n"},
        {{HTTPVersion::http1_0(), {200, "Fine"}, {}}, {"raw"}, "HTTP/1.0 200 Fine\r\n\r\nraw"},
        {{HTTPVersion::http1_1(), 204, {}}, {}, "HTTP/1.1 204 No Content\r\n\r\n"},
        {{HTTPVersion::http1_1(), 200, {{"Transfer-Encoding", "chunked"}}}, {}, 
         "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n0\r\n\r\n"},
    };
    for (const auto& [head, body, wire] : cases) {
        SCOPED_TRACE(wire);
        auto channel = EmbeddedChannel::make({std::make_shared<HTTPResponseEncoder>()});
        channel->writeOutbound(HTTPResponsePart(head));
        for (const auto& piece : body) channel->writeOutbound(HTTPResponsePart(ByteBuffer(piece)));
        channel->writeOutbound(HTTPResponsePart(HTTPEnd{}));
        EXPECT_EQ(outboundBytes(*channel), wire);
        channel->finish();
    }
}

TEST(HTTPEncoderTest, AnswersWithoutABodyEndWithoutAChunkOnAKeptAliveConnection) {
    struct Case {
        std::string request;
        HTTPResponseHead head;
        std::vector<std::string> body;
        std::string wire;
    };
    const std::vector<Case> cases = {
        {"HEAD", {HTTPVersion::http1_1(), 200, {{"Transfer-Encoding", "chunked"}}}, {},
         "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n"},
        {"HEAD", {HTTPVersion::http1_1(), 200, {}}, {}, "HTTP/1.1 200 OK\r\n\r\n"},
        {"HEAD", {HTTPVersion::http1_1(), 200, {{"Content-Length", "5"}}}, {"hello"},
         "HTTP/1.1 200 OK\r\nContent-Length: 5\r\n\r\n"},
        {"GET", {HTTPVersion::http1_1(), 204, {{"Transfer-Encoding", "chunked"}}}, {},
         "HTTP/1.1 204 No Content\r\nTransfer-Encoding: chunked\r\n\r\n"},
        {"GET", {HTTPVersion::http1_1(), 304, {{"Content-Length", "5"}}}, {"stale"},
         "HTTP/1.1 304 Not Modified\r\nContent-Length: 5\r\n\r\n"},
    };
    for (const auto& [method, head, body, wire] : cases) {
        SCOPED_TRACE(method + " " + wire);
        auto channel = EmbeddedChannel::make({std::make_shared<HTTPResponseEncoder>(), std::make_shared<HTTPRequestDecoder>()});
        channel->writeInbound(ByteBuffer(method + " /a HTTP/1.1\r\n\r\nGET /b HTTP/1.1\r\n\r\n"));
        channel->writeOutbound(HTTPResponsePart(HTTPResponseHead{HTTPVersion::http1_1(), 103, {{"Link", "</s>"}}}));
        channel->writeOutbound(HTTPResponsePart(HTTPEnd{}));
        channel->writeOutbound(HTTPResponsePart(head));
        for (const auto& piece : body) channel->writeOutbound(HTTPResponsePart(ByteBuffer(piece)));
        channel->writeOutbound(HTTPResponsePart(HTTPEnd{}));
        // The answer to the next request is framed as usual.
        channel->writeOutbound(HTTPResponsePart(HTTPResponseHead{HTTPVersion::http1_1(), 200, {}}));
        channel->writeOutbound(HTTPResponsePart(ByteBuffer("ok")));
        channel->writeOutbound(HTTPResponsePart(HTTPEnd{}));
        EXPECT_EQ(outboundBytes(*channel), "HTTP/1.1 103 Early Hints\r\nLink: </s>\r\n\r\n" + wire +
                                               "HTTP/1.1 200 OK\r\ntransfer-encoding: chunked\r\n\r\n2\r\nok\r\n0\r\n\r\n");
        channel->finish();
    }
}

TEST(HTTPEncoderTest, AStatusCodeOfAnyWidthIsWrittenWhole) {
    for (int code : {1234567, -2147483647 - 1}) {
        const auto text = std::to_string(code);
        EXPECT_EQ(encodeHTTPHead(HTTPResponseHead{HTTPVersion::http1_1(), {code, "X"}, {}}).toString(),
                  "HTTP/1.1 " + text + " X\r\n\r\n");
    }
}

TEST(HTTPEncoderTest, RequestsWithABodyMethodAreChunkedUnlessFramedAndTrailersFollowTheLastChunk) {
    auto channel = EmbeddedChannel::make({std::make_shared<HTTPRequestEncoder>()});
    channel->writeOutbound(HTTPRequestPart(HTTPRequestHead{HTTPVersion::http1_1(), "POST", "/p", {{"Host", "h"}}}));
    channel->writeOutbound(HTTPRequestPart(ByteBuffer("0123456789abcdef!")));
    channel->writeOutbound(HTTPRequestPart(HTTPEnd{HTTPHeaders{{"X-Sum", "1"}}}));
    EXPECT_EQ(outboundBytes(*channel),
              "POST /p HTTP/1.1\r\nHost: h\r\ntransfer-encoding: chunked\r\n\r\n11\r\n0123456789abcdef!\r\n0\r\nX-Sum: 1\r\n\r\n");
    channel->finish();
}

TEST(HTTPHeaderValidatorTest, AHeadWithABreakInAValueOrABadNameIsNotWritten) {
    auto channel = EmbeddedChannel::make({std::make_shared<HTTPResponseEncoder>(), std::make_shared<HTTPResponseHeaderValidator>()});
    for (auto headers : {HTTPHeaders{{"X-Injected", "a\r\nSet-Cookie: b"}}, HTTPHeaders{{"Bad Name", "v"}},
                         HTTPHeaders{{"", "v"}}, HTTPHeaders{{"X", std::string("a\0b", 3)}}}) {
        auto head = channel->eventLoop().makePromise<void>();
        auto end = channel->eventLoop().makePromise<void>();
        channel->writeOutbound(HTTPResponsePart(HTTPResponseHead{HTTPVersion::http1_1(), 200, headers}), head);
        channel->writeOutbound(HTTPResponsePart(HTTPEnd{}), end);
        EXPECT_TRUE(isHTTPParserError(head.future().result()->error(), HTTPParserError::Code::invalidHeaderToken));
        EXPECT_FALSE(end.future().result()->isSuccess());
        EXPECT_EQ(outboundBytes(*channel), "");
    }
    // A tab in a value is fine, and the next message is judged afresh.
    channel->writeOutbound(HTTPResponsePart(HTTPResponseHead{HTTPVersion::http1_1(), 200, {{"X", "a\tb"}, {"Content-Length", "0"}}}));
    channel->writeOutbound(HTTPResponsePart(HTTPEnd{}));
    EXPECT_EQ(outboundBytes(*channel), "HTTP/1.1 200 OK\r\nX: a\tb\r\nContent-Length: 0\r\n\r\n");
    channel->finish();
}

TEST(HTTPServerPipelineHandlerTest, APipelinedRequestWaitsForTheResponseBeforeIt) {
    auto channel = EmbeddedChannel::make({std::make_shared<HTTPResponseEncoder>(), std::make_shared<HTTPRequestDecoder>(),
                                          std::make_shared<HTTPServerPipelineHandler>()});
    const auto readsBefore = channel->readRequests();
    channel->writeInbound(ByteBuffer("GET /1 HTTP/1.1\r\n\r\nGET /2 HTTP/1.1\r\n\r\n"));
    auto first = requestParts(*channel);
    ASSERT_EQ(first.size(), 2u);
    EXPECT_EQ(first[0].head().uri, "/1");
    // While /2 is held, read requests stop at the handler.
    channel->read();
    EXPECT_EQ(channel->readRequests(), readsBefore);
    channel->writeOutbound(HTTPResponsePart(HTTPResponseHead{HTTPVersion::http1_1(), 200, {{"Content-Length", "0"}}}));
    EXPECT_EQ(channel->inboundCount(), 0u);
    channel->writeOutbound(HTTPResponsePart(HTTPEnd{}));
    auto second = requestParts(*channel);
    ASSERT_EQ(second.size(), 2u);
    EXPECT_EQ(second[0].head().uri, "/2");
    EXPECT_EQ(channel->readRequests(), readsBefore + 1);
    channel->finish();
}

TEST(HTTPServerPipelineHandlerTest, AClientThatLeavesItsAnswersUnsentIsReadNoFurtherUntilTheyLeave) {
    auto channel = EmbeddedChannel::make({std::make_shared<HTTPResponseEncoder>(), std::make_shared<HTTPRequestDecoder>(),
                                          std::make_shared<HTTPServerPipelineHandler>()});
    constexpr std::size_t kLimit = HTTPServerPipelineHandler::kMaximumUnsentAnswers;
    constexpr std::size_t kRequests = 3 * kLimit;
    std::string pipelined;
    for (std::size_t i = 0; i < kRequests; ++i) pipelined += "GET /" + std::to_string(i) + " HTTP/1.1\r\n\r\n";
    channel->writeInbound(ByteBuffer(pipelined));
    // Each request taken is answered at once, written but not flushed: the
    // answers wait in the channel as they do for a client that does not read.
    std::vector<std::string> taken;
    auto answerWhatCame = [&] {
        while (auto part = channel->readInbound<HTTPRequestPart>()) {
            if (part->isHead()) taken.push_back(part->head().uri);
            if (!part->isEnd()) continue;
            channel->write(HTTPResponsePart(HTTPResponseHead{HTTPVersion::http1_1(), 200, {{"Content-Length", "0"}}}));
            channel->write(HTTPResponsePart(HTTPEnd{}));
        }
    };
    unsigned reads = 0;
    for (std::size_t round = 1; round <= 3; ++round) {
        SCOPED_TRACE(round);
        answerWhatCame();
        EXPECT_EQ(taken.size(), round * kLimit);
        // The answers wait unsent: no request is taken, nothing is read.
        reads = channel->readRequests();
        channel->read();
        EXPECT_EQ(channel->readRequests(), reads);
        channel->flush();
        channel->runPending();
    }
    // Once the last of them left, the client is read again.
    EXPECT_EQ(channel->readRequests(), reads + 1);
    ASSERT_EQ(taken.size(), kRequests);
    for (std::size_t i = 0; i < kRequests; ++i) EXPECT_EQ(taken[i], "/" + std::to_string(i));
    channel->finish();
}

TEST(HTTPServerPipelineHandlerTest, AParserErrorAfterAPipelinedRequestWaitsForTheResponseBeforeIt) {
    auto channel = EmbeddedChannel::make({std::make_shared<HTTPResponseEncoder>(), std::make_shared<HTTPRequestDecoder>(),
                                          std::make_shared<HTTPServerPipelineHandler>()});
    channel->writeInbound(ByteBuffer("GET /1 HTTP/1.1\r\n\r\nGET /2 HTTP/1.1\r\nBad Name: x\r\n\r\n"));
    EXPECT_EQ(requestParts(*channel).size(), 2u);
    EXPECT_TRUE(channel->errors().empty());
    channel->writeOutbound(HTTPResponsePart(HTTPResponseHead{HTTPVersion::http1_1(), 200, {{"Content-Length", "0"}}}));
    EXPECT_TRUE(channel->errors().empty());
    channel->writeOutbound(HTTPResponsePart(HTTPEnd{}));
    EXPECT_EQ(errorCode(*channel), "invalidHeaderToken");
    // With nothing in hand it passes at once.
    auto idle = EmbeddedChannel::make({std::make_shared<HTTPResponseEncoder>(), std::make_shared<HTTPRequestDecoder>(),
                                       std::make_shared<HTTPServerPipelineHandler>()});
    idle->writeInbound(ByteBuffer("GET / HTTP/1.1\r\nBad Name: x\r\n\r\n"));
    EXPECT_EQ(errorCode(*idle), "invalidHeaderToken");
    channel->finish();
    idle->finish();
}

TEST(HTTPServerPipelineHandlerTest, QuiescingClosesAfterTheResponseInHand) {
    auto channel = EmbeddedChannel::make({std::make_shared<HTTPResponseEncoder>(), std::make_shared<HTTPRequestDecoder>(),
                                          std::make_shared<HTTPServerPipelineHandler>()});
    channel->writeInbound(ByteBuffer("GET / HTTP/1.1\r\n\r\n"));
    requestParts(*channel);
    channel->pipeline().fireUserInboundEventTriggered(ChannelShouldQuiesceEvent{});
    channel->runPending();
    EXPECT_TRUE(channel->isOpen());
    channel->writeOutbound(HTTPResponsePart(HTTPResponseHead{HTTPVersion::http1_1(), 502, {{"Content-Length", "0"}}}));
    channel->writeOutbound(HTTPResponsePart(HTTPEnd{}));
    EXPECT_FALSE(channel->isOpen());
    EXPECT_EQ(outboundBytes(*channel), "HTTP/1.1 502 Bad Gateway\r\nContent-Length: 0\r\n\r\n");

    auto idle = EmbeddedChannel::make({std::make_shared<HTTPServerPipelineHandler>()});
    idle->pipeline().fireUserInboundEventTriggered(ChannelShouldQuiesceEvent{});
    idle->runPending();
    EXPECT_FALSE(idle->isOpen());
}

TEST(HTTPServerPipelineHandlerTest, QuiescingClosesWhenTheRequestEndsAfterAnEarlyResponse) {
    auto channel = EmbeddedChannel::make({std::make_shared<HTTPResponseEncoder>(), std::make_shared<HTTPRequestDecoder>(),
                                          std::make_shared<HTTPServerPipelineHandler>()});
    channel->writeInbound(ByteBuffer("POST / HTTP/1.1\r\nContent-Length: 4\r\n\r\nab"));
    channel->pipeline().fireUserInboundEventTriggered(ChannelShouldQuiesceEvent{});
    channel->writeOutbound(HTTPResponsePart(HTTPResponseHead{HTTPVersion::http1_1(), 413, {{"Content-Length", "0"}}}));
    channel->writeOutbound(HTTPResponsePart(HTTPEnd{}));
    EXPECT_TRUE(channel->isOpen());  // the rest of the request is still on its way
    channel->writeInbound(ByteBuffer("cd"));
    EXPECT_TRUE(requestParts(*channel).back().isEnd());
    EXPECT_FALSE(channel->isOpen());
    EXPECT_EQ(outboundBytes(*channel), "HTTP/1.1 413 Payload Too Large\r\nContent-Length: 0\r\n\r\n");
}

TEST(HTTPServerPipelineHandlerTest, ARequestThatIsNotKeepAliveIsTheLastOneTakenAndItsResponseSaysSo) {
    struct Case {
        std::string requests;
        std::string interim;   // what the interim answer goes out as (none to HTTP/1.0)
        std::string answered;  // what the response to the first request goes out as
    };
    const std::vector<Case> cases = {
        {"GET /1 HTTP/1.1\r\nConnection: close\r\n\r\nGET /2 HTTP/1.1\r\n\r\n", "HTTP/1.1 100 Continue\r\n\r\n",
         "HTTP/1.1 200 OK\r\nContent-Length: 0\r\nConnection: close\r\n\r\n"},
        {"GET /1 HTTP/1.0\r\n\r\nGET /2 HTTP/1.1\r\n\r\n", "",
         "HTTP/1.1 200 OK\r\nContent-Length: 0\r\nConnection: close\r\n\r\n"},
    };
    for (const auto& [requests, interim, answered] : cases) {
        SCOPED_TRACE(requests);
        auto channel = EmbeddedChannel::make({std::make_shared<HTTPResponseEncoder>(),
                                              std::make_shared<HTTPRequestDecoder>(),
                                              std::make_shared<HTTPServerPipelineHandler>()});
        channel->writeInbound(ByteBuffer(requests));
        auto first = requestParts(*channel);
        ASSERT_EQ(first.size(), 2u);
        EXPECT_EQ(first[0].head().uri, "/1");
        // An interim answer neither says close nor ends anything.
        channel->writeOutbound(HTTPResponsePart(HTTPResponseHead{HTTPVersion::http1_1(), 100, {}}));
        channel->writeOutbound(
            HTTPResponsePart(HTTPResponseHead{HTTPVersion::http1_1(), 200, {{"Connection", "keep-alive"}, {"Content-Length", "0"}}}));
        EXPECT_TRUE(channel->isOpen());
        channel->writeOutbound(HTTPResponsePart(HTTPEnd{}));
        channel->runPending();
        EXPECT_FALSE(channel->isOpen());
        EXPECT_EQ(outboundBytes(*channel), interim + answered);
        EXPECT_TRUE(requestParts(*channel).empty());  // /2 never goes on
    }
}

TEST(HTTPServerPipelineHandlerTest, AnInterimAnswerEndsNeitherTheResponseNorTheWaitOfThePipelinedRequest) {
    auto channel = EmbeddedChannel::make({std::make_shared<HTTPResponseEncoder>(), std::make_shared<HTTPRequestDecoder>(),
                                          std::make_shared<HTTPServerPipelineHandler>()});
    channel->writeInbound(ByteBuffer("POST /1 HTTP/1.1\r\nExpect: 100-continue\r\nContent-Length: 2\r\n\r\n"));
    EXPECT_EQ(requestParts(*channel).size(), 1u);
    channel->writeOutbound(HTTPResponsePart(HTTPResponseHead{HTTPVersion::http1_1(), 100, {}}));
    channel->writeOutbound(HTTPResponsePart(HTTPEnd{}));
    channel->writeInbound(ByteBuffer("okGET /2 HTTP/1.1\r\n\r\n"));
    // /1 ends; /2 waits for /1's final answer, not for its interim one.
    const auto first = requestParts(*channel);
    ASSERT_EQ(first.size(), 2u);
    EXPECT_TRUE(first[1].isEnd());
    channel->writeOutbound(HTTPResponsePart(HTTPResponseHead{HTTPVersion::http1_1(), 200, {{"Content-Length", "0"}}}));
    channel->writeOutbound(HTTPResponsePart(HTTPEnd{}));
    const auto second = requestParts(*channel);
    ASSERT_EQ(second.size(), 2u);
    EXPECT_EQ(second[0].head().uri, "/2");
    EXPECT_EQ(outboundBytes(*channel), "HTTP/1.1 100 Continue\r\n\r\nHTTP/1.1 200 OK\r\nContent-Length: 0\r\n\r\n");
    channel->finish();
}

// HTTP/1.0 knows no chunks and no interim answers: a body of unknown length
// goes as it comes, and the connection's close ends it.
TEST(HTTPServerPipelineHandlerTest, AnHTTP10ClientGetsNoChunkedBodyAndOneOfUnknownLengthEndsWithTheClose) {
    struct Case {
        HTTPHeaders headers;
        std::string wire;  // of the answer after the interim one
        bool closes;
    };
    const std::vector<Case> cases = {
        {{}, "HTTP/1.1 200 OK\r\nConnection: close\r\n\r\nabcde", true},
        {{{"Transfer-Encoding", "chunked"}}, "HTTP/1.1 200 OK\r\nConnection: close\r\n\r\nabcde", true},
        {{{"Transfer-Encoding", "gzip, chunked"}},
         "HTTP/1.1 200 OK\r\nTransfer-Encoding: gzip\r\nConnection: close\r\n\r\nabcde", true},
        {{{"Connection", "keep-alive"}, {"Transfer-Encoding", "chunked"}},
         "HTTP/1.1 200 OK\r\nConnection: close\r\n\r\nabcde", true},
        {{{"Content-Length", "5"}}, "HTTP/1.1 200 OK\r\nContent-Length: 5\r\n\r\nabcde", false},
    };
    for (const auto& [headers, wire, closes] : cases) {
        SCOPED_TRACE(wire);
        auto channel = EmbeddedChannel::make({std::make_shared<HTTPResponseEncoder>(),
                                              std::make_shared<HTTPRequestDecoder>(),
                                              std::make_shared<HTTPServerPipelineHandler>()});
        channel->writeInbound(ByteBuffer("GET /a HTTP/1.0\r\nConnection: keep-alive\r\n\r\nGET /b HTTP/1.1\r\n\r\n"));
        requestParts(*channel);
        channel->writeOutbound(HTTPResponsePart(HTTPResponseHead{HTTPVersion::http1_1(), 100, {}}));
        channel->writeOutbound(HTTPResponsePart(HTTPEnd{}));
        channel->writeOutbound(HTTPResponsePart(HTTPResponseHead{HTTPVersion::http1_1(), 200, headers}));
        channel->writeOutbound(HTTPResponsePart(ByteBuffer("ab")));
        channel->writeOutbound(HTTPResponsePart(ByteBuffer("cde")));
        channel->writeOutbound(HTTPResponsePart(HTTPEnd{}));
        channel->runPending();
        EXPECT_EQ(outboundBytes(*channel), wire);
        EXPECT_EQ(channel->isOpen(), !closes);
        if (closes) continue;
        // The HTTP/1.1 request after it is answered chunked as ever.
        const auto next = requestParts(*channel);
        ASSERT_FALSE(next.empty());
        EXPECT_EQ(next[0].head().uri, "/b");
        channel->writeOutbound(HTTPResponsePart(HTTPResponseHead{HTTPVersion::http1_1(), 200, {}}));
        channel->writeOutbound(HTTPResponsePart(ByteBuffer("ok")));
        channel->writeOutbound(HTTPResponsePart(HTTPEnd{}));
        EXPECT_EQ(outboundBytes(*channel), "HTTP/1.1 200 OK\r\ntransfer-encoding: chunked\r\n\r\n2\r\nok\r\n0\r\n\r\n");
        channel->finish();
    }
}

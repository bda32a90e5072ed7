#include <gtest/gtest.h>

#include "ChannelTestSupport.hpp"
#include "Platform/Channels/Core/ByteToMessageHandler.hpp"
#include "Platform/Channels/Core/ChannelError.hpp"
#include "Platform/Channels/Core/EmbeddedChannel.hpp"

using namespace vyre;
using namespace vyre::testing;

namespace {

// Records the order in which inbound and outbound events pass.
class Tracer final : public ChannelDuplexHandler {
public:
    Tracer(std::string name, std::vector<std::string>& log) : name_(std::move(name)), log_(log) {}
    void channelRead(ChannelHandlerContext& context, AnyMessage data) override {
        log_.push_back(name_ + ".read");
        context.fireChannelRead(std::move(data));
    }
    void write(ChannelHandlerContext& context, AnyMessage data, Promise<void> promise) override {
        log_.push_back(name_ + ".write");
        context.write(std::move(data), std::move(promise));
    }
    void handlerRemoved(ChannelHandlerContext&) override { log_.push_back(name_ + ".removed"); }

private:
    std::string name_;
    std::vector<std::string>& log_;
};

// Splits input into lines; the handler removes itself after `linesBeforeLeaving` lines.
class LineDecoder final : public ByteToMessageHandler {
public:
    explicit LineDecoder(int linesBeforeLeaving = -1, LeftoverStrategy leftover = LeftoverStrategy::forward)
        : ByteToMessageHandler(leftover), remaining_(linesBeforeLeaving) {}

protected:
    DecodingState decode(ChannelHandlerContext& context, ByteBuffer& buffer) override {
        auto view = buffer.readableView();
        auto end = view.find('\n');
        if (end == std::string_view::npos) return DecodingState::needMoreData;
        auto line = buffer.readString(end + 1);
        line.pop_back();
        context.fireChannelRead(line);
        if (remaining_ > 0 && --remaining_ == 0) context.pipeline().removeHandler(*this);
        return DecodingState::continueDecoding;
    }

private:
    int remaining_;
};

}  // namespace

TEST(PipelineTest, InboundRunsHeadToTailAndOutboundTailToHead) {
    std::vector<std::string> log;
    auto channel = EmbeddedChannel::make(
        {std::make_shared<Tracer>("a", log), std::make_shared<Tracer>("b", log), std::make_shared<Tracer>("c", log)});
    channel->writeInbound(ByteBuffer("x"));
    channel->writeOutbound(ByteBuffer("y"));
    EXPECT_EQ(log, (std::vector<std::string>{"a.read", "b.read", "c.read", "c.write", "b.write", "a.write"}));
    EXPECT_EQ(channel->readInbound<ByteBuffer>()->readableView(), "x");
    EXPECT_EQ(channel->readOutbound<ByteBuffer>()->readableView(), "y");
    channel->finish();
    // Closing removes every handler.
    EXPECT_EQ(std::vector<std::string>(log.end() - 3, log.end()),
              (std::vector<std::string>{"a.removed", "b.removed", "c.removed"}));
}

TEST(PipelineTest, HandlersAreAddedAtPositionsAndFoundByTypeAndName) {
    std::vector<std::string> log;
    auto channel = EmbeddedChannel::make();
    auto& pipeline = channel->pipeline();
    auto b = std::make_shared<Tracer>("b", log);
    pipeline.addHandlerSync(b, "b");
    pipeline.addHandlerSync(std::make_shared<Tracer>("a", log), "a", ChannelPipeline::Position::before(*b));
    pipeline.addHandlerSync(std::make_shared<LineDecoder>(), "lines", ChannelPipeline::Position::first());
    EXPECT_EQ(pipeline.names(), (std::vector<std::string>{"lines", "a", "b"}));
    EXPECT_NE(pipeline.handler<LineDecoder>(), nullptr);
    EXPECT_EQ(pipeline.context("b")->handlerPtr(), b);
    EXPECT_THROW(pipeline.addHandlerSync(std::make_shared<Tracer>("x", log), "a"), ChannelError);
    auto missing = pipeline.removeHandler("nothing");
    EXPECT_TRUE(isChannelError(missing.result()->error(), ChannelError::Code::handlerNotFound));
    channel->finish();
}

TEST(PipelineTest, RemovedDecoderForwardsItsBufferedBytes) {
    // The decoder leaves after the first line; whatever followed it in the
    // same read, and everything read later, reaches the next handler intact.
    auto channel = EmbeddedChannel::make({std::make_shared<LineDecoder>(1)});
    channel->writeInbound(ByteBuffer("first\nsecond\nthird"));
    EXPECT_EQ(channel->readInbound<std::string>(), "first");
    EXPECT_EQ(channel->readInbound<ByteBuffer>()->readableView(), "second\nthird");
    channel->writeInbound(ByteBuffer("more"));
    EXPECT_EQ(channel->readInbound<ByteBuffer>()->readableView(), "more");
    EXPECT_TRUE(channel->pipeline().handlers().empty());
    channel->finish();
}

TEST(PipelineTest, LeftoverStrategiesDropOrReport) {
    struct Case {
        ByteToMessageHandler::LeftoverStrategy strategy;
        std::size_t inbound;
        std::size_t errors;
    };
    for (auto [strategy, inbound, errors] : {Case{ByteToMessageHandler::LeftoverStrategy::drop, 0, 0},
                                            Case{ByteToMessageHandler::LeftoverStrategy::fireError, 0, 1},
                                            Case{ByteToMessageHandler::LeftoverStrategy::forward, 1, 0}}) {
        auto decoder = std::make_shared<LineDecoder>(-1, strategy);
        auto channel = EmbeddedChannel::make({decoder});
        channel->writeInbound(ByteBuffer("partial"));
        bool removed = false;
        channel->pipeline().removeHandler(*decoder).whenSuccess([&] { removed = true; });
        channel->runPending();
        EXPECT_TRUE(removed);
        EXPECT_EQ(channel->inboundCount(), inbound);
        EXPECT_EQ(channel->errors().size(), errors);
        channel->finish();
    }
}

TEST(PipelineTest, AHandlerThatThrowsBecomesAnErrorEvent) {
    class Thrower final : public ChannelInboundHandler {
        void channelRead(ChannelHandlerContext&, AnyMessage) override { throw std::runtime_error("bad input"); }
    };
    auto channel = EmbeddedChannel::make({std::make_shared<Thrower>()});
    channel->writeInbound(ByteBuffer("x"));
    ASSERT_EQ(channel->errors().size(), 1u);
    EXPECT_EQ(describeError(channel->errors()[0]), "bad input");
    // A write of the wrong type fails its promise instead of crashing.
    auto promise = channel->eventLoop().makePromise<void>();
    channel->writeOutbound(std::string("not bytes"), promise);
    EXPECT_TRUE(promise.future().isCompleted());
    channel->finish();
}

TEST(PipelineTest, WritesAfterCloseFailWithIOOnClosedChannel) {
    auto channel = EmbeddedChannel::make();
    auto pending = channel->eventLoop().makePromise<void>();
    channel->pipeline().write(ByteBuffer("queued"), pending);
    channel->close();
    channel->runPending();
    EXPECT_TRUE(isChannelError(pending.future().result()->error(), ChannelError::Code::ioOnClosedChannel));
    auto late = channel->eventLoop().makePromise<void>();
    channel->writeOutbound(ByteBuffer("late"), late);
    EXPECT_TRUE(isChannelError(late.future().result()->error(), ChannelError::Code::ioOnClosedChannel));
    EXPECT_TRUE(channel->closeFuture().isCompleted());
}

TEST(PipelineTest, AHandlerAddedFromItsOwnLoopIsInPlaceForTheNextByte) {
    auto channel = EmbeddedChannel::make();
    std::vector<std::string> log;
    // Added from the loop's own thread, as a handler does inside a read.
    auto added = channel->pipeline().addHandler(std::make_shared<LineDecoder>());
    auto both = channel->pipeline().addHandlers({std::make_shared<Tracer>("a", log), std::make_shared<Tracer>("b", log)});
    EXPECT_TRUE(added.isCompleted());
    EXPECT_TRUE(both.isCompleted());
    channel->writeInbound(ByteBuffer("first byte\n"));
    EXPECT_EQ(channel->readInbound<std::string>(), "first byte");
    EXPECT_EQ(log, (std::vector<std::string>{"a.read", "b.read"}));
    // A failed addition reports its error the same way.
    auto duplicate = channel->pipeline().addHandler(std::make_shared<LineDecoder>(), channel->pipeline().names().front());
    ASSERT_TRUE(duplicate.isCompleted());
    EXPECT_TRUE(isChannelError(duplicate.result()->error(), ChannelError::Code::duplicateHandlerName));
    channel->finish();
}

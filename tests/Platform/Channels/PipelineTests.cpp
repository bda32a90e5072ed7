#include <gtest/gtest.h>

#include <functional>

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

namespace {

// A handler that logs what passes it and can act once, inside the call,
// before it passes the message on. Inbound-only, outbound-only or both.
struct StepLog {
    std::string name;
    std::vector<std::string>* log;
    std::function<void(ChannelHandlerContext&)> onRead;
    std::function<void(ChannelHandlerContext&)> onWrite;
    bool keepsNextRead = false;  // the next read ends here

    // Whether the read goes on.
    bool read(ChannelHandlerContext& context) {
        log->push_back(name + ".read");
        if (auto action = std::exchange(onRead, nullptr)) action(context);
        return !std::exchange(keepsNextRead, false);
    }
    void write(ChannelHandlerContext& context) {
        log->push_back(name + ".write");
        if (auto action = std::exchange(onWrite, nullptr)) action(context);
    }
};

class InboundStep final : public ChannelInboundHandler {
public:
    explicit InboundStep(StepLog step) : step(std::move(step)) {}
    void channelRead(ChannelHandlerContext& context, AnyMessage data) override {
        if (step.read(context)) context.fireChannelRead(std::move(data));
    }
    StepLog step;
};

class OutboundStep final : public ChannelOutboundHandler {
public:
    explicit OutboundStep(StepLog step) : step(std::move(step)) {}
    void write(ChannelHandlerContext& context, AnyMessage data, Promise<void> promise) override {
        step.write(context);
        context.write(std::move(data), std::move(promise));
    }
    StepLog step;
};

class DuplexStep final : public ChannelDuplexHandler {
public:
    explicit DuplexStep(StepLog step) : step(std::move(step)) {}
    void channelRead(ChannelHandlerContext& context, AnyMessage data) override {
        if (step.read(context)) context.fireChannelRead(std::move(data));
    }
    void write(ChannelHandlerContext& context, AnyMessage data, Promise<void> promise) override {
        step.write(context);
        context.write(std::move(data), std::move(promise));
    }
    StepLog step;
};

// "i:a" an inbound-only handler named a, "o:a" outbound-only, "d:a" both.
std::shared_ptr<ChannelHandler> stepFor(const std::string& spec, std::vector<std::string>& log) {
    StepLog step{spec.substr(2), &log, nullptr, nullptr, false};
    switch (spec[0]) {
        case 'i': return std::make_shared<InboundStep>(std::move(step));
        case 'o': return std::make_shared<OutboundStep>(std::move(step));
        default: return std::make_shared<DuplexStep>(std::move(step));
    }
}

// The log of one read from the head and one write from the tail.
std::vector<std::string> oneReadAndOneWrite(EmbeddedChannel& channel, std::vector<std::string>& log) {
    log.clear();
    channel.writeInbound(ByteBuffer("in"));
    channel.writeOutbound(ByteBuffer("out"));
    EXPECT_EQ(channel.readInbound<ByteBuffer>()->readableView(), "in");
    EXPECT_EQ(channel.readOutbound<ByteBuffer>()->readableView(), "out");
    return std::exchange(log, {});
}

}  // namespace

TEST(PipelineTest, EventsSkipHandlersOfTheOtherDirectionAcrossAddsAndRemovals) {
    struct Case {
        const char* name;
        std::vector<std::string> handlers;
        // After the first pass: the handler named first is removed (empty for
        // none), then `added` goes after the handler named second (first when empty).
        std::string removed;
        std::string added;
        std::string addedAfter;
        std::vector<std::string> before;
        std::vector<std::string> after;
    };
    const std::vector<Case> cases{
        {"a handler passing both ways between one-way ones",
         {"i:a", "o:b", "d:c", "o:d", "i:e"}, "", "", "", {"a.read", "c.read", "e.read", "d.write", "c.write", "b.write"},
         {"a.read", "c.read", "e.read", "d.write", "c.write", "b.write"}},
        {"an inbound handler added behind an outbound one is reached from the inbound one before",
         {"i:a", "o:b", "i:c"}, "", "i:x", "b", {"a.read", "c.read", "b.write"},
         {"a.read", "x.read", "c.read", "b.write"}},
        {"an outbound handler added behind an inbound one is reached from the outbound one after",
         {"o:a", "i:b", "o:c"}, "", "o:x", "b", {"b.read", "c.write", "a.write"},
         {"b.read", "c.write", "x.write", "a.write"}},
        {"removing the only inbound handler between others leaves reads to the tail",
         {"o:a", "i:b", "o:c"}, "b", "", "", {"b.read", "c.write", "a.write"}, {"c.write", "a.write"}},
        {"removing a handler passing both ways joins its neighbours of each direction",
         {"i:a", "o:b", "d:c", "i:d", "o:e"}, "c", "", "", {"a.read", "c.read", "d.read", "e.write", "c.write", "b.write"},
         {"a.read", "d.read", "e.write", "b.write"}},
        {"a handler added first is the first reached by reads and the last by writes",
         {"i:a", "o:b"}, "", "d:x", "", {"a.read", "b.write"}, {"x.read", "a.read", "b.write", "x.write"}},
        {"a handler added last after removing the last one",
         {"d:a", "d:b"}, "b", "d:x", "a", {"a.read", "b.read", "b.write", "a.write"},
         {"a.read", "x.read", "x.write", "a.write"}},
    };
    for (const auto& test : cases) {
        SCOPED_TRACE(test.name);
        std::vector<std::string> log;
        std::vector<std::shared_ptr<ChannelHandler>> handlers;
        for (const auto& spec : test.handlers) handlers.push_back(stepFor(spec, log));
        auto channel = EmbeddedChannel::make(handlers);
        auto& pipeline = channel->pipeline();
        EXPECT_EQ(oneReadAndOneWrite(*channel, log), test.before);
        auto named = [&](const std::string& name) -> const ChannelHandler& {
            for (std::size_t i = 0; i < handlers.size(); ++i) {
                if (test.handlers[i].substr(2) == name) return *handlers[i];
            }
            throw std::logic_error("no handler " + name);
        };
        if (!test.removed.empty()) {
            auto removal = pipeline.removeHandler(named(test.removed));
            ASSERT_TRUE(removal.isCompleted() && removal.result()->isSuccess());
        }
        if (!test.added.empty()) {
            pipeline.addHandlerSync(stepFor(test.added, log), {},
                                    test.addedAfter.empty() ? ChannelPipeline::Position::first()
                                                            : ChannelPipeline::Position::after(named(test.addedAfter)));
        }
        EXPECT_EQ(oneReadAndOneWrite(*channel, log), test.after);
        channel->finish();
    }
}

StepLog stepNamed(const char* name, std::vector<std::string>& log) { return {name, &log, nullptr, nullptr, false}; }

TEST(PipelineTest, ChangesMadeInsideAReadApplyToTheReadBeingPassed) {
    std::vector<std::string> log;
    auto a = std::make_shared<DuplexStep>(stepNamed("a", log));
    auto b = std::make_shared<InboundStep>(stepNamed("b", log));
    auto c = std::make_shared<DuplexStep>(stepNamed("c", log));
    auto channel = EmbeddedChannel::make({a, b, c});
    auto& pipeline = channel->pipeline();
    // a leaves and takes b with it, and adds x at the end, before it passes
    // the read on: the read goes on from the place a left, past b, to c and x.
    a->step.onRead = [&](ChannelHandlerContext& context) {
        pipeline.removeHandler(context.shared_from_this(), context.eventLoop().makePromise<void>());
        pipeline.removeHandler(*b, context.eventLoop().makePromise<void>());
        pipeline.addHandlerSync(std::make_shared<DuplexStep>(stepNamed("x", log)), "x");
    };
    EXPECT_EQ(oneReadAndOneWrite(*channel, log),
              (std::vector<std::string>{"a.read", "c.read", "x.read", "x.write", "c.write"}));
    EXPECT_EQ(pipeline.names().size(), 2u);
    EXPECT_EQ(oneReadAndOneWrite(*channel, log), (std::vector<std::string>{"c.read", "x.read", "x.write", "c.write"}));
    channel->finish();
}

TEST(PipelineTest, ChangesMadeInsideAWriteApplyToTheWriteBeingPassed) {
    std::vector<std::string> log;
    auto a = std::make_shared<OutboundStep>(stepNamed("a", log));
    auto b = std::make_shared<OutboundStep>(stepNamed("b", log));
    auto c = std::make_shared<DuplexStep>(stepNamed("c", log));
    auto channel = EmbeddedChannel::make({a, b, c});
    auto& pipeline = channel->pipeline();
    // c leaves and takes b with it, and adds x first, before it passes the
    // write on: the write goes on from the place c left, past b, to a and x.
    c->step.onWrite = [&](ChannelHandlerContext& context) {
        pipeline.removeHandler(context.shared_from_this(), context.eventLoop().makePromise<void>());
        pipeline.removeHandler(*b, context.eventLoop().makePromise<void>());
        pipeline.addHandlerSync(std::make_shared<DuplexStep>(stepNamed("x", log)), "x",
                                ChannelPipeline::Position::first());
    };
    EXPECT_EQ(oneReadAndOneWrite(*channel, log), (std::vector<std::string>{"c.read", "c.write", "a.write", "x.write"}));
    EXPECT_EQ(oneReadAndOneWrite(*channel, log), (std::vector<std::string>{"x.read", "a.write", "x.write"}));
    channel->finish();
}

TEST(PipelineTest, ARemovedHandlersContextReachesTheHandlersStillAroundThePlaceItLeft) {
    std::vector<std::string> log;
    auto a = std::make_shared<DuplexStep>(stepNamed("a", log));
    auto b = std::make_shared<OutboundStep>(stepNamed("b", log));
    auto c = std::make_shared<InboundStep>(stepNamed("c", log));
    auto d = std::make_shared<InboundStep>(stepNamed("d", log));
    auto channel = EmbeddedChannel::make({b, a, c, d});
    auto& pipeline = channel->pipeline();
    auto context = pipeline.context(*a);
    int removed = 0;
    pipeline.removeHandler(*a).whenSuccess([&] { ++removed; });
    pipeline.removeHandler(*c).whenSuccess([&] { ++removed; });
    channel->runPending();
    ASSERT_EQ(removed, 2);
    // Added after a left, beyond its neighbours on either side.
    pipeline.addHandlerSync(std::make_shared<InboundStep>(stepNamed("x", log)), "x", ChannelPipeline::Position::after(*d));
    pipeline.addHandlerSync(std::make_shared<OutboundStep>(stepNamed("y", log)), "y", ChannelPipeline::Position::first());
    log.clear();
    // c, which left after a, sees nothing more.
    context->fireChannelRead(ByteBuffer("late read"));
    context->writeAndFlush(ByteBuffer("late write"));
    EXPECT_EQ(log, (std::vector<std::string>{"d.read", "x.read", "b.write", "y.write"}));
    EXPECT_EQ(channel->readInbound<ByteBuffer>()->readableView(), "late read");
    EXPECT_EQ(channel->readOutbound<ByteBuffer>()->readableView(), "late write");
    channel->finish();
}

TEST(PipelineTest, AnUpgradeSwapsTheCodecsAndTheBytesAfterTheUpgradeReachTheNewOnes) {
    // The shape of an HTTP to WebSocket hand-over: the handler that takes the
    // upgrade removes itself and the old encoder, adds the new codec and its
    // relay at the end, then removes the old decoder, which hands the bytes
    // it still holds to the new decoder.
    std::vector<std::string> log;
    auto oldDecoder = std::make_shared<LineDecoder>();
    auto oldEncoder = std::make_shared<OutboundStep>(stepNamed("oldEncoder", log));
    auto upgrader = std::make_shared<DuplexStep>(stepNamed("upgrader", log));
    auto channel = EmbeddedChannel::make({oldEncoder, oldDecoder, upgrader});
    auto& pipeline = channel->pipeline();
    upgrader->step.keepsNextRead = true;
    upgrader->step.onRead = [&](ChannelHandlerContext& context) {
        auto& loop = context.eventLoop();
        pipeline.removeHandler(context.shared_from_this(), loop.makePromise<void>());
        pipeline.removeHandler(*oldEncoder, loop.makePromise<void>());
        pipeline.addHandlersSync({std::make_shared<OutboundStep>(stepNamed("newEncoder", log)),
                                  std::make_shared<InboundStep>(stepNamed("newDecoder", log)),
                                  std::make_shared<DuplexStep>(stepNamed("relay", log))});
        pipeline.removeHandler(*oldDecoder, loop.makePromise<void>());
    };
    channel->writeInbound(ByteBuffer("upgrade\nframe bytes"));
    EXPECT_EQ(log, (std::vector<std::string>{"upgrader.read", "newDecoder.read", "relay.read"}));
    EXPECT_EQ(channel->readInbound<ByteBuffer>()->readableView(), "frame bytes");
    EXPECT_EQ(channel->inboundCount(), 0u);
    EXPECT_EQ(pipeline.names().size(), 3u);
    EXPECT_EQ(oneReadAndOneWrite(*channel, log),
              (std::vector<std::string>{"newDecoder.read", "relay.read", "relay.write", "newEncoder.write"}));
    channel->finish();
}

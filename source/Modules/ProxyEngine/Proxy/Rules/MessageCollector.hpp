#pragma once

// How a rule handler holds a message whole (a request while its rules are
// asked about it, a response a rule works on or pauses), and what happens
// when its body is too large to hold.

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <type_traits>
#include <utility>
#include <vector>

#include "Platform/Channels/Core/ByteBuffer.hpp"
#include "Platform/Channels/Core/ChannelPipeline.hpp"
#include "Platform/Channels/HTTP1/HTTPTypes.hpp"
#include "Platform/Foundation/UUID.hpp"
#include "ProxyEngine/Proxy/Rules/RuleEngines.hpp"
#include "ProxyEngine/Rules/AppliedRule.hpp"

namespace vyre {

class ConnectionCapture;

// The most body bytes the rules hold of one message: 64 MiB, or the whole
// number of MiB from 1 to 1024 that VYRE_RULE_BODY_LIMIT_MIB names (read
// once; another value is logged and ignored).
struct RuleBodyLimit {
    static constexpr std::size_t defaultBytes = 64 * 1024 * 1024;
    static constexpr const char* variable = "VYRE_RULE_BODY_LIMIT_MIB";
    static std::size_t fromEnvironment();
    // The value of the variable as bytes; nothing when it is not a whole
    // number of MiB from 1 to 1024.
    static std::optional<std::size_t> parse(std::string_view text);
};

// A message too large for the rules of `kind` that wanted it: it went on
// unchanged. Once it ended, one log line names the rules and the size, and
// the transaction gets a notice saying the same.
struct SteppedAside {
    bool isResponse = false;
    AppliedRule::Kind kind = AppliedRule::Kind::rewrite;
    std::vector<std::string> ruleNames;  // the rules that may have matched
    std::string method;                  // of the request (a response's too)
    std::string matchURL;
    std::optional<UUID> transactionID;
    std::size_t limit = 0;

    // "The request body (70000000 bytes) is larger than the 64 MiB rules
    // hold, so rewrite rule "Mask" did not apply; the request went on
    // unchanged." ("response" for a response.)
    std::string notice(std::uint64_t bodyBytes) const;
    void report(std::uint64_t bodyBytes, const ConnectionCapture* capture) const;
};

// One message held from its head to its end, at most `limit` body bytes.
// Past the limit (or at a head whose Content-Length announces more) the
// message is over it: the handler spills it as soon as it may go on, and
// from then on its parts pass as they come. The body is one buffer, reserved
// by the announced length at its first byte (a response to HEAD announces a
// body it never has), whose storage is a mapping of its own once it is large
// (ByteBuffer): it goes back to the system when the message has gone on.
// Requests pass on inbound, responses as writes (with their promises).
template <class Head>
class MessageCollector {
public:
    using Part = HTTPPart<Head>;
    static constexpr bool isResponse = std::is_same_v<Head, HTTPResponseHead>;

    enum class Step {
        passed,     // nothing is held: the part went on (the last of a spilled message too)
        held,       // kept
        ended,      // the held message is whole: take() it (its end was not taken)
        overLimit,  // the body passed the limit: spill() it as soon as it may go on
    };

    explicit MessageCollector(std::size_t limit = RuleBodyLimit::defaultBytes) : limit_(limit) {}

    std::size_t limit() const { return limit_; }
    bool isOverLimit() const { return overLimit_; }
    // A message is held, or its spilled rest still passes.
    bool isBusy() const { return head_.has_value() || spilling_; }
    bool isHolding() const { return head_.has_value(); }
    // The head held.
    const Head& head() const { return *head_; }

    // Holds a message from its head on; the head may put it over the limit
    // at once.
    void begin(Head head);
    // A body or end part of the message in hand (passed on when none is held
    // or it was spilled). `promise`: a response part's write promise, taken
    // with the part unless the step is `ended`.
    Step add(ChannelHandlerContext& context, AnyMessage& data, const Part& part, Promise<void>& promise);
    Step add(ChannelHandlerContext& context, AnyMessage& data, const Part& part) {
        Promise<void> none;
        return add(context, data, part, none);
    }
    // The whole message held; holding ends.
    std::pair<Head, ByteBuffer> take();

    // A message over the limit goes on: its head, the body so far as one
    // part, its end when that came already, and the rest as it comes. Once it
    // ended, `report` is made (none: no rule wanted it, it was only held to
    // keep its place). A read held meanwhile is asked for again.
    void spill(ChannelHandlerContext& context, std::optional<SteppedAside> report,
               std::shared_ptr<ConnectionCapture> capture);
    // For a request handler's read(): over the limit and not spilled yet,
    // nothing more is read (true; spill() asks again).
    bool holdsRead();
    // The client went away: nothing is held or passed any more.
    void drop();

private:
    static void pass(ChannelHandlerContext& context, AnyMessage data, Promise<void> promise);
    void finishSpill();

    std::size_t limit_;
    std::optional<Head> head_;
    std::optional<std::size_t> announced_;
    ByteBuffer body_;
    std::uint64_t bodyBytes_ = 0;  // the spilled ones included
    bool overLimit_ = false;
    std::optional<HTTPEnd> heldEnd_;
    Promise<void> heldEndPromise_;
    bool spilling_ = false;  // the parts of a spilled message pass
    bool readHeld_ = false;
    std::optional<SteppedAside> report_;
    std::shared_ptr<ConnectionCapture> capture_;
};

using RequestCollector = MessageCollector<HTTPRequestHead>;
using ResponseCollector = MessageCollector<HTTPResponseHead>;

// What the request `collector` holds reports when it goes on past the limit:
// the rules of `kind` that may match it stepped aside.
SteppedAside steppedAside(const RequestCollector& collector, AppliedRule::Kind kind,
                          const RuleEngines::Handle& engines, std::string_view targetHost,
                          std::optional<UUID> transactionID);

extern template class MessageCollector<HTTPRequestHead>;
extern template class MessageCollector<HTTPResponseHead>;

}  // namespace vyre

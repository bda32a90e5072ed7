#pragma once

// How a rule handler holds a request whole while its rules are asked about
// it, and what happens when the body is too large to hold.

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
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

// The most body bytes the rules hold of one request: 64 MiB, or the whole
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

// A request too large for the rules of `kind` that wanted it: it went on
// unchanged. Once it ended, one log line names the rules and the size, and
// the transaction gets a notice saying the same.
struct SteppedAsideRequest {
    AppliedRule::Kind kind = AppliedRule::Kind::rewrite;
    std::vector<std::string> ruleNames;  // the rules that may have matched
    std::string method;
    std::string matchURL;
    std::optional<UUID> transactionID;
    std::size_t limit = 0;

    // "The request body (70000000 bytes) is larger than the 64 MiB rules
    // hold, so rewrite rule "Mask" did not apply; the request went on
    // unchanged."
    std::string notice(std::uint64_t bodyBytes) const;
    void report(std::uint64_t bodyBytes, const ConnectionCapture* capture) const;
};

// One request held from its head to its end, at most `limit` body bytes.
// Past the limit (or at a head whose Content-Length announces more) the
// request is over it: the handler spills it once the requests before it
// have gone on, and from then on its parts pass as they come. The body is
// one buffer, reserved by the announced length, whose storage is a mapping
// of its own once it is large (ByteBuffer): it goes back to the system when
// the request has gone on.
class RequestCollector {
public:
    enum class Step {
        passed,     // nothing is held: the part went on
        held,       // kept
        ended,      // the held request is whole: take() it
        overLimit,  // the body passed the limit: spill() it as soon as it may go on
    };

    explicit RequestCollector(std::size_t limit = RuleBodyLimit::defaultBytes) : limit_(limit) {}

    std::size_t limit() const { return limit_; }
    bool isOverLimit() const { return overLimit_; }
    // The head held.
    const HTTPRequestHead& head() const { return *head_; }

    // Holds a request from its head on; the head may put it over the limit
    // at once.
    void begin(HTTPRequestHead head);
    // A body or end part of the request in hand (passed on when none is held
    // or it was spilled).
    Step add(ChannelHandlerContext& context, AnyMessage& data, const HTTPServerRequestPart& part);
    // The whole request held; holding ends.
    std::pair<HTTPRequestHead, ByteBuffer> take();

    // What the held request reports when it goes on past the limit: the
    // rules of `kind` that may match it stepped aside.
    SteppedAsideRequest steppedAside(AppliedRule::Kind kind, const RuleEngines::Handle& engines,
                                     std::string_view targetHost, std::optional<UUID> transactionID) const;
    // A request over the limit goes on: its head, the body so far as one
    // part, its end when that came already, and the rest as it comes. Once it
    // ended, `report` is made (none: no rule wanted it, it was only held to
    // keep its place). A read held meanwhile is asked for again.
    void spill(ChannelHandlerContext& context, std::optional<SteppedAsideRequest> report,
               std::shared_ptr<ConnectionCapture> capture);
    // For the handler's read(): over the limit and not spilled yet, nothing
    // more is read (true; spill() asks again).
    bool holdsRead();

private:
    void finishSpill();

    std::size_t limit_;
    std::optional<HTTPRequestHead> head_;
    ByteBuffer body_;
    std::uint64_t bodyBytes_ = 0;  // the spilled ones included
    bool overLimit_ = false;
    bool endHeld_ = false;
    bool spilling_ = false;  // the parts of a spilled request pass
    bool readHeld_ = false;
    std::optional<SteppedAsideRequest> report_;
    std::shared_ptr<ConnectionCapture> capture_;
};


}  // namespace vyre

#include <gtest/gtest.h>

#include <map>

#include "ProxyEngine/Filter/DuplicateCallDetector.hpp"
#include "TrafficTestSupport.hpp"

using namespace vyre;
using namespace vyre::testing;

namespace {

// The earlier calls a detector may look up, standing in for the store.
struct History {
    std::map<UUID, std::shared_ptr<HttpTransaction>> held;
    DuplicateCallDetector detector;

    std::shared_ptr<HttpTransaction> check(RequestSpec spec, std::optional<UUID>* answer = nullptr) {
        auto t = makeTransaction(spec);
        const auto result = detector.check(*t, [this](const UUID& id) -> const HttpTransaction* {
            const auto found = held.find(id);
            return found == held.end() ? nullptr : found->second.get();
        });
        t->setDuplicateOf(result);
        held[t->id()] = t;
        if (answer) *answer = result;
        return t;
    }
};

void complete(HttpTransaction& t, double at, std::int64_t status = 200) {
    t.setStatusCode(status);
    t.setCompletionTime(Date{at});
    t.setConnectionState(ConnectionState::completed);
}

const double kNow = Date::fromUnixTime(1'700'000'000).timeIntervalSinceReferenceDate;

}  // namespace

TEST(DuplicateCallDetector, RepeatsWithinTheWindowsPointToTheFirstOfTheBurst) {
    History h;
    auto first = h.check({.start = 100});
    complete(*first, 100.2);
    auto second = h.check({.start = 101.5});
    EXPECT_EQ(second->duplicateOf(), first->id());
    auto third = h.check({.start = 102.0});
    EXPECT_EQ(third->duplicateOf(), first->id());

    History late;
    auto a = late.check({.start = 100});
    complete(*a, 100.2);
    EXPECT_FALSE(late.check({.start = 105})->duplicateOf());

    History inFlight;
    auto b = inFlight.check({.start = 100});
    EXPECT_EQ(inFlight.check({.start = 105})->duplicateOf(), b->id());
    EXPECT_FALSE(inFlight.check({.start = 116})->duplicateOf()) << "older than ten seconds";
}

TEST(DuplicateCallDetector, SignaturesSeparateClientsAppsMethodsAndBodies) {
    const TrafficClientApp editor("Editor", "com.example.editor", "/Applications/Editor.app");
    const TrafficClientApp other("Other", "com.example.other", "/Applications/Other.app");
    const struct {
        const char* name;
        RequestSpec repeat;
        bool duplicate;
    } cases[] = {
        {"same body", {.method = "post", .body = bytes("abc")}, true},
        {"other bytes, same length", {.method = "POST", .body = bytes("abd")}, false},
        {"another client", {.method = "POST", .body = bytes("abc"), .clientAddress = "10.0.0.9"}, false},
        {"another app", {.method = "POST", .body = bytes("abc"), .clientApp = other}, false},
        {"another method", {.method = "PUT", .body = bytes("abc")}, false},
    };
    for (const auto& c : cases) {
        History h;
        h.check({.start = 1, .method = "POST", .body = bytes("abc")});
        auto spec = c.repeat;
        spec.start = 1.5;
        if (std::string(c.name) == "another app") h.check({.start = 1.2, .method = "POST", .body = bytes("abc"), .clientApp = editor});
        EXPECT_EQ(h.check(spec)->isDuplicate(), c.duplicate) << c.name;
    }
    History empties;
    empties.check({.start = 1});
    EXPECT_TRUE(empties.check({.start = 1.1, .body = bytes("")})->isDuplicate()) << "no body equals an empty body";
}

TEST(DuplicateCallDetector, SignaturesKeyURLsWithoutCacheBustersAndAppsByTheirID) {
    const auto app = [](const char* name, std::optional<std::string> bundle, const char* path) {
        return std::optional(TrafficClientApp(name, std::move(bundle), path));
    };
    const struct {
        const char* name;
        RequestSpec first;
        RequestSpec repeat;
        bool duplicate;
    } cases[] = {
        {"buster dropped first", {.url = "https://a.test/x?a=1&cb=9"}, {.url = "https://a.test/x?a=1"}, true},
        {"buster dropped later", {.url = "https://a.test/x?a=1"}, {.url = "https://a.test/x?a=1&_=1"}, true},
        {"different busters", {.url = "https://a.test/x?a=1&cb=9"}, {.url = "https://a.test/x?nonce=3&a=1"}, true},
        {"dropping one drops the fragment", {.url = "https://a.test/x?a=1&cb=9#top"}, {.url = "https://a.test/x?a=1"}, true},
        {"other kept item", {.url = "https://a.test/x?a=1&cb=9"}, {.url = "https://a.test/x?a=2&cb=9"}, false},
        {"fragment kept", {.url = "https://a.test/x?a=1"}, {.url = "https://a.test/x?a=1#top"}, false},
        {"same bundle, other name and path",
         {.clientApp = app("Editor", "com.example.editor", "/A")},
         {.clientApp = app("Editor 2", "com.example.editor", "/B")},
         true},
        {"no bundle: the path", {.clientApp = app("Tool", std::nullopt, "/bin/a")}, {.clientApp = app("Tool", std::nullopt, "/bin/b")}, false},
        {"an app against none", {.clientApp = app("Tool", std::nullopt, "/bin/a")}, {}, false},
    };
    for (const auto& c : cases) {
        History h;
        auto first = c.first;
        first.start = 1;
        h.check(first);
        auto repeat = c.repeat;
        repeat.start = 1.5;
        EXPECT_EQ(h.check(repeat)->isDuplicate(), c.duplicate) << c.name;
        EXPECT_EQ(h.detector.signatureCount(), c.duplicate ? 1u : 2u) << c.name;
    }
}

TEST(DuplicateCallDetector, EarlierCallsThatFailedOrWereHeldDoNotCount) {
    const struct {
        const char* name;
        std::function<void(HttpTransaction&)> change;
    } disqualifying[] = {
        {"failed", [](HttpTransaction& t) { t.setConnectionState(ConnectionState::failed); }},
        {"408", [](HttpTransaction& t) { t.setStatusCode(408); }},
        {"429", [](HttpTransaction& t) { t.setStatusCode(429); }},
        {"503", [](HttpTransaction& t) { t.setStatusCode(503); }},
        {"breakpointed", [](HttpTransaction& t) { t.setIsBreakpointed(true); }},
        {"breakpoint rule",
         [](HttpTransaction& t) {
             t.appendAppliedRule(AppliedRule{UUID::random(), "bp", AppliedRule::Kind::breakpoint, AppliedRule::Phase::response});
         }},
        {"websocket", [](HttpTransaction& t) { t.setIsWebSocket(true); }},
    };
    for (const auto& c : disqualifying) {
        History h;
        auto older = h.check({.start = 1});
        auto newer = h.check({.start = 2});
        c.change(*newer);
        EXPECT_EQ(h.check({.start = 3})->duplicateOf(), older->id()) << c.name << ": the older twin still counts";
        History alone;
        c.change(*alone.check({.start = 1}));
        EXPECT_FALSE(alone.check({.start = 2})->isDuplicate()) << c.name;
    }
    History removed;
    auto gone = removed.check({.start = 1});
    removed.held.erase(gone->id());
    EXPECT_FALSE(removed.check({.start = 2})->isDuplicate()) << "a call the store no longer holds";
}

TEST(DuplicateCallDetector, OwnRequestsAndTunnelsAreNeverRecorded) {
    History h;
    h.check({.start = 1, .isSentByVyre = true});
    EXPECT_FALSE(h.check({.start = 1.1, .isSentByVyre = true})->isDuplicate());
    h.check({.start = 1, .method = "CONNECT"});
    EXPECT_FALSE(h.check({.start = 1.1, .method = "connect"})->isDuplicate());
    EXPECT_EQ(h.detector.signatureCount(), 0u);
    EXPECT_EQ(h.detector.sincePrune(), 0);
}

TEST(DuplicateCallDetector, NormalisedURLs) {
    const Date now{kNow};
    const std::string S = "1700000100";  // within ten minutes of now
    const std::string farS = "1600000000";
    const struct {
        std::string url;
        std::string normalised;
    } cases[] = {
        {"https://a.test/x?id=1&_=1700000000000", "https://a.test/x?id=1"},
        {"https://a.test/x?id=1&_=1700000099999", "https://a.test/x?id=1"},
        {"https://a.test/x?_=1", "https://a.test/x"},
        {"https://a.test/x?_", "https://a.test/x"},
        {"https://a.test/x?v=0.1234567890", "https://a.test/x"},
        {"https://a.test/x?v=0.12345", "https://a.test/x?v=0.12345"},
        {"https://a.test/x?ts=" + S, "https://a.test/x"},
        {"https://a.test/x?ts=" + farS, "https://a.test/x?ts=" + farS},
        {"https://a.test/x?since=" + S + "&userID=" + S + "&last_seen_at=" + S + "&pageStart=" + S + "&createdAt=" + S,
         "https://a.test/x?since=" + S + "&userID=" + S + "&last_seen_at=" + S + "&pageStart=" + S + "&createdAt=" + S},
        {"https://a.test/x?t2=" + S, "https://a.test/x"},
        {"https://a.test/x?t=1700000000123.5", "https://a.test/x?t=1700000000123.5"},
        {"https://a.test/x?t=" + S + ".5", "https://a.test/x"},
        {"https://a.test/x?a=1&&b=2#frag", "https://a.test/x?a=1&&b=2#frag"},
        {"https://a.test/x?a=1&cb=9#frag", "https://a.test/x?a=1"},
        {"https://a.test/x?%5Fdc=3&Nonce=abc&RAND=1", "https://a.test/x"},
        {"https://a.test/x?%zz=1", "https://a.test/x?%25zz=1"},
        {"https://a.test/x?", "https://a.test/x?"},
        {"https://a.test/x?CacheBuster=1&aVeryLongQueryKeyName=2&cachebusters=3", "https://a.test/x?aVeryLongQueryKeyName=2&cachebusters=3"},
        {"https://a.test/x?r%C3%A4nd=1&%E2%84%AAb=2", "https://a.test/x?r%C3%A4nd=1&%E2%84%AAb=2"},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(DuplicateCallDetector::normalizedURL(*URL::parse(c.url), now), c.normalised) << c.url;
    }
}

TEST(DuplicateCallDetector, PruningDropsIdleSignatures) {
    History h;
    for (int i = 0; i < 10; ++i) h.check({.start = 0, .url = "https://a.test/old/" + std::to_string(i)});
    for (int i = 0; i < 53; ++i) h.check({.start = 20, .url = "https://a.test/new/" + std::to_string(i)});
    EXPECT_EQ(h.detector.signatureCount(), 63u);
    h.check({.start = 20, .url = "https://a.test/old/0"});  // the 64th: prunes, and its own signature survives
    EXPECT_EQ(h.detector.sincePrune(), 0);
    EXPECT_EQ(h.detector.signatureCount(), 54u);
    h.detector.reset();
    EXPECT_EQ(h.detector.signatureCount(), 0u);
}

TEST(DuplicateCallDetector, CallsOfOneSignatureAgeOneByOne) {
    // Bodies of one length share a signature and tell its calls apart.
    History h;
    auto a = h.check({.start = 0, .body = bytes("aa")});
    auto b = h.check({.start = 5, .body = bytes("bb")});
    auto c = h.check({.start = 6, .body = bytes("cc")});
    EXPECT_EQ(h.detector.signatureCount(), 1u);
    EXPECT_FALSE(b->isDuplicate());
    EXPECT_FALSE(c->isDuplicate());
    // The oldest call leaves the window first; the later ones still count.
    EXPECT_FALSE(h.check({.start = 10.5, .body = bytes("aa")})->isDuplicate());
    EXPECT_EQ(h.check({.start = 10.6, .body = bytes("bb")})->duplicateOf(), b->id());
    EXPECT_EQ(h.check({.start = 10.7, .body = bytes("cc")})->duplicateOf(), c->id());
    auto late = h.check({.start = 16.5, .body = bytes("cc")});
    EXPECT_EQ(late->duplicateOf(), c->id()) << "the repeat at 10.7 still names the first of its burst";
    EXPECT_EQ(h.detector.signatureCount(), 1u);
}

TEST(DuplicateCallDetector, ACallRecordedOutOfTimeOrderStillLeavesItsWindow) {
    // Capturing threads can hand calls over slightly out of time order: an
    // older call then sits behind a fresh one.
    History h;
    auto fresh = h.check({.start = 5, .body = bytes("aa")});
    auto older = h.check({.start = 1, .body = bytes("bb")});
    EXPECT_FALSE(h.check({.start = 11.5, .body = bytes("bb")})->isDuplicate()) << "the older call is 10.5 s old";
    EXPECT_EQ(h.check({.start = 11.6, .body = bytes("aa")})->duplicateOf(), fresh->id());
    EXPECT_NE(older->id(), fresh->id());
}

TEST(DuplicateCallDetector, AStreamOfOneCallKeepsPointingAtItsBurst) {
    // A polling loop: one call every 100 ms for 30 s, each answered at once,
    // then a pause longer than the repeat window.
    History h;
    auto first = h.check({.start = 0});
    complete(*first, 0.01);
    for (int i = 1; i < 300; ++i) {
        const double start = i * 0.1;
        auto call = h.check({.start = start});
        ASSERT_EQ(call->duplicateOf(), first->id()) << "call " << i;
        complete(*call, start + 0.01);
    }
    EXPECT_EQ(h.detector.signatureCount(), 1u);
    auto afterPause = h.check({.start = 33});
    EXPECT_FALSE(afterPause->isDuplicate());
    complete(*afterPause, 33.01);
    EXPECT_EQ(h.check({.start = 33.5})->duplicateOf(), afterPause->id());
}

TEST(DuplicateCallDetector, RetriesOfAFailingCallAreNotDuplicatesUntilOneSucceeds) {
    // A client retrying every 50 ms against an endpoint that answers 503,
    // then one answer that works, then the calls after it.
    History h;
    for (int i = 0; i < 200; ++i) {
        const double start = i * 0.05;
        auto call = h.check({.start = start});
        ASSERT_FALSE(call->isDuplicate()) << "retry " << i;
        complete(*call, start + 0.01, 503);
    }
    auto inFlight = h.check({.start = 10.0});
    EXPECT_FALSE(inFlight->isDuplicate());
    EXPECT_EQ(h.check({.start = 10.05})->duplicateOf(), inFlight->id()) << "still waiting for its answer";
    complete(*inFlight, 10.2);
    EXPECT_EQ(h.check({.start = 10.3})->duplicateOf(), inFlight->id());
    EXPECT_EQ(h.detector.signatureCount(), 1u);
}

TEST(DuplicateCallDetector, PrunedSignaturesMakeRoomForNewOnes) {
    History h;
    std::map<std::string, UUID> first;
    for (int i = 0; i < 10; ++i) h.check({.start = 0, .url = "https://a.test/old/" + std::to_string(i)});
    for (int i = 0; i < 54; ++i) {
        const std::string url = "https://a.test/new/" + std::to_string(i);
        first[url] = h.check({.start = 20, .url = url})->id();
    }
    EXPECT_EQ(h.detector.signatureCount(), 54u) << "the 64th check pruned the old ones";
    for (int i = 0; i < 10; ++i) {
        const std::string url = "https://a.test/other/" + std::to_string(i);
        first[url] = h.check({.start = 20, .url = url})->id();
    }
    EXPECT_EQ(h.detector.signatureCount(), 64u);
    for (const auto& [url, id] : first) EXPECT_EQ(h.check({.start = 20.5, .url = url})->duplicateOf(), id) << url;
    EXPECT_FALSE(h.check({.start = 20.5, .url = "https://a.test/old/3"})->isDuplicate());
}

TEST(DuplicateCallDetector, SendersTakingTurnsKeepTheirOwnCalls) {
    const TrafficClientApp editor("Editor", "com.example.editor", "/Applications/Editor.app");
    const struct {
        const char* name;
        RequestSpec one, other;
    } cases[] = {
        {"methods", {.method = "PUT"}, {.method = "DELETE"}},
        {"client addresses", {.clientAddress = "10.0.0.1"}, {.clientAddress = "10.0.0.2"}},
        {"an address and none", {.clientAddress = "10.0.0.1"}, {.clientAddress = std::nullopt}},
        {"an app and none", {.clientApp = editor}, {}},
    };
    for (const auto& c : cases) {
        History h;
        auto spec = [&](const RequestSpec& base, double start) {
            RequestSpec s = base;
            s.start = start;
            return s;
        };
        auto one = h.check(spec(c.one, 1));
        auto other = h.check(spec(c.other, 1.1));
        EXPECT_FALSE(other->isDuplicate()) << c.name;
        EXPECT_EQ(h.check(spec(c.one, 1.2))->duplicateOf(), one->id()) << c.name;
        EXPECT_EQ(h.check(spec(c.other, 1.3))->duplicateOf(), other->id()) << c.name;
        EXPECT_EQ(h.detector.signatureCount(), 2u) << c.name;
    }
}

#include <gtest/gtest.h>

#include "ProxyEngine/Rules/MapLocalEngine.hpp"
#include "ProxyEngine/Rules/MapLocalResponseMetadata.hpp"

using namespace vyre;

namespace {

constexpr std::string_view kURL = "api.shop.test/users";

MapLocalRule namedMapLocal(std::string name, std::optional<std::int64_t> limit = std::nullopt,
                           std::optional<std::string> pattern = "api.shop.test/*") {
    return {UUID::random(), true, std::move(name), std::move(pattern), std::nullopt, MatchMode::glob,
            ResponseSource::inlineBody, "", "{}", std::nullopt, 200, {}, limit, std::nullopt};
}

// Counts the notifications of each property.
struct Notifications {
    explicit Notifications(const MapLocalEngine& engine)
        : rules(engine.observe(MapLocalEngine::Property::rules, [this](int) { ++ruleChanges; })),
          inactive(engine.observe(MapLocalEngine::Property::inactiveRuleIDs, [this](int) { ++inactiveChanges; })),
          counts(engine.observe(MapLocalEngine::Property::matchCounts, [this](int) { ++countChanges; })) {}
    int ruleChanges = 0, inactiveChanges = 0, countChanges = 0;
    ObservationToken rules, inactive, counts;
};

std::optional<std::string> answerName(MapLocalEngine& engine, std::string_view url = kURL, std::string_view method = "GET") {
    auto answer = engine.ruleForURL(url, method);
    return answer ? std::optional(answer->name) : std::nullopt;
}

}  // namespace

TEST(MapLocalEngine, FirstEligibleRuleAnswersAndLimitsCount) {
    MapLocalEngine engine;
    const auto a = namedMapLocal("A", 2);
    const auto b = namedMapLocal("B");
    engine.setRules({a, b});
    Notifications seen(engine);

    EXPECT_EQ(answerName(engine), "A");
    EXPECT_EQ(engine.matchCounts().at(a.id), (MapLocalMatchCount{1, 2}));
    EXPECT_EQ(answerName(engine), "A");
    EXPECT_EQ(engine.matchCounts().at(a.id), (MapLocalMatchCount{2, 2}));
    EXPECT_EQ(answerName(engine), "B");
    EXPECT_EQ(engine.matchCounts().at(a.id), (MapLocalMatchCount{2, 2}));
    EXPECT_FALSE(engine.matchCounts().contains(b.id));
    EXPECT_EQ(seen.countChanges, 2);

    EXPECT_EQ(answerName(engine, "other.test/"), std::nullopt);
    EXPECT_EQ(seen.countChanges, 2);
}

TEST(MapLocalEngine, EligibilityTests) {
    struct Case {
        const char* what;
        std::function<void(MapLocalRule&)> change;
        bool answers;
    };
    const Case cases[] = {
        {"disabled", [](MapLocalRule& r) { r.isEnabled = false; }, false},
        {"blank path", [](MapLocalRule& r) { r.responseSource = ResponseSource::localFile; r.localPath = " \t "; }, false},
        {"path", [](MapLocalRule& r) { r.responseSource = ResponseSource::localFile; r.localPath = "/tmp/a.json"; }, true},
        {"no inline body", [](MapLocalRule& r) { r.responseBody.reset(); }, false},
        {"empty inline body", [](MapLocalRule& r) { r.responseBody = ""; }, true},
        {"limit 0", [](MapLocalRule& r) { r.matchLimit = 0; }, false},
        {"negative limit", [](MapLocalRule& r) { r.matchLimit = -3; }, false},
        {"other method", [](MapLocalRule& r) { r.matchMethod = "POST"; }, false},
        {"method any case", [](MapLocalRule& r) { r.matchMethod = "get"; }, true},
        {"empty pattern", [](MapLocalRule& r) { r.matchPattern = ""; }, true},
        {"regex", [](MapLocalRule& r) { r.matchPattern = "users$"; r.matchMode = MatchMode::regex; }, true},
        {"bad regex", [](MapLocalRule& r) { r.matchPattern = "(users"; r.matchMode = MatchMode::regex; }, false},
    };
    for (const auto& c : cases) {
        MapLocalEngine engine;
        auto r = namedMapLocal("R", 4);
        c.change(r);
        engine.setRules({r});
        EXPECT_EQ(answerName(engine).has_value(), c.answers) << c.what;
        // A rule passed over is never counted.
        EXPECT_EQ(engine.matchCounts().size(), c.answers && r.matchLimit ? 1u : 0u) << c.what;
    }
}

TEST(MapLocalEngine, InactiveRulesArePassedOver) {
    MapLocalEngine engine;
    const auto a = namedMapLocal("A");
    engine.setRules({a, namedMapLocal("B")});
    engine.setInactiveRuleIDs({a.id});
    EXPECT_EQ(answerName(engine), "B");
}

TEST(MapLocalEngine, RemainingMatches) {
    MapLocalEngine engine;
    const auto limited = namedMapLocal("L", 5);
    engine.setRules({limited});
    EXPECT_EQ(engine.remainingMatches(namedMapLocal("U")), std::nullopt);
    EXPECT_EQ(engine.remainingMatches(limited), 5);
    engine.setMatchCounts({{limited.id, {5, 5}}});
    EXPECT_EQ(engine.remainingMatches(limited), 0);
    engine.setMatchCounts({{limited.id, {9, 5}}});
    EXPECT_EQ(engine.remainingMatches(limited), 0);
    EXPECT_EQ(answerName(engine), std::nullopt);
}

TEST(MapLocalEngine, NewRuleListsReconcileCounters) {
    MapLocalEngine engine;
    auto a = namedMapLocal("A", 3);
    const auto gone = namedMapLocal("Gone", 2);
    engine.setRules({a, gone});
    answerName(engine);
    engine.setMatchCounts({{a.id, {1, 3}}, {gone.id, {1, 2}}});
    Notifications seen(engine);

    // The same list again removes nothing and tells nobody.
    engine.setRules({a, gone});
    EXPECT_EQ(engine.matchCounts().size(), 2u);
    EXPECT_EQ(seen.ruleChanges, 0);
    EXPECT_EQ(seen.countChanges, 0);

    // A counter whose rule left the list survives.
    engine.setRules({a});
    EXPECT_EQ(engine.matchCounts().count(gone.id), 1u);

    // Switched off: kept. Switched on again: starts from zero.
    a.isEnabled = false;
    engine.setRules({a});
    EXPECT_EQ(engine.matchCounts().at(a.id), (MapLocalMatchCount{1, 3}));
    a.isEnabled = true;
    engine.setRules({a});
    EXPECT_FALSE(engine.matchCounts().contains(a.id));

    // The same through the inactive set.
    answerName(engine);
    engine.setInactiveRuleIDs({a.id});
    EXPECT_TRUE(engine.matchCounts().contains(a.id));
    engine.setInactiveRuleIDs({});
    EXPECT_FALSE(engine.matchCounts().contains(a.id));

    // A changed limit drops the counter; the next answer counts against the new one.
    answerName(engine);
    a.matchLimit = 5;
    engine.setRules({a});
    EXPECT_FALSE(engine.matchCounts().contains(a.id));
    answerName(engine);
    EXPECT_EQ(engine.matchCounts().at(a.id), (MapLocalMatchCount{1, 5}));

    // Removing the limit drops it too.
    a.matchLimit.reset();
    engine.setRules({a});
    EXPECT_FALSE(engine.matchCounts().contains(a.id));
    EXPECT_EQ(engine.matchCounts().count(gone.id), 1u);
}

TEST(MapLocalEngine, RestoringSavedCounters) {
    MapLocalEngine engine;
    const auto five = namedMapLocal("Five", 5);
    const auto three = namedMapLocal("Three", 3);
    const auto unlimited = namedMapLocal("Unlimited");
    const UUID unknown = UUID::random();
    const UUID kept = UUID::random();
    engine.setRules({five, three, unlimited});
    engine.setMatchCounts({{kept, {1, 1}}});
    Notifications seen(engine);

    engine.restoreMatchCounts({{five.id, {4, 5}}, {three.id, {1, 5}}, {unlimited.id, {1, 5}}, {unknown, {-2, 7}}});
    EXPECT_EQ(engine.matchCounts(), (MapLocalEngine::MatchCounts{{five.id, {4, 5}}, {unknown, {0, 7}}, {kept, {1, 1}}}));
    EXPECT_EQ(seen.countChanges, 2);
}

TEST(MapLocalEngine, RetainAndReset) {
    MapLocalEngine engine;
    const UUID a = UUID::random(), b = UUID::random();
    engine.setMatchCounts({{a, {1, 2}}, {b, {2, 2}}});
    Notifications seen(engine);

    engine.retainMatchCounts({a, b, UUID::random()});
    EXPECT_EQ(seen.countChanges, 0);
    engine.retainMatchCounts({a});
    EXPECT_EQ(engine.matchCounts().size(), 1u);
    EXPECT_EQ(seen.countChanges, 1);

    engine.resetMatchCounts({b});
    EXPECT_EQ(seen.countChanges, 1);
    engine.resetMatchCounts({a, b});
    EXPECT_TRUE(engine.matchCounts().empty());
    EXPECT_EQ(seen.countChanges, 2);
}

TEST(MapLocalEngine, MatchCountCoding) {
    EXPECT_EQ(encodeJSON(MapLocalMatchCount{4, 5}), R"({"used":4,"limit":5})");
    EXPECT_EQ(decodeJSON<MapLocalMatchCount>(R"({"limit":5,"used":4,"x":1})"), (MapLocalMatchCount{4, 5}));
    EXPECT_THROW(decodeJSON<MapLocalMatchCount>(R"({"used":4})"), JSONDecodeError);
    EXPECT_THROW(decodeJSON<MapLocalMatchCount>(R"({"used":4.5,"limit":5})"), JSONDecodeError);
}

TEST(MapLocalResponseMetadata, Precedence) {
    using Source = MapLocalContentTypeSource;
    struct Case {
        HeaderPairs headers;
        std::optional<std::string> explicitType;
        MapLocalResolvedResponseMetadata expected;
    };
    const Case cases[] = {
        {{{"content-type", "text/csv"}}, "application/json", {"text/csv", Source::customHeader}},
        {{{"X-A", "1"}, {"CONTENT-TYPE", " text/csv\n"}}, std::nullopt, {"text/csv", Source::customHeader}},
        {{{"Content-Type", "  "}, {"Content-Type", "text/csv"}}, "application/xml",
         {"application/xml", Source::explicitOverride}},
        {{}, " text/plain\n", {"text/plain", Source::explicitOverride}},
        {{}, " \n", {"application/json", Source::inferred}},
        {{}, std::nullopt, {"application/json", Source::inferred}},
    };
    for (const auto& c : cases) {
        auto r = namedMapLocal("R");
        r.responseBody = "{\"a\":1}";
        r.responseHeaders = c.headers;
        r.responseContentType = c.explicitType;
        EXPECT_EQ(MapLocalResponseMetadataResolver::resolve(r), c.expected) << c.explicitType.value_or("(none)");
    }
    EXPECT_TRUE(isInferred(Source::inferred));
    EXPECT_FALSE(isInferred(Source::customHeader));
    EXPECT_FALSE(isInferred(Source::explicitOverride));
}

TEST(MapLocalResponseMetadata, InferenceFromFilePaths) {
    const std::pair<std::string, std::string> cases[] = {
        {"/tmp/Data.JSON", "application/json"},
        {"/tmp/archive.tar.gz", "application/octet-stream"},
        {"/tmp/README", "application/octet-stream"},
        {"/tmp/page.htm", "text/html"},
        {"/tmp/data.json ", "application/octet-stream"},
        {"/tmp/v1.2/readme", "application/octet-stream"},
        {"/tmp/site/", "application/octet-stream"},
        {"logo.svg", "image/svg+xml"},
        {"/a/b.webp", "image/webp"},
        {"/a/b.jpeg", "image/jpeg"},
        {"", "application/octet-stream"},
    };
    for (const auto& [path, type] : cases) {
        auto r = namedMapLocal("R");
        r.responseSource = ResponseSource::localFile;
        r.localPath = path;
        const auto resolved = MapLocalResponseMetadataResolver::resolve(r);
        EXPECT_EQ(resolved.contentType, type) << path;
        EXPECT_EQ(resolved.contentTypeSource, MapLocalContentTypeSource::inferred);
    }
}

TEST(MapLocalResponseMetadata, InferenceFromInlineBodies) {
    const std::pair<std::optional<std::string>, std::string> cases[] = {
        {" [1, 2] \n", "application/json"},
        {"{ some words", "text/plain"},
        {"<?xml version=\"1.0\"?><a/>", "application/xml"},
        {"<!doctype html>", "text/plain"},
        {"<!DOCTYPE html><html></html>", "text/html"},
        {"<html><body></body></html>", "text/html"},
        {std::nullopt, "text/plain"},
        {"", "text/plain"},
        {"{not json]", "text/plain"},
    };
    for (const auto& [body, type] : cases) {
        auto r = namedMapLocal("R");
        r.responseBody = body;
        EXPECT_EQ(MapLocalResponseMetadataResolver::resolve(r).contentType, type) << body.value_or("(none)");
    }
}

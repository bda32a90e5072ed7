#include <gtest/gtest.h>

#include "FilterTestSupport.hpp"
#include "ProxyEngine/Filter/FilterQueryLanguage.hpp"
#include "ProxyEngine/Filter/TrafficFilter.hpp"

using namespace vyre;
using namespace vyre::testing;
using A = TrafficSearchAnswer;

namespace {

TrafficFilter filterWith(void (*edit)(TrafficFilter&)) {
    TrafficFilter filter;
    edit(filter);
    return filter;
}

}  // namespace

TEST(TrafficFilter, EachTestOnTheFixtures) {
    const auto f = makeFilterFixtures();
    // Passes on: JSON API, gzip'd HTML, image, WebSocket, failed (1 passes).
    struct Case {
        std::string name;
        TrafficFilter filter;
        std::string passes;
    };
    const std::vector<Case> cases = {
        {"the empty filter passes everything", TrafficFilter{}, "11111"},
        {"url and host search ignores case", filterWith([](TrafficFilter& t) { t.searchText = "ORDERS"; }), "10000"},
        {"host search", filterWith([](TrafficFilter& t) { t.searchText = "Chat.Example"; }), "00010"},
        {"header search", filterWith([](TrafficFilter& t) {
             t.searchText = "websocket";
             t.searchTarget = TrafficSearchTarget::headers;
         }), "00010"},
        {"body search skips the image", filterWith([](TrafficFilter& t) {
             t.searchText = "welcome";
             t.searchTarget = TrafficSearchTarget::bodies;
         }), "01000"},
        {"scope errors", filterWith([](TrafficFilter& t) { t.scope = TrafficScope::errors; }), "00001"},
        {"status success", filterWith([](TrafficFilter& t) { t.statusCodeFilter.kind = StatusCodeFilter::Kind::success; }), "11100"},
        {"status informational", filterWith([](TrafficFilter& t) { t.statusCodeFilter.kind = StatusCodeFilter::Kind::informational; }), "00010"},
        {"a specific status", filterWith([](TrafficFilter& t) { t.statusCodeFilter = StatusCodeFilter::specific(201); }), "10000"},
        {"methods in upper case", filterWith([](TrafficFilter& t) { t.selectedMethods = {"GET"}; }), "01111"},
        {"an exact host", filterWith([](TrafficFilter& t) { t.hostFilter = "cdn.example.com"; }), "00100"},
        {"a host differing in case fails", filterWith([](TrafficFilter& t) { t.hostFilter = "CDN.example.com"; }), "00000"},
        {"a client", filterWith([](TrafficFilter& t) { t.clientFilter = TrafficClientID::vyre(); }), "00001"},
        {"this Mac", filterWith([](TrafficFilter& t) { t.clientFilter = TrafficClientID::thisMac(); }), "11110"},
        {"a client app nobody has", filterWith([](TrafficFilter& t) { t.clientAppFilter = "com.example.app"; }), "00000"},
        {"any image subtype", filterWith([](TrafficFilter& t) { t.contentTypeFilter = ContentType::image("jpeg"); }), "00100"},
        {"breakpointed only", filterWith([](TrafficFilter& t) { t.showOnlyBreakpointed = true; }), "01010"},
        {"rules", filterWith([](TrafficFilter& t) { t.rules = FilterQueryLanguage::parseStrict("is-https OR is-duplicate"); }), "11111"},
        {"rules and scope", filterWith([](TrafficFilter& t) {
             t.rules = FilterQueryLanguage::parseStrict("!is-https");
             t.scope = TrafficScope::slow;
         }), "01000"},
    };
    // Breakpoint marks: the HTML page was paused; the WebSocket only has a
    // breakpoint record; the image only map local and rewrite records.
    f.gzipHTML->setIsBreakpointed(true);
    f.webSocket->appendAppliedRule({UUID::random(), "bp", AppliedRule::Kind::breakpoint, AppliedRule::Phase::request});
    f.image->appendAppliedRule({UUID::random(), "ml", AppliedRule::Kind::mapLocal, AppliedRule::Phase::request});
    f.image->setContentType(ContentType::image("png"));
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        std::string passes;
        for (const auto* t : f.all()) passes += c.filter.matches(*t) ? '1' : '0';
        EXPECT_EQ(passes, c.passes);
    }
}

TEST(TrafficFilter, AnswersFromAProviderCanBeOpen) {
    const auto f = makeFilterFixtures();
    TrafficFilter filter;
    filter.rules = FilterQueryLanguage::parseStrict("resp-body=~slow");
    const auto unfinished = [](const TrafficSearchCondition&) -> std::optional<A> { return A::unfinished; };
    const auto unknown = [](const TrafficSearchCondition&) -> std::optional<A> { return std::nullopt; };
    EXPECT_EQ(filter.answer(*f.jsonAPI, unfinished), A::unfinished);
    EXPECT_FALSE(filter.matches(*f.jsonAPI, unfinished));
    EXPECT_EQ(filter.answer(*f.jsonAPI, unknown), A::notMet);
    filter.statusCodeFilter.kind = StatusCodeFilter::Kind::serverError;  // another test fails
    EXPECT_EQ(filter.answer(*f.jsonAPI, unfinished), A::notMet);

    TrafficFilter search;
    search.searchText = "x";
    search.searchTarget = TrafficSearchTarget::bodies;
    EXPECT_FALSE(search.matches(*f.jsonAPI, unknown));
    EXPECT_EQ(search.searchConditions(), (std::vector<TrafficSearchCondition>{{FilterProperty::body, FilterOperator::contains, "x"}}));
    EXPECT_NE(search.searchRule()->id, search.searchRule()->id);
}

TEST(TrafficFilter, SwitchesAndRuleRemoval) {
    TrafficFilter filter;
    filter.rules = FilterQueryLanguage::parseStrict("host~a OR host~b AND host~c");
    filter.removeRule(filter.rules[1].id);
    EXPECT_EQ(FilterQueryLanguage::format(filter.rules), "host~a AND host~c");

    filter.rules = FilterQueryLanguage::parseLenient("host~a OR");
    filter.setShowsOnlyDuplicates(true);
    filter.setShowsOnlyDuplicates(true);
    EXPECT_TRUE(filter.showsOnlyDuplicates());
    EXPECT_EQ(FilterQueryLanguage::format(filter.rules), "host~a AND is-duplicate");
    filter.setShowsOnlyNPlusOne(true);
    filter.setShowsOnlyDuplicates(false);
    EXPECT_EQ(FilterQueryLanguage::format(filter.rules), "host~a AND is-n-plus-one");
    EXPECT_FALSE(filter.showsOnlyDuplicates());
    filter.removeRule(UUID::random());
    EXPECT_EQ(filter.rules.size(), 2u);
}

#include <gtest/gtest.h>

#include <cmath>

#include "JSONCodingTestSupport.hpp"
#include "Platform/Foundation/UUID.hpp"
#include "VyreTelemetry/Analytics/AmplitudeBatch.hpp"
#include "VyreTelemetry/Analytics/AnalyticsEvent.hpp"

using namespace vyre;
using namespace vyre::testing;

TEST(AnalyticsValue, ReadsABooleanThenAnIntegerThenText) {
    struct Case {
        std::string json;
        std::optional<AnalyticsValue> expected;
    };
    const std::vector<Case> cases = {
        {"true", AnalyticsValue::boolean(true)},
        {"7", AnalyticsValue::integer(7)},
        {"7.0", AnalyticsValue::integer(7)},
        {R"("7")", AnalyticsValue::string("7")},
        {R"("true")", AnalyticsValue::string("true")},
        {"-9223372036854775808", AnalyticsValue::integer(INT64_MIN)},
        {"7.5", std::nullopt},
        {"null", std::nullopt},
        {"[1]", std::nullopt},
        {"{}", std::nullopt},
    };
    for (const auto& [json, expected] : cases) {
        SCOPED_TRACE(json);
        if (expected) {
            EXPECT_EQ(decodeJSON<AnalyticsValue>(json), *expected);
            EXPECT_EQ(roundTrip(*expected), *expected);
        } else {
            EXPECT_THROW(decodeJSON<AnalyticsValue>(json), JSONDecodeError);
        }
    }
    EXPECT_NE(AnalyticsValue::integer(1), AnalyticsValue::boolean(true));
}

TEST(AnalyticsEvent, StoredFormNeedsAllFourKeysAndIgnoresOthers) {
    const AnalyticsEvent event("daily_usage", Date{794'000'000.25},
                               {{"captured", AnalyticsValue::integer(3)}, {"space_shared", AnalyticsValue::boolean(false)}},
                               "ID-1");
    EXPECT_EQ(encodeJSON(event),
              R"({"name":"daily_usage","time":794000000.25,"properties":{"captured":3,"space_shared":false},"insertID":"ID-1"})");
    EXPECT_EQ(roundTrip(event), event);
    EXPECT_EQ(decodeJSON<AnalyticsEvent>(R"({"insertID":"x","properties":{},"time":1,"name":"n","extra":[1]})"),
              AnalyticsEvent("n", Date{1}, {}, "x"));
    for (const std::string missing : {"name", "time", "properties", "insertID"}) {
        SCOPED_TRACE(missing);
        JSONObject object{{"name", "n"}, {"time", 1}, {"properties", JSONObject{}}, {"insertID", "x"}};
        object.erase(missing);
        EXPECT_EQ(decodeFailure<AnalyticsEvent>(JSONValue(object).jsonString()).kind(), JSONDecodeError::Kind::keyNotFound);
    }
    EXPECT_THROW(decodeJSON<AnalyticsEvent>(R"({"name":"n","time":1,"properties":{"a":1.5},"insertID":"x"})"), JSONDecodeError);
}

TEST(AnalyticsEvent, MadeEventsGetFreshInsertIDsAndStableOnesRepeat) {
    const auto first = AnalyticsEvent::appLaunched(Date{100});
    const auto second = AnalyticsEvent::appLaunched(Date{100});
    EXPECT_EQ(first.name, "app_launched");
    EXPECT_TRUE(first.properties.empty());
    EXPECT_NE(first.insertID, second.insertID);
    EXPECT_EQ(UUID::parse(first.insertID)->uuidString(), first.insertID);
    EXPECT_EQ(AnalyticsEvent::feedbackSent("bug", Date{1}).properties,
              (AnalyticsProperties{{"kind", AnalyticsValue::string("bug")}}));

    struct Case {
        std::vector<std::string> parts;
        std::string id;
    };
    const std::vector<Case> cases = {
        {{"abc"}, "ba7816bf8f01cfea414140de5dae2223"},
        {{"ab", "c"}, "cdb8a9904cfcc66e723426174887825b"},
        {{"ab|c"}, "cdb8a9904cfcc66e723426174887825b"},  // the joined text is what counts
        {{}, "e3b0c44298fc1c149afbf4c8996fb924"},
    };
    for (const auto& [parts, id] : cases) EXPECT_EQ(AnalyticsEvent::stableInsertID(parts), id);
}

TEST(AnalyticsContext, NamesTheRunningSystemAndTheBundleVersion) {
    struct Case {
        std::string release;
        std::string version;
    };
    for (const auto& [release, version] : std::vector<Case>{{"6.1.0-18-amd64", "6.1.0"},
                                                            {"5.15.153.1-microsoft-standard-WSL2", "5.15.153"},
                                                            {"26", "26.0.0"},
                                                            {"4.19", "4.19.0"},
                                                            {"", "0.0.0"},
                                                            {"x.1", "0.0.0"}}) {
        EXPECT_EQ(AnalyticsContext::versionOfRelease(release), version) << release;
    }
    const JSONObject info{{"CFBundleShortVersionString", "1.4"}};
    const JSONObject numeric{{"CFBundleShortVersionString", 1.4}};
    EXPECT_EQ(AnalyticsContext::make(&info, "Linux", "6.1.0").appVersion, "1.4");
    EXPECT_EQ(AnalyticsContext::make(&numeric, "Linux", "6.1.0").appVersion, "0");
    EXPECT_EQ(AnalyticsContext::make(nullptr, "Linux", "6.1.0").appVersion, "0");

    const auto current = AnalyticsContext::current();
    EXPECT_EQ(current.osName, "Linux");
    EXPECT_EQ(std::count(current.osVersion.begin(), current.osVersion.end(), '.'), 2);
#if defined(__x86_64__)
    EXPECT_EQ(current.architecture, "x86_64");
#endif
}

TEST(AmplitudeBatch, WritesSortedCompactJSONWithArchAndRoundedMilliseconds) {
    const AnalyticsContext context{"1.4", "Linux", "6.1.0", "x86_64"};
    const std::vector<AnalyticsEvent> events = {
        AnalyticsEvent("tool_used", Date::fromUnixTime(0.0025), {{"tool", AnalyticsValue::string("a/b")}}, "i1"),
        AnalyticsEvent("custom", Date::fromUnixTime(0.0024), {{"arch", AnalyticsValue::string("own")}}, "i2"),
        AnalyticsEvent("before", Date::fromUnixTime(-0.0025), {}, "i3"),
    };
    const AmplitudeBatch batch("KEY", "DEVICE", context, events);
    EXPECT_EQ(batch.jsonBody(),
              R"({"api_key":"KEY","events":[)"
              R"({"app_version":"1.4","device_id":"DEVICE","event_properties":{"arch":"x86_64","tool":"a\/b"},"event_type":"tool_used","insert_id":"i1","os_name":"Linux","os_version":"6.1.0","platform":"Linux","time":3},)"
              R"({"app_version":"1.4","device_id":"DEVICE","event_properties":{"arch":"own"},"event_type":"custom","insert_id":"i2","os_name":"Linux","os_version":"6.1.0","platform":"Linux","time":2},)"
              R"({"app_version":"1.4","device_id":"DEVICE","event_properties":{"arch":"x86_64"},"event_type":"before","insert_id":"i3","os_name":"Linux","os_version":"6.1.0","platform":"Linux","time":-3}],)"
              R"("options":{"min_id_length":1}})");
    EXPECT_EQ(AmplitudeBatch("K", "D", context, {}).jsonBody(), R"({"api_key":"K","events":[],"options":{"min_id_length":1}})");

    // Times no 64-bit count can carry are clamped rather than held back.
    EXPECT_EQ(AmplitudeBatch::milliseconds(Date{1e300}), INT64_MAX);
    EXPECT_EQ(AmplitudeBatch::milliseconds(Date{-1e300}), INT64_MIN);
    EXPECT_EQ(AmplitudeBatch::milliseconds(Date{std::nan("")}), 0);
}

TEST(AmplitudeBatch, TheEndpointHostIsASettingAndTheRequestIsAJSONPost) {
    const JSONObject local{{"VyreAnalyticsHost", "127.0.0.1:8443"}};
    const JSONObject blank{{"VyreAnalyticsHost", ""}};
    EXPECT_EQ(AmplitudeBatch::endpoint(&local), "https://127.0.0.1:8443/2/httpapi");
    EXPECT_EQ(AmplitudeBatch::endpoint(&blank), "https://api2.amplitude.com/2/httpapi");
    EXPECT_EQ(AmplitudeBatch::endpoint(), "https://api2.amplitude.com/2/httpapi");
    const auto request = AmplitudeBatch::request("{}", "https://h/2/httpapi");
    EXPECT_EQ(request.method, "POST");
    EXPECT_EQ(request.url, "https://h/2/httpapi");
    EXPECT_EQ(request.headers, (HTTPHeaders{{"Content-Type", "application/json"}}));
    EXPECT_EQ(request.timeout, std::chrono::seconds(60));
    EXPECT_EQ(request.body, "{}");
}

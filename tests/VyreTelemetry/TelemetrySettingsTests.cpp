#include <gtest/gtest.h>

#include "Platform/Bundle/MainBundle.hpp"
#include "Platform/Foundation/MainExecutor.hpp"
#include "Platform/Foundation/UUID.hpp"
#include "Platform/Notifications/NotificationBus.hpp"
#include "TelemetryTestSupport.hpp"
#include "VyreTelemetry/Analytics/AmplitudeBatch.hpp"
#include "VyreTelemetry/Settings/TelemetryKeys.hpp"
#include "VyreTelemetry/Settings/TelemetrySettings.hpp"

using namespace vyre;
using namespace vyre::testing;

TEST(TelemetrySettings, ChoicesReadTrueUnlessStoredAsFalse) {
    TelemetryFolder folder;
    struct Case {
        std::optional<JSONValue> stored;
        bool expected;
    };
    const std::vector<Case> cases = {
        {std::nullopt, true}, {JSONValue(true), true}, {JSONValue(false), false}, {JSONValue("false"), true}, {JSONValue(0), true},
    };
    for (const auto& [stored, expected] : cases) {
        SCOPED_TRACE(stored ? stored->jsonString() : "unset");
        TelemetryFolder::setPreference(TelemetrySettings::shareAnalyticsKey, stored);
        TelemetryFolder::setPreference(TelemetrySettings::shareCrashReportsKey, stored);
        EXPECT_EQ(TelemetrySettings::shareAnalytics(), expected);
        EXPECT_EQ(TelemetrySettings::shareCrashReports(), expected);
    }
}

TEST(TelemetrySettings, IdentifiersAreMadeOnceKeptAndMadeAnewAfterAReset) {
    TelemetryFolder folder;
    const std::string device = TelemetrySettings::deviceID();
    ASSERT_TRUE(UUID::parse(device));
    EXPECT_EQ(device, UUID::parse(device)->uuidString());  // upper case
    EXPECT_EQ(TelemetrySettings::deviceID(), device);
    EXPECT_EQ(TelemetryFolder::preference(TelemetrySettings::deviceIDKey), JSONValue(device));
    TelemetrySettings::resetDeviceID();
    EXPECT_FALSE(TelemetryFolder::preference(TelemetrySettings::deviceIDKey));
    const std::string next = TelemetrySettings::deviceID();
    EXPECT_NE(next, device);
    EXPECT_EQ(TelemetryFolder::preference(TelemetrySettings::deviceIDKey), JSONValue(next));

    // Any non-empty text is kept as it is; anything else is replaced.
    struct Case {
        JSONValue stored;
        bool kept;
    };
    for (const auto& [stored, kept] : std::vector<Case>{{"custom-id", true}, {"", false}, {42, false}, {JSONValue(), false}}) {
        SCOPED_TRACE(stored.jsonString());
        TelemetryFolder::setPreference(TelemetrySettings::crashReportsInstallIDKey, stored);
        const std::string id = TelemetrySettings::crashReportsInstallID();
        if (kept) {
            EXPECT_EQ(id, *stored.stringValue());
        } else {
            EXPECT_TRUE(UUID::parse(id));
            EXPECT_EQ(TelemetryFolder::preference(TelemetrySettings::crashReportsInstallIDKey), JSONValue(id));
        }
    }
    TelemetrySettings::resetCrashReportsInstallID();
    EXPECT_FALSE(TelemetryFolder::preference(TelemetrySettings::crashReportsInstallIDKey));
}

TEST(TelemetrySettings, ThePrivacyNotificationReachesObservers) {
    TelemetryFolder folder;
    ::setenv("XDG_RUNTIME_DIR", folder.path().c_str(), 1);
    EXPECT_EQ(TelemetrySettings::privacySettingsChangedNotification(), "com.vyre.Vyre.privacySettingsChanged");
    auto& main = MainExecutor::shared();
    main.adoptCurrentThread();
    int received = 0;
    auto observation = NotificationBus::observe(TelemetrySettings::privacySettingsChangedNotification(), main.executor(),
                                                [&] { ++received; });
    TelemetrySettings::postPrivacySettingsChanged();
    EXPECT_TRUE(main.runUntil([&] { return received == 1; }));
}

TEST(TelemetryKeys, ValuesAreTrimmedAndBlankOrUnexpandedOnesAreAbsent) {
    struct Case {
        std::optional<JSONValue> value;
        std::optional<std::string> expected;
    };
    const std::vector<Case> cases = {
        {JSONValue("https://k@o1.ingest.example/42"), "https://k@o1.ingest.example/42"},
        {JSONValue("  key-1\n\t"), "key-1"},
        {JSONValue(" \n "), std::nullopt},
        {JSONValue(""), std::nullopt},
        {JSONValue("$(VYRE_AMPLITUDE_API_KEY)"), std::nullopt},
        {JSONValue(" $(X) "), std::nullopt},
        {JSONValue(7), std::nullopt},
        {std::nullopt, std::nullopt},
    };
    for (const auto& [value, expected] : cases) {
        SCOPED_TRACE(value ? value->jsonString() : "missing");
        JSONObject info;
        if (value) {
            info.set("VyreSentryDSN", *value);
            info.set("VyreAmplitudeAPIKey", *value);
        }
        EXPECT_EQ(TelemetryKeys::fromInfoDictionary(&info), (TelemetryKeys{expected, expected}));
    }
    EXPECT_EQ(TelemetryKeys::fromInfoDictionary(nullptr), TelemetryKeys{});
    const JSONObject mixed{{"VyreSentryDSN", "dsn"}, {"VyreAmplitudeAPIKey", " "}};
    EXPECT_EQ(TelemetryKeys::fromInfoDictionary(&mixed), (TelemetryKeys{"dsn", std::nullopt}));
    // The test program has no information dictionary with keys: nothing is sent.
    EXPECT_EQ(TelemetryKeys::fromMainBundle(), TelemetryKeys{});
}

TEST(TelemetryKeys, TheProgramsOfADefaultBuildCarryNone) {
    const auto info = MainBundle::readInfoDictionary(VYRE_PROGRAMS_INFO_JSON);
    ASSERT_TRUE(info);
    EXPECT_TRUE(info->contains("VyreSentryDSN"));
    EXPECT_EQ(TelemetryKeys::fromInfoDictionary(&*info), TelemetryKeys{});
    EXPECT_EQ(AmplitudeBatch::endpoint(&*info), "https://api2.amplitude.com/2/httpapi");
}

#pragma once

// What usage analytics are made of: named, time-stamped events with text,
// integer or Boolean properties and an insert id (the service drops a second
// event with the same id), and the context the running program adds to every
// event it sends (AmplitudeBatch). Values, safe to copy and read anywhere.

#include <cstdint>
#include <map>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <variant>

#include "Platform/Foundation/Clock.hpp"
#include "Platform/JSON/JSONReader.hpp"
#include "Platform/JSON/JSONWriter.hpp"

namespace vyre {

// One property value. Its JSON form is the bare value; reading tries a
// Boolean, then an integer, then text. `integer(1)` never equals `boolean(true)`.
struct AnalyticsValue {
    std::variant<std::string, std::int64_t, bool> value;

    static AnalyticsValue string(std::string text) { return {std::move(text)}; }
    static AnalyticsValue integer(std::int64_t number) { return {number}; }
    static AnalyticsValue boolean(bool flag) { return {flag}; }

    friend bool operator==(const AnalyticsValue&, const AnalyticsValue&) = default;
};

using AnalyticsProperties = std::map<std::string, AnalyticsValue>;

// Stored (the outbox file) as {"name", "time" (seconds since 2001), "properties",
// "insertID"}; all four are required when reading, other keys are ignored.
struct AnalyticsEvent {
    std::string name;
    Date time;
    AnalyticsProperties properties;
    std::string insertID;

    // Without an insert id, a new random UUID (upper case) is taken.
    AnalyticsEvent(std::string name, Date time, AnalyticsProperties properties = {},
                   std::optional<std::string> insertID = std::nullopt);

    // "app_launched" without properties.
    static AnalyticsEvent appLaunched(Date at);
    // "feedback_sent" with the property "kind".
    static AnalyticsEvent feedbackSent(std::string kind, Date at);

    // 32 lower-case hexadecimal digits: the first half of the SHA-256 of the
    // parts joined with "|". The same parts always give the same id, so an
    // event made again (a daily report sent twice) is sent once.
    static std::string stableInsertID(std::span<const std::string> parts);

    friend bool operator==(const AnalyticsEvent&, const AnalyticsEvent&) = default;
};

// What the running program adds to every sent event.
struct AnalyticsContext {
    // "CFBundleShortVersionString" of the information dictionary when it is
    // text, else "0".
    std::string appVersion;
    // The operating system ("Linux") and its kernel's version as three numbers.
    std::string osName;
    std::string osVersion;
    // The processor architecture of the build ("x86_64", "arm64", ...).
    std::string architecture;

    // Worked out anew at each call.
    static AnalyticsContext current();
    // The context for an information dictionary and uname's system name and release.
    static AnalyticsContext make(const JSONObject* info, std::string osName, std::string_view kernelRelease);
    // "6.1.0-18-amd64" gives "6.1.0", "5.15" gives "5.15.0": the leading
    // dotted numbers, missing ones as 0.
    static std::string versionOfRelease(std::string_view release);
    static std::string_view buildArchitecture();

    friend bool operator==(const AnalyticsContext&, const AnalyticsContext&) = default;
};

template <>
struct JSONCoding<AnalyticsValue> {
    static void write(JSONWriter& writer, const AnalyticsValue& value);
    static AnalyticsValue read(const JSONReader& reader);
};

template <>
struct JSONCoding<AnalyticsEvent> {
    static void write(JSONWriter& writer, const AnalyticsEvent& event);
    static AnalyticsEvent read(const JSONReader& reader);
};

}  // namespace vyre

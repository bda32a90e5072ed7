#include "VyreTelemetry/Analytics/AmplitudeBatch.hpp"

#include <cmath>
#include <limits>

#include "VyreTelemetry/Settings/TelemetryKeys.hpp"

namespace vyre {

AmplitudeBatch::AmplitudeBatch(std::string key, const std::string& deviceID, const AnalyticsContext& context,
                               const std::vector<AnalyticsEvent>& batchEvents)
    : apiKey(std::move(key)) {
    events.reserve(batchEvents.size());
    for (const auto& event : batchEvents) {
        AnalyticsProperties properties = event.properties;
        properties.try_emplace("arch", AnalyticsValue::string(context.architecture));
        events.push_back({deviceID, event.name, milliseconds(event.time), event.insertID, std::move(properties),
                          context.appVersion, context.osName, context.osVersion, context.osName});
    }
}

std::int64_t AmplitudeBatch::milliseconds(Date time) {
    const double value = std::round(time.unixTime() * 1000.0);
    if (std::isnan(value)) return 0;
    // 2^63 is the first double past the range; every smaller one converts.
    if (value >= 9223372036854775808.0) return std::numeric_limits<std::int64_t>::max();
    if (value < -9223372036854775808.0) return std::numeric_limits<std::int64_t>::min();
    return static_cast<std::int64_t>(value);
}

std::string AmplitudeBatch::jsonBody() const {
    JSONWriter writer(JSONWriteOptions{.sortedKeys = true});
    writer.beginObject().member("api_key", apiKey).key("events").beginArray();
    for (const auto& event : events) {
        writer.beginObject()
            .member("device_id", event.deviceID)
            .member("event_type", event.eventType)
            .member("time", event.time)
            .member("insert_id", event.insertID)
            .member("event_properties", event.eventProperties)
            .member("app_version", event.appVersion)
            .member("os_name", event.osName)
            .member("os_version", event.osVersion)
            .member("platform", event.platform)
            .endObject();
    }
    writer.endArray().key("options").beginObject().member("min_id_length", minIDLength).endObject().endObject();
    return writer.finish();
}

HTTPClientRequest AmplitudeBatch::request(std::string body, std::string endpoint) {
    HTTPClientRequest request{"POST", std::move(endpoint), {{"Content-Type", "application/json"}}, std::move(body),
                              std::chrono::seconds(60)};
    return request;
}

std::string AmplitudeBatch::endpoint(const JSONObject* info) {
    const JSONValue* host = info ? info->find(hostKey) : nullptr;
    const std::string* text = host ? host->stringValue() : nullptr;
    return "https://" + (text && !text->empty() ? *text : std::string(defaultHost)) + "/2/httpapi";
}

const std::string& AmplitudeBatch::endpoint() {
    static const std::string url = [] {
        const auto info = mainInfoDictionary();
        return endpoint(info ? &*info : nullptr);
    }();
    return url;
}

}  // namespace vyre

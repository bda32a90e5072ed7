#include "VyreTelemetry/CrashReports/CrashScopeSnapshot.hpp"

namespace vyre {

void CrashScopeSnapshot::applyTo(CrashEvent& event) const {
    if (!event.release) event.release = release;
    if (!event.environment) event.environment = environment;
    for (const auto& [key, value] : tags) event.tags.try_emplace(key, value);
    for (const auto& [key, value] : contexts) {
        if (!event.contexts.contains(key)) event.contexts.set(key, value);
    }
    if (!event.breadcrumbs && !breadcrumbs.empty()) event.breadcrumbs = breadcrumbs;
}

std::string CrashScopeSnapshot::json() const {
    JSONWriter writer(JSONWriteOptions{.withoutEscapingSlashes = true});
    writer.beginObject()
        .memberIfPresent("release", release)
        .memberIfPresent("environment", environment)
        .member("tags", tags)
        .member("contexts", contexts)
        .member("breadcrumbs", breadcrumbs)
        .endObject();
    return writer.finish();
}

CrashScopeSnapshot CrashScopeSnapshot::read(std::string_view json) {
    try {
        const JSONValue document = JSONValue::parse(json);
        const JSONReader reader(document);
        CrashScopeSnapshot snapshot;
        snapshot.release = reader.readIfPresent<std::string>("release");
        snapshot.environment = reader.readIfPresent<std::string>("environment");
        snapshot.tags = reader.readIfPresent<std::map<std::string, std::string>>("tags").value_or(std::map<std::string, std::string>{});
        if (auto contexts = reader.readIfPresent<JSONValue>("contexts"); contexts && contexts->objectValue()) {
            snapshot.contexts = *contexts->objectValue();
        }
        snapshot.breadcrumbs = reader.readIfPresent<std::vector<CrashBreadcrumb>>("breadcrumbs").value_or(std::vector<CrashBreadcrumb>{});
        return snapshot;
    } catch (const JSONParseError&) {
        return {};
    } catch (const JSONDecodeError&) {
        return {};
    }
}

}  // namespace vyre

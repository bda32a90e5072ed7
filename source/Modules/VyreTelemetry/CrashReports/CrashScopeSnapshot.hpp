#pragma once

// What a run of the crash reporting client adds to each of its events:
// release, environment, tags, contexts and the breadcrumbs kept so far. The
// native client keeps it as JSON text ready for its signal handler, so a
// crash report sent at the next start carries the scope of the run that
// crashed.

#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "VyreTelemetry/CrashReports/CrashReportingClient.hpp"

namespace vyre {

struct CrashScopeSnapshot {
    std::optional<std::string> release;
    std::optional<std::string> environment;
    std::map<std::string, std::string> tags;
    JSONObject contexts;
    std::vector<CrashBreadcrumb> breadcrumbs;

    // Fills what the event leaves open: release, environment, breadcrumbs;
    // tags and contexts the event does not have.
    void applyTo(CrashEvent& event) const;

    std::string json() const;
    // An empty snapshot for text that is not one.
    static CrashScopeSnapshot read(std::string_view json);

    friend bool operator==(const CrashScopeSnapshot&, const CrashScopeSnapshot&) = default;
};

}  // namespace vyre

#pragma once

// Saved capture sessions as the control port reports them: one session (or
// the recording in progress), the list of a Space, and what a caller gives a
// new recording or snapshot.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "Platform/Foundation/Clock.hpp"
#include "Platform/Foundation/UUID.hpp"
#include "Platform/JSON/RawValueCoding.hpp"

namespace vyre {

struct SessionSummary {
    enum class Kind { recording, snapshot };

    UUID id;
    std::string name;
    Kind kind = Kind::recording;
    Date startedAt;
    std::optional<Date> completedAt;  // absent while recording
    std::int64_t transactionCount = 0;
    std::vector<std::string> tags;
    std::optional<std::string> environment;
    std::optional<std::string> device;
    std::optional<std::string> notes;
    std::int64_t ruleCount = 0;  // rules active when it was recorded or saved
    bool isPinned = false;
    // A recording's exchanges the database did not (or not yet) store, and why.
    std::optional<std::string> notice;

    friend bool operator==(const SessionSummary&, const SessionSummary&) = default;
};

// "recording", "snapshot".
std::string_view rawValue(SessionSummary::Kind kind);
template <>
std::optional<SessionSummary::Kind> fromRawValue<SessionSummary::Kind>(std::string_view text);

struct SessionList {
    std::string spaceName;
    std::optional<SessionSummary> recording;  // in progress
    std::vector<SessionSummary> sessions;     // newest first
    friend bool operator==(const SessionList&, const SessionList&) = default;
};

// What a caller supplies for a new recording or snapshot; the core names an
// unnamed session "untitled".
struct SessionMetadata {
    std::optional<std::string> name;
    std::vector<std::string> tags;
    std::optional<std::string> environment;
    std::optional<std::string> device;
    std::optional<std::string> notes;
    friend bool operator==(const SessionMetadata&, const SessionMetadata&) = default;
};

}  // namespace vyre

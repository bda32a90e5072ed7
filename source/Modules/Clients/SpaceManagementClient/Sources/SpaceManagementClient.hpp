#pragma once

// The client behind a front end's Space management screens: the sharing
// state of every Space as a stream of snapshots, what each Space holds, and
// the user's Space commands. The sharing commands are those of the
// SpaceSharingManager under the same names, and a snapshot holds its
// statuses and isWorking. A front end fills the live value; the core neither
// provides nor calls one. The unimplemented value stands in for tests and
// previews.

#include <cstdint>
#include <functional>
#include <map>
#include <string>
#include <string_view>
#include <vector>

#include "Platform/Foundation/Async.hpp"
#include "Platform/Foundation/AsyncStream.hpp"
#include "Platform/Foundation/UUID.hpp"
#include "ProxyEngine/Rules/AppliedRule.hpp"
#include "VyreFoundation/Spaces/Space.hpp"
#include "VyreSync/SharingWorkflow/SpaceRolePresentation.hpp"

namespace vyre {

// One rule of a Space as the management screen lists it.
struct SpaceRuleDigest {
    AppliedRule::Kind kind = AppliedRule::Kind::mapLocal;
    std::string name;

    friend bool operator==(const SpaceRuleDigest&, const SpaceRuleDigest&) = default;
};

// What each Space holds, by Space id.
struct SpaceSummaries {
    std::map<UUID, std::int64_t> ruleCounts;
    std::map<UUID, std::int64_t> sessionCounts;
    std::map<UUID, std::vector<SpaceRuleDigest>> ruleDigests;

    friend bool operator==(const SpaceSummaries&, const SpaceSummaries&) = default;
};

struct SpaceSharingSnapshot {
    std::map<UUID, SpaceSharingStatus> statuses;
    bool isWorking = false;  // a sharing operation is under way

    friend bool operator==(const SpaceSharingSnapshot&, const SpaceSharingSnapshot&) = default;
};

// `sharing` runs on the caller's executor, every other endpoint on the main
// thread.
struct SpaceManagementClient {
    std::function<Task<AsyncStream<SpaceSharingSnapshot>>()> sharing;
    std::function<SpaceSummaries()> summaries;
    std::function<void(UUID)> switchSpace;
    std::function<void(Space)> updateSpace;
    std::function<void(UUID)> deleteSpace;
    std::function<void(UUID)> shareSpace;
    std::function<void(UUID)> manageSharing;
    std::function<Task<void>(UUID)> showSharedSpaceDetails;

    // Told of each call of an endpoint that has no implementation.
    using IssueReporter = std::function<void(std::string_view message)>;
    // Logs the message as an error.
    static void logIssue(std::string_view message);

    // Every endpoint first reports "Unimplemented: 'SpaceManagementClient.<endpoint>'",
    // then does nothing: `sharing` answers a stream that has already ended,
    // `summaries` empty summaries.
    static SpaceManagementClient unimplemented(IssueReporter report = logIssue);
};

}  // namespace vyre

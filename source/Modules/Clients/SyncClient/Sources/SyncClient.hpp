#pragma once

// The state of Personal Space sync as every front end sees it: one immutable
// snapshot per change, published by the sync service and carried to the app
// by the core wire's sync event.

#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <cstdint>

#include "Platform/Foundation/Async.hpp"
#include "Platform/Foundation/AsyncStream.hpp"
#include "Platform/Foundation/Clock.hpp"
#include "Platform/JSON/JSONReader.hpp"
#include "Platform/JSON/JSONWriter.hpp"

namespace vyre {

struct SpacesSync {
    // The iCloud account as last determined.
    class AccountStatus {
    public:
        enum class Kind : std::uint8_t { checking, available, noAccount, restricted, temporarilyUnavailable, couldNotDetermine, failed };

        static AccountStatus checking() { return AccountStatus(Kind::checking); }
        static AccountStatus available() { return AccountStatus(Kind::available); }
        static AccountStatus noAccount() { return AccountStatus(Kind::noAccount); }
        static AccountStatus restricted() { return AccountStatus(Kind::restricted); }
        static AccountStatus temporarilyUnavailable() { return AccountStatus(Kind::temporarilyUnavailable); }
        static AccountStatus couldNotDetermine() { return AccountStatus(Kind::couldNotDetermine); }
        static AccountStatus failed(std::string reason) { return AccountStatus(Kind::failed, std::move(reason)); }
        static AccountStatus of(Kind kind) { return AccountStatus(kind); }  // `failed` without a reason

        Kind kind() const { return kind_; }
        // The reason of `failed`; empty for the other cases.
        const std::string& reason() const { return reason_; }

        friend bool operator==(const AccountStatus&, const AccountStatus&) = default;

    private:
        explicit AccountStatus(Kind kind, std::string reason = {}) : kind_(kind), reason_(std::move(reason)) {}
        Kind kind_;
        std::string reason_;
    };

    // A sign-out or account switch the user has not dismissed yet.
    enum class AccountChange : std::uint8_t { signedOut, switchedAccounts };

    AccountStatus accountStatus = AccountStatus::checking();
    bool isConfigured = false;     // a sync engine exists in this process
    bool isEnabled = false;        // the user's switch
    bool isRunning = false;        // the engine runs
    bool isSynchronizing = false;  // fetching or sending (quiet fetches do not count)
    bool canSyncNow = false;
    std::optional<Date> lastSyncActivityDate;
    std::optional<AccountChange> accountChange;
    std::optional<std::string> lastError;
    bool hasSharedSpaces = false;
    bool canUseSynchronizedSpaces = false;
    bool workspaceMutationsAreBlocked = false;  // an account reseed is due or running

    friend bool operator==(const SpacesSync&, const SpacesSync&) = default;
};

// Keyed: {"checking":{}}, ... {"failed":{"_0":"<reason>"}}.
template <>
struct JSONCoding<SpacesSync::AccountStatus> {
    static void write(JSONWriter& writer, const SpacesSync::AccountStatus& status);
    static SpacesSync::AccountStatus read(const JSONReader& reader);
};

// Keyed: {"signedOut":{}} or {"switchedAccounts":{}}.
template <>
struct JSONCoding<SpacesSync::AccountChange> {
    static void write(JSONWriter& writer, SpacesSync::AccountChange change);
    static SpacesSync::AccountChange read(const JSONReader& reader);
};

// The twelve field names as keys; "lastSyncActivityDate", "accountChange" and
// "lastError" left out when absent (missing or null read as absent), every
// other key required.
template <>
struct JSONCoding<SpacesSync> {
    static void write(JSONWriter& writer, const SpacesSync& sync);
    static SpacesSync read(const JSONReader& reader);
};

// The sync controls a front end drives, each answered on the main thread and
// none of them failing. The core's app session runs the app's sync commands
// through the core's own; the app's remote client fills one whose operations
// go over the core wire.
struct SyncClient {
    // Told of each call of an operation that has no implementation.
    using IssueReporter = std::function<void(std::string_view message)>;
    // Logs the message as an error.
    static void logIssue(std::string_view message);
    // Every operation first reports "Unimplemented: 'SyncClient.<operation>'",
    // then answers as if nothing were there: `states` a stream that has
    // already ended, `setEnabled` its argument, the other questions false.
    static SyncClient unimplemented(IssueReporter report = logIssue);

    // The placeholders, reporting to the log; replace the operations one by one.
    SyncClient();
    SyncClient(std::function<Task<AsyncStream<SpacesSync>>()> states, std::function<Task<bool>(bool)> setEnabled,
               std::function<Task<bool>()> syncNow, std::function<Task<bool>()> fetchRemoteChanges,
               std::function<Task<void>()> refreshAccountStatus, std::function<Task<bool>()> refreshSharing,
               std::function<void()> dismissAccountChange, std::function<void()> dismissError);

    std::function<Task<AsyncStream<SpacesSync>>()> states;
    // The switch as it stands afterwards.
    std::function<Task<bool>(bool enabled)> setEnabled;
    std::function<Task<bool>()> syncNow;
    // True when remote changes arrived.
    std::function<Task<bool>()> fetchRemoteChanges;
    std::function<Task<void>()> refreshAccountStatus;
    std::function<Task<bool>()> refreshSharing;
    std::function<void()> dismissAccountChange;
    std::function<void()> dismissError;
};

}  // namespace vyre

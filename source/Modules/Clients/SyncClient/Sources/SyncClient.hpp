#pragma once

// The state of Personal Space sync as every front end sees it: one immutable
// snapshot per change, published by the sync service and carried to the app
// by the core wire's sync event.

#include <optional>
#include <string>
#include <cstdint>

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

}  // namespace vyre

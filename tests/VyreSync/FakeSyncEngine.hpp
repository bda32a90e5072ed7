#pragma once

// A sync engine for the sync manager's tests: every operation answers as the
// test scripts it (succeed, throw, or wait until the test resumes it), the
// calls are recorded, and the test flips the running and synchronising flags
// and fires the delegate's events as a real engine would.
//
//     auto engine = std::make_shared<test::FakeSyncEngine>();
//     engine->script(Operation::send, {Outcome::suspended(), Outcome::failure(CloudError::of(Code::quotaExceeded))});
//     ... the first send waits: engine->resume(Operation::send) lets it return; the second throws.

#include <algorithm>
#include <deque>
#include <exception>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <vector>

#include "Platform/Cloud/CloudError.hpp"
#include "Platform/Cloud/CloudIdentity.hpp"
#include "VyreSync/Engine/SyncEngine.hpp"

namespace vyre::test {

class FakeSyncEngine final : public SyncEngine {
public:
    enum class Operation {
        start,
        fetch,
        send,
        synchronize,
        deleteLocalData,
        accountStatus,
        fetchRecord,
        share,
        unshare,
        acceptShare
    };

    struct Outcome {
        std::exception_ptr error;  // thrown (after the wait, if any)
        bool suspends = false;     // waits until resume()

        static Outcome success() { return {}; }
        template <class E>
        static Outcome failure(E error) {
            return {std::make_exception_ptr(std::move(error)), false};
        }
        static Outcome suspended(std::exception_ptr error = nullptr) { return {std::move(error), true}; }
    };

    // The next calls of `operation` answer these, in order; later calls succeed.
    void script(Operation operation, std::vector<Outcome> outcomes) {
        auto& queue = scripts_[operation];
        queue.insert(queue.end(), outcomes.begin(), outcomes.end());
    }
    // Lets the oldest waiting call of `operation` go on; false when none waits.
    bool resume(Operation operation) {
        auto& waiting = suspended_[operation];
        if (waiting.empty()) return false;
        auto resumer = std::move(waiting.front());
        waiting.pop_front();
        resumer.resume();
        return true;
    }
    std::size_t waiting(Operation operation) const {
        const auto found = suspended_.find(operation);
        return found == suspended_.end() ? 0 : found->second.size();
    }
    const std::vector<Operation>& calls() const { return calls_; }
    std::size_t callCount(Operation operation) const {
        return static_cast<std::size_t>(std::count(calls_.begin(), calls_.end(), operation));
    }

    // The flags, as the engine would change them on its own.
    void setRunning(bool running) {
        if (running_ == running) return;
        running_ = running;
        notify(Property::isRunning);
    }
    void setSynchronizing(bool synchronizing) {
        if (synchronizing_ == synchronizing) return;
        synchronizing_ = synchronizing;
        notify(Property::isSynchronizing);
    }
    // Whether fetch, send and synchronise raise the synchronising flag while they run.
    bool synchronizesDuringWork = true;

    Task<void> fireAccountChange(SyncAccountChange change) {
        if (auto delegate = delegate_.lock()) co_await delegate->accountChanged(change);
    }
    void fireStorageQuota(bool exceeded) {
        if (auto delegate = delegate_.lock()) delegate->storageQuotaChanged(exceeded);
    }

    // The share share() made last (as configured), the Spaces shared and
    // unshared, and the invitations accepted, in order.
    std::optional<CloudShare> configuredShare;
    std::vector<SpaceRecord> sharedSpaces;
    std::vector<SpaceRecord> unsharedSpaces;
    std::vector<CloudShareMetadata> acceptedInvitations;
    // The account whose shares share() makes.
    CloudIdentity owner = CloudIdentity::create("iCloud.com.vyre.Vyre", "/nonexistent");

    // What accountStatus answers, and the records and zones fetchRecord finds.
    CloudAccountStatus status = CloudAccountStatus::available;
    bool remembers = true;  // what remembersAccount answers
    std::set<CloudRecordID> records;
    std::set<CloudZoneID> zones;

    Task<void> start() override {
        co_await perform(Operation::start);
        setRunning(true);
    }
    void stop() override {
        stops += 1;
        setRunning(false);
    }
    bool isRunning() const override { return running_; }
    bool isSynchronizing() const override { return synchronizing_; }
    Task<void> fetchChanges() override { co_await work(Operation::fetch); }
    Task<void> sendChanges() override { co_await work(Operation::send); }
    Task<void> synchronizeChanges() override { co_await work(Operation::synchronize); }
    Task<void> deleteLocalData() override { co_await perform(Operation::deleteLocalData); }
    void setDelegate(std::weak_ptr<SyncEngineDelegate> delegate) override { delegate_ = std::move(delegate); }
    Task<CloudAccountStatus> accountStatus() override {
        co_await perform(Operation::accountStatus);
        co_return status;
    }
    Task<bool> remembersAccount() override { co_return remembers; }
    Task<void> fetchRecord(CloudRecordID id, PersonalSyncEngine::DatabaseScope) override {
        co_await perform(Operation::fetchRecord);
        if (!zones.contains(id.zone)) throw CloudError::of(CloudError::Code::zoneNotFound);
        if (!records.contains(id)) throw CloudError::of(CloudError::Code::unknownItem);
    }

    Task<SyncEngineShare> share(SpaceRecord space, std::function<void(CloudShare&)> configure) override {
        sharedSpaces.push_back(space);
        co_await perform(Operation::share);
        // A whole share, as the container keeps one: its owner listed, in a zone of the Space's own.
        const CloudRecordID root{space.id.uuidString() + ":spaceRecords",
                                 {owner.userRecordName(), "Space-" + space.id.lowercaseString()}};
        CloudShare made = CloudShare::make(root, "untitled", owner.keys());
        made.publicPermission = CloudSharePermission::readOnly;
        if (configure) configure(made);
        configuredShare = made;
        co_return SyncEngineShare{"iCloud.com.vyre.Vyre", std::move(made)};
    }
    Task<void> unshare(SpaceRecord space) override {
        unsharedSpaces.push_back(space);
        co_await perform(Operation::unshare);
    }
    Task<void> acceptShare(CloudShareMetadata metadata) override {
        acceptedInvitations.push_back(metadata);
        co_await perform(Operation::acceptShare);
    }

    int stops = 0;

private:
    Task<void> work(Operation operation) {
        const bool raises = synchronizesDuringWork && !synchronizing_;
        if (raises) setSynchronizing(true);
        std::exception_ptr failure;
        try {
            co_await perform(operation);
        } catch (...) {
            failure = std::current_exception();
        }
        if (raises) setSynchronizing(false);
        if (failure) std::rethrow_exception(failure);
    }

    Task<void> perform(Operation operation) {
        calls_.push_back(operation);
        Outcome outcome;
        auto& queue = scripts_[operation];
        if (!queue.empty()) {
            outcome = queue.front();
            queue.pop_front();
        }
        if (outcome.suspends) {
            auto wait = [this, operation](Resumer<void> resumer) { suspended_[operation].push_back(std::move(resumer)); };
            co_await suspendUntilResumed<void>(std::move(wait));
        }
        if (outcome.error) std::rethrow_exception(outcome.error);
    }

    bool running_ = false;
    bool synchronizing_ = false;
    std::weak_ptr<SyncEngineDelegate> delegate_;
    std::vector<Operation> calls_;
    std::map<Operation, std::deque<Outcome>> scripts_;
    std::map<Operation, std::deque<Resumer<void>>> suspended_;
};

}  // namespace vyre::test

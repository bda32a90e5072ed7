#pragma once

// The analytics events that wait to be sent, in memory and in a JSON file so
// that they survive a restart or a failed delivery, sent in batches of at
// most 100 (AmplitudeBatch). Consent is asked before every enqueue and every
// flush: without it new events are ignored and a flush throws away what
// waits. The core's usage counter makes one outbox and hands it the daily
// usage events.
//
// Every operation runs on the outbox's own serial executor (a strand over the
// worker pool) and is awaited from any executor. The only suspension inside
// is a flush awaiting the service's answer: enqueues and discards run in
// between, and a second flush meanwhile returns at once.
//
//     auto outbox = AnalyticsOutbox::make(TelemetryFiles::coreOutboxFileName, TelemetryKeys::fromMainBundle());
//     if (outbox) co_await outbox->enqueue(events);

#include <asio/strand.hpp>

#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "Platform/Foundation/Async.hpp"
#include "Platform/Foundation/WorkerPool.hpp"
#include "Platform/HTTPClient/HTTPClient.hpp"
#include "VyreTelemetry/Analytics/AmplitudeBatch.hpp"
#include "VyreTelemetry/Analytics/AnalyticsEvent.hpp"
#include "VyreTelemetry/Settings/TelemetryKeys.hpp"

namespace vyre {

class AnalyticsOutbox : public std::enable_shared_from_this<AnalyticsOutbox> {
public:
    // Sends one batch request and answers the status code; throws when the
    // exchange fails (no network, refused, timed out). Called on the outbox's
    // executor; must not touch the outbox.
    using Transport = std::function<Task<int>(HTTPClientRequest)>;
    static constexpr std::size_t maximumPendingEvents = 1000;

    struct Setup {
        std::filesystem::path fileURL;
        std::string apiKey;
        AnalyticsContext context;
        std::function<bool()> isAllowed;
        std::function<std::string()> deviceID;
        Transport transport = defaultTransport();
        // Where batches go (a setting of the build; tests name a local server).
        std::string endpoint = AmplitudeBatch::endpoint();
    };

    // Loads what waits from the file: a file that is missing, unreadable or
    // not a JSON array of events gives an empty outbox (the file stays until
    // the next save).
    static std::shared_ptr<AnalyticsOutbox> make(Setup setup);
    // The core's outbox: none without an analytics API key in the keys.
    // Consent is "privacy.shareAnalytics", the device id "analytics.deviceID".
    static std::shared_ptr<AnalyticsOutbox> make(std::string_view fileName, const TelemetryKeys& keys);

    // Sends through the telemetry session.
    static Transport defaultTransport();

    // A copy of the waiting events, oldest first.
    Task<std::vector<AnalyticsEvent>> pendingEvents();
    // With consent: appends, keeps the newest 1000, saves, then flushes and
    // returns when that flush does. Without: nothing changes.
    Task<void> enqueue(std::vector<AnalyticsEvent> events);
    // Sends batch after batch until nothing waits or a batch is not accepted
    // (a failed exchange or a status other than 2xx and 400; 400 counts as
    // delivered, since sending it again would be refused again). Without
    // consent it discards everything instead.
    Task<void> flush();
    // Empties the list and removes the file.
    Task<void> discardAll();
    // Writes the list to the file atomically, or removes the file when the
    // list is empty. Failures leave the file as it was and are logged.
    Task<void> save();

    const std::filesystem::path& fileURL() const { return setup_.fileURL; }

private:
    explicit AnalyticsOutbox(Setup setup);

    static Task<void> runEnqueue(std::shared_ptr<AnalyticsOutbox> self, std::vector<AnalyticsEvent> events);
    static Task<void> runFlush(std::shared_ptr<AnalyticsOutbox> self);
    static Task<void> runDiscardAll(std::shared_ptr<AnalyticsOutbox> self);
    static Task<void> runSave(std::shared_ptr<AnalyticsOutbox> self);
    static Task<std::vector<AnalyticsEvent>> runPendingEvents(std::shared_ptr<AnalyticsOutbox> self);

    // On the strand.
    Task<void> flushHere();
    void discardHere();
    void saveHere();

    Setup setup_;
    asio::strand<WorkerPool::executor_type> strand_;
    std::vector<AnalyticsEvent> pending_;
    bool isSending_ = false;
    // Counts discards, so a flush that awaited its answer across one removes
    // nothing that came after it.
    std::uint64_t discards_ = 0;
};

}  // namespace vyre

#include "VyreTelemetry/Analytics/AnalyticsOutbox.hpp"

#include <asio/co_spawn.hpp>
#include <asio/use_awaitable.hpp>

#include <algorithm>
#include <system_error>

#include "Platform/Foundation/Files.hpp"
#include "Platform/Foundation/Logger.hpp"
#include "VyreTelemetry/Analytics/TelemetryFiles.hpp"
#include "VyreTelemetry/Analytics/TelemetryNetwork.hpp"
#include "VyreTelemetry/Settings/TelemetrySettings.hpp"

namespace vyre {

namespace {

const Logger& outboxLogger() {
    static const Logger instance("Telemetry");
    return instance;
}

std::vector<AnalyticsEvent> loadEvents(const std::filesystem::path& file) {
    std::string text;
    try {
        text = readFile(file);
    } catch (const std::system_error& error) {
        if (error.code().value() != ENOENT) outboxLogger().warning("cannot read the analytics outbox: " + std::string(error.what()));
        return {};
    }
    try {
        return decodeJSON<std::vector<AnalyticsEvent>>(text);
    } catch (const std::exception& error) {
        outboxLogger().warning("the analytics outbox file does not hold events; starting empty: " + std::string(error.what()));
        return {};
    }
}

void removeFile(const std::filesystem::path& file) {
    std::error_code ignored;
    std::filesystem::remove(file, ignored);
}

}  // namespace

AnalyticsOutbox::AnalyticsOutbox(Setup setup)
    : setup_(std::move(setup)), strand_(asio::make_strand(WorkerPool::shared().executor())), pending_(loadEvents(setup_.fileURL)) {}

std::shared_ptr<AnalyticsOutbox> AnalyticsOutbox::make(Setup setup) {
    return std::shared_ptr<AnalyticsOutbox>(new AnalyticsOutbox(std::move(setup)));
}

std::shared_ptr<AnalyticsOutbox> AnalyticsOutbox::make(std::string_view fileName, const TelemetryKeys& keys) {
    if (!keys.amplitudeAPIKey) return nullptr;
    return make(Setup{TelemetryFiles::url(fileName), *keys.amplitudeAPIKey, AnalyticsContext::current(),
                      [] { return TelemetrySettings::shareAnalytics(); }, [] { return TelemetrySettings::deviceID(); }});
}

AnalyticsOutbox::Transport AnalyticsOutbox::defaultTransport() {
    return [](HTTPClientRequest request) -> Task<int> {
        const HTTPClientResponse response = co_await TelemetryNetwork::session().send(std::move(request));
        co_return response.statusCode();
    };
}

Task<std::vector<AnalyticsEvent>> AnalyticsOutbox::pendingEvents() {
    co_return co_await asio::co_spawn(strand_, runPendingEvents(shared_from_this()), asio::use_awaitable);
}

Task<void> AnalyticsOutbox::enqueue(std::vector<AnalyticsEvent> events) {
    co_await asio::co_spawn(strand_, runEnqueue(shared_from_this(), std::move(events)), asio::use_awaitable);
}

Task<void> AnalyticsOutbox::flush() {
    co_await asio::co_spawn(strand_, runFlush(shared_from_this()), asio::use_awaitable);
}

Task<void> AnalyticsOutbox::discardAll() {
    co_await asio::co_spawn(strand_, runDiscardAll(shared_from_this()), asio::use_awaitable);
}

Task<void> AnalyticsOutbox::save() {
    co_await asio::co_spawn(strand_, runSave(shared_from_this()), asio::use_awaitable);
}

Task<std::vector<AnalyticsEvent>> AnalyticsOutbox::runPendingEvents(std::shared_ptr<AnalyticsOutbox> self) {
    co_return self->pending_;
}

Task<void> AnalyticsOutbox::runEnqueue(std::shared_ptr<AnalyticsOutbox> self, std::vector<AnalyticsEvent> events) {
    if (!self->setup_.isAllowed()) co_return;
    auto& pending = self->pending_;
    pending.insert(pending.end(), std::make_move_iterator(events.begin()), std::make_move_iterator(events.end()));
    if (pending.size() > maximumPendingEvents) {
        pending.erase(pending.begin(), pending.begin() + std::ptrdiff_t(pending.size() - maximumPendingEvents));
    }
    self->saveHere();
    co_await self->flushHere();
}

Task<void> AnalyticsOutbox::runFlush(std::shared_ptr<AnalyticsOutbox> self) { co_await self->flushHere(); }

Task<void> AnalyticsOutbox::runDiscardAll(std::shared_ptr<AnalyticsOutbox> self) {
    self->discardHere();
    co_return;
}

Task<void> AnalyticsOutbox::runSave(std::shared_ptr<AnalyticsOutbox> self) {
    self->saveHere();
    co_return;
}

Task<void> AnalyticsOutbox::flushHere() {
    if (isSending_) co_return;
    if (!setup_.isAllowed()) {
        discardHere();
        co_return;
    }
    isSending_ = true;
    while (!pending_.empty()) {
        const std::size_t count = std::min(pending_.size(), AmplitudeBatch::maxEvents);
        const std::vector<AnalyticsEvent> batch(pending_.begin(), pending_.begin() + std::ptrdiff_t(count));
        std::string body;
        try {
            body = AmplitudeBatch(setup_.apiKey, setup_.deviceID(), setup_.context, batch).jsonBody();
        } catch (const std::exception& error) {
            outboxLogger().warning("cannot encode an analytics batch: " + std::string(error.what()));
            break;
        }
        const std::uint64_t discardsBefore = discards_;
        int status = 0;
        try {
            status = co_await setup_.transport(AmplitudeBatch::request(std::move(body), setup_.endpoint));
        } catch (const std::exception& error) {
            outboxLogger().info("analytics batch not sent: " + std::string(error.what()));
            break;
        }
        if (status != 400 && (status < 200 || status > 299)) {
            outboxLogger().info("analytics batch not accepted: status " + std::to_string(status));
            break;
        }
        // Events discarded while the batch was out are gone already; what
        // came after them was never sent.
        if (discards_ == discardsBefore) {
            pending_.erase(pending_.begin(), pending_.begin() + std::ptrdiff_t(std::min(count, pending_.size())));
        }
        saveHere();
    }
    isSending_ = false;
}

void AnalyticsOutbox::discardHere() {
    pending_.clear();
    ++discards_;
    removeFile(setup_.fileURL);
}

void AnalyticsOutbox::saveHere() {
    if (pending_.empty()) {
        removeFile(setup_.fileURL);
        return;
    }
    std::string text;
    try {
        text = encodeJSON(pending_);
    } catch (const std::exception& error) {
        outboxLogger().warning("cannot encode the analytics outbox: " + std::string(error.what()));
        return;
    }
    try {
        createPrivateDirectories(setup_.fileURL.parent_path());
    } catch (const std::exception&) {
        // The write below reports what matters.
    }
    try {
        writeFileAtomically(setup_.fileURL, text);
    } catch (const std::exception& error) {
        outboxLogger().warning("cannot write the analytics outbox: " + std::string(error.what()));
    }
}

}  // namespace vyre

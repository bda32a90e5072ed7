#include "VyreCoreKit/Host/MCPActivityLog.hpp"

#include "Platform/Foundation/MainExecutor.hpp"

namespace vyre {

MCPActivityLog::MCPActivityLog() : listeners_(std::make_shared<Listeners>()) {}

const std::vector<MCPActivityLog::Entry>& MCPActivityLog::entries() const {
    VYRE_ASSERT_MAIN();
    return entries_;
}

void MCPActivityLog::append(std::string client, std::string action, std::optional<std::string> failure, Date date) {
    VYRE_ASSERT_MAIN();
    entries_.insert(entries_.begin(), Entry{UUID::random(), date, std::move(client), std::move(action), std::move(failure)});
    registrar_.notify(static_cast<ObservationRegistrar::Property>(Property::entries));
    if (entries_.size() > capacity) {
        entries_.resize(capacity);
        registrar_.notify(static_cast<ObservationRegistrar::Property>(Property::entries));
    }
    // A stream that ended but whose removal has not run yet drops the list.
    for (const auto& [id, continuation] : *listeners_) continuation.yield(entries_);
}

AsyncStream<std::vector<MCPActivityLog::Entry>> MCPActivityLog::updates() {
    VYRE_ASSERT_MAIN();
    auto [stream, continuation] = AsyncStream<std::vector<Entry>>::make();
    const UUID id = UUID::random();
    listeners_->emplace(id, continuation);
    std::weak_ptr<Listeners> weak = listeners_;
    // The end action may run on the reader's thread; the map is main-thread state.
    continuation.onTermination([weak, id] {
        MainExecutor::shared().post([weak, id] {
            if (auto listeners = weak.lock()) listeners->erase(id);
        });
    });
    continuation.yield(entries_);
    return std::move(stream);
}

}  // namespace vyre

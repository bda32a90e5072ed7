#include "VyreCoreKit/Storage/StoreService.hpp"

#include <exception>
#include <utility>

#include "VyreCoreKit/Wire/PayloadFrameCoder.hpp"
#include "VyreFoundation/Localization/CatalogError.hpp"

namespace vyre {

StoreService::StoreService(Open open, MakeRunner makeRunner) : open_(std::move(open)), makeRunner_(std::move(makeRunner)) {}

std::optional<WireFrame> StoreService::handle(const WireFrame& frame) const {
    std::optional<StoreEnvelope> message = PayloadFrameCoder::decodeStoreEnvelope(frame);
    if (!message) return std::nullopt;
    std::optional<StoreEnvelope> answer;
    if (std::holds_alternative<StoreEnvelope::Hello>(message->value)) {
        answer = StoreEnvelope{StoreEnvelope::Hello{CoreProtocol::revision}};
    } else if (const auto* command = std::get_if<StoreEnvelope::Command>(&message->value)) {
        answer = StoreEnvelope{StoreEnvelope::Reply{execute(command->command)}};
    } else {
        return std::nullopt;  // the app never sends a reply
    }
    try {
        return PayloadFrameCoder::encode(*answer);
    } catch (...) {
        return std::nullopt;
    }
}

StoreReply StoreService::execute(const StoreCommand& command) const {
    Runner runner;
    {
        std::lock_guard lock(mutex_);
        if (!runner_) {
            try {
                runner_ = makeRunner_(open_());
            } catch (...) {
                const std::string text = std::string(openFailurePrefix) + catalogMessage(std::current_exception());
                return {StoreReply::Failed{StoreFailure(StoreFailure::Case{StoreFailure::Other{text}})}};
            }
        }
        runner = runner_;
    }
    try {
        return runner(command);
    } catch (...) {
        return {StoreReply::Failed{StoreFailure::from(std::current_exception())}};
    }
}

}  // namespace vyre

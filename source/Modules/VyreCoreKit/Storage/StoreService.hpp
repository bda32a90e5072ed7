#pragma once

// The core's end of the storage channel: turns one frame of a storage
// connection into at most one answer frame. A hello is answered with the
// revision whatever it names; a command runs against the core's database and
// is answered with its reply; anything else gets no answer. One service
// serves every storage connection; the socket server owns the connections
// and calls handle() from each connection's task, so calls may overlap.
//
// The database is opened by the first command that finds it available (a
// failed opening is answered and tried again by the next command); the
// command runner made over it then serves every later command.

#include <functional>
#include <memory>
#include <mutex>
#include <optional>

#include "Platform/Database/DatabasePool.hpp"
#include "VyrePersistence/Commands/StoreCommand.hpp"
#include "VyrePersistence/Commands/StoreReply.hpp"
#include "VyreMCPProtocol/Wire/WireFraming.hpp"

namespace vyre {

class StoreService {
public:
    // The core's database writer; throws when it cannot be opened.
    using Open = std::function<std::shared_ptr<DatabasePool>()>;
    // Runs one command and answers its reply; throws the store's error.
    using Runner = std::function<StoreReply(const StoreCommand&)>;
    using MakeRunner = std::function<Runner(std::shared_ptr<DatabasePool>)>;

    StoreService(Open open, MakeRunner makeRunner);

    // Blocks while the command runs (call it off the main executor).
    std::optional<WireFrame> handle(const WireFrame& frame) const;
    // Never throws: an error is answered `failed`.
    StoreReply execute(const StoreCommand& command) const;

    static constexpr std::string_view openFailurePrefix = "Vyre's core couldn't open the database: ";

private:
    Open open_;
    MakeRunner makeRunner_;
    mutable std::mutex mutex_;
    mutable Runner runner_;
};

}  // namespace vyre

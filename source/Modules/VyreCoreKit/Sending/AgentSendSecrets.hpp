#pragma once

// The values of secret request variables that went into AI clients' sends,
// by the transaction id each send is captured under, so that the traffic the
// MCP read tools see never shows them: they are hidden the way sensitive
// header values are, wherever that exchange appears. Main thread.

#include <string>
#include <unordered_map>
#include <vector>

#include "Platform/Foundation/UUID.hpp"
#include "VyreMCPServer/Traffic/TrafficSnapshot.hpp"

namespace vyre {

class AgentSendSecrets {
public:
    // Empty values are not kept: they would hide nothing.
    void record(const UUID& transactionID, std::vector<std::string> values);
    // Nothing recorded: empty.
    std::vector<std::string> values(const UUID& transactionID) const;

    // The exchange's URL, headers and bodies with every recorded value of
    // its transaction replaced by "[REDACTED]".
    void hide(TransactionSnapshot& snapshot) const;
    // The same for every exchange of the list that carried a recorded value.
    void hide(TransactionList& list) const;

private:
    std::unordered_map<UUID, std::vector<std::string>> values_;
};

}  // namespace vyre

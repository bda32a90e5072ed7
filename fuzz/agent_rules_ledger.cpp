// The ledger of rules AI clients made, as read back from the preferences
// file: any text reads without throwing, and what it keeps writes out as a
// ledger that reads back as the same entries.

#include <string>
#include <string_view>

#include "Support/FuzzSupport.hpp"
#include "VyreCoreKit/Host/MCPAgentRules.hpp"

using namespace vyre;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string_view text(reinterpret_cast<const char*>(data), size);
    const auto entries = MCPAgentRules::decode(text);
    if (entries.empty()) return 0;
    const std::string written = MCPAgentRules::encode(entries);
    FUZZ_CHECK(MCPAgentRules::decode(written) == entries);
    return 0;
}

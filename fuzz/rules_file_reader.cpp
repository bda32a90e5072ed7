// The rules-file reader over any bytes: a file it reads writes back to bytes
// that read as the same file, and its counts and fresh-id copy agree with its
// items; anything else is one of the two read errors.

#include "Support/FuzzSupport.hpp"
#include "VyreMCPServer/Control/VyreRulesFile.hpp"

// libFuzzer options: -max_len=8192

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    using namespace vyre;
    const std::string_view bytes(reinterpret_cast<const char*>(data), size);
    VyreRulesFile file;
    try {
        file = VyreRulesFile::read(bytes);
    } catch (const VyreRulesFile::ReadError& error) {
        FUZZ_CHECK(!error.description().empty());
        return 0;
    }
    FUZZ_CHECK(VyreRulesFile::read(file.data()) == file);
    const auto rules = file.allRules();
    FUZZ_CHECK(file.ruleCount() == static_cast<std::int64_t>(rules.size()));
    const VyreRulesFile fresh = file.withFreshIDs();
    FUZZ_CHECK(fresh.folderCount() == file.folderCount());
    const auto freshRules = fresh.allRules();
    FUZZ_CHECK(freshRules.size() == rules.size());
    for (std::size_t i = 0; i < rules.size(); ++i) {
        FUZZ_CHECK(VyreRulesFile::withFreshID(freshRules[i], rules[i].id()) == rules[i]);
    }
    return 0;
}

// HAR files: documents from browsers, other proxies and Vyre itself, opened
// by the user. The reader either refuses the document or returns at least
// one snapshot, numbered from 1 in start order, with what it skipped counted;
// whatever it reads, Vyre's writer must write, and the writer's document must
// read back with the same number of entries.

#include "Support/FuzzSupport.hpp"
#include "VyreMCPServer/Traffic/HARExport.hpp"
#include "VyreMCPServer/Traffic/HARImport.hpp"

// libFuzzer options: -max_len=16384

using namespace vyre;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string_view text(reinterpret_cast<const char*>(data), size);
    HARImport::Result result;
    try {
        result = HARImport::parse(text);
    } catch (const HARImport::Failure&) {
        return 0;
    }
    FUZZ_CHECK(!result.transactions.empty());
    FUZZ_CHECK(result.skippedCount >= 0);
    for (std::size_t i = 0; i < result.transactions.size(); ++i) {
        const auto& t = result.transactions[i];
        FUZZ_CHECK(t.sequenceNumber == static_cast<std::int64_t>(i + 1));
        FUZZ_CHECK(i == 0 || !(t.startTime < result.transactions[i - 1].startTime));
        FUZZ_CHECK(!t.host->empty());
        FUZZ_CHECK(!t.completionTime || !t.firstByteTime || !(*t.completionTime < *t.firstByteTime));
    }
    const std::string written = HARExport::document(result.transactions, "fuzz", 4096, false, {true, {"x-extra"}});
    const auto again = HARImport::parse(written);
    FUZZ_CHECK(again.transactions.size() == result.transactions.size());
    return 0;
}

// Workspace records as they arrive from outside: JSON forms in the sync's
// reseed envelope, and BLOB columns written by other writers (the app, other
// devices, newer versions). The first byte picks what the rest is read as.
// Every record read from JSON must write JSON that reads back equal; every
// rule read from stored columns must store and read back as the same rule,
// and columns that did not read must be written back as they were.

#include "Support/FuzzSupport.hpp"
#include "Support/JSONRoundTrip.hpp"
#include "VyreDatabase/Records/BreakpointRuleRecord.hpp"
#include "VyreDatabase/Records/ConfigurationRecord.hpp"
#include "VyreDatabase/Records/MapLocalRuleRecord.hpp"
#include "VyreDatabase/Records/MutedHostRecords.hpp"
#include "VyreDatabase/Records/RequestVariableRecord.hpp"
#include "VyreDatabase/Records/RewriteRuleRecord.hpp"
#include "VyreDatabase/Records/RuleFolderRecord.hpp"
#include "VyreDatabase/Records/SavedRequestRecords.hpp"
#include "VyreDatabase/Records/SpaceRecords.hpp"

// libFuzzer options: -max_len=4096

using namespace vyre;

namespace {

const UUID kSpace = *UUID::parse("6F1D2C3B-4A59-4E8F-9A0B-1C2D3E4F5A6B");

void checkStoredActions(std::string_view bytes) {
    RewriteRuleRecord record;
    record.spaceId = kSpace;
    record.matchModeRawValue = "glob";
    record.actionsData = Blob(bytes);
    const RewriteRule rule = record.rule();
    const auto stored = RewriteRuleRecord::fromRule(rule, 0, kSpace);
    if (rule.undecodedActionsData) {
        FUZZ_CHECK(rule.actions.empty());
        FUZZ_CHECK(stored.actionsData == record.actionsData);
    }
    FUZZ_CHECK(stored.rule() == rule);
}

void checkStoredHeaders(std::string_view bytes) {
    MapLocalRuleRecord record;
    record.spaceId = kSpace;
    record.responseHeadersData = Blob(bytes);
    record.responseBodyData = Blob(bytes);
    const MapLocalRule rule = record.rule("/tmp/mock");
    const auto stored = MapLocalRuleRecord::fromRule(rule, 0, kSpace);
    if (rule.undecodedResponseHeadersData) FUZZ_CHECK(stored.responseHeadersData == record.responseHeadersData);
    FUZZ_CHECK(stored.rule("/tmp/mock") == rule);
    FUZZ_CHECK(record.decodedResponseHeaders() == rule.responseHeaders);
}

void checkStoredHosts(std::string_view bytes) {
    const auto hosts = ConfigurationRecord::decodeInspectedHosts(Blob(bytes));
    FUZZ_CHECK(ConfigurationRecord::decodeInspectedHosts(ConfigurationRecord::encodeInspectedHosts(hosts)) == hosts);
}

void checkMutedHost(std::string_view host) {
    const auto record = MutedHostRecord::fromHost(host, kSpace);
    FUZZ_CHECK(record.host == MutedHostRecord::normalizedHost(host));
    FUZZ_CHECK(record.host.empty() || record.host.back() != '.');
    FUZZ_CHECK(record.id == MutedHostRecord::rowID(kSpace, record.host));
    const std::string text = record.id.lowercaseString();
    FUZZ_CHECK(text[14] == '5' && (text[19] == '8' || text[19] == '9' || text[19] == 'a' || text[19] == 'b'));
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    fuzz::FuzzInput input(data, size);
    const std::size_t kind = input.choice(12);
    const std::string_view rest = input.rest();
    switch (kind) {
        case 0: fuzz::checkJSONRoundTrip<SpaceRecord>(rest); break;
        case 1: fuzz::checkJSONRoundTrip<RuleFolderRecord>(rest); break;
        case 2: fuzz::checkJSONRoundTrip<BreakpointRuleRecord>(rest); break;
        case 3: fuzz::checkJSONRoundTrip<MapLocalRuleRecord>(rest); break;
        case 4: fuzz::checkJSONRoundTrip<RewriteRuleRecord>(rest); break;
        case 5: fuzz::checkJSONRoundTrip<SavedRequest>(rest); break;
        case 6: fuzz::checkJSONRoundTrip<RequestVariableRecord>(rest); break;
        case 7: fuzz::checkJSONRoundTrip<MutedHostRecord>(rest); break;
        case 8: checkStoredActions(rest); break;
        case 9: checkStoredHeaders(rest); break;
        case 10: checkStoredHosts(rest); break;
        default: checkMutedHost(rest); break;
    }
    return 0;
}

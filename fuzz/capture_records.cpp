// Capture records and store documents as they arrive from outside: the JSON
// forms that cross the storage channel, and the JSON columns other writers
// (the app, older and newer versions) leave in the database. The first byte
// picks what the rest is read as. Whatever reads must write what reads back
// equal; columns that do not read give their fallbacks without an error; a
// stored body keeps the byte-limit invariants.

#include "Support/FuzzSupport.hpp"
#include "Support/JSONRoundTrip.hpp"
#include "VyreDatabase/Capture/CaptureRunRecord.hpp"
#include "VyreDatabase/Capture/HttpBodyRecord.hpp"
#include "VyreDatabase/Capture/HttpTransactionRecord.hpp"
#include "VyreDatabase/Stores/CollectionStore.hpp"
#include "VyreDatabase/Stores/RequestVariableStore.hpp"

// libFuzzer options: -max_len=4096

using namespace vyre;

namespace {

void checkTags(std::string_view bytes) {
    CaptureRunRecord record;
    record.tagsData = Blob(bytes);
    const auto tags = record.tags();
    record.tagsData = CaptureRunRecord::encodeTags(tags);
    FUZZ_CHECK(record.tagsData.has_value() == !tags.empty());
    FUZZ_CHECK(record.tags() == tags);
}

void checkRulesSnapshot(std::string_view bytes) {
    CaptureRunRecord record;
    record.rulesSnapshotData = Blob(bytes);
    const auto rules = record.rulesSnapshot();
    if (!rules) return;
    record.rulesSnapshotData = CaptureRunRecord::encodeRulesSnapshot(rules);
    if (!rules->hasRules()) {
        FUZZ_CHECK(!record.rulesSnapshotData);
        return;
    }
    FUZZ_CHECK(record.rulesSnapshot() == rules);
}

void checkHeaders(std::string_view bytes) {
    const HeaderPairs headers = HttpTransactionRecord::decodeHeaders(bytes);
    FUZZ_CHECK(HttpTransactionRecord::decodeHeaders(HttpTransactionRecord::encodeHeaders(headers).view()) == headers);
}

void checkAppliedRules(std::string_view bytes) {
    HttpTransactionRecord record;
    record.appliedRulesData = Blob(bytes);
    const auto rules = record.appliedRules();
    record.appliedRulesData = HttpTransactionRecord::encodeAppliedRules(rules);
    FUZZ_CHECK(record.appliedRulesData.has_value() == !rules.empty());
    FUZZ_CHECK(record.appliedRules() == rules);
}

void checkCapturesDocument(std::string_view bytes) {
    std::vector<VariableCapture> captures;
    try {
        captures = decodeJSON<std::vector<VariableCapture>>(bytes);
    } catch (const JSONParseError&) {
        return;
    } catch (const JSONDecodeError&) {
        return;
    }
    JSONWriteOptions sorted;
    sorted.sortedKeys = true;
    FUZZ_CHECK(decodeJSON<std::vector<VariableCapture>>(encodeJSON(captures, sorted)) == captures);
}

void checkBodyLimit(fuzz::FuzzInput& input) {
    const auto limit = static_cast<std::int64_t>(static_cast<std::int8_t>(input.byte())) * 8;
    const bool limited = input.byte() % 2 == 0;
    const std::string_view body = input.rest();
    const auto record = HttpBodyRecord::make(UUID(), UUID(), HTTPBodyPhase::request, body,
                                             limited ? std::optional(limit) : std::nullopt);
    FUZZ_CHECK(record.originalByteCount == std::int64_t(body.size()));
    FUZZ_CHECK(record.storedByteCount == std::int64_t(record.payloadData.size()));
    FUZZ_CHECK(record.storedByteCount <= record.originalByteCount);
    FUZZ_CHECK(record.isTruncated == (record.storedByteCount < record.originalByteCount));
    FUZZ_CHECK(body.starts_with(record.payloadData.view()));
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    fuzz::FuzzInput input(data, size);
    const std::size_t kind = input.choice(11);
    if (kind == 10) {
        checkBodyLimit(input);
        return 0;
    }
    const std::string_view rest = input.rest();
    switch (kind) {
        case 0: fuzz::checkJSONRoundTrip<CaptureRunRecord>(rest); break;
        case 1: fuzz::checkJSONRoundTrip<HttpTransactionRecord>(rest); break;
        case 2: fuzz::checkJSONRoundTrip<HTTPBodyPhase>(rest); break;
        case 3: fuzz::checkJSONRoundTrip<RequestVariableError>(rest); break;
        case 4: fuzz::checkJSONRoundTrip<CollectionStore::Removed>(rest); break;
        case 5: checkTags(rest); break;
        case 6: checkRulesSnapshot(rest); break;
        case 7: checkHeaders(rest); break;
        case 8: checkAppliedRules(rest); break;
        default: checkCapturesDocument(rest); break;
    }
    return 0;
}

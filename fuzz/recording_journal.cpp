// The recording journal as the core reads it back after a crash: segment
// files a process that died mid-write left in the data folder. The first byte
// picks what the rest is: 0, a segment as it lies on disk (a header, then
// records); 1, records of one run as they lie after the header; 2, record
// bodies, each after a two-byte length, which the target frames with their
// right length and check, so the reader's fields are reached past the check.
// Whatever reads must lie within the bytes and decode; the records written
// again read back to the same values, and a cut anywhere in what read, or in
// what was written again, reads as the records before the cut.

#include <zlib.h>

#include <algorithm>
#include <cstring>
#include <functional>
#include <vector>

#include "Support/FuzzSupport.hpp"
#include "VyrePersistence/Capture/RecordingJournal.hpp"

// libFuzzer options: -max_len=8192

using namespace vyre;

namespace {

const UUID& fixedRun() {
    static const UUID run = *UUID::parse("0f2c6a4e-3b1d-4c8e-9a7b-5d6e7f8a9b0c");
    return run;
}

template <class T>
void appendLittleEndian(std::string& out, T value) {
    char bytes[sizeof(T)];
    std::memcpy(bytes, &value, sizeof(T));
    out.append(bytes, sizeof(T));
}

// The same write encoded again from what was read.
void encodeAgain(const JournalRecord& record, std::string& out) {
    RecordingJournal::Encoder encoder(out);
    using K = JournalRecord::Kind;
    switch (record.kind) {
        case K::run: encoder.run(record.decoded<CaptureRunRecord>()); break;
        case K::transaction: encoder.transaction(record.decoded<HttpTransactionRecord>(), record.first, record.payload); break;
        case K::body:
            encoder.body(*UUID::parse(record.transactionId), record.phase, record.payload.value_or(std::string_view()));
            break;
        case K::webSocketMessage:
            encoder.webSocketMessage(record.decoded<WebSocketMessageRecord>(), record.payload.value_or(std::string_view()));
            break;
        case K::completed:
            encoder.completed(record.clientSummary ? std::optional(std::string(*record.clientSummary)) : std::nullopt,
                              record.lostExchanges);
            break;
        case K::lost: encoder.lost(record.lostExchanges); break;
    }
}

bool sameValues(const JournalRecord& a, const JournalRecord& b) {
    using K = JournalRecord::Kind;
    if (a.kind != b.kind || a.run != b.run || a.first != b.first || a.payload != b.payload ||
        a.transactionId != b.transactionId || a.phase != b.phase || a.clientSummary != b.clientSummary ||
        a.lostExchanges != b.lostExchanges)
        return false;
    switch (a.kind) {
        case K::run: return a.decoded<CaptureRunRecord>() == b.decoded<CaptureRunRecord>();
        case K::transaction: return a.decoded<HttpTransactionRecord>() == b.decoded<HttpTransactionRecord>();
        case K::webSocketMessage: return a.decoded<WebSocketMessageRecord>() == b.decoded<WebSocketMessageRecord>();
        default: return true;
    }
}

bool within(std::string_view part, std::string_view bytes) {
    return part.empty() || (part.data() >= bytes.data() && part.data() + part.size() <= bytes.data() + bytes.size());
}

std::size_t columnsOf(JournalRecord::Kind kind) {
    using K = JournalRecord::Kind;
    switch (kind) {
        case K::run: return record::columnCount<CaptureRunRecord>();
        case K::transaction: return record::columnCount<HttpTransactionRecord>();
        case K::webSocketMessage: return record::columnCount<WebSocketMessageRecord>();
        default: return 0;
    }
}

// Reads `bytes` cut at `cut`, which must give the first records of `all`
// (read from the whole), end at the last whole one and say whether more
// followed; the bytes from there to the cut hold no whole record.
void checkCut(std::string_view bytes, std::size_t cut, const UUID& run, const std::vector<JournalRecord>& all) {
    RecordingJournal::Reading reading;
    const auto end = RecordingJournal::read(bytes.substr(0, cut), run, reading);
    FUZZ_CHECK(end.length <= cut && end.whole == (end.length == cut));
    FUZZ_CHECK(reading.records.size() <= all.size());
    for (std::size_t i = 0; i < reading.records.size(); ++i) FUZZ_CHECK(sameValues(reading.records[i], all[i]));
    RecordingJournal::Reading between;
    RecordingJournal::read(bytes.substr(end.length, cut - end.length), run, between);
    FUZZ_CHECK(between.records.empty());
}

void check(std::string_view bytes, const UUID& run) {
    RecordingJournal::Reading reading;
    const auto end = RecordingJournal::read(bytes, run, reading);
    FUZZ_CHECK(end.length <= bytes.size());
    FUZZ_CHECK(end.whole == (end.length == bytes.size()));
    FUZZ_CHECK(reading.records.size() == reading.rows.size());
    const std::string_view read = bytes.substr(0, end.length);
    std::string again;
    std::vector<std::size_t> ends = {0};  // of each record written again
    for (const JournalRecord& record : reading.records) {
        FUZZ_CHECK(record.run == run);
        FUZZ_CHECK(record.row.size() == columnsOf(record.kind));
        for (const JournalValue& value : record.row) FUZZ_CHECK(within(value.bytes, read));
        if (record.payload) FUZZ_CHECK(within(*record.payload, read));
        FUZZ_CHECK(within(record.transactionId, read));
        if (record.clientSummary) FUZZ_CHECK(within(*record.clientSummary, read));
        encodeAgain(record, again);
        ends.push_back(again.size());
    }

    // What the writer makes of the records reads back as they are.
    RecordingJournal::Reading reread;
    const auto rereadEnd = RecordingJournal::read(again, run, reread);
    FUZZ_CHECK(rereadEnd.whole && rereadEnd.length == again.size());
    FUZZ_CHECK(reread.records.size() == reading.records.size());
    for (std::size_t i = 0; i < reading.records.size(); ++i) FUZZ_CHECK(sameValues(reading.records[i], reread.records[i]));

    // A cut where the input's content puts it: a segment whose writer died
    // there. In what was written again, the records that end before it.
    const std::size_t hash = std::hash<std::string_view>()(bytes);
    checkCut(read, hash % (read.size() + 1), run, reading.records);
    const std::size_t cut = (hash >> 16) % (again.size() + 1);
    RecordingJournal::Reading cutShort;
    const auto cutEnd = RecordingJournal::read(std::string_view(again).substr(0, cut), run, cutShort);
    const std::size_t whole = std::size_t(std::upper_bound(ends.begin(), ends.end(), cut) - ends.begin()) - 1;
    FUZZ_CHECK(cutShort.records.size() == whole && cutEnd.length == ends[whole] && cutEnd.whole == (ends[whole] == cut));
    for (std::size_t i = 0; i < whole; ++i) FUZZ_CHECK(sameValues(cutShort.records[i], reading.records[i]));
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    fuzz::FuzzInput input(data, size);
    switch (input.choice(3)) {
        case 0: {
            const std::string_view bytes = input.rest();
            const auto header = RecordingJournal::readHeader(bytes);
            if (!header) return 0;
            FUZZ_CHECK(header->length <= bytes.size());
            check(bytes.substr(header->length), header->run);
            break;
        }
        case 1: check(input.rest(), fixedRun()); break;
        default: {
            std::string framed;
            while (!input.empty()) {
                const std::size_t length = input.byte() | (std::size_t(input.byte()) << 8);
                const std::string_view body = input.bytes(length);
                appendLittleEndian<std::uint32_t>(framed, static_cast<std::uint32_t>(body.size()));
                const auto crc = static_cast<std::uint32_t>(::crc32(::crc32(0L, Z_NULL, 0),
                                                                    reinterpret_cast<const Bytef*>(body.data()),
                                                                    static_cast<uInt>(body.size())));
                appendLittleEndian<std::uint32_t>(framed, crc);
                framed.append(body);
            }
            check(framed, fixedRun());
            break;
        }
    }
    return 0;
}

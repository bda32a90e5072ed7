// The recording journal as the core reads it back after a crash: segment
// files a process that died mid-write left in the data folder. The first byte
// picks what the rest is: 0, a segment as it lies on disk (a header, then
// records); 1, records of one run as they lie after the header; 2, record
// bodies, each after a two-byte length, which the target frames with their
// right length and check, so the reader's fields are reached past the check.
// Whatever reads must lie within the bytes, decode, and encode to a record
// that reads back to the same values.

#include <zlib.h>

#include <cstring>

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

void check(std::string_view bytes, const UUID& run) {
    RecordingJournal::Reading reading;
    const auto end = RecordingJournal::read(bytes, run, reading);
    FUZZ_CHECK(end.length <= bytes.size());
    FUZZ_CHECK(end.whole == (end.length == bytes.size()));
    FUZZ_CHECK(reading.records.size() == reading.rows.size());
    for (const JournalRecord& record : reading.records) {
        FUZZ_CHECK(record.run == run);
        if (record.payload) {
            FUZZ_CHECK(record.payload->data() >= bytes.data() &&
                       record.payload->data() + record.payload->size() <= bytes.data() + bytes.size());
        }
        std::string again;
        encodeAgain(record, again);
        RecordingJournal::Reading reread;
        const auto rereadEnd = RecordingJournal::read(again, run, reread);
        FUZZ_CHECK(rereadEnd.whole && reread.records.size() == 1);
        FUZZ_CHECK(sameValues(record, reread.records[0]));
    }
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

// The recording journal's bytes: what is written reads back as written, and
// a reader of a segment that a dying process or a lost page cut short takes
// the records before the damage and nothing after it.

#include <gtest/gtest.h>
#include <zlib.h>

#include <cstring>
#include <limits>

#include "CaptureFixture.hpp"
#include "VyrePersistence/Capture/RecordingJournal.hpp"

namespace vyre {
namespace {

using test::message;
using test::recordedRun;
using test::requestRow;

// A segment of one run with a record of every kind, and where each ends.
struct Segment {
    UUID space = UUID::random();
    CaptureRunRecord run = recordedRun(space);
    HttpTransactionRecord transaction = requestRow(run.id, 7);
    WebSocketMessage hello = message("hello");
    std::string bytes;
    std::size_t headerLength = 0;
    std::vector<std::size_t> ends;  // of each record, from the segment's start

    Segment() {
        transaction.statusCode = 200;
        transaction.responseHeadersData = HttpTransactionRecord::encodeHeaders({{"Content-Type", "text/plain"}});
        transaction.completionTimeInterval = 1007.25;
        transaction.clientAppName = "curl";
        RecordingJournal::appendHeader(bytes, run.id, 3);
        headerLength = bytes.size();
        RecordingJournal::Encoder encoder(bytes);
        const auto mark = [&] { ends.push_back(bytes.size()); };
        encoder.run(run);
        mark();
        encoder.transaction(transaction, true, std::string_view("request body"));
        mark();
        encoder.body(transaction.id, HTTPBodyPhase::response, std::string("\0\xff binary", 9));
        mark();
        const auto rows = StoredWebSocketMessage::make(hello.id, run.id, transaction.id, hello, 4);
        encoder.webSocketMessage(rows.message, hello.payload.view());
        mark();
        encoder.lost(2);
        mark();
        encoder.completed(std::string("Linux curl"), 5);
        mark();
        encoder.transaction(transaction, false, std::nullopt);
        mark();
    }
    std::string_view records() const { return std::string_view(bytes).substr(headerLength); }
};

TEST(RecordingJournal, EveryRecordReadsBackAsWritten) {
    const Segment segment;
    const auto header = RecordingJournal::readHeader(segment.bytes);
    ASSERT_TRUE(header);
    EXPECT_EQ(header->run, segment.run.id);
    EXPECT_EQ(header->sequence, 3u);
    EXPECT_EQ(header->length, segment.headerLength);

    RecordingJournal::Reading reading;
    const auto end = RecordingJournal::read(segment.records(), segment.run.id, reading);
    EXPECT_TRUE(end.whole);
    EXPECT_EQ(end.length, segment.records().size());
    const auto& records = reading.records;
    ASSERT_EQ(records.size(), 7u);
    using K = JournalRecord::Kind;
    for (const auto& record : records) EXPECT_EQ(record.run, segment.run.id);
    EXPECT_EQ(records[0].kind, K::run);
    EXPECT_EQ(records[0].decoded<CaptureRunRecord>(), segment.run);
    EXPECT_EQ(records[1].kind, K::transaction);
    EXPECT_TRUE(records[1].first);
    EXPECT_EQ(records[1].decoded<HttpTransactionRecord>(), segment.transaction);
    EXPECT_EQ(records[1].payload, "request body");
    EXPECT_EQ(records[2].kind, K::body);
    EXPECT_EQ(records[2].transactionId, segment.transaction.id.lowercaseString());
    EXPECT_EQ(records[2].phase, HTTPBodyPhase::response);
    EXPECT_EQ(records[2].payload, std::string_view("\0\xff binary", 9));
    EXPECT_EQ(records[3].kind, K::webSocketMessage);
    EXPECT_EQ(records[3].decoded<WebSocketMessageRecord>(),
              StoredWebSocketMessage::make(segment.hello.id, segment.run.id, segment.transaction.id, segment.hello, 4).message);
    EXPECT_EQ(records[3].payload, "hello");
    EXPECT_EQ(records[4].kind, K::lost);
    EXPECT_EQ(records[4].lostExchanges, 2);
    EXPECT_EQ(records[5].kind, K::completed);
    EXPECT_EQ(records[5].clientSummary, "Linux curl");
    EXPECT_EQ(records[5].lostExchanges, 5);
    EXPECT_FALSE(records[6].first);
    EXPECT_EQ(records[6].payload, std::nullopt);
}

TEST(RecordingJournal, AReadEndsBeforeTheFirstRecordThatIsCutShortOrDamaged) {
    const Segment segment;
    const std::string_view records = segment.records();
    const auto read = [&](std::string_view bytes, const UUID& run) {
        RecordingJournal::Reading reading;
        const auto end = RecordingJournal::read(bytes, run, reading);
        return std::pair(end, reading.records.size());
    };
    // Cut at every byte: the whole records before the cut, and a read that
    // says more followed unless the cut fell between two records.
    std::vector<std::size_t> ends = {0};
    for (const std::size_t end : segment.ends) ends.push_back(end - segment.headerLength);
    for (std::size_t cut = 0; cut <= records.size(); ++cut) {
        const auto [end, count] = read(records.substr(0, cut), segment.run.id);
        const auto whole = std::upper_bound(ends.begin(), ends.end(), cut) - ends.begin() - 1;
        ASSERT_EQ(count, std::size_t(whole)) << cut;
        ASSERT_EQ(end.length, ends[whole]) << cut;
        ASSERT_EQ(end.whole, ends[whole] == cut) << cut;
    }

    struct Damage {
        std::string label;
        std::size_t at;  // a byte changed, from the records' start
        std::size_t recordsBefore;
    };
    const auto in = [&](std::size_t record, std::size_t offset) { return ends[record] + offset; };
    const std::vector<Damage> damages = {
        {"a length", in(1, 0), 1},
        {"a check", in(1, 5), 1},
        {"a kind", in(2, 8), 2},
        {"a body byte", in(2, 20), 2},
        {"the last record's last byte", records.size() - 1, 6},
    };
    for (const auto& damage : damages) {
        std::string bytes(records);
        bytes[damage.at] = static_cast<char>(bytes[damage.at] ^ 0x5a);
        const auto [end, count] = read(bytes, segment.run.id);
        EXPECT_EQ(count, damage.recordsBefore) << damage.label;
        EXPECT_FALSE(end.whole) << damage.label;
    }
    // Zeros where a page was never written: nothing after them counts.
    std::string zeroed(records);
    std::fill(zeroed.begin() + std::ptrdiff_t(ends[3]), zeroed.begin() + std::ptrdiff_t(ends[4]), '\0');
    EXPECT_EQ(read(zeroed, segment.run.id).second, 3u);
    // Records of another run are not this run's.
    EXPECT_EQ(read(records, UUID::random()).second, 0u);
}

TEST(RecordingJournal, RecordsThatCheckButDoNotFitTheirKindAreRefused) {
    const CaptureRunRecord run = recordedRun(UUID::random());
    auto ofAnotherRun = requestRow(UUID::random(), 1);
    auto wrongColumns = requestRow(run.id, 1);
    struct Case {
        std::string label;
        std::function<void(RecordingJournal::Encoder&)> encode;
    };
    const std::vector<Case> cases = {
        {"a transaction of another run", [&](auto& encoder) { encoder.transaction(ofAnotherRun, true, std::nullopt); }},
        {"a run row of another run", [&](auto& encoder) { encoder.run(recordedRun(UUID::random())); }},
        {"a message of another run",
         [&](auto& encoder) {
             const auto hello = message("x");
             encoder.webSocketMessage(StoredWebSocketMessage::make(hello.id, UUID::random(), UUID::random(), hello, 0).message, "x");
         }},
    };
    for (const auto& c : cases) {
        std::string bytes;
        RecordingJournal::Encoder encoder(bytes);
        c.encode(encoder);
        RecordingJournal::Reading reading;
        const auto end = RecordingJournal::read(bytes, run.id, reading);
        EXPECT_TRUE(reading.records.empty()) << c.label;
        EXPECT_FALSE(end.whole) << c.label;
    }
    // Values the writer never writes, each framed with its right check.
    const auto reframed = [](std::string bytes) {
        const auto body = std::string_view(bytes).substr(8);
        const auto check = static_cast<std::uint32_t>(
            ::crc32(::crc32(0L, Z_NULL, 0), reinterpret_cast<const Bytef*>(body.data()), static_cast<uInt>(body.size())));
        std::memcpy(bytes.data() + 4, &check, sizeof check);
        return bytes;
    };
    std::string written;
    RecordingJournal::Encoder(written).transaction(wrongColumns, true, std::nullopt);
    const std::string key = wrongColumns.id.lowercaseString();
    const auto keyAt = written.find(key);
    ASSERT_NE(keyAt, std::string::npos);
    struct Change {
        std::string label;
        std::size_t at;
        char value;
    };
    for (const Change& change : {Change{"an upper-case key", keyAt, 'A'}, Change{"a key that is no UUID", keyAt + 8, 'x'}}) {
        std::string bytes = written;
        bytes[change.at] = change.value;
        RecordingJournal::Reading reading;
        const auto end = RecordingJournal::read(reframed(bytes), run.id, reading);
        EXPECT_TRUE(end.length == 0 && !end.whole && reading.records.empty()) << change.label;
    }
    // A time that is not a number.
    auto notANumber = requestRow(run.id, 1);
    notANumber.startTimeInterval = std::numeric_limits<double>::quiet_NaN();
    std::string bytes;
    RecordingJournal::Encoder(bytes).transaction(notANumber, true, std::nullopt);
    RecordingJournal::Reading reading;
    EXPECT_FALSE(RecordingJournal::read(bytes, run.id, reading).whole);
}

TEST(RecordingJournal, SegmentNamesReadBackAndNothingElseIsOne) {
    const UUID run = *UUID::parse("0F2C6A4E-3B1D-4C8E-9A7B-5D6E7F8A9B0C");
    EXPECT_EQ(RecordingJournal::segmentName(run, 3), "0F2C6A4E-3B1D-4C8E-9A7B-5D6E7F8A9B0C.00000003.journal");
    EXPECT_EQ(RecordingJournal::segmentName(run, 123456789), "0F2C6A4E-3B1D-4C8E-9A7B-5D6E7F8A9B0C.123456789.journal");
    for (const std::uint64_t sequence : {std::uint64_t(0), std::uint64_t(3), std::uint64_t(123456789)}) {
        const auto parsed = RecordingJournal::parseSegmentName(RecordingJournal::segmentName(run, sequence));
        ASSERT_TRUE(parsed);
        EXPECT_EQ(parsed->run, run);
        EXPECT_EQ(parsed->sequence, sequence);
    }
    for (const std::string name : {"0F2C6A4E-3B1D-4C8E-9A7B-5D6E7F8A9B0C.3.journal",
                                   "0f2c6a4e-3b1d-4c8e-9a7b-5d6e7f8a9b0c.00000003.journal",
                                   "0F2C6A4E-3B1D-4C8E-9A7B-5D6E7F8A9B0C.00000003.journal.tmp",
                                   "0F2C6A4E-3B1D-4C8E-9A7B-5D6E7F8A9B0C.0000000x.journal", "Vyre.sqlite", ""}) {
        EXPECT_FALSE(RecordingJournal::parseSegmentName(name)) << name;
    }
}

}  // namespace
}  // namespace vyre

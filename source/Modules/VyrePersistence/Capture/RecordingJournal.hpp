#pragma once

// The recording journal's bytes: what a recording appends before the
// database takes it, so that nothing it captured waits in memory only. A
// journal is a folder of segment files, each of one run:
//
//     <RUN-ID>.<sequence, 8 decimal digits>.journal
//
// A segment is a header record and then records, each framed as
//
//     u32 length of the body | u32 CRC-32 of the body | body: u8 kind, payload
//
// (little-endian). Rows are the table's columns in field order, each value
// tagged (null, integer, real, text, blob), so the database binds them as they
// lie. A segment is read by a process that may have died mid-write, or from a
// disk that lost its last pages: reading stops at the first record that is
// short, fails its check or does not fit the run, and what comes before it
// counts (a torn tail is the normal end of a killed recording's last segment).
//
//     std::string bytes;
//     RecordingJournal::appendHeader(bytes, run, 0);
//     RecordingJournal::Encoder(bytes).transaction(record, true, requestBody);
//     RecordingJournal::Reading reading;
//     const auto header = RecordingJournal::readHeader(bytes);
//     RecordingJournal::read(std::string_view(bytes).substr(header->length), header->run, reading);
//     store.saveRecording(reading.records);

#include <cmath>
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "Platform/Database/TableRecord.hpp"
#include "Platform/Foundation/UUID.hpp"
#include "VyreDatabase/Capture/CaptureRunRecord.hpp"
#include "VyreDatabase/Capture/HttpBodyRecord.hpp"
#include "VyreDatabase/Capture/HttpTransactionRecord.hpp"
#include "VyreDatabase/Capture/WebSocketRecords.hpp"

namespace vyre {

// One column value as journaled, viewing the journal's bytes.
struct JournalValue {
    enum class Kind : std::uint8_t { null = 0, integer = 1, real = 2, text = 3, blob = 4 };
    Kind kind = Kind::null;
    std::int64_t integer = 0;
    double real = 0;
    std::string_view bytes;  // text or blob
};

// One journaled write, viewing the bytes it was read from.
struct JournalRecord {
    enum class Kind : std::uint8_t {
        run = 2,               // `row`: the run's row, saved when recording starts
        transaction = 3,       // `row`: the transaction's; `payload`: its request body, with its first record
        body = 4,              // `transactionId`, `phase`, `payload`
        webSocketMessage = 5,  // `row`: the message's; `payload`: its bytes
        completed = 6,         // `clientSummary`, `lostExchanges`: the recording stopped
        lost = 7,              // `lostExchanges`: how many the run has lost so far
    };
    Kind kind = Kind::run;
    UUID run;                                  // the run of the segment
    std::span<const JournalValue> row;         // in the table's field order
    bool first = false;                        // transaction: the run's first record of it
    std::optional<std::string_view> payload;   // bytes that follow the row or the body's place
    std::string_view transactionId;            // body: lower-case UUID text
    HTTPBodyPhase phase = HTTPBodyPhase::request;
    std::optional<std::string_view> clientSummary;
    std::int64_t lostExchanges = 0;

    // The record's row decoded (a row read by `read` always decodes).
    template <TableRecord R>
    R decoded() const;
};

namespace RecordingJournal {

inline constexpr std::uint32_t formatVersion = 1;
// The largest body of one record; a larger record is never written and ends a read.
inline constexpr std::size_t maximumRecordSize = std::size_t(1) << 30;

// "<RUN-ID>.00000003.journal".
std::string segmentName(const UUID& run, std::uint64_t sequence);
// The run and sequence a segment's name gives; nothing for other names.
struct SegmentName {
    UUID run;
    std::uint64_t sequence = 0;
};
std::optional<SegmentName> parseSegmentName(std::string_view name);

// Appends records to a byte buffer.
class Encoder {
public:
    explicit Encoder(std::string& out) : out_(out) {}

    void run(const CaptureRunRecord& run);
    void transaction(const HttpTransactionRecord& record, bool first, std::optional<std::string_view> requestBody);
    void body(const UUID& transactionId, HTTPBodyPhase phase, std::string_view bytes);
    void webSocketMessage(const WebSocketMessageRecord& message, std::string_view payload);
    void completed(const std::optional<std::string>& clientSummary, std::int64_t lostExchanges);
    void lost(std::int64_t lostExchanges);

private:
    std::size_t begin(JournalRecord::Kind kind);
    void end(std::size_t start);
    template <TableRecord R>
    void row(const R& record);

    std::string& out_;
};

void appendHeader(std::string& out, const UUID& run, std::uint64_t sequence);

struct Header {
    UUID run;
    std::uint64_t sequence = 0;
    std::size_t length = 0;  // of the header record
};
// The segment's header at the start of `bytes`; nothing when it is not one.
std::optional<Header> readHeader(std::string_view bytes);

// Records read, their views into the bytes given and into `values`.
struct Reading {
    std::vector<JournalValue> values;
    std::vector<JournalRecord> records;
    // Where each record's row lies in `values`, which may move as it grows.
    std::vector<std::pair<std::size_t, std::size_t>> rows;

    void clear() {
        values.clear();
        records.clear();
        rows.clear();
    }
};

struct ReadEnd {
    std::size_t length = 0;  // of the records that read, from the start of the bytes
    bool whole = true;       // false: bytes after them did not read
};
// Appends the records of `run` that `bytes` (records after a header) holds to
// `into`, up to the first that does not read.
ReadEnd read(std::string_view bytes, const UUID& run, Reading& into);

}  // namespace RecordingJournal

// --- Rows --------------------------------------------------------------------

namespace journalrow {

// The form UUIDs are kept in: 36 characters, lower-case hexadecimal.
inline bool isUUIDText(std::string_view text) {
    if (text.size() != 36) return false;
    for (std::size_t i = 0; i < text.size(); ++i) {
        const char c = text[i];
        const bool dash = i == 8 || i == 13 || i == 18 || i == 23;
        if (dash ? c != '-' : !((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'))) return false;
    }
    return true;
}

template <class T>
bool fits(const JournalValue& value) {
    using K = JournalValue::Kind;
    if constexpr (isOptionalValue<T>) {
        return value.kind == K::null || fits<typename T::value_type>(value);
    } else if constexpr (std::is_same_v<T, UUID>) {
        return value.kind == K::text && isUUIDText(value.bytes);
    } else if constexpr (std::is_same_v<T, std::string>) {
        return value.kind == K::text;
    } else if constexpr (std::is_same_v<T, Blob>) {
        return value.kind == K::blob;
    } else if constexpr (std::is_same_v<T, double>) {
        // Times and intervals: the writer never writes a value that is not finite.
        return value.kind == K::real && std::isfinite(value.real);
    } else {
        static_assert(std::is_same_v<T, std::int64_t> || std::is_same_v<T, bool>);
        return value.kind == K::integer;
    }
}

template <class T>
T decode(const JournalValue& value) {
    if constexpr (isOptionalValue<T>) {
        if (value.kind == JournalValue::Kind::null) return std::nullopt;
        return decode<typename T::value_type>(value);
    } else if constexpr (std::is_same_v<T, UUID>) {
        return UUID::parse(value.bytes).value_or(UUID());
    } else if constexpr (std::is_same_v<T, std::string>) {
        return std::string(value.bytes);
    } else if constexpr (std::is_same_v<T, Blob>) {
        return Blob(value.bytes);
    } else if constexpr (std::is_same_v<T, double>) {
        return value.real;
    } else if constexpr (std::is_same_v<T, bool>) {
        return value.integer != 0;
    } else {
        return value.integer;
    }
}

}  // namespace journalrow

// Whether `row` holds the record's columns with values of their types.
template <TableRecord R>
bool journalRowFits(std::span<const JournalValue> row) {
    if (row.size() != record::columnCount<R>()) return false;
    bool fits = true;
    std::size_t i = 0;
    record::forEachColumn<R>([&](const auto& column) {
        using T = typename std::remove_cvref_t<decltype(column)>::ValueType;
        if (fits) fits = journalrow::fits<T>(row[i]);
        ++i;
    });
    return fits;
}

template <TableRecord R>
R JournalRecord::decoded() const {
    R value{};
    std::size_t i = 0;
    record::forEachColumn<R>([&](const auto& column) {
        using T = typename std::remove_cvref_t<decltype(column)>::ValueType;
        value.*(column.member) = journalrow::decode<T>(row[i++]);
    });
    return value;
}

// Binds a row's values to parameters first, first + 1, ... without copying:
// the bytes must stay until the statement is reset.
void bindJournalRow(Statement& statement, std::span<const JournalValue> row, int first = 1);

}  // namespace vyre

#pragma once

// One stored body of a recorded transaction, a row of "httpBodyRecords": at
// most one per transaction and phase (request, response, the response as
// the response rules left it). `payloadData` holds the body's own bytes, up
// to the byte limit of the write that stored it:
//   storedByteCount == payloadData.size() <= originalByteCount, and
//   isTruncated == (storedByteCount < originalByteCount), the payload then
//   being the body's first storedByteCount bytes.
// Nothing in the program compresses or digests bodies; the two columns for
// that are carried as given.

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "Platform/Database/RecordJSONCoding.hpp"
#include "Platform/Database/TableRecord.hpp"
#include "Platform/Foundation/UUID.hpp"
#include "Platform/JSON/RawValueCoding.hpp"

namespace vyre {

enum class HTTPBodyPhase : std::uint8_t { request, response, modifiedResponse };

// "request", "response", "modifiedResponse".
std::string_view rawValue(HTTPBodyPhase phase);
template <>
std::optional<HTTPBodyPhase> fromRawValue<HTTPBodyPhase>(std::string_view text);

// A string holding the raw text; any other string fails with dataCorrupted.
template <>
struct JSONCoding<HTTPBodyPhase> {
    static void write(JSONWriter& writer, HTTPBodyPhase phase) { writer.string(rawValue(phase)); }
    static HTTPBodyPhase read(const JSONReader& reader);
};

// How much of `originalLength` bytes a byte limit keeps: all without one, at
// most the limit (a negative one counting as 0) with one.
struct StoredLength {
    std::int64_t original = 0;
    std::int64_t stored = 0;
    bool isTruncated() const { return stored < original; }

    static StoredLength of(std::size_t originalLength, std::optional<std::int64_t> limit);
};

// A row a save replaced: the run it counted for and its stored bytes.
struct ReplacedPayload {
    UUID captureRunId;
    std::int64_t storedByteCount = 0;
    friend bool operator==(const ReplacedPayload&, const ReplacedPayload&) = default;
};

struct HttpBodyRecord {
    UUID id;
    UUID captureRunId;
    UUID transactionId;
    std::string phaseRawValue;  // kept as stored, known phase or not
    std::int64_t originalByteCount = 0;
    std::int64_t storedByteCount = 0;
    bool isTruncated = false;
    std::optional<std::string> compressionRawValue;
    std::optional<std::string> sha256Hex;
    Blob payloadData;

    // Replaces the transaction's body of that phase with a new row (a fresh
    // id) holding `body` under `limit`; for no body, removes the stored one.
    // Run it inside the caller's write. The bytes are bound in place, not copied.
    // Answers the row it replaced, if any.
    static std::optional<ReplacedPayload> save(Database& db, const UUID& transactionID, const UUID& captureRunID, HTTPBodyPhase phase,
                     std::optional<std::string_view> body, std::optional<std::int64_t> limit = std::nullopt,
                     const std::optional<std::string>& compressionRawValue = std::nullopt,
                     const std::optional<std::string>& sha256Hex = std::nullopt);
    // The row of one body under `limit`, with a fresh id (for a snapshot, whose
    // transactions are new and have no rows to replace).
    static HttpBodyRecord make(const UUID& transactionID, const UUID& captureRunID, HTTPBodyPhase phase,
                               std::string_view body, std::optional<std::int64_t> limit = std::nullopt);
    // The transaction's body of that phase, if stored.
    static std::optional<HttpBodyRecord> find(Database& db, const UUID& transactionID, HTTPBodyPhase phase);

    static constexpr std::string_view tableName = "httpBodyRecords";
    struct TableColumns {
        VYRE_KEY_COLUMN(HttpBodyRecord, id);
        VYRE_COLUMN(HttpBodyRecord, captureRunId);
        VYRE_COLUMN(HttpBodyRecord, transactionId);
        VYRE_COLUMN(HttpBodyRecord, phaseRawValue);
        VYRE_COLUMN(HttpBodyRecord, originalByteCount);
        VYRE_COLUMN(HttpBodyRecord, storedByteCount);
        VYRE_COLUMN(HttpBodyRecord, isTruncated);
        VYRE_COLUMN(HttpBodyRecord, compressionRawValue);
        VYRE_COLUMN(HttpBodyRecord, sha256Hex);
        VYRE_COLUMN(HttpBodyRecord, payloadData);
        static constexpr auto all = std::tuple{id, captureRunId, transactionId, phaseRawValue, originalByteCount,
                                               storedByteCount, isTruncated, compressionRawValue, sha256Hex, payloadData};
    };
    friend bool operator==(const HttpBodyRecord& a, const HttpBodyRecord& b) { return recordsEqual(a, b); }
};

}  // namespace vyre

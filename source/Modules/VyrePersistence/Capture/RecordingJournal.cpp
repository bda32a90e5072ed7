#include "VyrePersistence/Capture/RecordingJournal.hpp"

#include <zlib.h>

#include <algorithm>
#include <bit>
#include <charconv>
#include <cstring>

namespace vyre {

namespace {

using Kind = JournalRecord::Kind;
using ValueKind = JournalValue::Kind;

constexpr std::uint8_t headerKind = 1;
constexpr std::string_view magic = "VyreRJ\r\n";
constexpr std::string_view extension = ".journal";
constexpr std::size_t frameLength = 8;  // length and check

std::uint32_t checksum(std::string_view bytes) {
    const uLong crc = ::crc32(0L, Z_NULL, 0);
    // zlib takes at most 4 GiB a call; a record is far below that.
    return static_cast<std::uint32_t>(
        ::crc32(crc, reinterpret_cast<const Bytef*>(bytes.data()), static_cast<uInt>(bytes.size())));
}

void putU8(std::string& out, std::uint8_t value) { out.push_back(static_cast<char>(value)); }

template <class T>
void putFixedAt(char* at, T value) {
    static_assert(std::is_trivially_copyable_v<T>);
    std::memcpy(at, &value, sizeof(T));
    if constexpr (std::endian::native == std::endian::big) std::reverse(at, at + sizeof(T));
}

template <class T>
void putFixed(std::string& out, T value) {
    char bytes[sizeof(T)];
    putFixedAt(bytes, value);
    out.append(bytes, sizeof(T));
}

void putBytes(std::string& out, std::string_view bytes) {
    putFixed<std::uint32_t>(out, static_cast<std::uint32_t>(bytes.size()));
    out.append(bytes);
}

void putValue(std::string& out, ValueKind kind, std::string_view bytes) {
    putU8(out, static_cast<std::uint8_t>(kind));
    putBytes(out, bytes);
}

void putUUID(std::string& out, const UUID& id) {
    char text[36];
    static constexpr char digits[] = "0123456789abcdef";
    std::size_t at = 0;
    const auto& bytes = id.bytes();
    for (std::size_t i = 0; i < bytes.size(); ++i) {
        if (i == 4 || i == 6 || i == 8 || i == 10) text[at++] = '-';
        text[at++] = digits[bytes[i] >> 4];
        text[at++] = digits[bytes[i] & 0xf];
    }
    putValue(out, ValueKind::text, std::string_view(text, sizeof text));
}

template <class T>
void putField(std::string& out, const T& value) {
    if constexpr (isOptionalValue<T>) {
        if (value) {
            putField(out, *value);
        } else {
            putU8(out, static_cast<std::uint8_t>(ValueKind::null));
        }
    } else if constexpr (std::is_same_v<T, UUID>) {
        putUUID(out, value);
    } else if constexpr (std::is_same_v<T, std::string>) {
        putValue(out, ValueKind::text, value);
    } else if constexpr (std::is_same_v<T, Blob>) {
        putValue(out, ValueKind::blob, value.bytes);
    } else if constexpr (std::is_same_v<T, double>) {
        putU8(out, static_cast<std::uint8_t>(ValueKind::real));
        putFixed<double>(out, value);
    } else {
        putU8(out, static_cast<std::uint8_t>(ValueKind::integer));
        putFixed<std::int64_t>(out, static_cast<std::int64_t>(value));
    }
}

// Reads the fields of a record; every read checks what is left.
class Cursor {
public:
    explicit Cursor(std::string_view bytes) : bytes_(bytes) {}

    bool atEnd() const { return bytes_.empty(); }

    template <class T>
    bool fixed(T& value) {
        if (bytes_.size() < sizeof(T)) return false;
        char raw[sizeof(T)];
        std::memcpy(raw, bytes_.data(), sizeof(T));
        if constexpr (std::endian::native == std::endian::big) std::reverse(raw, raw + sizeof(T));
        std::memcpy(&value, raw, sizeof(T));
        bytes_.remove_prefix(sizeof(T));
        return true;
    }
    bool bytes(std::string_view& value) {
        std::uint32_t length = 0;
        if (!fixed(length) || bytes_.size() < length) return false;
        value = bytes_.substr(0, length);
        bytes_.remove_prefix(length);
        return true;
    }
    bool raw(std::size_t length, std::string_view& value) {
        if (bytes_.size() < length) return false;
        value = bytes_.substr(0, length);
        bytes_.remove_prefix(length);
        return true;
    }
    bool value(JournalValue& value) {
        std::uint8_t kind = 0;
        if (!fixed(kind)) return false;
        value = JournalValue();
        switch (static_cast<ValueKind>(kind)) {
            case ValueKind::null: return true;
            case ValueKind::integer: value.kind = ValueKind::integer; return fixed(value.integer);
            case ValueKind::real: value.kind = ValueKind::real; return fixed(value.real);
            case ValueKind::text:
            case ValueKind::blob: value.kind = static_cast<ValueKind>(kind); return bytes(value.bytes);
        }
        return false;
    }
    // A row's values, appended to `values` from `start`.
    bool row(std::vector<JournalValue>& values, std::size_t& start, std::size_t& count) {
        std::uint16_t columns = 0;
        if (!fixed(columns)) return false;
        start = values.size();
        count = columns;
        for (std::uint16_t i = 0; i < columns; ++i) {
            JournalValue read;
            if (!value(read)) return false;
            values.push_back(read);
        }
        return true;
    }

private:
    std::string_view bytes_;
};

bool isTheRun(const JournalValue& value, std::string_view runText) {
    return value.kind == ValueKind::text && value.bytes == runText;
}

// Reads one record's body into `record`, its row as a range of `into.values`.
bool readBody(std::string_view body, const UUID& run, std::string_view runText, RecordingJournal::Reading& into,
              JournalRecord& record, std::size_t& rowStart, std::size_t& rowCount) {
    Cursor cursor(body);
    std::uint8_t kind = 0;
    if (!cursor.fixed(kind)) return false;
    record = JournalRecord{};
    record.run = run;
    rowStart = rowCount = 0;
    const auto rowOf = [&] { return std::span<const JournalValue>(into.values).subspan(rowStart, rowCount); };
    switch (static_cast<Kind>(kind)) {
        case Kind::run: {
            record.kind = Kind::run;
            if (!cursor.row(into.values, rowStart, rowCount)) return false;
            // A run's key is its first column.
            if (!journalRowFits<CaptureRunRecord>(rowOf()) || !isTheRun(rowOf()[0], runText)) return false;
            break;
        }
        case Kind::transaction: {
            record.kind = Kind::transaction;
            std::uint8_t flags = 0;
            if (!cursor.fixed(flags) || flags > 3) return false;
            record.first = (flags & 1) != 0;
            if (!cursor.row(into.values, rowStart, rowCount)) return false;
            // The run is the second column of a transaction and of a message.
            if (!journalRowFits<HttpTransactionRecord>(rowOf()) || !isTheRun(rowOf()[1], runText)) return false;
            if (flags & 2) {
                std::string_view payload;
                if (!cursor.bytes(payload)) return false;
                record.payload = payload;
            }
            break;
        }
        case Kind::body: {
            record.kind = Kind::body;
            JournalValue transaction;
            std::uint8_t phase = 0;
            std::string_view payload;
            if (!cursor.value(transaction) || transaction.kind != ValueKind::text ||
                !journalrow::isUUIDText(transaction.bytes) || !cursor.fixed(phase) ||
                phase > static_cast<std::uint8_t>(HTTPBodyPhase::modifiedResponse) || !cursor.bytes(payload))
                return false;
            record.transactionId = transaction.bytes;
            record.phase = static_cast<HTTPBodyPhase>(phase);
            record.payload = payload;
            break;
        }
        case Kind::webSocketMessage: {
            record.kind = Kind::webSocketMessage;
            if (!cursor.row(into.values, rowStart, rowCount)) return false;
            if (!journalRowFits<WebSocketMessageRecord>(rowOf()) || !isTheRun(rowOf()[1], runText)) return false;
            std::string_view payload;
            if (!cursor.bytes(payload)) return false;
            record.payload = payload;
            break;
        }
        case Kind::completed: {
            record.kind = Kind::completed;
            JournalValue summary;
            if (!cursor.value(summary) || (summary.kind != ValueKind::null && summary.kind != ValueKind::text) ||
                !cursor.fixed(record.lostExchanges) || record.lostExchanges < 0)
                return false;
            if (summary.kind == ValueKind::text) record.clientSummary = summary.bytes;
            break;
        }
        case Kind::lost: {
            record.kind = Kind::lost;
            if (!cursor.fixed(record.lostExchanges) || record.lostExchanges < 0) return false;
            break;
        }
        default: return false;
    }
    return cursor.atEnd();
}

}  // namespace

namespace RecordingJournal {

// --- Names ---------------------------------------------------------------------

std::string segmentName(const UUID& run, std::uint64_t sequence) {
    char digits[24];
    const auto end = std::to_chars(digits, digits + sizeof digits, sequence).ptr;
    std::string number(digits, end);
    if (number.size() < 8) number.insert(0, 8 - number.size(), '0');
    return run.uuidString() + "." + number + std::string(extension);
}

std::optional<SegmentName> parseSegmentName(std::string_view name) {
    if (name.size() < 36 + 1 + 8 + extension.size() || !name.ends_with(extension) || name[36] != '.') return std::nullopt;
    const auto run = UUID::parse(name.substr(0, 36));
    if (!run) return std::nullopt;
    const std::string_view number = name.substr(37, name.size() - 37 - extension.size());
    std::uint64_t sequence = 0;
    const auto [end, error] = std::from_chars(number.data(), number.data() + number.size(), sequence);
    if (error != std::errc() || end != number.data() + number.size()) return std::nullopt;
    // One spelling per segment: the one written.
    if (segmentName(*run, sequence) != name) return std::nullopt;
    return SegmentName{*run, sequence};
}

// --- Writing -------------------------------------------------------------------

std::size_t Encoder::begin(Kind kind) {
    const std::size_t start = out_.size();
    out_.append(frameLength, '\0');
    putU8(out_, static_cast<std::uint8_t>(kind));
    return start;
}

void Encoder::end(std::size_t start) {
    const std::string_view body = std::string_view(out_).substr(start + frameLength);
    putFixedAt(out_.data() + start, static_cast<std::uint32_t>(body.size()));
    putFixedAt(out_.data() + start + 4, checksum(body));
}

template <TableRecord R>
void Encoder::row(const R& value) {
    putFixed<std::uint16_t>(out_, static_cast<std::uint16_t>(record::columnCount<R>()));
    record::forEachColumn<R>([&](const auto& column) { putField(out_, value.*(column.member)); });
}

void Encoder::run(const CaptureRunRecord& run) {
    const auto start = begin(Kind::run);
    row(run);
    end(start);
}

void Encoder::transaction(const HttpTransactionRecord& record, bool first, std::optional<std::string_view> requestBody) {
    const auto start = begin(Kind::transaction);
    putU8(out_, static_cast<std::uint8_t>((first ? 1 : 0) | (requestBody ? 2 : 0)));
    row(record);
    if (requestBody) putBytes(out_, *requestBody);
    end(start);
}

void Encoder::body(const UUID& transactionId, HTTPBodyPhase phase, std::string_view bytes) {
    const auto start = begin(Kind::body);
    putUUID(out_, transactionId);
    putU8(out_, static_cast<std::uint8_t>(phase));
    putBytes(out_, bytes);
    end(start);
}

void Encoder::webSocketMessage(const WebSocketMessageRecord& message, std::string_view payload) {
    const auto start = begin(Kind::webSocketMessage);
    row(message);
    putBytes(out_, payload);
    end(start);
}

void Encoder::completed(const std::optional<std::string>& clientSummary, std::int64_t lostExchanges) {
    const auto start = begin(Kind::completed);
    putField(out_, clientSummary);
    putFixed<std::int64_t>(out_, lostExchanges);
    end(start);
}

void Encoder::lost(std::int64_t lostExchanges) {
    const auto start = begin(Kind::lost);
    putFixed<std::int64_t>(out_, lostExchanges);
    end(start);
}

void appendHeader(std::string& out, const UUID& run, std::uint64_t sequence) {
    std::string body;
    putU8(body, headerKind);
    body.append(magic);
    putFixed<std::uint32_t>(body, formatVersion);
    const auto& bytes = run.bytes();
    body.append(reinterpret_cast<const char*>(bytes.data()), bytes.size());
    putFixed<std::uint64_t>(body, sequence);
    putFixed<std::uint32_t>(out, static_cast<std::uint32_t>(body.size()));
    putFixed<std::uint32_t>(out, checksum(body));
    out.append(body);
}

// --- Reading -------------------------------------------------------------------

std::optional<Header> readHeader(std::string_view bytes) {
    Cursor frame(bytes);
    std::uint32_t length = 0, check = 0;
    std::string_view body;
    if (!frame.fixed(length) || !frame.fixed(check) || length > maximumRecordSize || !frame.raw(length, body) ||
        checksum(body) != check)
        return std::nullopt;
    Cursor cursor(body);
    std::uint8_t kind = 0;
    std::string_view mark, runBytes;
    std::uint32_t version = 0;
    Header header;
    if (!cursor.fixed(kind) || kind != headerKind || !cursor.raw(magic.size(), mark) || mark != magic ||
        !cursor.fixed(version) || version != formatVersion || !cursor.raw(16, runBytes) ||
        !cursor.fixed(header.sequence) || !cursor.atEnd())
        return std::nullopt;
    UUID::Bytes raw{};
    std::memcpy(raw.data(), runBytes.data(), raw.size());
    header.run = UUID(raw);
    header.length = frameLength + length;
    return header;
}

ReadEnd read(std::string_view bytes, const UUID& run, Reading& into) {
    const std::string runText = run.lowercaseString();
    std::size_t at = 0;
    bool whole = true;
    while (at < bytes.size()) {
        Cursor frame(bytes.substr(at));
        std::uint32_t length = 0, check = 0;
        std::string_view body;
        if (!frame.fixed(length) || !frame.fixed(check) || length > maximumRecordSize || !frame.raw(length, body) ||
            checksum(body) != check) {
            whole = false;
            break;
        }
        JournalRecord record;
        std::size_t start = 0, count = 0;
        const std::size_t valuesBefore = into.values.size();
        if (!readBody(body, run, runText, into, record, start, count)) {
            into.values.resize(valuesBefore);
            whole = false;
            break;
        }
        into.records.push_back(record);
        into.rows.emplace_back(start, count);
        at += frameLength + length;
    }
    const std::span<const JournalValue> values(into.values);
    for (std::size_t i = 0; i < into.records.size(); ++i) {
        const auto [start, count] = into.rows[i];
        into.records[i].row = count > 0 ? values.subspan(start, count) : std::span<const JournalValue>();
    }
    return {at, whole};
}

}  // namespace RecordingJournal

void bindJournalRow(Statement& statement, std::span<const JournalValue> row, int first) {
    int index = first;
    for (const JournalValue& value : row) {
        switch (value.kind) {
            case ValueKind::null: statement.bindNull(index); break;
            case ValueKind::integer: statement.bindInt64(index, value.integer); break;
            case ValueKind::real: statement.bindDouble(index, value.real); break;
            case ValueKind::text: statement.bindText(index, value.bytes, false); break;
            case ValueKind::blob: statement.bindBlob(index, value.bytes, false); break;
        }
        ++index;
    }
}

}  // namespace vyre

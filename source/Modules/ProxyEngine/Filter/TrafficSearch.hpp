#pragma once

// The content search: answers the filter conditions that need more than a
// transaction's summary fields (headers, bodies, and any regular
// expression). Bodies are searched after their content coding is undone and
// only when their type is textual; header lines read "Name: value".
//
// Three callers: the rule evaluation asks a per-transaction
// TrafficSearchReader (answers cached by condition); the traffic-list filter
// asks for single answers; the batch search answers many conditions over
// many subjects on the shared worker pool, never on the main thread, with the
// results in subject order.

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <unordered_map>
#include <utility>
#include <vector>

#include "Platform/Foundation/Async.hpp"
#include "Platform/Foundation/UUID.hpp"
#include "Platform/Foundation/WorkerPool.hpp"
#include "ProxyEngine/Filter/FilterTextMatcher.hpp"
#include "ProxyEngine/Filter/FilterableTransaction.hpp"

namespace vyre {

// One content condition; the form the core wire carries.
struct TrafficSearchCondition {
    // Which part of a transaction a content condition reads.
    enum class Field : std::uint8_t { requestHeader, responseHeader, header, requestBody, responseBody, body };

    FilterProperty property = FilterProperty::body;
    FilterOperator op = FilterOperator::contains;
    std::string value;

    // The property's field; none for the summary properties, which are
    // tested on their text value.
    static std::optional<Field> field(FilterProperty property);

    friend bool operator==(const TrafficSearchCondition&, const TrafficSearchCondition&) = default;
};

std::string_view rawValue(TrafficSearchCondition::Field field);

// Keys "property", "operator", "value".
template <>
struct JSONCoding<TrafficSearchCondition> {
    static void write(JSONWriter& writer, const TrafficSearchCondition& condition);
    static TrafficSearchCondition read(const JSONReader& reader);
};
template <>
struct JSONCoding<TrafficSearchCondition::Field> {
    static void write(JSONWriter& writer, TrafficSearchCondition::Field field) { writer.string(rawValue(field)); }
    static TrafficSearchCondition::Field read(const JSONReader& reader);
};

// The answers of a batch search for one transaction, one per condition.
struct TrafficSearchMatch {
    UUID id;
    std::vector<TrafficSearchAnswer> answers;
    friend bool operator==(const TrafficSearchMatch&, const TrafficSearchMatch&) = default;
};

// Keys "id", "answers".
template <>
struct JSONCoding<TrafficSearchMatch> {
    static void write(JSONWriter& writer, const TrafficSearchMatch& match);
    static TrafficSearchMatch read(const JSONReader& reader);
};

}  // namespace vyre

template <>
struct std::hash<vyre::TrafficSearchCondition> {
    std::size_t operator()(const vyre::TrafficSearchCondition& condition) const noexcept;
};

namespace vyre {

// One body made ready for searching. Its text is decoded on first use and
// shared by every condition that reads the body; one thread at a time.
class SearchableBody {
public:
    SearchableBody(SharedBytes data, std::optional<std::string> contentTypeHeader);

    // The body with its content coding undone.
    const SharedBytes& data() const { return data_; }
    const std::optional<std::string>& contentTypeHeader() const { return contentTypeHeader_; }
    // The charset named by the content type is UTF-8 (or none is named).
    bool isUTF8() const { return isUTF8_; }
    // The bytes as text: in the named charset, else UTF-8, else ISO Latin 1.
    const std::optional<std::string>& decodedText();

private:
    SharedBytes data_;
    std::optional<std::string> contentTypeHeader_;
    bool isUTF8_;
    std::optional<std::optional<std::string>> decodedText_;
};

// A subject plus what the search derived from it so far: header lines and
// bodies are prepared on first use, at most once. One thread at a time.
struct PreparedSearchSubject {
    struct HeaderLine {
        std::string name;  // as captured
        std::string line;  // "Name: value"
    };
    // Not yet prepared (absent), or prepared: a body, or null when the body is
    // not searchable.
    using Prepared = std::optional<std::shared_ptr<SearchableBody>>;

    explicit PreparedSearchSubject(TrafficSearchSubject subject) : subject(std::move(subject)) {}

    TrafficSearchSubject subject;
    std::optional<std::vector<HeaderLine>> requestLines;
    std::optional<std::vector<HeaderLine>> responseLines;
    Prepared requestBody;
    Prepared responseBody;
    Prepared modifiedResponseBody;
};

// A condition compiled for repeated evaluation; shared read-only by workers.
struct PreparedSearchCondition {
    explicit PreparedSearchCondition(const TrafficSearchCondition& condition);

    FilterProperty property;
    std::optional<TrafficSearchCondition::Field> field;
    FilterTextMatcher matcher;

    TrafficSearchAnswer answer(PreparedSearchSubject& subject) const;
};

// Answers conditions for one transaction, caching each answer by condition;
// lives for one evaluation on one thread.
class TrafficSearchReader {
public:
    explicit TrafficSearchReader(TrafficSearchSubject subject) : subject_(std::move(subject)) {}
    TrafficSearchAnswer answer(const TrafficSearchCondition& condition);

private:
    PreparedSearchSubject subject_;
    std::unordered_map<TrafficSearchCondition, TrafficSearchAnswer> answers_;
};

namespace TrafficSearch {

// The output limit of each content-decoding stage: 32 MiB.
inline constexpr std::int64_t maximumDecodedBodySize = 33'554'432;

// One condition answered once, on a freshly prepared copy of the subject.
TrafficSearchAnswer answer(const TrafficSearchCondition& condition, const TrafficSearchSubject& subject);

using Subjects = std::vector<std::pair<UUID, TrafficSearchSubject>>;

// The batch search: one match per subject in subject order, one answer per
// condition in condition order. Runs on the shared worker pool in chunks of
// at least 32 subjects, with at most `maxWorkers` chunks (the active
// processors unless a caller limits it). Cancelling the awaiting task stops
// each chunk before its next subject; the matches made by then come back, in
// order, and the rest are missing.
Task<std::vector<TrafficSearchMatch>> matches(std::vector<TrafficSearchCondition> conditions, Subjects subjects,
                                              std::size_t maxWorkers = activeProcessorCount());

}  // namespace TrafficSearch

}  // namespace vyre

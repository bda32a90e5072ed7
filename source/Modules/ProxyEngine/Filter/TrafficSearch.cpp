#include "ProxyEngine/Filter/TrafficSearch.hpp"

#include <asio/associated_cancellation_slot.hpp>
#include <asio/associated_executor.hpp>
#include <asio/async_result.hpp>

#include <algorithm>
#include <atomic>
#include <mutex>

#include "Platform/Foundation/UniqueFunction.hpp"
#include "ProxyEngine/Body/HTTPBodyDecoder.hpp"
#include "ProxyEngine/Body/HTTPBodyText.hpp"
#include "ProxyEngine/Body/HTTPCharset.hpp"

namespace vyre {

namespace {

using Field = TrafficSearchCondition::Field;

constexpr std::array<std::string_view, 6> kFieldNames = {"requestHeader", "responseHeader", "header",
                                                         "requestBody",   "responseBody",   "body"};

}  // namespace

// --- values ---

std::optional<Field> TrafficSearchCondition::field(FilterProperty property) {
    switch (property) {
        case FilterProperty::requestHeader: return Field::requestHeader;
        case FilterProperty::responseHeader: return Field::responseHeader;
        case FilterProperty::header: return Field::header;
        case FilterProperty::requestBody: return Field::requestBody;
        case FilterProperty::responseBody: return Field::responseBody;
        case FilterProperty::body: return Field::body;
        default: return std::nullopt;
    }
}

std::string_view rawValue(Field field) { return rawvalue::name(kFieldNames, field); }

Field JSONCoding<Field>::read(const JSONReader& reader) {
    return rawvalue::read<Field>(reader, kFieldNames, "Field");
}

void JSONCoding<TrafficSearchCondition>::write(JSONWriter& writer, const TrafficSearchCondition& condition) {
    writer.beginObject()
        .member("property", condition.property)
        .member("operator", condition.op)
        .member("value", condition.value)
        .endObject();
}

TrafficSearchCondition JSONCoding<TrafficSearchCondition>::read(const JSONReader& reader) {
    return {reader.read<FilterProperty>("property"), reader.read<FilterOperator>("operator"),
            reader.read<std::string>("value")};
}

void JSONCoding<TrafficSearchMatch>::write(JSONWriter& writer, const TrafficSearchMatch& match) {
    writer.beginObject().member("id", match.id).member("answers", match.answers).endObject();
}

TrafficSearchMatch JSONCoding<TrafficSearchMatch>::read(const JSONReader& reader) {
    return {reader.read<UUID>("id"), reader.read<std::vector<TrafficSearchAnswer>>("answers")};
}

}  // namespace vyre

std::size_t std::hash<vyre::TrafficSearchCondition>::operator()(const vyre::TrafficSearchCondition& c) const noexcept {
    std::size_t seed = std::hash<std::string>()(c.value);
    seed ^= (static_cast<std::size_t>(c.property) << 8 | static_cast<std::size_t>(c.op)) + 0x9e3779b97f4a7c15ull +
            (seed << 6) + (seed >> 2);
    return seed;
}

namespace vyre {

// --- bodies ---

SearchableBody::SearchableBody(SharedBytes data, std::optional<std::string> contentTypeHeader)
    : data_(std::move(data)),
      contentTypeHeader_(std::move(contentTypeHeader)),
      isUTF8_(HTTPCharset::encoding(contentTypeHeader_) == Charset::utf8) {}

const std::optional<std::string>& SearchableBody::decodedText() {
    if (!decodedText_) decodedText_.emplace(HTTPCharset::decodeText(data_.view(), contentTypeHeader_));
    return *decodedText_;
}

namespace {

std::shared_ptr<SearchableBody> prepareBody(const std::optional<SharedBytes>& body, const HeaderPairs* headers) {
    if (!body || body->empty()) return nullptr;
    std::optional<std::string_view> contentType;
    std::optional<std::string_view> contentEncoding;
    if (headers) {
        contentType = HTTPBodyText::headerValue("content-type", *headers);
        contentEncoding = HTTPBodyText::headerValue("content-encoding", *headers);
    }
    auto data = HTTPBodyDecoder::searchableData(*body, contentType, contentEncoding, TrafficSearch::maximumDecodedBodySize);
    if (!data) return nullptr;
    return std::make_shared<SearchableBody>(std::move(*data),
                                            contentType ? std::optional<std::string>(*contentType) : std::nullopt);
}

SearchableBody* prepared(PreparedSearchSubject::Prepared& slot, const std::optional<SharedBytes>& body,
                         const std::optional<HeaderPairs>& headers) {
    if (!slot) slot = prepareBody(body, headers ? &*headers : nullptr);
    return slot->get();
}

void appendLines(std::vector<PreparedSearchSubject::HeaderLine>& lines, const HeaderPairs& headers) {
    for (const auto& header : headers) {
        std::string line;
        line.reserve(header.name.size() + 2 + header.value.size());
        line.append(header.name).append(": ").append(header.value);
        lines.push_back({header.name, std::move(line)});
    }
}

const std::vector<PreparedSearchSubject::HeaderLine>& requestLines(PreparedSearchSubject& s) {
    if (!s.requestLines) {
        s.requestLines.emplace();
        appendLines(*s.requestLines, s.subject.requestHeaders);
    }
    return *s.requestLines;
}

const std::vector<PreparedSearchSubject::HeaderLine>& responseLines(PreparedSearchSubject& s) {
    if (!s.responseLines) {
        s.responseLines.emplace();
        if (s.subject.responseHeaders) appendLines(*s.responseLines, *s.subject.responseHeaders);
        if (s.subject.modifiedResponseHeaders) appendLines(*s.responseLines, *s.subject.modifiedResponseHeaders);
    }
    return *s.responseLines;
}

// Met ends a search; unfinished is remembered while it goes on.
class Search {
public:
    bool record(TrafficSearchAnswer answer) {
        if (answer == TrafficSearchAnswer::met) {
            met_ = true;
            return true;
        }
        if (answer == TrafficSearchAnswer::unfinished) unfinished_ = true;
        return false;
    }
    TrafficSearchAnswer result() const {
        return met_ ? TrafficSearchAnswer::met : unfinished_ ? TrafficSearchAnswer::unfinished : TrafficSearchAnswer::notMet;
    }

private:
    bool met_ = false;
    bool unfinished_ = false;
};

void searchLines(Search& search, const FilterTextMatcher& matcher,
                 const std::vector<PreparedSearchSubject::HeaderLine>& lines) {
    for (const auto& line : lines) {
        if (matcher.kind == FilterTextMatcher::Kind::equals && search.record(matcher.match(line.name))) return;
        if (search.record(matcher.match(line.line))) return;
    }
}

TrafficSearchAnswer searchHeaders(Field field, const FilterTextMatcher& matcher, PreparedSearchSubject& subject) {
    Search search;
    if (field == Field::requestHeader || field == Field::header) {
        searchLines(search, matcher, requestLines(subject));
        if (search.result() == TrafficSearchAnswer::met) return TrafficSearchAnswer::met;
    }
    if (field == Field::responseHeader || field == Field::header) searchLines(search, matcher, responseLines(subject));
    return search.result();
}

TrafficSearchAnswer searchBody(const FilterTextMatcher& matcher, SearchableBody& body) {
    if (matcher.comparesBytes && body.isUTF8()) {
        return matcher.matchBytes(body.data().view()) ? TrafficSearchAnswer::met : TrafficSearchAnswer::notMet;
    }
    const auto& text = body.decodedText();
    if (!text) return TrafficSearchAnswer::notMet;
    return matcher.match(*text);
}

TrafficSearchAnswer searchBodies(Field field, const FilterTextMatcher& matcher, PreparedSearchSubject& s) {
    const TrafficSearchSubject& subject = s.subject;
    SearchableBody* bodies[3] = {};
    if (field == Field::requestBody || field == Field::body) {
        bodies[0] = prepared(s.requestBody, subject.requestBody, subject.requestHeaders);
    }
    Search search;
    const auto tryBody = [&](SearchableBody* body) { return body && search.record(searchBody(matcher, *body)); };
    if (tryBody(bodies[0])) return TrafficSearchAnswer::met;
    if (field == Field::responseBody || field == Field::body) {
        // Each body is prepared only when the search reaches it.
        if (tryBody(prepared(s.responseBody, subject.responseBody, subject.responseHeaders))) return TrafficSearchAnswer::met;
        if (tryBody(prepared(s.modifiedResponseBody, subject.modifiedResponseBody, subject.modifiedResponseHeaders))) {
            return TrafficSearchAnswer::met;
        }
    }
    return search.result();
}

}  // namespace

// --- conditions ---

PreparedSearchCondition::PreparedSearchCondition(const TrafficSearchCondition& condition)
    : property(condition.property),
      field(TrafficSearchCondition::field(condition.property)),
      matcher(condition.op, condition.value) {}

TrafficSearchAnswer PreparedSearchCondition::answer(PreparedSearchSubject& subject) const {
    if (!matcher.isValid) return TrafficSearchAnswer::notMet;
    TrafficSearchAnswer raw;
    if (!field) {
        const auto& values = subject.subject.values;
        const auto found = values.find(property);
        raw = matcher.match(found == values.end() ? std::string_view() : std::string_view(found->second));
    } else if (*field == Field::requestBody || *field == Field::responseBody || *field == Field::body) {
        raw = searchBodies(*field, matcher, subject);
    } else {
        raw = searchHeaders(*field, matcher, subject);
    }
    if (raw == TrafficSearchAnswer::unfinished) return raw;
    return (raw == TrafficSearchAnswer::met) != matcher.isNegated ? TrafficSearchAnswer::met : TrafficSearchAnswer::notMet;
}

TrafficSearchAnswer TrafficSearchReader::answer(const TrafficSearchCondition& condition) {
    if (const auto found = answers_.find(condition); found != answers_.end()) return found->second;
    const TrafficSearchAnswer result = PreparedSearchCondition(condition).answer(subject_);
    answers_.emplace(condition, result);
    return result;
}

// --- searches ---

TrafficSearchAnswer TrafficSearch::answer(const TrafficSearchCondition& condition, const TrafficSearchSubject& subject) {
    PreparedSearchSubject prepared(subject);
    return PreparedSearchCondition(condition).answer(prepared);
}

namespace {

using Matches = std::vector<TrafficSearchMatch>;

struct Batch {
    std::vector<PreparedSearchCondition> conditions;
    TrafficSearch::Subjects subjects;
    std::size_t chunkSize = 0;
    std::vector<Matches> chunks;
    std::atomic<bool> cancelled{false};
    std::atomic<std::size_t> remaining{0};
    UniqueFunction<void(Matches)> finish;  // set before the first chunk starts

    void search(std::size_t chunk) {
        const std::size_t begin = chunk * chunkSize;
        const std::size_t end = std::min(subjects.size(), begin + chunkSize);
        Matches& out = chunks[chunk];
        out.reserve(end - begin);
        for (std::size_t i = begin; i < end && !cancelled.load(std::memory_order_relaxed); ++i) {
            PreparedSearchSubject prepared(std::move(subjects[i].second));
            TrafficSearchMatch match{subjects[i].first, {}};
            match.answers.reserve(conditions.size());
            for (const auto& condition : conditions) match.answers.push_back(condition.answer(prepared));
            out.push_back(std::move(match));
        }
    }

    Matches concatenated() {
        Matches all;
        std::size_t total = 0;
        for (const auto& chunk : chunks) total += chunk.size();
        all.reserve(total);
        for (auto& chunk : chunks) std::move(chunk.begin(), chunk.end(), std::back_inserter(all));
        return all;
    }
};

}  // namespace

Task<Matches> TrafficSearch::matches(std::vector<TrafficSearchCondition> conditions, Subjects subjects,
                                     std::size_t maxWorkers) {
    if (conditions.empty()) {
        Matches result;
        result.reserve(subjects.size());
        for (auto& [id, subject] : subjects) result.push_back({id, {}});
        co_return result;
    }
    if (subjects.empty()) co_return Matches{};

    auto batch = std::make_shared<Batch>();
    batch->conditions.reserve(conditions.size());
    for (const auto& condition : conditions) batch->conditions.emplace_back(condition);
    const std::size_t workers = std::max<std::size_t>(1, std::min(subjects.size() / 32, maxWorkers));
    batch->chunkSize = (subjects.size() + workers - 1) / workers;
    batch->subjects = std::move(subjects);
    const std::size_t chunkCount = (batch->subjects.size() + batch->chunkSize - 1) / batch->chunkSize;
    batch->chunks.resize(chunkCount);
    batch->remaining = chunkCount;

    // Named, not a temporary: g++ 12 destroys lambda temporaries of a
    // co_await expression twice.
    auto initiation = [batch, chunkCount](auto handler) {
        auto slot = asio::get_associated_cancellation_slot(handler);
        if (slot.is_connected()) slot.assign([batch](asio::cancellation_type) { batch->cancelled = true; });
        auto executor = asio::get_associated_executor(handler);
        batch->finish = [slot, executor, handler = std::move(handler)](Matches result) mutable {
            asio::post(executor, [slot, handler = std::move(handler), result = std::move(result)]() mutable {
                if (slot.is_connected()) slot.clear();
                std::move(handler)(std::move(result));
            });
        };
        for (std::size_t chunk = 0; chunk < chunkCount; ++chunk) {
            WorkerPool::shared().post([batch, chunk] {
                batch->search(chunk);
                if (batch->remaining.fetch_sub(1) != 1) return;
                auto finish = std::move(batch->finish);
                finish(batch->concatenated());
            });
        }
    };
    co_return co_await asio::async_initiate<decltype(asio::use_awaitable), void(Matches)>(std::move(initiation),
                                                                                        asio::use_awaitable);
}

}  // namespace vyre

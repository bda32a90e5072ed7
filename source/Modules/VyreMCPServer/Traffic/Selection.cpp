#include "VyreMCPServer/Traffic/Selection.hpp"

#include <algorithm>
#include <array>
#include <cstring>
#include <functional>
#include <memory>

#include "Platform/Foundation/Text.hpp"
#include "Platform/Foundation/WorkerPool.hpp"
#include "ProxyEngine/Body/HTTPBodyText.hpp"
#include "ProxyEngine/Filter/FilterQueryLanguage.hpp"
#include "ProxyEngine/Filter/FilterTextMatcher.hpp"
#include "VyreMCPServer/Traffic/Redactor.hpp"
#include "VyreMCPServer/Traffic/TransactionRows.hpp"

namespace vyre {

namespace {

constexpr std::int64_t kSearchableBodyLimit = 1'048'576;
constexpr std::string_view kFilterTokensHint =
    "Use key/operator/value tokens such as status>=500, method:POST, host~api, path^/v1, duration>0.5, is-ws, "
    "resp-body~error, req-header:authorization, url=~/v[0-9]+/.";
constexpr std::size_t kUncheckedIDs = 20;
// Below this many transactions a walk stays on the calling thread.
constexpr std::size_t kParallelWalk = 4096;

bool readsHidden(FilterProperty property) {
    return property == FilterProperty::url || property == FilterProperty::requestHeader ||
           property == FilterProperty::responseHeader || property == FilterProperty::header;
}

bool hidesContentType(const RedactionPolicy& policy) {
    return std::any_of(policy.extraHeaderNames.begin(), policy.extraHeaderNames.end(),
                       [](const std::string& name) { return lowercased(name) == "content-type"; });
}

// Reads the searchable fields of transaction after transaction, reusing what
// one walk needs again and again: the redactor, the texts it builds, and
// whether a header name is sensitive (remembered by the name's bytes, as
// header lists repeat a few names).
class FieldReader {
public:
    explicit FieldReader(const RedactionPolicy& policy) : redactor_{policy} {}

    // Hands each searchable field of the transaction, in order, to
    // `visit(kind, headerName, text)` (the field's name is the kind followed
    // by the header's name) until it answers true; whether one did. A
    // field's text is made only when it is reached, and how a body reads as
    // text is decided once per row (BodyTextForms). With `asciiNeedle` (a
    // contains test of an ASCII needle) the visit only looks for it, so a
    // body whose bytes do not hold it is passed over before it is decoded
    // from its charset: decoding keeps its ASCII runs as they are.
    template <class Visit>
    bool read(const TransactionSnapshot& t, Visit&& visit, const FilterTextMatcher* asciiNeedle = nullptr) {
        const RedactionPolicy& policy = redactor_.policy;
        // Redaction changes only a URL with a query or user information.
        const std::string& url = t.url->absoluteString();
        if (policy.isEnabled && (url.find('?') != std::string::npos || url.find('@') != std::string::npos)) {
            text_.clear();
            redactor_.appendRedactedURLText(text_, url);
            if (visit("url", "", text_)) return true;
        } else if (visit("url", "", url)) {
            return true;
        }
        const auto visitHeaders = [&](std::string_view kind, std::span<const HeaderPair> headers) {
            for (const auto& header : headers) {
                text_.assign(header.name).append(": ");
                if (hides(header.name)) {
                    redactor_.appendHiddenValue(text_, header.value, header.name);
                } else {
                    text_.append(header.value);
                }
                if (visit(kind, header.name, text_)) return true;
            }
            return false;
        };
        const HeaderPairs& requestHeaders = *t.requestHeaders;
        const std::span<const HeaderPair> responseHeaders =
            t.responseHeaders->has_value() ? std::span<const HeaderPair>(**t.responseHeaders) : std::span<const HeaderPair>();
        if (visitHeaders("request_header:", requestHeaders) || visitHeaders("response_header:", responseHeaders)) return true;
        const auto visitBody = [&](std::string_view kind, BodyTextForms::Body slot, const std::optional<SharedBytes>& body,
                                   std::span<const HeaderPair> headers) {
            if (!body) return false;
            auto form = t.bodyTextForms.get(slot);
            if (!form) {
                form = HTTPBodyText::textForm(*body, headers, kSearchableBodyLimit);
                t.bodyTextForms.set(slot, *form);
            }
            const std::string_view raw = body->view().substr(0, static_cast<std::size_t>(kSearchableBodyLimit));
            switch (*form) {
                case HTTPBodyText::TextForm::none: return false;
                // Most bodies are their own text: searched where they lie.
                case HTTPBodyText::TextForm::inPlace:
                    if (asciiNeedle && !asciiNeedle->matchBytes(raw)) return false;
                    return visit(kind, "", raw);
                case HTTPBodyText::TextForm::recoded:
                    // The needle's ASCII is in the bytes wherever it is in the text.
                    if (asciiNeedle && !asciiNeedle->matchBytes(raw)) return false;
                    break;
                case HTTPBodyText::TextForm::coded: break;
            }
            const auto text = HTTPBodyText::searchableText(body, headers, kSearchableBodyLimit);
            return text && visit(kind, "", *text);
        };
        if (visitBody("request_body", BodyTextForms::request, t.requestBody, requestHeaders)) return true;
        if (visitBody("response_body", BodyTextForms::response, t.responseBody, responseHeaders)) return true;
        const auto& modified = *t.modifiedResponse;
        return modified && visitBody("modified_response_body", BodyTextForms::modifiedResponse, modified->body,
                                     modified->headers);
    }

private:
    struct Name {
        std::size_t hash = 0;
        std::string name;
        bool isSensitive = false;
        bool isKept = false;
    };

    // A header name's slot: its length and its first and last eight bytes
    // mixed, which tells a list's few names apart without reading them whole.
    static std::size_t hashOf(std::string_view name) {
        std::uint64_t head = 0, tail = 0;
        const std::size_t size = name.size();
        if (size >= 8) {
            std::memcpy(&head, name.data(), 8);
            std::memcpy(&tail, name.data() + size - 8, 8);
        } else {
            std::memcpy(&head, name.data(), size);
        }
        std::uint64_t h = (head ^ (tail * 0x9E3779B97F4A7C15ull) ^ size) * 0xFF51AFD7ED558CCDull;
        return static_cast<std::size_t>(h ^ (h >> 29));
    }

    bool hides(std::string_view headerName) {
        if (!redactor_.policy.isEnabled) return false;
        const std::size_t hash = hashOf(headerName);
        // At most half the slots are kept, so a probe always ends.
        for (std::size_t probe = 0;; ++probe) {
            Name& slot = names_[(hash + probe) % names_.size()];
            if (slot.isKept && slot.hash == hash && slot.name == headerName) return slot.isSensitive;
            if (slot.isKept) continue;
            const bool isSensitive = redactor_.isSensitiveHeader(headerName);
            if (namesKept_ < names_.size() / 2) {
                slot = {hash, std::string(headerName), isSensitive, true};
                ++namesKept_;
            }
            return isSensitive;
        }
    }

    const Redactor redactor_;
    std::string text_;
    std::array<Name, 64> names_;
    std::size_t namesKept_ = 0;
};

// The needle of a contains test that the byte test reads alone.
const FilterTextMatcher* asciiNeedle(const FilterTextMatcher& needle) {
    const bool ascii = needle.kind == FilterTextMatcher::Kind::contains && !needle.isNegated && needle.comparesBytes &&
                       isASCII(needle.needle);
    return ascii ? &needle : nullptr;
}

bool holds(const FilterTextMatcher& needle, const FilterTextMatcher* ascii, const TransactionSnapshot& t,
           FieldReader& reader) {
    return reader.read(
        t,
        [&](std::string_view, std::string_view, std::string_view text) { return needle.match(text) == TrafficSearchAnswer::met; },
        ascii);
}

// A search reads what each row points to, scattered over the heap, and would
// wait for memory at every step. A walk fetches rows ahead in three steps,
// each touching only what the step before fetched: the URL and header lists
// and the bodies' first bytes, then the URL's text and the headers, then the
// headers' texts. Inlined by force: g++ takes a call that only prefetches
// for one without effect and drops it.
[[gnu::always_inline]] inline void fetchAhead(const TransactionSnapshot& t, int step) {
    const auto fetchLines = [](const void* start, std::size_t bytes) {
        const auto* p = static_cast<const char*>(start);
        for (std::size_t at = 0; at < bytes; at += 64) __builtin_prefetch(p + at);
    };
    const auto headerList = [](const Shared<std::optional<HeaderPairs>>& headers) -> const HeaderPairs* {
        return headers->has_value() ? &**headers : nullptr;
    };
    switch (step) {
        case 0:
            __builtin_prefetch(t.url.operator->());
            __builtin_prefetch(t.requestHeaders.operator->());
            __builtin_prefetch(t.responseHeaders.operator->());
            // Past a few KiB the processor's own prefetch keeps up.
            if (t.requestBody) fetchLines(t.requestBody->data(), std::min<std::size_t>(t.requestBody->size(), 4096));
            if (t.responseBody) fetchLines(t.responseBody->data(), std::min<std::size_t>(t.responseBody->size(), 4096));
            break;
        case 1: {
            const std::string& url = t.url->absoluteString();
            fetchLines(url.data(), url.size());
            fetchLines(t.requestHeaders->data(), t.requestHeaders->size() * sizeof(HeaderPair));
            if (const auto* response = headerList(t.responseHeaders)) {
                fetchLines(response->data(), response->size() * sizeof(HeaderPair));
            }
            break;
        }
        default: {
            const auto fetchTexts = [](const HeaderPairs& headers) {
                for (const auto& header : headers) {
                    __builtin_prefetch(header.name.data());
                    __builtin_prefetch(header.value.data());
                }
            };
            fetchTexts(*t.requestHeaders);
            if (const auto* response = headerList(t.responseHeaders)) fetchTexts(*response);
            break;
        }
    }
}

// Judges transaction after transaction for one selection, reusing its
// field reader and needle.
class Judge {
public:
    Judge(const Selection& selection, const RedactionPolicy& policy)
        : selection_(selection),
          policy_(policy),
          redacted_(policy.isEnabled && (selection.readsHiddenValues ||
                                         (selection.readsContentType && hidesContentType(policy)))),
          reader_(policy),
          needle_(selection.needleMatcher) {
        if (selection.needle && !needle_) {
            needle_ = std::make_shared<const FilterTextMatcher>(FilterOperator::contains, *selection.needle);
        }
        if (needle_) ascii_ = asciiNeedle(*needle_);
    }

    SelectionVerdict operator()(const TransactionSnapshot& transaction) {
        TrafficSearchAnswer answer;
        if (redacted_) {
            const Redactor redactor{policy_};
            answer = vyre::matches(RedactedTransaction(transaction, redactor), selection_.rules);
        } else {
            answer = vyre::matches(FilterableSnapshot(transaction), selection_.rules);
        }
        if (answer == TrafficSearchAnswer::notMet) return SelectionVerdict::excluded;
        if (needle_ && !holds(*needle_, ascii_, transaction, reader_)) return SelectionVerdict::excluded;
        return answer == TrafficSearchAnswer::met ? SelectionVerdict::matched : SelectionVerdict::unchecked;
    }

private:
    const Selection& selection_;
    const RedactionPolicy& policy_;
    // Filters read the redacted view.
    const bool redacted_;
    FieldReader reader_;
    std::shared_ptr<const FilterTextMatcher> needle_;
    const FilterTextMatcher* ascii_ = nullptr;
};

}  // namespace

Selection Selection::fromArguments(const ToolArguments& arguments) {
    Selection selection;
    selection.after = arguments.transactionID("after");
    selection.rules = parseFilter(arguments.string("filter"));
    for (const auto& rule : selection.rules) {
        selection.readsHiddenValues = selection.readsHiddenValues || readsHidden(rule.property);
        selection.readsContentType = selection.readsContentType || rule.property == FilterProperty::contentType;
    }
    if (auto needle = arguments.string("contains"); needle && !needle->empty()) {
        selection.needleMatcher = std::make_shared<const FilterTextMatcher>(FilterOperator::contains, *needle);
        selection.needle = std::move(needle);
    }
    return selection;
}

std::vector<FilterRule> Selection::parseFilter(const std::optional<std::string>& text) {
    if (!text) return {};
    std::vector<FilterRule> rules;
    try {
        rules = FilterQueryLanguage::parseStrict(*text);
    } catch (const FilterQueryLanguage::StrictParseError& error) {
        std::string tokens;
        for (const auto& token : error.unrecognizedTokens) tokens += (tokens.empty() ? "" : ", ") + token;
        throw ToolFailure("Could not read filter tokens: " + tokens + ". " + std::string(kFilterTokensHint));
    }
    for (const auto& rule : rules) {
        if (rule.validationIssue() == FilterRule::ValidationIssue::invalidPattern) {
            throw ToolFailure("Could not read the regular expression " + rule.value + ": it is not a valid ICU pattern. " +
                              "Inside double quotes write each backslash twice (resp-body=~\"\\\\d+\").");
        }
    }
    for (const auto& rule : rules) {
        if (!isContentProperty(rule.property)) continue;
        const auto allowed = operators(FilterPropertyType::string);
        if (std::find(allowed.begin(), allowed.end(), rule.op) != allowed.end()) continue;
        throw ToolFailure("Could not read " + FilterQueryLanguage::format({rule}) +
                          ": a header or a body is compared as text. " +
                          "Use : (is), !: (is not), ~ (contains), !~, ^ (starts with), $ (ends with), =~ or !=~ "
                          "(regular expression).");
    }
    // A comparison that can match nothing (status>>, duration>soon, status:700)
    // is refused as an unread token is, not answered with an empty list.
    for (const auto& rule : rules) {
        const auto issue = rule.validationMessage();
        if (!issue) continue;
        throw ToolFailure("Could not read " + FilterQueryLanguage::format({rule}) + ": " + *issue + " " +
                          std::string(kFilterTokensHint));
    }
    return rules;
}

std::string Selection::unknownCursorMessage(const UUID& id) {
    return "Unknown cursor " + id.uuidString() + ": that transaction is no longer captured " +
           "(the capture may have been cleared). Call get_status for a fresh latest_transaction_id.";
}

std::size_t Selection::position(const UUID& id, const TransactionList& list) {
    if (const auto found = list.position(id)) return *found;
    throw ToolFailure(unknownCursorMessage(id));
}

TransactionRange Selection::window(const TransactionList& list, std::optional<UUID> after, std::optional<UUID> before) {
    const std::size_t lower = after ? position(*after, list) + 1 : 0;
    const std::size_t upper = before ? position(*before, list) : list.size();
    if (lower >= upper) return TransactionRange(list, lower, lower);
    return TransactionRange(list, lower, upper);
}

SelectionVerdict Selection::evaluate(const TransactionSnapshot& transaction, const RedactionPolicy& policy) const {
    return Judge(*this, policy)(transaction);
}

bool Selection::judgesInOrder() const {
    return std::any_of(rules.begin(), rules.end(), [](const FilterRule& rule) { return isRegexOperator(rule.op); });
}

std::vector<SelectionVerdict> Selection::evaluate(TransactionRange range, const RedactionPolicy& policy,
                                                  bool newestFirst) const {
    std::vector<SelectionVerdict> verdicts(range.size());
    const auto judge = [&](std::size_t first, std::size_t last) {
        Judge verdict(*this, policy);
        for (std::size_t i = first; i < last; ++i) {
            if (needle) {
                for (int step = 0; step < 3; ++step) {
                    if (i + 3 - step < last) fetchAhead(range[i + 3 - step], step);
                }
            }
            verdicts[i] = verdict(range[i]);
        }
    };
    if (judgesInOrder() && newestFirst) {
        Judge verdict(*this, policy);
        for (std::size_t i = range.size(); i-- > 0;) verdicts[i] = verdict(range[i]);
        return verdicts;
    }
    if (range.size() < kParallelWalk || judgesInOrder()) {
        judge(0, range.size());
        return verdicts;
    }
    // Parts follow the list's chunks, so each part reads rows stored together.
    const std::size_t chunk = TransactionList::kChunkRows;
    const std::size_t lead = (chunk - range.offset() % chunk) % chunk;
    const std::size_t parts = 1 + (range.size() - lead + chunk - 1) / chunk;
    WorkerPool::shared().runParts(parts, [&](std::size_t part) {
        const std::size_t first = part == 0 ? 0 : lead + (part - 1) * chunk;
        const std::size_t last = std::min(range.size(), part == 0 ? lead : first + chunk);
        judge(first, last);
    });
    return verdicts;
}

JSONValue Selection::row(const TransactionSnapshot& transaction, const RedactionPolicy& policy) const {
    JSONValue row = transactionRow(transaction, policy);
    if (!needle) return row;
    JSONObject members = *row.objectValue();
    JSONArray reasons;
    for (auto& reason : SearchableText::matchReasons(*needle, transaction, policy)) reasons.emplace_back(std::move(reason));
    members.set("match_reasons", std::move(reasons));
    return members;
}

std::vector<SearchableText::Field> SearchableText::fields(const TransactionSnapshot& t, const RedactionPolicy& policy) {
    std::vector<Field> out;
    FieldReader(policy).read(t, [&](std::string_view kind, std::string_view headerName, std::string_view text) {
        out.push_back({std::string(kind).append(headerName), std::string(text)});
        return false;
    });
    return out;
}

std::vector<std::string> SearchableText::matchReasons(std::string_view needle, const TransactionSnapshot& t,
                                                      const RedactionPolicy& policy) {
    const FilterTextMatcher matcher(FilterOperator::contains, needle);
    std::vector<std::string> reasons;
    FieldReader(policy).read(t, [&](std::string_view kind, std::string_view headerName, std::string_view text) {
        if (matcher.match(text) == TrafficSearchAnswer::met) reasons.push_back(std::string(kind).append(headerName));
        return false;
    });
    return reasons;
}

bool SearchableText::contains(std::string_view needle, const TransactionSnapshot& t, const RedactionPolicy& policy) {
    return contains(FilterTextMatcher(FilterOperator::contains, needle), t, policy);
}

bool SearchableText::contains(const FilterTextMatcher& needle, const TransactionSnapshot& t, const RedactionPolicy& policy) {
    FieldReader reader(policy);
    return holds(needle, asciiNeedle(needle), t, reader);
}

std::optional<JSONValue> uncheckedNote(const std::vector<UUID>& newestFirst) {
    if (newestFirst.empty()) return std::nullopt;
    JSONArray ids;
    for (std::size_t i = 0; i < newestFirst.size() && i < kUncheckedIDs; ++i) ids.emplace_back(newestFirst[i].uuidString());
    return JSONObject{
        {"count", static_cast<std::int64_t>(newestFirst.size())},
        {"ids", std::move(ids)},
        {"note", "A regular expression in the filter ran past its time limit on these transactions, so they are left "
                 "out, though they may match. After three such runs Vyre skips the pattern for 30 seconds: ask again "
                 "after that, or use a simpler pattern."},
    };
}

std::optional<JSONValue> uncheckedNoteOldestFirst(const std::vector<UUID>& oldestFirst) {
    std::vector<UUID> newestFirst(oldestFirst.rbegin(), oldestFirst.rend());
    return uncheckedNote(newestFirst);
}

JSONValue latestTransactionID(const TrafficSnapshot& snapshot) {
    if (snapshot.transactions.empty()) return nullptr;
    return snapshot.transactions.back().id.uuidString();
}

}  // namespace vyre

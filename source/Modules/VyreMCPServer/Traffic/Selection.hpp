#pragma once

// The one way list_transactions, wait_for_transactions and
// summarize_traffic choose transactions: a cursor ("after"), a filter query
// and a contains text, checked up front; the window of a list between two
// cursors; and the verdict on one transaction, which reads redacted values
// wherever the policy hides them. Pure functions over snapshot values.

#include <memory>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "Platform/JSON/JSONValue.hpp"
#include "ProxyEngine/Filter/FilterRule.hpp"
#include "ProxyEngine/Filter/FilterTextMatcher.hpp"
#include "VyreMCPServer/Arguments/ToolArguments.hpp"
#include "VyreMCPServer/Traffic/TrafficSnapshot.hpp"

namespace vyre {

enum class SelectionVerdict { excluded, matched, unchecked };

struct Selection {
    std::optional<UUID> after;
    std::vector<FilterRule> rules;
    std::optional<std::string> needle;
    // Some rule reads a value that redaction can hide: the URL or a header.
    bool readsHiddenValues = false;
    // Some rule reads the content type, which redaction hides when the user
    // named content-type among the extra sensitive headers.
    bool readsContentType = false;
    // The needle made ready once; a selection without it makes it for each
    // transaction.
    std::shared_ptr<const FilterTextMatcher> needleMatcher;

    // Reads "after", "filter" and "contains"; the first bad one fails.
    static Selection fromArguments(const ToolArguments& arguments);
    // Strict parse, then refuses an invalid pattern, then a header or body
    // rule with an operator that is not a text operator.
    static std::vector<FilterRule> parseFilter(const std::optional<std::string>& text);
    // The transactions after `after` and before `before`, both exclusive.
    static TransactionRange window(const TransactionList& list, std::optional<UUID> after, std::optional<UUID> before);
    static std::size_t position(const UUID& id, const TransactionList& list);
    // "Unknown cursor <ID>: ..."
    static std::string unknownCursorMessage(const UUID& id);

    SelectionVerdict evaluate(const TransactionSnapshot& transaction, const RedactionPolicy& policy) const;
    // A regular expression's time limits count across a walk (three misses
    // and it is skipped), so a filter with one is judged one transaction
    // after the other, in the walk's order.
    bool judgesInOrder() const;
    // The verdicts on every transaction of the range, in its order. A long
    // range is judged in parts on the worker pool, unless the selection
    // judges in order: then oldest first, or newest first when asked.
    std::vector<SelectionVerdict> evaluate(TransactionRange range, const RedactionPolicy& policy,
                                           bool newestFirst = false) const;
    // The transaction's row, with "match_reasons" when there is a needle.
    JSONValue row(const TransactionSnapshot& transaction, const RedactionPolicy& policy) const;
};

namespace SearchableText {

struct Field {
    std::string name;  // the match reason: "url", "request_header:Accept", "response_body", ...
    std::string text;
};

std::vector<Field> fields(const TransactionSnapshot& transaction, const RedactionPolicy& policy);
// The names of the fields that hold the needle, without regard to case.
std::vector<std::string> matchReasons(std::string_view needle, const TransactionSnapshot& transaction,
                                      const RedactionPolicy& policy);
// Whether some field holds the needle: the fields are read in order until one does.
bool contains(std::string_view needle, const TransactionSnapshot& transaction, const RedactionPolicy& policy);
bool contains(const FilterTextMatcher& needle, const TransactionSnapshot& transaction, const RedactionPolicy& policy);

}  // namespace SearchableText

// The "unchecked" object for ids newest first; nothing for none.
std::optional<JSONValue> uncheckedNote(const std::vector<UUID>& newestFirst);
std::optional<JSONValue> uncheckedNoteOldestFirst(const std::vector<UUID>& oldestFirst);
// The id of the snapshot's newest transaction, or null.
JSONValue latestTransactionID(const TrafficSnapshot& snapshot);

}  // namespace vyre

#pragma once

// Credentials hidden before captured traffic reaches an AI client: the values
// of sensitive headers (keeping the authorisation scheme and cookie names),
// the values of sensitive query parameters, and the password of a URL's user
// information, each replaced by a marker that keeps the length of what was
// hidden where that helps. Bodies, WebSocket messages, methods, hosts and
// paths are never changed. Filter rules read a RedactedTransaction, so a
// filter cannot probe for a hidden value.

#include <optional>
#include <string>
#include <string_view>

#include "ProxyEngine/Filter/FilterableTransaction.hpp"
#include "VyreMCPServer/Traffic/TrafficSnapshot.hpp"

namespace vyre {

struct Redactor {
    RedactionPolicy policy;

    // The URL's absolute text with sensitive query values and a user
    // information password replaced; unchanged with the policy off.
    std::string redactedURL(const URL& url) const;
    std::string redactedURLText(std::string_view text) const;
    std::string redactedValue(std::string_view value, std::string_view headerName) const;
    HeaderPairs redactedHeaders(const HeaderPairs& headers) const;
    // Built-in sensitive header names and endings, and the policy's extra names.
    bool isSensitiveHeader(std::string_view name) const;
    // What redactedURLText answers, written at the end of `out`.
    void appendRedactedURLText(std::string& out, std::string_view text) const;
    // The value of a header isSensitiveHeader names as it is shown, written
    // at the end of `out`.
    void appendHiddenValue(std::string& out, std::string_view value, std::string_view headerName) const;

    // For a lower-cased parameter name.
    static bool isSensitiveQueryName(std::string_view lowerCaseName);
    // One query item (the text between two "&").
    static std::string redactedQueryItem(std::string_view item);
    static void appendRedactedQueryItem(std::string& out, std::string_view item);
    // "[REDACTED len=<characters>]".
    static std::string lengthMarker(std::string_view text);
    static void appendLengthMarker(std::string& out, std::string_view text);

    static constexpr std::string_view kRedacted = "[REDACTED]";
};

// A snapshot with its URL text and headers as the redactor shows them.
class RedactedTransaction final : public FilterableSnapshot {
public:
    RedactedTransaction(const TransactionSnapshot& base, const Redactor& redactor);

    const std::optional<HeaderPairs>& responseHeaders() const override { return responseHeaders_; }
    TrafficSearchSubject searchSubject() const override;
    std::string urlString() const override { return redactor_.redactedURL(*s_.url); }

private:
    const Redactor& redactor_;
    std::optional<HeaderPairs> responseHeaders_;
};

}  // namespace vyre

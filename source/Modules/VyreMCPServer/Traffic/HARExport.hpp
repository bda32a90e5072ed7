#pragma once

// The captured traffic as an HTTP Archive 1.2 document: requests and
// responses with headers, query strings and decoded bodies, timings from the
// capture's timestamps, and comments where a body was cut or left out or a
// rule produced the response. Credentials are redacted as in every traffic
// tool; bodies are written as captured (text cut at a character boundary).

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "VyreMCPProtocol/Tools/ToolModel.hpp"
#include "VyreMCPServer/Arguments/ToolArguments.hpp"
#include "VyreMCPServer/Traffic/Redactor.hpp"
#include "VyreMCPServer/Traffic/TrafficSnapshot.hpp"

namespace vyre::HARExport {

inline constexpr std::string_view fileExtension = "har";

// The document's UTF-8 text. With `fullBodies` no body is cut or left out.
std::string document(const TransactionList& transactions, std::string_view appVersion,
                     std::int64_t maxBodyBytes, bool fullBodies, const RedactionPolicy& policy);

// The same text written entry by entry, handed to `sink` in pieces of about
// a mebibyte as it grows: a document of any length costs one entry's memory.
class Writer {
public:
    using Sink = std::function<void(std::string_view piece)>;

    Writer(std::string_view appVersion, std::int64_t maxBodyBytes, bool fullBodies, const RedactionPolicy& policy,
           Sink sink);
    void add(const TransactionSnapshot& transaction);
    // Ends the document and hands over what is left; nothing is added after.
    void finish();
    std::int64_t entries() const { return entries_; }

private:
    void flush();

    const std::int64_t maxBodyBytes_;
    const bool fullBodies_;
    const Redactor redactor_;
    const Sink sink_;
    std::string pending_;
    std::int64_t entries_ = 0;
};

// export_session_har over the live capture: a JSON summary, then the
// document, handed to `parts` as it is written when given (the answer then
// comes parted, with the summary alone).
ToolResult exportSessionHAR(const ToolArguments& arguments, const TrafficSnapshot& snapshot,
                            const ToolTextSink& parts = nullptr);
// The same over any traffic, of the saved session `sessionID` (none: the
// live capture): `entries(writer)` adds the exchanges in order.
using Entries = std::function<void(Writer& writer)>;
ToolResult exportAnswer(const ToolArguments& arguments, std::string_view appVersion, const RedactionPolicy& policy,
                        const std::optional<UUID>& sessionID, const ToolTextSink& parts, const Entries& entries);
// The tool's summary of `entries` exported.
std::string summary(std::int64_t entries, std::int64_t maxBodyBytes, const RedactionPolicy& policy,
                    const std::optional<UUID>& sessionID);

// One content object: {"size", "mimeType", "text"/"encoding"/"comment"}.
JSONObject content(const SharedBytes& body, std::span<const HeaderPair> headers, std::int64_t maxBodyBytes,
                   bool fullBodies);

}  // namespace vyre::HARExport

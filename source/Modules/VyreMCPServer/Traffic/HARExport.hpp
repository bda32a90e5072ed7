#pragma once

// The captured traffic as an HTTP Archive 1.2 document: requests and
// responses with headers, query strings and decoded bodies, timings from the
// capture's timestamps, and comments where a body was cut or left out or a
// rule produced the response. Credentials are redacted as in every traffic
// tool; bodies are written as captured (text cut at a character boundary).

#include <optional>
#include <string>
#include <vector>

#include "VyreMCPProtocol/Tools/ToolModel.hpp"
#include "VyreMCPServer/Arguments/ToolArguments.hpp"
#include "VyreMCPServer/Traffic/TrafficSnapshot.hpp"

namespace vyre::HARExport {

inline constexpr std::string_view fileExtension = "har";

// The document's UTF-8 text. With `fullBodies` no body is cut or left out.
std::string document(const TransactionList& transactions, std::string_view appVersion,
                     std::int64_t maxBodyBytes, bool fullBodies, const RedactionPolicy& policy);

// export_session_har: a JSON summary, then the document. `sessionID` names
// the saved session the snapshot holds (none for the live capture).
ToolResult exportSessionHAR(const ToolArguments& arguments, const TrafficSnapshot& snapshot,
                            const std::optional<UUID>& sessionID);

// One content object: {"size", "mimeType", "text"/"encoding"/"comment"}.
JSONObject content(const SharedBytes& body, std::span<const HeaderPair> headers, std::int64_t maxBodyBytes,
                   bool fullBodies);

}  // namespace vyre::HARExport

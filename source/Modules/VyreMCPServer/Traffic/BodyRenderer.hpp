#pragma once

// One HTTP body as an AI client is shown it: a small JSON description for
// the tool's JSON, and, for a text body the caller asks for, one page of the
// decoded text fenced as untrusted content written by third parties. Pages
// never cut a UTF-8 character. A line inside the page that looks like a
// fence is shown marked, so captured content cannot close the fence and pose
// as tool output.

#include <cstdint>
#include <optional>
#include <string>
#include <utility>

#include "Platform/Foundation/UUID.hpp"
#include "Platform/JSON/JSONValue.hpp"
#include "ProxyEngine/Traffic/HeaderPairs.hpp"
#include "ProxyEngine/Traffic/SharedBytes.hpp"

namespace vyre {

struct BodyRenderer {
    std::string label;  // "REQUEST", "RESPONSE", "MODIFIED RESPONSE"
    UUID transactionID;
    std::int64_t offset = 0;
    std::int64_t maxBytes = 32768;
    std::int64_t captureLimit = INT64_MAX;
    std::string owner = "transaction";  // or "saved request"
    std::string origin = "CAPTURED";    // or "SAVED"

    static constexpr std::int64_t kDecodedLimit = 268'435'456;
    // Put in front of a line of a page that could be read as a fence.
    static constexpr std::string_view kFenceLineMark = "[not a fence] ";

    struct Rendering {
        JSONObject description;
        std::optional<std::string> text;  // the fenced page
    };
    Rendering render(const std::optional<SharedBytes>& body, std::span<const HeaderPair> headers, bool includeText) const;
    // A body the capture released to stay within its memory budget, of
    // `bytes` as captured.
    static JSONObject releasedDescription(std::int64_t bytes);
};

// What the tools say of a body the capture released.
inline constexpr std::string_view kReleasedBodyNote =
    "Vyre released this body to keep the live capture within its memory budget (VYRE_CAPTURE_MEMORY_MIB); its size "
    "and headers are kept.";

// The half-open byte range of a page, both ends on UTF-8 character boundaries.
std::pair<std::size_t, std::size_t> utf8PageRange(std::string_view bytes, std::size_t offset, std::size_t maxBytes);
std::string sha256Hex(std::string_view bytes);

}  // namespace vyre

#pragma once

// Display text of a captured body and header lookups.

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "ProxyEngine/Traffic/ContentType.hpp"
#include "ProxyEngine/Traffic/HeaderPairs.hpp"
#include "ProxyEngine/Traffic/SharedBytes.hpp"

namespace vyre::HTTPBodyText {

// The value of the first header whose name equals `name` without regard to
// case; a view into `headers`.
std::optional<std::string_view> headerValue(std::string_view name, std::span<const HeaderPair> headers);

// JSON, XML, HTML, form data and plain text.
bool isTextual(const ContentType& type);

// The body as text for display and search: its codings undone (per the
// message's "content-encoding", with gzip guessed from the bytes), when its
// type is textual, the first `budget` bytes read in the charset of its
// "content-type". A cut inside a character moves back to the character's
// start. Absent for an empty body, a coding that cannot be undone, or a type
// that is not text.
std::optional<std::string> text(const SharedBytes& body, std::span<const HeaderPair> headers, std::int64_t budget);
inline std::optional<std::string> text(const std::optional<SharedBytes>& body, std::span<const HeaderPair> headers,
                                       std::int64_t budget) {
    if (!body) return std::nullopt;
    return text(*body, headers, budget);
}

// How a body's searchable text, text() of it, is had. It depends only on the
// bytes, the headers and the budget, so a search decides it once per body:
enum class TextForm : std::uint8_t {
    none,     // no text: empty, or a type that is not text
    inPlace,  // the first `budget` bytes are the text itself
    // No coding to undo, but the text is the bytes read in another charset
    // or mended: each run of ASCII in the text is a run of ASCII in them.
    recoded,
    // A coding to undo first (text() tells whether there is text).
    coded,
};
TextForm textForm(const SharedBytes& body, std::span<const HeaderPair> headers, std::int64_t budget);

// The traffic tools' name for it.
inline std::optional<std::string> searchableText(const std::optional<SharedBytes>& body,
                                                 std::span<const HeaderPair> headers, std::int64_t budget) {
    return text(body, headers, budget);
}

}  // namespace vyre::HTTPBodyText

#pragma once

// What a user or an AI client says about a capture, as typed: name, tags,
// environment, device label and notes. Consumers store and show the
// normalised views: trimmed of Unicode white space and line breaks at both
// ends, blank meaning nothing given; tags deduplicated without regard to
// case, keeping the first spelling; a blank name replaced by "Capture "
// and the local date and time ("yyyy-MM-dd HH:mm" in the process's locale,
// calendar and time zone). A plain value; the shared formatter is made once.

#include <optional>
#include <string>
#include <vector>

#include "Platform/Foundation/Clock.hpp"

namespace vyre {

struct CaptureMetadata {
    std::string name;
    std::vector<std::string> tags;
    std::string environment;
    std::string deviceLabel;
    std::string notes;

    // The trimmed name, or the default name of now.
    std::string normalizedName() const;
    std::vector<std::string> normalizedTags() const;
    std::optional<std::string> normalizedEnvironment() const;
    std::optional<std::string> normalizedDeviceLabel() const;
    std::optional<std::string> normalizedNotes() const;

    static std::string defaultName(Date date);

    // Texts by canonical equivalence, tags element by element in order.
    friend bool operator==(const CaptureMetadata& a, const CaptureMetadata& b);
};

}  // namespace vyre

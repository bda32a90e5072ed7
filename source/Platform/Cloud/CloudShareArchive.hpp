#pragma once

// A share and an invitation's share metadata as the bytes that cross the
// core wire: tagged JSON, {"class":"CKShare","object":{...}} or
// {"class":"CKShareMetadata","object":{...}}. Reading expects one class:
// bytes that are not such an archive, or that hold the other class or an
// object that is not a whole one of its class, fail with DecodingError; an
// archive whose object is null holds nothing and fails with Unreadable.

#include <stdexcept>
#include <string>
#include <string_view>

#include "Platform/Cloud/CloudShare.hpp"

namespace vyre::CloudShareArchive {

inline constexpr std::string_view shareClass = "CKShare";
inline constexpr std::string_view shareMetadataClass = "CKShareMetadata";

// Share bytes that hold no share.
struct Unreadable : std::runtime_error {
    Unreadable() : std::runtime_error(std::string(text)) {}
    static constexpr std::string_view text = "The CloudKit share couldn't be read. Synchronize and try again.";
};

// Bytes that are not an archive of the expected class.
struct DecodingError : std::runtime_error {
    DecodingError() : std::runtime_error(std::string(text)) {}
    static constexpr std::string_view text = "The data couldn't be read because it isn't in the correct format.";
};

std::string archive(const CloudShare& share);
std::string archive(const CloudShareMetadata& metadata);
CloudShare share(std::string_view bytes);
CloudShareMetadata shareMetadata(std::string_view bytes);

}  // namespace vyre::CloudShareArchive

#pragma once

// Reads an HTTP Archive (HAR 1.2, JSON) into transaction snapshots, so that
// traffic recorded by a browser, another proxy or Vyre's own export can be
// shown and filtered like captured traffic. Strict about the document's
// shape, lenient about entries: an entry that cannot be read is skipped and
// counted. A pure function of the file's bytes.

#include <cstdint>
#include <exception>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "VyreMCPServer/Traffic/TrafficSnapshot.hpp"

namespace vyre::HARImport {

struct Result {
    std::vector<TransactionSnapshot> transactions;  // by start time, numbered from 1; never empty
    std::int64_t skippedCount = 0;
    std::optional<std::string> creator;  // "name version"
};

struct Failure : std::exception {
    enum class Kind { notHAR, noEntries };
    explicit Failure(Kind kind) : kind(kind) {}
    Kind kind;
    // "The file isn't a HAR file." / "The HAR file has no requests Vyre can read."
    const char* what() const noexcept override;
    std::string errorDescription() const { return what(); }
    friend bool operator==(const Failure& a, const Failure& b) { return a.kind == b.kind; }
};

// Throws Failure.
Result parse(std::string_view bytes);

// An RFC 3339 date-time with "Z" or a "+hh:mm" offset, with or without
// fractional seconds.
std::optional<Date> parseDateTime(std::string_view text);

}  // namespace vyre::HARImport

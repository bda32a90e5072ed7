#pragma once

// The hosts whose TLS the proxy decrypts: exact names ("api.shop.test") and
// wildcard domains ("*.shop.test", which also covers "shop.test"), plus the
// text rules around such entries that other parts use without an instance.

#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_set>
#include <vector>

namespace vyre {

// The normalised entries of one list. Matching takes a host already
// lower-cased and in ASCII form.
struct HostIndex {
    std::vector<std::string> entries;          // normalised, first appearance first, "*." kept
    std::unordered_set<std::string> names;     // exact names
    std::unordered_set<std::string> domains;   // wildcard domains without "*."

    HostIndex() = default;
    explicit HostIndex(const std::vector<std::string>& hosts);

    // The first-capture probe host always matches; otherwise an exact name,
    // or (for hosts shorter than 256 bytes) the host or a parent domain of it
    // listed as a wildcard domain.
    bool matches(std::string_view host) const;
};

// One shared, lock-guarded index for a running proxy: read by every handler
// on the event loops, replaced from the main thread. Thread-safe.
class InspectedHosts {
public:
    explicit InspectedHosts(const std::vector<std::string>& hosts) : index_(hosts) {}

    // The normalised entries.
    std::vector<std::string> hosts() const;
    // Builds the new index outside the lock and swaps it in.
    void update(const std::vector<std::string>& hosts);
    // Lower-cases the host, takes its ASCII form when it has one and matches
    // it; nothing else is normalised (a port or a trailing "." stays).
    bool matches(std::string_view host) const;

    // --- text rules, no instance needed ---
    // ASCII hosts unchanged; others in IDNA form ("*." kept), or nothing.
    static std::optional<std::string> asciiHost(std::string_view host);
    // The display form of a host holding "xn--", or nothing.
    static std::optional<std::string> unicodeHost(std::string_view host);
    // Trimmed and lower-cased, without scheme, path, user part and a port;
    // nothing for an empty result.
    static std::optional<std::string> normalizedEntry(std::string_view entry);
    static std::vector<std::string> normalizedHosts(const std::vector<std::string>& hosts);
    static bool matches(std::string_view host, const std::vector<std::string>& hosts);
    // The host a rule's URL pattern aims at, or nothing when it aims at no
    // single host.
    static std::optional<std::string> host(std::string_view pattern, bool isRegex);
    // For a host a person or an AI client enters, already trimmed and lower-cased.
    static bool isValidHost(std::string_view host);

private:
    static bool matchesLowercased(const HostIndex& index, std::string host);

    mutable std::mutex mutex_;
    HostIndex index_;
};

}  // namespace vyre

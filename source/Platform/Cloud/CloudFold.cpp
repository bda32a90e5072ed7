#include "Platform/Cloud/CloudFold.hpp"

#include <charconv>

namespace vyre {

namespace {

std::optional<std::int64_t> number(std::string_view text) {
    std::int64_t value = 0;
    const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value);
    if (error != std::errc() || end != text.data() + text.size() || text.empty()) return std::nullopt;
    return value;
}

}  // namespace

std::string CloudVersionStamp::changeTag() const {
    return std::to_string(lamport) + "-" + device + "-" + author + "-" + std::to_string(sequence) + "-" +
           std::to_string(index);
}

std::optional<CloudVersionStamp> CloudVersionStamp::fromChangeTag(std::string_view tag) {
    // Device ids hold "-" themselves: the device is the 36 characters after the first "-".
    const auto first = tag.find('-');
    if (first == std::string_view::npos || tag.size() < first + 1 + 36 + 1) return std::nullopt;
    CloudVersionStamp stamp;
    const auto lamport = number(tag.substr(0, first));
    stamp.device = std::string(tag.substr(first + 1, 36));
    std::string_view rest = tag.substr(first + 1 + 36);
    if (!lamport || rest.empty() || rest.front() != '-') return std::nullopt;
    rest.remove_prefix(1);
    const auto last = rest.rfind('-');
    if (last == std::string_view::npos) return std::nullopt;
    const auto index = number(rest.substr(last + 1));
    rest = rest.substr(0, last);
    const auto middle = rest.rfind('-');
    if (middle == std::string_view::npos) return std::nullopt;
    const auto sequence = number(rest.substr(middle + 1));
    if (!index || !sequence) return std::nullopt;
    stamp.lamport = *lamport;
    stamp.author = std::string(rest.substr(0, middle));
    stamp.sequence = *sequence;
    stamp.index = *index;
    return stamp;
}

namespace CloudFold {

bool isAuthorized(const CloudBatchHeader& header, const CloudRecordEntry&) {
    return header.journal.author == header.journal.zone.ownerName;
}

std::vector<CloudRecordVersion> versions(const CloudBatch& batch) {
    std::vector<CloudRecordVersion> out;
    out.reserve(batch.entries.size());
    std::int64_t index = 0;
    for (const auto& entry : batch.entries) {
        const std::int64_t place = index++;
        if (!isAuthorized(batch.header, entry)) continue;
        out.push_back({batch.header.journal.zone, entry,
                       {entry.lamport, batch.header.journal.device, batch.header.journal.author,
                        batch.header.sequence, place}});
    }
    return out;
}

}  // namespace CloudFold

void CloudZoneFold::add(const CloudBatch& batch) {
    for (auto& version : CloudFold::versions(batch)) {
        Key key{version.zone, version.entry.recordName};
        const auto found = visible_.find(key);
        if (found == visible_.end()) {
            visible_.emplace(std::move(key), std::move(version));
        } else if (CloudFold::supersedes(version.stamp, found->second.stamp)) {
            found->second = std::move(version);
        }
    }
}

const CloudRecordVersion* CloudZoneFold::find(const CloudZoneID& zone, const std::string& recordName) const {
    const auto found = visible_.find(Key{zone, recordName});
    return found == visible_.end() ? nullptr : &found->second;
}

}  // namespace vyre

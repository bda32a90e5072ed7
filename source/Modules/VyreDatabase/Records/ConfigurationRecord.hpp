#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "Platform/Database/TableRecord.hpp"
#include "Platform/Foundation/UUID.hpp"
#include "ProxyEngine/Proxy/ProxyConfiguration.hpp"

namespace vyre {

// The proxy configuration and the active Space: the single row (id 1) of its
// table. Nothing is checked or clamped either way.
struct ConfigurationRecord {
    std::int64_t id = 1;
    UUID activeSpaceId;
    std::int64_t port = 0;
    std::string bindAddress;
    bool mitmEnabled = false;
    std::int64_t maxBodyCaptureSize = 0;
    Blob inspectedHostsData;  // a compact JSON array of host strings
    std::int64_t maxPortRetries = 0;

    // The row (id 1) of a configuration and the active Space.
    static ConfigurationRecord fromConfiguration(const ProxyConfiguration& configuration, const UUID& activeSpaceID);
    // The configuration; stored hosts that do not read give none.
    ProxyConfiguration configuration() const;
    // Takes every field of the configuration; the id and the active Space stay.
    void update(const ProxyConfiguration& configuration);

    // The hosts as a compact JSON array in list order ("/" written "\/"):
    // nothing trimmed, duplicates kept; [] for none.
    static Blob encodeInspectedHosts(const std::vector<std::string>& hosts);
    // The hosts in stored order; anything but an array of strings gives none.
    static std::vector<std::string> decodeInspectedHosts(const Blob& data);

    static constexpr std::string_view tableName = "configurationRecords";
    struct TableColumns {
        VYRE_KEY_COLUMN(ConfigurationRecord, id);
        VYRE_COLUMN(ConfigurationRecord, activeSpaceId);
        VYRE_COLUMN(ConfigurationRecord, port);
        VYRE_COLUMN(ConfigurationRecord, bindAddress);
        VYRE_COLUMN(ConfigurationRecord, mitmEnabled);
        VYRE_COLUMN(ConfigurationRecord, maxBodyCaptureSize);
        VYRE_COLUMN(ConfigurationRecord, inspectedHostsData);
        VYRE_COLUMN(ConfigurationRecord, maxPortRetries);
        static constexpr auto all = std::tuple{
            id, activeSpaceId, port, bindAddress, mitmEnabled, maxBodyCaptureSize, inspectedHostsData, maxPortRetries};
    };
    friend bool operator==(const ConfigurationRecord& a, const ConfigurationRecord& b) { return recordsEqual(a, b); }
};

}  // namespace vyre

#include "VyreDatabase/Records/ConfigurationRecord.hpp"

#include "VyreDatabase/Records/Internal/StoredJSON.hpp"

namespace vyre {

ConfigurationRecord ConfigurationRecord::fromConfiguration(const ProxyConfiguration& configuration,
                                                           const UUID& activeSpaceID) {
    ConfigurationRecord record;
    record.activeSpaceId = activeSpaceID;
    record.update(configuration);
    return record;
}

ProxyConfiguration ConfigurationRecord::configuration() const {
    return {port, bindAddress, mitmEnabled, maxBodyCaptureSize, decodeInspectedHosts(inspectedHostsData), maxPortRetries};
}

void ConfigurationRecord::update(const ProxyConfiguration& configuration) {
    port = configuration.port;
    bindAddress = configuration.bindAddress;
    mitmEnabled = configuration.mitmEnabled;
    maxBodyCaptureSize = configuration.maxBodyCaptureSize;
    inspectedHostsData = encodeInspectedHosts(configuration.inspectedHosts);
    maxPortRetries = configuration.maxPortRetries;
}

Blob ConfigurationRecord::encodeInspectedHosts(const std::vector<std::string>& hosts) {
    return storedjson::encode(hosts);
}

std::vector<std::string> ConfigurationRecord::decodeInspectedHosts(const Blob& data) {
    return storedjson::decode<std::vector<std::string>>(data.bytes).value_or(std::vector<std::string>());
}

}  // namespace vyre

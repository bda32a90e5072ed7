#include "VyreDatabase/Records/ConfigurationRecord.hpp"

#include "VyreDatabase/Records/Internal/StoredJSON.hpp"

namespace vyre {

Blob ConfigurationRecord::encodeInspectedHosts(const std::vector<std::string>& hosts) {
    return storedjson::encode(hosts);
}

std::vector<std::string> ConfigurationRecord::decodeInspectedHosts(const Blob& data) {
    return storedjson::decode<std::vector<std::string>>(data.bytes).value_or(std::vector<std::string>());
}

}  // namespace vyre

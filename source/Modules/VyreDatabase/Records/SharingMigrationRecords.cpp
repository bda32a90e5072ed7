#include "VyreDatabase/Records/SharingMigrationRecords.hpp"

#include "Platform/Foundation/Base64.hpp"

namespace vyre {

LegacyMutedHostCleanupRecord LegacyMutedHostCleanupRecord::forRecord(std::string recordName, std::string zoneName,
                                                                     std::string ownerName) {
    std::string joined = recordName;
    joined.push_back('\0');
    joined += zoneName;
    joined.push_back('\0');
    joined += ownerName;
    return {base64Encoded(joined), std::move(recordName), std::move(zoneName), std::move(ownerName)};
}

}  // namespace vyre

// The muted hosts of each Space, one row per Space and normalised host under
// an id derived from both.

#include <unordered_map>

#include "Platform/Database/TableRecord.hpp"
#include "VyreDatabase/Records/MutedHostRecords.hpp"
#include "VyrePersistence/Internal/StoreLog.hpp"
#include "VyrePersistence/Rules/Internal/RuleKinds.hpp"
#include "VyrePersistence/Rules/RuleStore.hpp"

namespace vyre {

void RuleStore::writeMutedHosts(const std::set<std::string>& hosts, const UUID& space, Database& db) {
    std::unordered_map<UUID, MutedHostRecord> wanted;
    for (const auto& host : hosts) {
        MutedHostRecord record = MutedHostRecord::fromHost(host, space);
        if (record.host.empty()) continue;
        const UUID id = record.id;
        wanted.emplace(id, std::move(record));
    }
    std::unordered_map<UUID, MutedHostRecord> stored;
    for (auto& record : Query<MutedHostRecord>().filter(MutedHostRecord::TableColumns::spaceId.equals(space)).fetchAll(db)) {
        if (!wanted.contains(record.id)) {
            deleteRecord<MutedHostRecord>(db, record.id);
        } else {
            const UUID id = record.id;
            stored.emplace(id, std::move(record));
        }
    }
    for (const auto& [id, record] : wanted) {
        const auto found = stored.find(id);
        if (found == stored.end() || !(found->second == record)) upsertRecord(db, record);
    }
}

void RuleStore::persistMutedHosts(const std::set<std::string>& hosts, const UUID& space) const {
    database_->write([&](Database& db) { writeMutedHosts(hosts, space, db); });
}

void RuleStore::saveMutedHosts(const std::set<std::string>& hosts, const UUID& space) const {
    persistence::bestEffort(rulestore::logger(), "Failed to save muted hosts", [&] { persistMutedHosts(hosts, space); });
}

std::set<std::string> RuleStore::loadMutedHosts(const UUID& space) const {
    return persistence::readOr(rulestore::logger(), "Failed to load muted hosts", std::set<std::string>{}, [&] {
        return database_->read([&](Database& db) {
            std::set<std::string> hosts;
            for (auto& record :
                 Query<MutedHostRecord>().filter(MutedHostRecord::TableColumns::spaceId.equals(space)).fetchAll(db))
                hosts.insert(std::move(record.host));
            return hosts;
        });
    });
}

}  // namespace vyre

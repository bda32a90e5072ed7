#include "VyreSync/Engine/RemoteChangeProbe.hpp"

#include <string_view>

#include "VyreDatabase/Schema/VyreDatabase.hpp"

namespace vyre {

namespace {

// FNV-1a, 64 bits: stable within the process, which is all a probe needs.
class Hasher {
public:
    void feed(std::string_view bytes) {
        for (unsigned char c : bytes) {
            state_ ^= c;
            state_ *= 0x100000001b3ULL;
        }
    }
    void feed(std::uint64_t number) {
        for (int i = 0; i < 8; ++i) feed(std::string_view(reinterpret_cast<const char*>(&number) + i, 1));
    }
    std::int64_t value() const { return static_cast<std::int64_t>(state_); }

private:
    std::uint64_t state_ = 0xcbf29ce484222325ULL;
};

void feedColumn(Hasher& hasher, Database& db, std::string_view column) {
    std::vector<std::string> values;
    auto statement = db.cachedStatement("SELECT \"" + std::string(column) +
                                        "\" FROM \"vyre_sync\".\"syncRecordMetadata\" WHERE \"" + std::string(column) +
                                        "\" IS NOT NULL ORDER BY \"recordType\", \"recordPrimaryKey\"");
    while (statement->step()) values.push_back(statement->row().read<Blob>(0).bytes);
    hasher.feed(static_cast<std::uint64_t>(values.size()));
    for (const auto& value : values) {
        hasher.feed(static_cast<std::uint64_t>(value.size()));
        hasher.feed(value);
    }
}

}  // namespace

RemoteChangeProbe RemoteChangeProbe::make(Database& db, const std::optional<RemoteChangeProbe>& previous) {
    const std::int64_t writes = db.fetchValue<std::int64_t>("SELECT total_changes()").value_or(0);
    if (previous && previous->writes == writes) return *previous;
    if (!VyreDatabase::isCloudMetadatabaseAttached(db)) return {writes, 0};
    Hasher hasher;
    feedColumn(hasher, db, "lastKnownServerRecord");
    feedColumn(hasher, db, "share");
    return {writes, hasher.value()};
}

Task<RemoteChangeProbe> RemoteChangeProbe::read(DatabasePool& database, std::optional<RemoteChangeProbe> previous) {
    auto probe = [previous](Database& db) { return make(db, previous); };
    co_return co_await database.asyncWrite(std::move(probe));
}

}  // namespace vyre

#include <gtest/gtest.h>

#include <random>
#include <string>
#include <unordered_map>
#include <vector>

#include "ProxyEngine/Filter/Internal/HashIndex.hpp"

using namespace vyre::detectors;

namespace {

// Records are their keys; the index holds a hash made from each key by the
// case's function, which may collide on purpose.
struct Keyed {
    explicit Keyed(std::size_t (*hash)(const std::string&)) : hashOf(hash) {}

    RecordPool<std::string> records;
    HashIndex index;
    std::unordered_map<std::string, HashIndex::Position> reference;
    std::size_t (*hashOf)(const std::string&);

    std::optional<HashIndex::Position> find(const std::string& key) const {
        return index.find(hashOf(key), [&](HashIndex::Position p) { return records[p] == key; });
    }
    void insert(const std::string& key) {
        const auto position = records.emplace(key);
        index.insert(hashOf(key), position);
        reference[key] = position;
    }
    void erase(const std::string& key) {
        const auto position = reference.at(key);
        index.erase(hashOf(key), position);
        records.erase(position);
        reference.erase(key);
    }
    void expectAgrees(const std::vector<std::string>& keys, const char* name) const {
        ASSERT_EQ(index.size(), reference.size()) << name;
        for (const auto& key : keys) {
            const auto found = find(key);
            const auto expected = reference.find(key);
            if (expected == reference.end()) {
                ASSERT_FALSE(found) << name << ": " << key;
            } else {
                ASSERT_EQ(found, expected->second) << name << ": " << key;
            }
        }
    }
};

std::size_t spread(const std::string& key) { return std::hash<std::string>{}(key); }
std::size_t one(const std::string&) { return 42; }
// Different hashes with the same 32-bit fold, and only a few homes.
std::size_t sameFold(const std::string& key) {
    const std::uint64_t d = std::hash<std::string>{}(key) % 7;
    return (d << 32) | d;
}
// Hashes that differ in their high bits only.
std::size_t highBits(const std::string& key) { return std::hash<std::string>{}(key) << 40; }

}  // namespace

TEST(HashIndex, AgreesWithAMapThroughGrowthChurnAndCollisions) {
    const struct {
        const char* name;
        std::size_t (*hashOf)(const std::string&);
        int keys;
    } cases[] = {{"spread", spread, 5000}, {"one hash", one, 300}, {"same fold", sameFold, 600}, {"high bits", highBits, 5000}};
    for (const auto& c : cases) {
        Keyed k(c.hashOf);
        std::vector<std::string> keys;
        for (int i = 0; i < c.keys; ++i) keys.push_back("https://a.test/items/" + std::to_string(i));
        for (const auto& key : keys) k.insert(key);
        k.expectAgrees(keys, c.name);

        // Erase and insert at random, so erasing shifts slots across the
        // array's end and positions are reused.
        std::mt19937 random(7);
        for (int step = 0; step < 4 * c.keys; ++step) {
            const auto& key = keys[random() % keys.size()];
            if (k.reference.contains(key)) {
                k.erase(key);
            } else {
                k.insert(key);
            }
        }
        k.expectAgrees(keys, c.name);
        for (const auto& key : keys) {
            if (k.reference.contains(key)) k.erase(key);
        }
        k.expectAgrees(keys, c.name);
        k.index.erase(c.hashOf(keys[0]), 0);  // absent: nothing happens
        EXPECT_EQ(k.index.size(), 0u) << c.name;
    }
}

TEST(HashIndex, ClearEmptiesIndexAndPool) {
    Keyed k(spread);
    for (int i = 0; i < 100; ++i) k.insert(std::to_string(i));
    k.index.clear();
    k.records.clear();
    EXPECT_EQ(k.index.size(), 0u);
    EXPECT_FALSE(k.index.find(spread("1"), [](HashIndex::Position) { return true; }));
    EXPECT_EQ(k.records.emplace("again"), 0u);
    k.index.insert(spread("again"), 0);
    EXPECT_EQ(k.index.find(spread("again"), [&](HashIndex::Position p) { return k.records[p] == "again"; }), 0u);
}

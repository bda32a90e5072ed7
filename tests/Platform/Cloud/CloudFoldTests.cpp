#include <gtest/gtest.h>

#include <algorithm>

#include "CloudTestSupport.hpp"
#include "Platform/Cloud/CloudFold.hpp"

namespace vyre {
namespace {

// A verified batch as a reader would hold it.
CloudBatch batch(const std::string& owner, const std::string& author, const std::string& device, std::int64_t sequence,
                 std::vector<CloudRecordEntry> entries) {
    CloudBatch b;
    b.header.container = std::string(test::kContainerID);
    b.header.journal = {{owner, test::kZoneName}, author, device};
    b.header.sequence = sequence;
    b.entries = std::move(entries);
    return b;
}

// The visible fields (or "deleted") of record "r" after folding the batches in the given order.
std::string outcome(const std::vector<CloudBatch>& batches) {
    CloudZoneFold fold;
    for (const auto& b : batches) fold.add(b);
    const auto* version = fold.find({"_owner", test::kZoneName}, "r");
    if (!version) return "absent";
    return version->isDeleted() ? "deleted" : version->entry.fields;
}

const std::string kDeviceA = "aaaaaaaa-0000-4000-8000-000000000000";
const std::string kDeviceB = "bbbbbbbb-0000-4000-8000-000000000000";

TEST(CloudFold, ConflictsAreDecidedByStampThenDeviceWhateverTheOrder) {
    struct Case {
        const char* what;
        std::vector<CloudBatch> batches;
        std::string expected;
    };
    const auto a = [](std::int64_t sequence, std::vector<CloudRecordEntry> entries) {
        return batch("_owner", "_owner", kDeviceA, sequence, std::move(entries));
    };
    const auto b = [](std::int64_t sequence, std::vector<CloudRecordEntry> entries) {
        return batch("_owner", "_owner", kDeviceB, sequence, std::move(entries));
    };
    const Case cases[] = {
        {"the higher stamp wins", {a(1, {test::save("r", 5, R"({"v":"a"})")}), b(1, {test::save("r", 3, R"({"v":"b"})")})},
         R"({"v":"a"})"},
        {"equal stamps: the greater device id wins",
         {a(1, {test::save("r", 4, R"({"v":"a"})")}), b(1, {test::save("r", 4, R"({"v":"b"})")})}, R"({"v":"b"})"},
        {"a later deletion hides the save", {a(1, {test::save("r", 2)}), b(1, {test::deletion("r", 3)})}, "deleted"},
        {"a save after the deletion brings the record back",
         {a(1, {test::save("r", 2)}), b(1, {test::deletion("r", 3)}), a(2, {test::save("r", 4, R"({"v":"back"})")})},
         R"({"v":"back"})"},
        {"a deletion and a save with one stamp: device order decides",
         {a(1, {test::deletion("r", 6)}), b(1, {test::save("r", 6, R"({"v":"b"})")})}, R"({"v":"b"})"},
        {"within a batch the later entry of one stamp wins",
         {a(1, {test::save("r", 7, R"({"v":"1"})"), test::save("r", 7, R"({"v":"2"})")})}, R"({"v":"2"})"},
        {"an author who does not own the zone changes nothing",
         {a(1, {test::save("r", 2, R"({"v":"own"})")}),
          batch("_owner", "_stranger", kDeviceB, 1, {test::save("r", 99, R"({"v":"forged"})")})},
         R"({"v":"own"})"},
        {"a stranger alone makes no record", {batch("_owner", "_stranger", kDeviceB, 1, {test::save("r", 1)})}, "absent"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        // The outcome is a function of the set: every order of arrival agrees.
        std::vector<std::size_t> order(c.batches.size());
        for (std::size_t i = 0; i < order.size(); ++i) order[i] = i;
        do {
            std::vector<CloudBatch> arrived;
            for (auto i : order) arrived.push_back(c.batches[i]);
            EXPECT_EQ(outcome(arrived), c.expected);
        } while (std::next_permutation(order.begin(), order.end()));
    }
}

TEST(CloudFold, ChangeTagsNameOneVersionAndReadBack) {
    const CloudVersionStamp stamp{12, kDeviceA, "_0123456789abcdef0123456789abcdef01234567", 3, 9};
    EXPECT_EQ(stamp.changeTag(), "12-" + kDeviceA + "-_0123456789abcdef0123456789abcdef01234567-3-9");
    EXPECT_EQ(CloudVersionStamp::fromChangeTag(stamp.changeTag()), stamp);
    for (const char* bad : {"", "12", "x-" "aaaaaaaa-0000-4000-8000-000000000000-_a-1-2", "12-short-_a-1-2"}) {
        SCOPED_TRACE(bad);
        EXPECT_FALSE(CloudVersionStamp::fromChangeTag(bad));
    }
    EXPECT_LT((CloudVersionStamp{1, kDeviceB, "_a", 9, 9}), (CloudVersionStamp{2, kDeviceA, "_a", 1, 0}));
    EXPECT_LT((CloudVersionStamp{2, kDeviceA, "_a", 9, 9}), (CloudVersionStamp{2, kDeviceB, "_a", 1, 0}));
}

}  // namespace
}  // namespace vyre

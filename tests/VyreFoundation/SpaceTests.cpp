#include <gtest/gtest.h>

#include "FoundationTestSupport.hpp"
#include "VyreFoundation/Spaces/Space.hpp"

namespace vyre {
namespace {

using testing::decodeFailure;
using testing::roundTrip;

TEST(Space, JSONFormAndDefault) {
    const Space space{*UUID::parse("1B4E28BA-2FA1-4D2B-883F-0016D3CCA427"), "Shop / staging", "#FF8800", -3, Date{700000000.5}, true};
    const std::string text = encodeJSON(space);
    EXPECT_EQ(text, R"({"id":"1B4E28BA-2FA1-4D2B-883F-0016D3CCA427","name":"Shop \/ staging","colorHex":"#FF8800",)"
                    R"("sortOrder":-3,"createdAt":700000000.5,"isShared":true})");
    EXPECT_EQ(roundTrip(space), space);
    EXPECT_EQ(decodeJSON<Space>(text.substr(0, text.size() - 1) + R"(,"extra":{"a":1}})"), space);

    std::string withoutShared = text;
    withoutShared.replace(withoutShared.find("\"isShared\""), 1, "\"x");
    EXPECT_EQ(decodeFailure<Space>(withoutShared).kind(), JSONDecodeError::Kind::keyNotFound);
    std::string wrongType = text;
    wrongType.replace(wrongType.find("-3"), 2, "\"-3\"");
    EXPECT_EQ(decodeFailure<Space>(wrongType).kind(), JSONDecodeError::Kind::typeMismatch);
    EXPECT_EQ(decodeJSON<std::vector<Space>>("[" + text + "," + text + "]").size(), 2u);

    const Space first = Space::makeDefault();
    Space second = Space::makeDefault();
    second.createdAt = first.createdAt.addingSeconds(1);
    EXPECT_NE(first, second);
    EXPECT_TRUE(first.isDefault());
    EXPECT_TRUE(second.isDefault());
    EXPECT_EQ(first.name, "Default");
    EXPECT_EQ(first.colorHex, "#3D5BF2");
    EXPECT_EQ(Space::defaultID.uuidString(), "00000000-0000-0000-0000-000000000000");
    EXPECT_TRUE((Space{Space::defaultID, "Renamed", "#000000", 4, Date{}, true}).isDefault());
    EXPECT_FALSE(space.isDefault());
    EXPECT_NE(std::hash<Space>()(first), std::hash<Space>()(second));
}

TEST(SpaceAccess, CasesLabelsAndQuestions) {
    const struct {
        SpaceAccess access;
        const char* raw;
        const char* title;
        bool isShared, canEdit, isOwner;
    } cases[] = {
        {SpaceAccess::personal, "personal", "Personal", false, true, false},
        {SpaceAccess::owner, "owner", "Owner", true, true, true},
        {SpaceAccess::editor, "editor", "Editor", true, true, false},
        {SpaceAccess::viewer, "viewer", "Viewer", true, false, false},
        {SpaceAccess::unavailable, "unavailable", "Unavailable", true, false, false},
        {SpaceAccess::setupIncomplete, "setupIncomplete", "Share setup incomplete", true, true, false},
    };
    for (const auto& test : cases) {
        SCOPED_TRACE(test.raw);
        EXPECT_EQ(rawValue(test.access), test.raw);
        EXPECT_EQ(fromRawValue<SpaceAccess>(test.raw), test.access);
        EXPECT_EQ(spaceaccess::title(test.access), test.title);
        EXPECT_EQ(spaceaccess::isShared(test.access), test.isShared);
        EXPECT_EQ(spaceaccess::canEdit(test.access), test.canEdit);
        EXPECT_EQ(spaceaccess::isOwner(test.access), test.isOwner);
    }
    EXPECT_EQ(fromRawValue<SpaceAccess>("Owner"), std::nullopt);
}

}  // namespace
}  // namespace vyre

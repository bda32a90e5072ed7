#include "VyreFoundation/Spaces/Space.hpp"

namespace vyre {

namespace {
constexpr std::array<std::string_view, 6> kAccessNames = {"personal", "owner", "editor", "viewer", "unavailable",
                                                          "setupIncomplete"};
constexpr std::array<std::string_view, 6> kAccessTitles = {"Personal", "Owner", "Editor", "Viewer", "Unavailable",
                                                           "Share setup incomplete"};
}  // namespace

Space Space::makeDefault() { return {defaultID, "Default", std::string(defaultColorHex), 0, Date::now(), false}; }

void JSONCoding<Space>::write(JSONWriter& writer, const Space& space) {
    writer.beginObject()
        .member("id", space.id)
        .member("name", space.name)
        .member("colorHex", space.colorHex)
        .member("sortOrder", space.sortOrder)
        .member("createdAt", space.createdAt)
        .member("isShared", space.isShared)
        .endObject();
}

Space JSONCoding<Space>::read(const JSONReader& reader) {
    return {reader.read<UUID>("id"),           reader.read<std::string>("name"), reader.read<std::string>("colorHex"),
            reader.read<std::int64_t>("sortOrder"), reader.read<Date>("createdAt"), reader.read<bool>("isShared")};
}

std::string_view rawValue(SpaceAccess access) { return rawvalue::name(kAccessNames, access); }

template <>
std::optional<SpaceAccess> fromRawValue<SpaceAccess>(std::string_view text) {
    return rawvalue::parse<SpaceAccess>(kAccessNames, text);
}

std::string_view spaceaccess::title(SpaceAccess access) { return rawvalue::name(kAccessTitles, access); }

}  // namespace vyre

std::size_t std::hash<vyre::Space>::operator()(const vyre::Space& space) const noexcept {
    std::size_t h = std::hash<vyre::UUID>()(space.id);
    const auto mix = [&h](std::size_t value) { h = h * 31 + value; };
    mix(std::hash<std::string>()(space.name));
    mix(std::hash<std::string>()(space.colorHex));
    mix(std::hash<std::int64_t>()(space.sortOrder));
    mix(std::hash<double>()(space.createdAt.timeIntervalSinceReferenceDate));
    mix(space.isShared ? 1 : 0);
    return h;
}

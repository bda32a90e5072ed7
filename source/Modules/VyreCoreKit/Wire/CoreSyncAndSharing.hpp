#pragma once

// The sub-commands of the requests `sync` and `sharing`, and the sharing
// facts of one Space that the reply `sharingContext` carries. CloudKit share
// archives cross as opaque bytes; only the sync and sharing clients read them.

#include <cstdint>
#include <string_view>
#include <tuple>
#include <variant>

#include "Platform/Foundation/UUID.hpp"
#include "ProxyEngine/Traffic/SharedBytes.hpp"
#include "Platform/JSON/FieldCoding.hpp"
#include "VyreDatabase/Records/SpaceRecords.hpp"
#include "VyreFoundation/Spaces/SpaceAccessProjection.hpp"

namespace vyre {

// Each runs one operation of the sync client; setEnabled, syncNow,
// fetchRemoteChanges and refreshSharing are answered `flag`, the rest `done`.
struct CoreSyncCommand {
    struct SetEnabled {
        bool enabled = false;  // "_0"
        static constexpr std::string_view name = "setEnabled";
        static constexpr auto fields() { return std::tuple{wire::field("_0", &SetEnabled::enabled)}; }
    };
    VYRE_WIRE_EMPTY_CASE(SyncNow, "syncNow");
    VYRE_WIRE_EMPTY_CASE(FetchRemoteChanges, "fetchRemoteChanges");
    VYRE_WIRE_EMPTY_CASE(RefreshAccountStatus, "refreshAccountStatus");
    VYRE_WIRE_EMPTY_CASE(RefreshSharing, "refreshSharing");
    VYRE_WIRE_EMPTY_CASE(DismissAccountChange, "dismissAccountChange");
    VYRE_WIRE_EMPTY_CASE(DismissError, "dismissError");

    using Case = std::variant<SetEnabled, SyncNow, FetchRemoteChanges, RefreshAccountStatus, RefreshSharing,
                              DismissAccountChange, DismissError>;
    Case value;
};

// Each runs one operation of the sharing client.
struct CoreSharingCommand {
    VYRE_WIRE_EMPTY_CASE(SpaceIDs, "spaceIDs");  // answered sharingSpaceIDs
    struct Context {                             // answered sharingContext
        UUID space;
        static constexpr std::string_view name = "context";
        static constexpr auto fields() { return std::tuple{wire::field("space", &Context::space)}; }
    };
    VYRE_WIRE_EMPTY_CASE(Prepare, "prepare");
    struct CreateShare {  // answered share, with the new share's archive
        SpaceRecord record;  // "_0"
        static constexpr std::string_view name = "createShare";
        static constexpr auto fields() { return std::tuple{wire::field("_0", &CreateShare::record)}; }
    };
    struct ExistingShare {  // answered share, without bytes when the Space has none
        UUID space;
        static constexpr std::string_view name = "existingShare";
        static constexpr auto fields() { return std::tuple{wire::field("space", &ExistingShare::space)}; }
    };
    struct AcceptShare {
        SharedBytes shareMetadataArchive;  // "_0": the invitation's archived share metadata
        static constexpr std::string_view name = "acceptShare";
        static constexpr auto fields() { return std::tuple{wire::field("_0", &AcceptShare::shareMetadataArchive)}; }
    };
    struct StopSharing {
        SpaceRecord record;  // "_0"
        static constexpr std::string_view name = "stopSharing";
        static constexpr auto fields() { return std::tuple{wire::field("_0", &StopSharing::record)}; }
    };
    VYRE_WIRE_EMPTY_CASE(RefreshAfterSharing, "refreshAfterSharing");

    using Case = std::variant<SpaceIDs, Context, Prepare, CreateShare, ExistingShare, AcceptShare, StopSharing,
                              RefreshAfterSharing>;
    Case value;
};

struct CoreSharingContext {
    SpaceRecord record;
    SpaceAccessProjection projection;

    static constexpr auto fields() {
        return std::tuple{wire::field("record", &CoreSharingContext::record),
                          wire::field("projection", &CoreSharingContext::projection)};
    }
    friend bool operator==(const CoreSharingContext&, const CoreSharingContext&) = default;
};

template <>
struct JSONCoding<CoreSyncCommand> : wire::EnumerationCoding<CoreSyncCommand> {};

template <>
struct JSONCoding<CoreSharingCommand> : wire::EnumerationCoding<CoreSharingCommand> {};

// "record" and "projection", both required.
template <>
struct JSONCoding<CoreSharingContext> : wire::StructureCoding<CoreSharingContext> {};

}  // namespace vyre

#pragma once

// The workspace writes as values: every change to a Space's request
// collections, saved requests and request variables, and to the marks of
// recorded capture runs, with its result and its error. The app sends them
// to the core inside the storage command `workspace`; the core's own tools
// build them too. Each is applied in one write transaction by the code that
// applies workspace writes; here they are only values and their JSON form.
// Times are seconds since 2001-01-01 (the database's form).

#include <cstdint>
#include <exception>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <tuple>
#include <variant>

#include "Platform/Foundation/UUID.hpp"
#include "Platform/JSON/FieldCoding.hpp"
#include "ProxyEngine/Traffic/SharedBytes.hpp"
#include "VyreDatabase/Records/SavedRequestRecords.hpp"
#include "VyreDatabase/Stores/CollectionStore.hpp"
#include "VyreFoundation/Requests/RepeatableRequest.hpp"
#include "VyreFoundation/Trees/CollectionTree.hpp"

namespace vyre {

// A request to save as a new saved request (or, with `wasWritten`, to put
// in place again after a retry).
struct SaveRequestWrite {
    // The collection that receives it: an existing one or a new one.
    struct Destination {
        struct Existing {
            UUID collectionID;  // "_0"
            static constexpr std::string_view name = "existing";
            static constexpr auto fields() { return std::tuple{wire::field("_0", &Existing::collectionID)}; }
            friend bool operator==(const Existing&, const Existing&) = default;
        };
        struct New {
            std::string name;
            static constexpr std::string_view caseName = "new";
            static constexpr auto fields() { return std::tuple{wire::field("name", &New::name)}; }
            friend bool operator==(const New&, const New&) = default;
        };
        using Case = std::variant<Existing, New>;
        Case value;
        friend bool operator==(const Destination&, const Destination&) = default;
    };

    RepeatableRequest request;
    std::string name;
    Destination destination;
    UUID spaceID;
    UUID requestID;
    UUID newCollectionID;
    double createdAt = 0;
    bool wasWritten = false;

    static constexpr auto fields() {
        return std::tuple{wire::field("request", &SaveRequestWrite::request),
                          wire::field("name", &SaveRequestWrite::name),
                          wire::field("destination", &SaveRequestWrite::destination),
                          wire::field("spaceID", &SaveRequestWrite::spaceID),
                          wire::field("requestID", &SaveRequestWrite::requestID),
                          wire::field("newCollectionID", &SaveRequestWrite::newCollectionID),
                          wire::field("createdAt", &SaveRequestWrite::createdAt),
                          wire::field("wasWritten", &SaveRequestWrite::wasWritten)};
    }
    friend bool operator==(const SaveRequestWrite&, const SaveRequestWrite&) = default;
};

// A saved request in its stored form, created or replaced as given.
struct SavedRequestPut {
    UUID id;
    UUID collectionID;
    std::string name;
    std::string method;
    std::string url;
    SharedBytes headersData;  // the saved-request row's header form
    std::optional<SharedBytes> body;
    UUID spaceID;

    static constexpr auto fields() {
        return std::tuple{wire::field("id", &SavedRequestPut::id),
                          wire::field("collectionID", &SavedRequestPut::collectionID),
                          wire::field("name", &SavedRequestPut::name),
                          wire::field("method", &SavedRequestPut::method),
                          wire::field("url", &SavedRequestPut::url),
                          wire::field("headersData", &SavedRequestPut::headersData),
                          wire::field("body", &SavedRequestPut::body),
                          wire::field("spaceID", &SavedRequestPut::spaceID)};
    }
    friend bool operator==(const SavedRequestPut&, const SavedRequestPut&) = default;
};

struct RequestVariableWrite {
    UUID id;
    UUID spaceID;
    std::string name;
    std::string value;
    bool isSecret = false;
    double updatedAt = 0;

    static constexpr auto fields() {
        return std::tuple{wire::field("id", &RequestVariableWrite::id),
                          wire::field("spaceID", &RequestVariableWrite::spaceID),
                          wire::field("name", &RequestVariableWrite::name),
                          wire::field("value", &RequestVariableWrite::value),
                          wire::field("isSecret", &RequestVariableWrite::isSecret),
                          wire::field("updatedAt", &RequestVariableWrite::updatedAt)};
    }
    friend bool operator==(const RequestVariableWrite&, const RequestVariableWrite&) = default;
};

// The values a send's captures found, to store as the Space's variables.
struct CapturedVariablesWrite {
    std::map<std::string, std::string> values;  // by variable name
    std::string requestName;
    UUID spaceID;
    double capturedAt = 0;
    std::map<std::string, UUID> newIDs;  // the id a variable takes when this write creates it

    static constexpr auto fields() {
        return std::tuple{wire::field("values", &CapturedVariablesWrite::values),
                          wire::field("requestName", &CapturedVariablesWrite::requestName),
                          wire::field("spaceID", &CapturedVariablesWrite::spaceID),
                          wire::field("capturedAt", &CapturedVariablesWrite::capturedAt),
                          wire::field("newIDs", &CapturedVariablesWrite::newIDs)};
    }
    friend bool operator==(const CapturedVariablesWrite&, const CapturedVariablesWrite&) = default;
};

struct WorkspaceWrite {
    struct CreateCollection {
        UUID id;
        std::string name;
        std::optional<UUID> parentID;  // absent: the top level
        UUID spaceID;
        double createdAt = 0;
        static constexpr std::string_view caseName = "createCollection";
        static constexpr auto fields() {
            return std::tuple{wire::field("id", &CreateCollection::id), wire::field("name", &CreateCollection::name),
                              wire::field("parentID", &CreateCollection::parentID),
                              wire::field("spaceID", &CreateCollection::spaceID),
                              wire::field("createdAt", &CreateCollection::createdAt)};
        }
    };
    struct RenameCollection {
        UUID id;
        std::string name;
        UUID spaceID;
        static constexpr std::string_view caseName = "renameCollection";
        static constexpr auto fields() {
            return std::tuple{wire::field("id", &RenameCollection::id), wire::field("name", &RenameCollection::name),
                              wire::field("spaceID", &RenameCollection::spaceID)};
        }
    };
    struct MoveCollectionItem {
        CollectionTree::Item item;            // "_0"
        std::optional<UUID> toCollection;     // absent: the top level
        std::optional<std::int64_t> index;    // absent: the end
        UUID spaceID;
        static constexpr std::string_view caseName = "moveCollectionItem";
        static constexpr auto fields() {
            return std::tuple{wire::field("_0", &MoveCollectionItem::item),
                              wire::field("toCollection", &MoveCollectionItem::toCollection),
                              wire::field("index", &MoveCollectionItem::index),
                              wire::field("spaceID", &MoveCollectionItem::spaceID)};
        }
    };
    struct DeleteCollection {
        UUID id;
        UUID spaceID;
        static constexpr std::string_view caseName = "deleteCollection";
        static constexpr auto fields() {
            return std::tuple{wire::field("id", &DeleteCollection::id), wire::field("spaceID", &DeleteCollection::spaceID)};
        }
    };
    struct SaveRequest {
        SaveRequestWrite write;  // "_0"
        static constexpr std::string_view caseName = "saveRequest";
        static constexpr auto fields() { return std::tuple{wire::field("_0", &SaveRequest::write)}; }
    };
    struct UpdateSavedRequest {
        UUID id;
        RepeatableRequest request;
        UUID spaceID;
        static constexpr std::string_view caseName = "updateSavedRequest";
        static constexpr auto fields() {
            return std::tuple{wire::field("id", &UpdateSavedRequest::id), wire::field("request", &UpdateSavedRequest::request),
                              wire::field("spaceID", &UpdateSavedRequest::spaceID)};
        }
    };
    struct PutSavedRequest {
        SavedRequestPut put;  // "_0"
        static constexpr std::string_view caseName = "putSavedRequest";
        static constexpr auto fields() { return std::tuple{wire::field("_0", &PutSavedRequest::put)}; }
    };
    struct DeleteSavedRequest {
        UUID id;
        UUID spaceID;
        static constexpr std::string_view caseName = "deleteSavedRequest";
        static constexpr auto fields() {
            return std::tuple{wire::field("id", &DeleteSavedRequest::id), wire::field("spaceID", &DeleteSavedRequest::spaceID)};
        }
    };
    struct SetRequestVariable {
        RequestVariableWrite write;  // "_0"
        static constexpr std::string_view caseName = "setRequestVariable";
        static constexpr auto fields() { return std::tuple{wire::field("_0", &SetRequestVariable::write)}; }
    };
    struct DeleteRequestVariable {
        UUID id;
        static constexpr std::string_view caseName = "deleteRequestVariable";
        static constexpr auto fields() { return std::tuple{wire::field("id", &DeleteRequestVariable::id)}; }
    };
    struct StoreCapturedVariables {
        CapturedVariablesWrite write;  // "_0"
        static constexpr std::string_view caseName = "storeCapturedVariables";
        static constexpr auto fields() { return std::tuple{wire::field("_0", &StoreCapturedVariables::write)}; }
    };
    struct SetCaptureRunPinned {
        UUID id;
        bool isPinned = false;
        static constexpr std::string_view caseName = "setCaptureRunPinned";
        static constexpr auto fields() {
            return std::tuple{wire::field("id", &SetCaptureRunPinned::id), wire::field("isPinned", &SetCaptureRunPinned::isPinned)};
        }
    };
    struct SetCaptureRunArchived {
        UUID id;
        std::optional<double> archivedAt;  // absent: no longer archived
        static constexpr std::string_view caseName = "setCaptureRunArchived";
        static constexpr auto fields() {
            return std::tuple{wire::field("id", &SetCaptureRunArchived::id),
                              wire::field("archivedAt", &SetCaptureRunArchived::archivedAt)};
        }
    };
    struct RenameCaptureRun {
        UUID id;
        std::string name;
        static constexpr std::string_view caseName = "renameCaptureRun";
        static constexpr auto fields() {
            return std::tuple{wire::field("id", &RenameCaptureRun::id), wire::field("name", &RenameCaptureRun::name)};
        }
    };
    struct DeleteCaptureRun {
        UUID id;
        static constexpr std::string_view caseName = "deleteCaptureRun";
        static constexpr auto fields() { return std::tuple{wire::field("id", &DeleteCaptureRun::id)}; }
    };

    using Case = std::variant<CreateCollection, RenameCollection, MoveCollectionItem, DeleteCollection, SaveRequest,
                              UpdateSavedRequest, PutSavedRequest, DeleteSavedRequest, SetRequestVariable,
                              DeleteRequestVariable, StoreCapturedVariables, SetCaptureRunPinned, SetCaptureRunArchived,
                              RenameCaptureRun, DeleteCaptureRun>;
    Case value;
};

struct WorkspaceWriteResult {
    VYRE_WIRE_EMPTY_CASE(Done, "done");
    struct CollectionRemoved {
        CollectionStore::Removed removed;  // "_0"
        static constexpr std::string_view name = "collectionRemoved";
        static constexpr auto fields() { return std::tuple{wire::field("_0", &CollectionRemoved::removed)}; }
        friend bool operator==(const CollectionRemoved&, const CollectionRemoved&) = default;
    };
    struct SavedInCollection {
        UUID collectionID;  // "_0"
        static constexpr std::string_view name = "savedInCollection";
        static constexpr auto fields() { return std::tuple{wire::field("_0", &SavedInCollection::collectionID)}; }
        friend bool operator==(const SavedInCollection&, const SavedInCollection&) = default;
    };
    struct RequestDeleted {
        SavedRequest request;  // "_0": the row as it was
        static constexpr std::string_view name = "requestDeleted";
        static constexpr auto fields() { return std::tuple{wire::field("_0", &RequestDeleted::request)}; }
        friend bool operator==(const RequestDeleted&, const RequestDeleted&) = default;
    };

    using Case = std::variant<Done, CollectionRemoved, SavedInCollection, RequestDeleted>;
    Case value;
    friend bool operator==(const WorkspaceWriteResult&, const WorkspaceWriteResult&) = default;
};

// A collection or saved request that the write names and the Space does not
// hold. Both cases read "The selected collection is no longer available in
// this Space."
class WorkspaceWriteError : public std::exception {
public:
    enum class Case : std::uint8_t { unknownCollection, unknownRequest };
    static constexpr std::array<std::string_view, 2> caseNames = {"unknownCollection", "unknownRequest"};

    WorkspaceWriteError(Case value, UUID id) : case_(value), id_(id) {}
    static WorkspaceWriteError unknownCollection(UUID id) { return {Case::unknownCollection, id}; }
    static WorkspaceWriteError unknownRequest(UUID id) { return {Case::unknownRequest, id}; }

    Case value() const { return case_; }
    const UUID& id() const { return id_; }
    static constexpr std::string_view errorDescription = "The selected collection is no longer available in this Space.";
    const char* what() const noexcept override { return errorDescription.data(); }

    friend bool operator==(const WorkspaceWriteError& a, const WorkspaceWriteError& b) {
        return a.case_ == b.case_ && a.id_ == b.id_;
    }

private:
    Case case_;
    UUID id_;
};

// {"<case>":{...}}: the keyed form, absent optionals left out. The payload
// structures are objects of their fields, every one required but "body".
template <>
struct JSONCoding<WorkspaceWrite> : wire::EnumerationCoding<WorkspaceWrite> {};
// {"existing":{"_0":"<UUID>"}} or {"new":{"name":"..."}}.
template <>
struct JSONCoding<SaveRequestWrite::Destination> : wire::EnumerationCoding<SaveRequestWrite::Destination> {};
template <>
struct JSONCoding<SaveRequestWrite> : wire::StructureCoding<SaveRequestWrite> {};
template <>
struct JSONCoding<SavedRequestPut> : wire::StructureCoding<SavedRequestPut> {};
template <>
struct JSONCoding<RequestVariableWrite> : wire::StructureCoding<RequestVariableWrite> {};
template <>
struct JSONCoding<CapturedVariablesWrite> : wire::StructureCoding<CapturedVariablesWrite> {};
template <>
struct JSONCoding<WorkspaceWriteResult> : wire::EnumerationCoding<WorkspaceWriteResult> {};
// {"unknownCollection":{"_0":"<UUID>"}} or {"unknownRequest":{"_0":"<UUID>"}}.
template <>
struct JSONCoding<WorkspaceWriteError> {
    static void write(JSONWriter& writer, const WorkspaceWriteError& error);
    static WorkspaceWriteError read(const JSONReader& reader);
};

}  // namespace vyre

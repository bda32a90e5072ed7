#pragma once

// How a front end's features learn what they may do with a Space, and the
// gates around a write into one: before it (mutationRejection; where acting
// on a Space one may only read is fine, availabilityRejection), after it
// (commitWorkspaceMutation), and for a write that failed (message). Every
// refusal also asks for the Space's access to be refreshed. A front end fills
// the live client; the core answers the same questions with its own
// CoreSpaceAccess. The client, the gates and the active Space's id belong to
// the main thread.

#include <cstdint>
#include <exception>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <variant>

#include "Clients/SpaceAccessClient/Sources/WorkspaceMutationSettlement.hpp"
#include "Platform/Foundation/Async.hpp"
#include "Platform/Foundation/UUID.hpp"
#include "VyreFoundation/Localization/CatalogError.hpp"
#include "VyreFoundation/Spaces/Space.hpp"

namespace vyre {

// Why a change to a shared Space is not accepted. Texts from the string
// catalogue.
class WorkspaceMutationError : public std::exception, public CatalogError {
public:
    enum class Case : std::uint8_t { readOnly, unavailable };

    WorkspaceMutationError(Case value) : case_(value) {}  // NOLINT: a case is the error

    Case value() const { return case_; }
    // The English text, which is also the catalogue key.
    std::string_view englishText() const;
    std::string message(const Locale& locale) const override;
    const char* what() const noexcept override { return englishText().data(); }

    friend bool operator==(const WorkspaceMutationError& a, const WorkspaceMutationError& b) {
        return a.case_ == b.case_;
    }

private:
    Case case_;
};

// What became of a change, as the editor reports it.
struct WorkspaceMutationCommit {
    struct Rejected {
        WorkspaceMutationError error;
        friend bool operator==(const Rejected&, const Rejected&) = default;
    };
    // Saved here, not synchronized: the whole sentence to show.
    struct Pending {
        std::string message;
        friend bool operator==(const Pending&, const Pending&) = default;
    };
    struct Committed {
        friend bool operator==(const Committed&, const Committed&) = default;
    };

    std::variant<Rejected, Pending, Committed> value;

    static WorkspaceMutationCommit rejected(WorkspaceMutationError error) { return {Rejected{error}}; }
    static WorkspaceMutationCommit pending(std::string message) { return {Pending{std::move(message)}}; }
    static WorkspaceMutationCommit committed() { return {Committed{}}; }

    // The sentence to show: the error's text in the current locale, the
    // pending sentence, or none once committed.
    std::optional<std::string> message() const;

    friend bool operator==(const WorkspaceMutationCommit&, const WorkspaceMutationCommit&) = default;
};

struct SpaceAccessClient {
    std::function<SpaceAccess(UUID space)> access;
    std::function<bool()> workspaceMutationsAllowed;
    std::function<void(UUID space)> personalSpaceCreated;
    std::function<void(UUID space)> requestRefresh;
    // After a change was written here: how it settled.
    std::function<Task<WorkspaceMutationSettlement>(UUID space)> workspaceMutationCommitted;

    // A client whose settlement is the access `accessAfterCommit` reads once
    // the change was written, always synchronized.
    static SpaceAccessClient withAccessAfterCommit(std::function<SpaceAccess(UUID)> access,
                                                   std::function<bool()> workspaceMutationsAllowed,
                                                   std::function<void(UUID)> personalSpaceCreated,
                                                   std::function<void(UUID)> requestRefresh,
                                                   std::function<Task<SpaceAccess>(UUID)> accessAfterCommit);

    // Every Space personal, changes always allowed, every change settled:
    // the value of tests and previews.
    static SpaceAccessClient allowingPersonal();

    // Before a change to the Space's content: readOnly for a viewer,
    // unavailable for an unavailable Space, else none.
    std::optional<WorkspaceMutationError> mutationRejection(UUID space) const;
    // The weaker check: refuses only an unavailable Space.
    std::optional<WorkspaceMutationError> availabilityRejection(UUID space) const;
    // After a change was written: a personal Space commits at once; any other
    // awaits its settlement.
    Task<WorkspaceMutationCommit> commitWorkspaceMutation(UUID space) const;
    // The sentence for an error a write into the Space threw: the read-only
    // text (with a refresh) when the sync engine refused a write the share
    // lets this user only read, else the error's own description.
    std::string message(const std::exception_ptr& error, UUID space) const;
};

// The active Space's id as a front end's features share it in memory: the
// default Space until one is set. Main thread only.
struct ActiveSpaceID {
    static UUID value();
    static void set(UUID space);
};

}  // namespace vyre

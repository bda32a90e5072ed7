#pragma once

// The container's errors, numbered as the sync service numbers its own, so
// callers that match a number (11, no such record; 26, no such zone) keep
// their meaning. Every text is a sentence a user can act on.

#include <filesystem>
#include <stdexcept>
#include <string>
#include <string_view>

namespace vyre {

class CloudError : public std::runtime_error {
public:
    enum class Code : int {
        internalError = 1,
        networkUnavailable = 3,  // the container folder cannot be reached
        badContainer = 5,        // the folder is not this product's container
        notAuthenticated = 9,    // no account, or not the account the local data belongs to
        permissionFailure = 10,  // the container folder cannot be written
        unknownItem = 11,
        invalidArguments = 12,
        quotaExceeded = 25,      // the disk under the container is full
        zoneNotFound = 26,
    };

    CloudError(Code code, std::string message) : std::runtime_error(std::move(message)), code_(code) {}

    Code code() const { return code_; }

    // The standard text of each code: a sentence that says what to do where
    // there is something to do.
    static CloudError of(Code code);
    // The same, naming the sync folder where the text speaks of it.
    static CloudError of(Code code, const std::filesystem::path& folder);
    // permissionFailure naming the folder in the sync folder `container` that
    // refused a write (the container folder itself, or one below it).
    static CloudError unwritable(const std::filesystem::path& folder, const std::filesystem::path& container);
    // The same error met by a command run once (`command`, as the user types
    // it): what the user does about a folder is followed by running it again,
    // since nothing goes on by itself.
    CloudError forCommand(std::string_view command) const;

    // A write that a share lets this user only read, refused before it is
    // written: permissionFailure with a text of its own, by which callers
    // tell it from a folder that cannot be written.
    static constexpr std::string_view readOnlyShareMessage = "You can only view this shared Space.";
    static CloudError readOnlyShare() { return {Code::permissionFailure, std::string(readOnlyShareMessage)}; }
    bool isReadOnlyShareRefusal() const { return code_ == Code::permissionFailure && what() == readOnlyShareMessage; }

private:
    Code code_;
};

}  // namespace vyre

#pragma once

// Who signs in to the container. An identity lives in the data folder
// ("cloud-identity.json", 0600): the account's user record name, its
// container, and the secret halves of its two keys, Ed25519 for signing
// batches and X25519 for receiving zone keys. The user record name is derived
// from the public signing key, so it certifies itself: a replaced account
// file or a batch that claims another author fails verification without
// trusting the folder.
//
// The same identity imported on a second machine is the same account there
// (signing in to one account on two machines); each data folder keeps its own
// device id ("cloud-device.json"), and with it its own journals.

#include <filesystem>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>

namespace vyre {

// An identity file or export that cannot be used; the text says why.
class CloudIdentityError : public std::runtime_error {
public:
    using std::runtime_error::runtime_error;
};

// The public half of an account, as "accounts/<userRecordName>.json" keeps it.
struct CloudAccountKeys {
    std::string userRecordName;
    std::string signingPublicKey;    // 32 bytes
    std::string agreementPublicKey;  // 32 bytes
    friend bool operator==(const CloudAccountKeys&, const CloudAccountKeys&) = default;
};

class CloudIdentity {
public:
    static constexpr std::string_view fileName = "cloud-identity.json";

    // A new account with fresh keys.
    static CloudIdentity create(std::string containerIdentifier, std::filesystem::path containerPath);
    // The identity in `file`; nothing when there is no file. Throws
    // CloudIdentityError when it cannot be read or is not a whole identity.
    static std::optional<CloudIdentity> load(const std::filesystem::path& file);
    // Writes the identity file (0600), replacing one only when asked
    // (std::system_error EEXIST otherwise).
    void save(const std::filesystem::path& file, bool replace) const;

    // The account without the container path, for importing elsewhere. It
    // holds the secret keys.
    std::string exportText() const;
    // An exported (or identity) text as this machine's identity over
    // `containerPath`. Throws CloudIdentityError.
    static CloudIdentity importText(std::string_view text, std::filesystem::path containerPath);

    const std::string& userRecordName() const { return keys_.userRecordName; }
    const std::string& containerIdentifier() const { return containerIdentifier_; }
    const std::filesystem::path& containerPath() const { return containerPath_; }
    const CloudAccountKeys& keys() const { return keys_; }

    std::string sign(std::string_view message) const;
    // Opens a zone key wrapped for this account.
    std::optional<std::string> unwrap(std::string_view encapsulatedKey, std::string_view ciphertext,
                                      std::string_view context) const;

    // "_" and the first 40 hexadecimal digits of a hash of the key.
    static std::string userRecordName(std::string_view signingPublicKey);
    // Whether a text has the form of a user record name.
    static bool isUserRecordName(std::string_view text);

    friend bool operator==(const CloudIdentity&, const CloudIdentity&) = default;

private:
    CloudIdentity() = default;
    static CloudIdentity fromSecrets(std::string signingSeed, std::string agreementSecret,
                                     std::string containerIdentifier, std::filesystem::path containerPath);
    std::string text(bool withContainerPath) const;

    CloudAccountKeys keys_;
    std::string containerIdentifier_;
    std::filesystem::path containerPath_;
    std::string signingSeed_;
    std::string agreementSecret_;
};

// The device id of a data folder: made once (a random UUID, lower case) and
// kept in "cloud-device.json" (0600) through sign-outs and account changes,
// bound to the data folder's place (its machine and its path): a data folder
// copied elsewhere (a new laptop, a restored backup, another folder) finds
// the place changed and becomes a device of its own before it writes
// anything, so two machines never write one journal.
namespace CloudDevice {
inline constexpr std::string_view fileName = "cloud-device.json";
// `name` names another device of the same data folder (a program beside the core).
std::string loadOrCreate(const std::filesystem::path& dataFolder, std::string_view name = fileName);
// The device id kept under `name`, without making one; empty when there is none.
std::string find(const std::filesystem::path& dataFolder, std::string_view name = fileName);
// A new device id for the data folder, at its place: its journals start afresh
// (another machine writes the old one). Answers the new id.
std::string renew(const std::filesystem::path& dataFolder, std::string_view name = fileName);
// The data folder's place as the device file keeps it: a hash of the
// machine's id and the folder's absolute path.
std::string placeOf(const std::filesystem::path& dataFolder);
bool isDeviceID(std::string_view text);
}  // namespace CloudDevice

}  // namespace vyre

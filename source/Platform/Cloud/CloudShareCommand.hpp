#pragma once

// `vyre-cloud share`: stands in for the system's sharing interface, since
// nothing in the product adds participants or turns a URL into share
// metadata. It works on the shares of the signed-in account's zones (a
// Space's share is made by the app) and writes as a device of that account
// of its own ("cloud-tool-device.json" in the data folder):
//
//   vyre-cloud share list
//   vyre-cloud share invite SPACE-ID ACCOUNT --permission read|write
//   vyre-cloud share remove SPACE-ID ACCOUNT
//   vyre-cloud share url SPACE-ID
//   vyre-cloud share open URL --out FILE
//
// Inviting wraps the zone's keys for the account (which must have signed in
// to the same container folder); removing rotates the zone key for the
// accounts that stay, after writing the share that says so with the key the
// removed account still has. `open` writes the share metadata as the archive
// an app hands to the core to accept.
//
// Its device keeps what it wrote in the data folder (CloudJournalWriter):
// it writes after its last batch whatever the folder shows, and first writes
// back what the folder lost of the data folder's journals (the core's too,
// whose latest share change it must see), so every reader takes each
// change. It refuses to give access while a journal of the owner cannot be
// read to its end (a file there that is not its batch, a batch missing),
// after it wrote back its own: that part may hold a newer share change; the
// refusal names the device to let sync, or to retire when it is gone for
// good (CloudDeviceCommand). A removal only takes access away: it never waits.

#include <memory>
#include <ostream>
#include <string>
#include <vector>

#include "Platform/Cloud/CloudAccountCommand.hpp"
#include "Platform/Cloud/CloudContainer.hpp"

namespace vyre::CloudShareCommand {

inline constexpr std::string_view deviceFileName = "cloud-tool-device.json";

// The account signed in to this data folder and its container, once the
// container can be used: what every command that works on the folder
// starts from. Throws std::runtime_error that says why not.
struct SignedIn {
    CloudIdentity identity;
    std::unique_ptr<CloudContainer> container;
};
SignedIn signedIn(const CloudAccountCommand::Environment& environment);

// `arguments` start after "share"; exit statuses as CloudAccountCommand's.
int run(const std::vector<std::string>& arguments, const CloudAccountCommand::Environment& environment,
        std::ostream& out, std::ostream& err);

}  // namespace vyre::CloudShareCommand

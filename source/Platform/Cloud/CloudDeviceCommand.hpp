#pragma once

// `vyre-cloud device`: the devices of the signed-in account, and the
// retirement of one that is gone for good (a lost or wiped machine):
//
//   vyre-cloud device list
//   vyre-cloud device retire DEVICE-ID
//
// A device is a data folder's (a core's, or vyre-cloud's beside it), one
// journal in each zone it wrote to: the account's own, and those of other
// accounts' shares. Listing names each
// with its last batch and when it was written. Retiring writes, for each of
// the device's journals, the account's signed statement that the journal
// ends at the last batch every reader can have taken of it (up to its first
// gap, or file no reader can take: what a gone device would have written
// back is lost for good), so readers stop there without a gap and the share
// commands write again. What readers took of it stays. The devices of this
// data folder are not retired here: they still sync.

#include <ostream>
#include <string>
#include <vector>

#include "Platform/Cloud/CloudAccountCommand.hpp"

namespace vyre::CloudDeviceCommand {

// `arguments` start after "device"; exit statuses as CloudAccountCommand's.
int run(const std::vector<std::string>& arguments, const CloudAccountCommand::Environment& environment,
        std::ostream& out, std::ostream& err);

}  // namespace vyre::CloudDeviceCommand

// The app's sharing commands of the test client, vyre-coreclient.

#include <gtest/gtest.h>

#include <string>
#include <thread>

#include "MachineSupport.hpp"

namespace vyre {
namespace {

using namespace std::chrono_literals;
using namespace test;

using SharingEndToEndTest = MachinesTest;

// The sharing commands of the test client tell bad operands before anything
// is asked of a core (usage, 2; a file it cannot read, 1).
TEST_F(SharingEndToEndTest, TheClientsSharingCommandsTellBadOperandsBeforeAskingTheCore) {
    Machine a(folder_.path() / "a");  // no core runs
    const auto unknown = UUID::random().uuidString();
    const auto missing = (folder_.path() / "missing").string();
    struct Case {
        std::vector<std::string> arguments;
        int status;
        std::string output;
    };
    const Case cases[] = {
        {{"sharing"}, 2, "vyre-coreclient: sharing needs an operation\n"},
        {{"sharing", "share"}, 2, "vyre-coreclient: unknown sharing operation: share\n"},
        {{"sharing", "create"}, 2, "vyre-coreclient: create needs a Space id\n"},
        {{"sharing", "stop", "Checkout"}, 2, "vyre-coreclient: Checkout is not a Space id\n"},
        {{"sharing", "create", unknown, "--out"}, 2, "vyre-coreclient: unexpected argument: --out\n"},
        {{"sharing", "existing", unknown, "--in", "x"}, 2, "vyre-coreclient: unexpected argument: --in\n"},
        {{"sharing", "ids", unknown}, 2, "vyre-coreclient: unexpected argument: " + unknown + "\n"},
        {{"sharing", "accept"}, 2, "vyre-coreclient: accept needs the invitation's file\n"},
        {{"activate"}, 2, "vyre-coreclient: activate needs a Space id\n"},
        {{"activate", "default"}, 2, "vyre-coreclient: default is not a Space id\n"},
        {{"sharing", "accept", missing}, 1, "cannot read " + missing + ": No such file or directory\n"},
        {{"sharing", "accept", folder_.path().string()}, 1, "cannot read " + folder_.path().string() + ": Is a directory\n"},
    };
    for (const auto& each : cases) {
        const auto run = a.app(each.arguments);
        EXPECT_EQ(run.status, each.status) << each.arguments.back();
        EXPECT_EQ(run.output, each.output) << each.arguments.back();
    }
}

}  // namespace
}  // namespace vyre

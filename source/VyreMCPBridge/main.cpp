#include <unistd.h>

#include <string>
#include <vector>

#include "Platform/Foundation/Async.hpp"
#include "Platform/Foundation/MainExecutor.hpp"
#include "VyreMCPBridge/Entry/VyreExecutable.hpp"

int main(int argc, char** argv) {
    std::vector<std::string> arguments(argv, argv + argc);
    auto& main = vyre::MainExecutor::shared();
    vyre::spawnOnMain([arguments]() -> vyre::Task<void> {
        co_await vyre::VyreExecutable::run(arguments);
        // The bridge's client closed its input and every answer is written.
        ::_exit(0);
    });
    main.run();
    return 0;
}

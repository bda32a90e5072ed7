#pragma once

// The entry of vyre-mcp, one program with two faces: without arguments the
// MCP bridge on standard input and output; started as `vyre` (a link of that
// name) or with any argument, the vyre command-line tool.

#include <optional>
#include <string>
#include <vector>

#include "Platform/Foundation/Async.hpp"
#include "Platform/JSON/JSONValue.hpp"
#include "VyreMCPBridge/CLI/VyreCLI.hpp"

namespace vyre::VyreExecutable {

enum class Mode { bridge, cli };

// The whole argument vector, program name included. A link named `vyre`
// selects the command-line tool (links are not resolved for this).
Mode mode(const std::vector<std::string>& arguments);

// "1.2 (41)", "1.2" without a build, "dev" without a short version: from the
// Info.json beside the resolved program, else the program's own built-in
// information.
std::string appVersion();
// The same from a dictionary; nothing falls back to `builtIn`.
std::string versionText(const std::optional<JSONObject>& info, const JSONObject& builtIn);
// The program's own information: version 1.0, build 1.
const JSONObject& builtInInfo();

// The command-line tool's environment: one core connection at `socketPath`
// (role cli, identity "vyre-cli"), the shared preferences, standard input and
// files.
CLIEnvironment liveEnvironment(std::string version, std::string socketPath);

// Runs the chosen face. The command-line tool writes its output and ends the
// process with its exit code; the bridge returns when its client's input has
// ended.
Task<void> run(std::vector<std::string> arguments);

}  // namespace vyre::VyreExecutable

#pragma once

// The vyre command-line tool: reads one command line, makes at most one tool
// call to the core and returns what to print and the exit status. It reaches
// the outside world only through CLIEnvironment, so tests pass their own.
//
//     CLIOutput output = co_await VyreCLI::run({"traffic", "--limit", "5"}, environment);
//
// Exit codes: 0 success; 1 a tool error, a file error, an export answered
// without its file or a refused change of a managed MCP switch; 2 a usage
// error; 3 no answer from the core.

#include <cstdint>
#include <functional>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "Platform/Foundation/Async.hpp"
#include "Platform/JSON/JSONValue.hpp"
#include "VyreMCPProtocol/Tools/ToolModel.hpp"

namespace vyre {

// Everything the command-line tool needs from outside. Every closure may be
// called from any task.
struct CLIEnvironment {
    std::string version;
    // The name it was started under: any but "vyre" is the MCP bridge, whose help says so too.
    std::string program = "vyre";
    // One tool call; nothing when the core gave no answer.
    std::function<Task<std::optional<ToolResult>>(std::string tool, JSONValue arguments)> call;
    // The same, hearing the call's progress through the reporter; none: `call`.
    std::function<Task<std::optional<ToolResult>>(std::string tool, JSONValue arguments, ToolProgressReporter progress)>
        callReporting;
    // Shows a line at once (on standard error) while a call runs; none: nothing is shown.
    std::function<void(const std::string& line)> showProgress;
    std::function<bool()> isMCPEnabled;
    // Saves the switch and announces it; throws when it could not be saved.
    std::function<void(bool)> setMCPEnabled;
    std::function<bool()> isMCPSwitchManaged;
    // Why the preferences file cannot be read (the switches then read off), in
    // the words `vyre mcp on` fails with; nothing when it reads. May be left empty.
    std::function<std::optional<std::string>()> preferencesDamage;
    // All of standard input; nothing when it is not UTF-8.
    std::function<std::optional<std::string>()> readStandardInput;
    // Throw an exception whose what() describes the failure.
    std::function<std::string(const std::string& path)> readFile;
    std::function<void(const std::string& path, const std::string& contents)> writeFile;
    // A file export's road that holds no file whole, taken when both are
    // given: a call whose answer's last text goes to `pieces` as it comes
    // (the answer then comes `parted`; nothing when the core gave no
    // answer), and a file that takes the pieces and replaces `path` only
    // once committed (dropped otherwise). Both throw with what() describing
    // the failure.
    struct FileOutput {
        std::function<void(std::string_view piece)> write;
        std::function<void()> commit;
    };
    std::function<Task<std::optional<ToolResult>>(std::string tool, JSONValue arguments, ToolTextSink pieces)>
        callParted;
    std::function<FileOutput(const std::string& path)> createFile;
    // Where the core this command started writes its log (a file, or how to
    // read it); nothing when none was started. May be left empty.
    std::function<std::optional<std::string>()> coreLog;
    // Why the core gave no answer when waiting does not mend it (a socket
    // path that cannot be reached, no core to start), with what to do. May be
    // left empty.
    std::function<std::optional<std::string>()> unreachableReason;
};

struct CLIOutput {
    std::int32_t exitCode = 0;
    std::string stdoutText;
    std::string stderrText;
    friend bool operator==(const CLIOutput&, const CLIOutput&) = default;
};

namespace VyreCLI {

extern const std::string_view usageText;
// What the program is without arguments: the help of vyre-mcp starts with it.
extern const std::string_view bridgeText;

Task<CLIOutput> run(std::vector<std::string> arguments, CLIEnvironment environment);

CLIOutput usageError(std::optional<std::string> message);
CLIOutput unreachable(const CLIEnvironment& environment);

// The message after a HAR file was written.
std::string renderSessionExport(const JSONValue* summary, std::string_view path);

// Renderers: pure functions of a tool's JSON answer; nothing when they cannot
// read it (the command then prints the tool's own text).
std::optional<std::string> renderStatus(const JSONValue& status);
std::optional<std::string> renderTraffic(const JSONValue& traffic);
std::optional<std::string> renderRules(const JSONValue& rules);
std::optional<std::string> renderRuleSwitch(const JSONValue& answer, bool enabled);
std::string renderRulesExport(const JSONValue* summary, std::string_view path);
std::optional<std::string> renderRulesImport(const JSONValue& answer);
std::optional<std::string> renderSessions(const JSONValue& sessions);
// Every tool of the catalog, whatever the current access.
std::string toolList();
// The same as JSON: {"tools": [...]}, each the tools/list entry with
// "needs_control" and "full_tool_set_only".
std::string toolListJSON();
// A catalog tool's title, description and arguments (from its input
// schema); nothing for a name the catalog does not list.
std::optional<std::string> toolHelp(std::string_view name);

using Row = std::vector<std::string>;
// Columns joined by two blanks; column 0, the right-aligned and the further
// padded columns are filled to their width (in user-perceived characters);
// no line ends in blanks.
std::vector<std::string> table(const std::vector<Row>& rows, const std::set<std::size_t>& rightAligned,
                               const std::set<std::size_t>& padded);

}  // namespace VyreCLI

}  // namespace vyre

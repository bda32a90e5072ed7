// The command grammar of vyre: which tool each command calls with which
// arguments, how answers, files and standard input are handled, and every
// message and exit code. A usage error is always found before anything is
// written or sent to the core.

#include <algorithm>
#include <charconv>
#include <filesystem>
#include <map>
#include <span>

#include "VyreMCPBridge/CLI/VyreCLI.hpp"

namespace vyre::VyreCLI {

const std::string_view usageText =
    "Usage: vyre <command> [--json]\n"
    "\n"
    "Commands:\n"
    "  status                      Proxy, capture and breakpoint state\n"
    "  traffic [options]           Captured traffic, newest first\n"
    "    --filter <query>          Vyre filter, e.g. \"status>=400 host~api.example.com\"\n"
    "    --contains <text>         Text in the URL, headers or bodies\n"
    "    --after <id>              Only traffic captured after this transaction\n"
    "    --before <id>             Older traffic, before this transaction\n"
    "    --limit <n>               At most n rows (default 50)\n"
    "  rules list                  Rules in the active Space, in apply order\n"
    "  rules enable <id>           Turn a rule or folder on (needs Control)\n"
    "  rules disable <id>          Turn a rule or folder off (needs Control)\n"
    "  rules export [<file>]       Save the rules as a .vyrerules file (or print it)\n"
    "    --folder <id>             Only this folder and what it holds\n"
    "  rules import <file>         Add a .vyrerules file's rules in a new folder, switched off (needs Control)\n"
    "  sessions list               Saved sessions in the active Space\n"
    "  sessions export [<file>]    Save the live capture as a HAR file (or print it)\n"
    "    --session <id>            A saved session instead\n"
    "  tools                       Tools vyre tool can call\n"
    "  tool <name> [<json> | -]    Call any Vyre tool with a JSON object of arguments (- reads standard input)\n"
    "    --help                    The tool's arguments and what it does (no call)\n"
    "  mcp [on | off]              Show or switch Vyre's MCP server, which the vyre command uses too\n"
    "\n"
    "Options:\n"
    "  --json                      Print the tool's JSON instead of text\n"
    "                              (one JSON document: the texts after a tool's JSON, such as bodies, under\n"
    "                              \"content\" as MCP text blocks)\n"
    "  --version                   Print the version\n"
    "  -h, --help                  Print this help\n"
    "\n"
    "vyre uses the same access as AI clients: Settings \u203A MCP decides whether it can change Vyre.";

const std::string_view bridgeText =
    "Usage: vyre-mcp\n"
    "       vyre-mcp <command> [--json]\n"
    "\n"
    "Without arguments vyre-mcp is an AI client's MCP server: it speaks MCP (JSON-RPC 2.0, one message a line)\n"
    "on standard input and output, and forwards each tool call to Vyre's core, which it starts when it does not\n"
    "answer. Give an MCP client its absolute path, as in claude mcp add vyre -- /path/to/vyre-mcp. The tools it\n"
    "offers follow Settings \u203A MCP (vyre mcp on, and the mcp.* keys of the preferences file).\n"
    "\n"
    "With arguments, or started as vyre, it is the command-line tool:\n"
    "\n";

namespace {

constexpr std::string_view rulesUsage =
    "Use vyre rules list, vyre rules enable|disable <id>, vyre rules export [--folder <id>] [<file>] or vyre rules "
    "import <file>.";
constexpr std::string_view rulesExportUsage = "Use vyre rules export [--folder <id>] [<file>].";
constexpr std::string_view sessionsUsage = "Use vyre sessions list or vyre sessions export [--session <id>] [<file>].";
constexpr std::string_view sessionsExportUsage = "Use vyre sessions export [--session <id>] [<file>].";
constexpr std::string_view toolUsage = "Use vyre tool <name> [<arguments JSON> | -].";
constexpr std::string_view toolArgumentsUsage = "Tool arguments must be a JSON object, such as '{\"id\": \"\u2026\"}'.";
constexpr std::string_view mcpUsage = "Use vyre mcp, vyre mcp on or vyre mcp off.";
constexpr std::string_view mcpOnText = "MCP is on. AI clients and the vyre command can reach Vyre while it runs.";
constexpr std::string_view mcpOffText = "MCP is off. Turn it on with vyre mcp on.";

using Arguments = std::vector<std::string>;
using Renderer = std::function<std::optional<std::string>(const JSONValue&)>;

// An option word where a command takes an id, a file or nothing ("-" alone
// is standard input).
bool isOption(std::string_view word) { return word.size() > 1 && word.front() == '-'; }

CLIOutput unknownOption(std::string_view command, std::string_view option) {
    return usageError("vyre " + std::string(command) + " has no option \u201C" + std::string(option) + "\u201D.");
}

CLIOutput success(std::string output) {
    if (!output.empty()) output += "\n";
    return CLIOutput{0, std::move(output), ""};
}

CLIOutput failure(std::string message) { return CLIOutput{1, "", std::move(message) + "\n"}; }

std::string joinedTexts(const ToolResult& result) {
    std::string text;
    for (std::size_t i = 0; i < result.texts.size(); ++i) {
        if (i > 0) text += "\n";
        text += result.texts[i];
    }
    return text;
}

std::optional<JSONValue> parsed(std::string_view text) {
    try {
        return JSONValue::parse(text);
    } catch (const JSONParseError&) {
        return std::nullopt;
    }
}

JSONArray contentBlocks(std::span<const std::string> texts) {
    JSONArray blocks;
    blocks.reserve(texts.size());
    for (const auto& text : texts) blocks.emplace_back(JSONObject{{"text", text}, {"type", "text"}});
    return blocks;
}

// What --json prints: one JSON document whatever the tool answered. A lone
// JSON text is the tool's JSON as it came; a JSON object followed by texts
// (bodies, a file) carries them under "content", as MCP content blocks; any
// other answer is the MCP result itself.
std::string jsonDocument(const ToolResult& answer) {
    const std::span<const std::string> texts = answer.texts;
    if (!texts.empty()) {
        if (auto first = parsed(texts.front())) {
            if (texts.size() == 1) return texts.front();
            if (const JSONObject* object = first->objectValue(); object && !object->contains("content")) {
                JSONObject document = *object;
                document.set("content", contentBlocks(texts.subspan(1)));
                return JSONValue(std::move(document)).jsonString();
            }
        }
    }
    return ToolResult{answer.texts, false, false}.mcpJSON().jsonString();
}

// The end of status, traffic, rules list, enable, disable, import and sessions list.
CLIOutput standardHandling(const std::optional<ToolResult>& answer, bool json, const Renderer& render,
                           const CLIEnvironment& environment) {
    if (!answer) return unreachable(environment);
    std::string text = joinedTexts(*answer);
    if (answer->isError) return failure(std::move(text));
    if (json) return success(jsonDocument(*answer));
    if (auto value = parsed(text)) {
        if (auto rendered = render(*value)) return success(std::move(*rendered));
    }
    return success(std::move(text));
}

// The end of rules export and sessions export: a summary, then the file.
CLIOutput fileAnswer(const std::optional<ToolResult>& answer, const std::optional<std::string>& path,
                     const std::function<std::string(const JSONValue*, std::string_view)>& message,
                     const CLIEnvironment& environment) {
    if (!answer) return unreachable(environment);
    if (answer->isError) return failure(joinedTexts(*answer));
    if (answer->texts.size() != 2) return failure("Vyre answered without a file.");
    if (!path) return success(answer->texts[1]);
    try {
        environment.writeFile(*path, answer->texts[1]);
    } catch (const std::exception& error) {
        return failure("Couldn't write " + *path + ": " + error.what());
    }
    auto summary = parsed(answer->texts[0]);
    return success(message(summary ? &*summary : nullptr, *path));
}

Task<CLIOutput> ready(CLIOutput output) { co_return output; }

// One call answered by the standard handling.
Task<CLIOutput> callAndRender(std::string tool, JSONValue arguments, bool json, Renderer render,
                              CLIEnvironment environment) {
    auto answer = co_await environment.call(std::move(tool), std::move(arguments));
    co_return standardHandling(answer, json, render, environment);
}

// A decimal integer with an optional sign, within 64 bits.
std::optional<std::int64_t> decimalInteger(std::string_view text) {
    std::string_view digits = text;
    if (!digits.empty() && (digits.front() == '+' || digits.front() == '-')) digits.remove_prefix(1);
    if (digits.empty() || digits.find_first_not_of("0123456789") != std::string_view::npos) return std::nullopt;
    if (text.front() == '+') text.remove_prefix(1);
    std::int64_t value = 0;
    const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value);
    if (error != std::errc() || end != text.data() + text.size()) return std::nullopt;
    return value;
}

const std::map<std::string, std::string, std::less<>>& trafficOptions() {
    static const std::map<std::string, std::string, std::less<>> options = {
        {"--filter", "filter"}, {"--contains", "contains"}, {"--after", "after"},
        {"--before", "before"}, {"--limit", "limit"}};
    return options;
}

Task<CLIOutput> traffic(Arguments arguments, bool json, CLIEnvironment environment) {
    JSONObject toolArguments;
    for (std::size_t i = 0; i < arguments.size(); i += 2) {
        const std::string& option = arguments[i];
        auto key = trafficOptions().find(option);
        if (key == trafficOptions().end()) co_return usageError("Unknown traffic option \u201C" + option + "\u201D.");
        if (i + 1 >= arguments.size()) co_return usageError(option + " needs a value.");
        const std::string& value = arguments[i + 1];
        if (option == "--limit") {
            auto limit = decimalInteger(value);
            if (!limit) co_return usageError("--limit needs a number.");
            toolArguments.set(key->second, JSONValue(*limit));
        } else {
            toolArguments.set(key->second, JSONValue(value));
        }
    }
    co_return co_await callAndRender("list_transactions", std::move(toolArguments), json, renderTraffic,
                                     std::move(environment));
}

// The arguments after "export": one optional file and one repeatable option.
struct ExportArguments {
    std::optional<std::string> path;
    std::optional<std::string> value;
    std::optional<CLIOutput> error;
};

ExportArguments readExportArguments(const Arguments& arguments, std::string_view option,
                                    std::string_view missingValue, std::string_view usage) {
    ExportArguments result;
    for (std::size_t i = 0; i < arguments.size(); ++i) {
        if (arguments[i] == option) {
            if (i + 1 >= arguments.size()) {
                result.error = usageError(std::string(missingValue));
                return result;
            }
            result.value = arguments[++i];
        } else if (result.path || arguments[i].starts_with('-')) {
            result.error = usageError(std::string(usage));
            return result;
        } else {
            result.path = arguments[i];
        }
    }
    return result;
}

Task<CLIOutput> exportRules(Arguments arguments, CLIEnvironment environment) {
    auto read = readExportArguments(arguments, "--folder", "--folder needs a folder id.", rulesExportUsage);
    if (read.error) co_return *read.error;
    JSONObject toolArguments;
    if (read.value) toolArguments.set("folder_id", JSONValue(*read.value));
    auto answer = co_await environment.call("export_rules", JSONValue(std::move(toolArguments)));
    co_return fileAnswer(answer, read.path, renderRulesExport, environment);
}

Task<CLIOutput> importRules(std::string path, bool json, CLIEnvironment environment) {
    std::string file;
    try {
        file = environment.readFile(path);
    } catch (const std::exception& error) {
        co_return failure("Couldn't read " + path + ": " + error.what());
    }
    const std::string name = std::filesystem::path(path).stem().string();
    JSONObject toolArguments{{"file", JSONValue(std::move(file))}, {"name", JSONValue(name)}};
    co_return co_await callAndRender("import_rules", std::move(toolArguments), json, renderRulesImport,
                                     std::move(environment));
}

Task<CLIOutput> rules(Arguments arguments, bool json, CLIEnvironment environment) {
    if (arguments.empty()) return ready(usageError(std::string(rulesUsage)));
    const std::string& sub = arguments[0];
    if (sub == "list" && arguments.size() == 1) {
        return callAndRender("list_rules", JSONObject(), json, renderRules, std::move(environment));
    }
    if ((sub == "enable" || sub == "disable" || sub == "import") && arguments.size() == 2 && isOption(arguments[1])) {
        return ready(unknownOption("rules " + sub, arguments[1]));
    }
    if ((sub == "enable" || sub == "disable") && arguments.size() == 2) {
        const bool enabled = sub == "enable";
        JSONObject toolArguments{{"enabled", JSONValue(enabled)}, {"id", JSONValue(arguments[1])}};
        Renderer render = [enabled](const JSONValue& value) { return renderRuleSwitch(value, enabled); };
        return callAndRender("set_rule_enabled", std::move(toolArguments), json, std::move(render),
                             std::move(environment));
    }
    if (sub == "export") return exportRules(Arguments(arguments.begin() + 1, arguments.end()), std::move(environment));
    if (sub == "import" && arguments.size() == 2) return importRules(arguments[1], json, std::move(environment));
    return ready(usageError(std::string(rulesUsage)));
}

// The HAR written to the file as the core sends it, so a session of any
// length costs neither end its whole document.
Task<CLIOutput> exportSessionToFile(std::string path, JSONObject toolArguments, CLIEnvironment environment) {
    std::optional<CLIEnvironment::FileOutput> output;
    std::optional<std::string> failed;
    try {
        output = environment.createFile(path);
    } catch (const std::exception& error) {
        failed = error.what();
    }
    if (failed) co_return failure("Couldn't write " + path + ": " + *failed);
    ToolTextSink pieces = [&](std::string_view piece) {
        if (failed) return;
        try {
            output->write(piece);
        } catch (const std::exception& error) {
            failed = error.what();
        }
    };
    auto answer = co_await environment.callParted("export_session_har", JSONValue(std::move(toolArguments)), std::move(pieces));
    if (!answer) co_return unreachable(environment);
    if (answer->isError) co_return failure(joinedTexts(*answer));
    // A core that sends the document whole still answers.
    if (answer->texts.size() != (answer->parted ? 1u : 2u)) co_return failure("Vyre answered without a file.");
    try {
        if (!failed && !answer->parted) output->write(answer->texts[1]);
        if (!failed) output->commit();
    } catch (const std::exception& error) {
        failed = error.what();
    }
    if (failed) co_return failure("Couldn't write " + path + ": " + *failed);
    auto summary = parsed(answer->texts[0]);
    co_return success(renderSessionExport(summary ? &*summary : nullptr, path));
}

Task<CLIOutput> exportSession(Arguments arguments, CLIEnvironment environment) {
    auto read = readExportArguments(arguments, "--session", "--session needs a session id.", sessionsExportUsage);
    if (read.error) co_return *read.error;
    // The largest body the export accepts: the tool's own default is smaller.
    JSONObject toolArguments{{"max_body_bytes", JSONValue(std::int64_t{524288})}};
    if (read.value) toolArguments.set("session_id", JSONValue(*read.value));
    if (read.path && environment.callParted && environment.createFile) {
        co_return co_await exportSessionToFile(*read.path, std::move(toolArguments), std::move(environment));
    }
    auto answer = co_await environment.call("export_session_har", JSONValue(std::move(toolArguments)));
    co_return fileAnswer(answer, read.path, renderSessionExport, environment);
}

Task<CLIOutput> sessions(Arguments arguments, bool json, CLIEnvironment environment) {
    if (arguments.empty()) return ready(usageError(std::string(sessionsUsage)));
    const std::string& sub = arguments[0];
    if (sub == "list" && arguments.size() == 1) {
        return callAndRender("list_sessions", JSONObject(), json, renderSessions, std::move(environment));
    }
    if (sub == "export") {
        return exportSession(Arguments(arguments.begin() + 1, arguments.end()), std::move(environment));
    }
    return ready(usageError(std::string(sessionsUsage)));
}

// "12 of 40", or "12" without a total.
std::string progressText(const ToolProgress& report) {
    const auto whole = [](double value) { return std::to_string(static_cast<std::int64_t>(value)); };
    return report.total ? whole(report.progress) + " of " + whole(*report.total) : whole(report.progress);
}

bool isCatalogTool(std::string_view name) { return toolHelp(name).has_value(); }

Task<CLIOutput> tool(Arguments arguments, bool json, CLIEnvironment environment) {
    if (arguments.empty() || arguments.size() > 2) co_return usageError(std::string(toolUsage));
    if (arguments.size() == 2 && isOption(arguments[1])) co_return unknownOption("tool", arguments[1]);
    // Known here, so a typo is answered as one and not as a core that is not there.
    if (!isCatalogTool(arguments[0])) {
        co_return usageError("Unknown tool \u201C" + arguments[0] + "\u201D. vyre tools lists every tool.");
    }
    JSONValue toolArguments{JSONObject{}};
    if (arguments.size() == 2) {
        std::string text = arguments[1];
        if (text == "-") text = environment.readStandardInput().value_or("");
        auto value = parsed(text);
        if (!value || !value->objectValue()) co_return usageError(std::string(toolArgumentsUsage));
        toolArguments = std::move(*value);
    }
    std::optional<ToolResult> answer;
    if (environment.callReporting && environment.showProgress) {
        // A line per report: the core reports a long call about once a second.
        ToolProgressReporter progress = [show = environment.showProgress](ToolProgress report) {
            show(report.message ? *report.message : progressText(report));
        };
        answer = co_await environment.callReporting(arguments[0], std::move(toolArguments), std::move(progress));
    } else {
        answer = co_await environment.call(arguments[0], std::move(toolArguments));
    }
    if (!answer) co_return unreachable(environment);
    if (answer->isError) co_return failure(joinedTexts(*answer));
    co_return success(json ? jsonDocument(*answer) : joinedTexts(*answer));
}

// Why the switches read off when it is not the user's choice: a preferences file that cannot be read.
std::optional<std::string> preferencesDamage(const CLIEnvironment& environment) {
    return environment.preferencesDamage ? environment.preferencesDamage() : std::nullopt;
}

CLIOutput mcp(const Arguments& arguments, const CLIEnvironment& environment) {
    if (arguments.empty()) {
        if (environment.isMCPEnabled()) return success(std::string(mcpOnText));
        if (auto damage = preferencesDamage(environment)) return failure(std::move(*damage));
        if (environment.isMCPSwitchManaged()) {
            return success("MCP is off. Your organization manages this setting with a configuration profile.");
        }
        return success(std::string(mcpOffText));
    }
    if (arguments.size() != 1 || (arguments[0] != "on" && arguments[0] != "off")) {
        return usageError(std::string(mcpUsage));
    }
    if (environment.isMCPSwitchManaged()) {
        return failure(
            "Your organization manages Vyre's MCP setting with a configuration profile, so vyre mcp can't change it.");
    }
    const bool on = arguments[0] == "on";
    try {
        environment.setMCPEnabled(on);
    } catch (const std::exception& error) {
        // Not saved: saying it was would mislead.
        return failure(std::string("Couldn't change the MCP setting: ") + error.what());
    }
    return success(std::string(on ? mcpOnText : mcpOffText));
}

}  // namespace

CLIOutput usageError(std::optional<std::string> message) {
    std::string text = message ? *message + "\n\n" : std::string();
    text += usageText;
    return CLIOutput{2, "", text + "\n"};
}

CLIOutput unreachable(const CLIEnvironment& environment) {
    std::string text;
    if (environment.isMCPEnabled()) {
        text = "Vyre isn't running, and it couldn't be opened in time. Open Vyre and try again.";
        if (auto reason = environment.unreachableReason ? environment.unreachableReason() : std::nullopt) {
            // What waiting would not mend, said at once.
            text += "\n" + *reason;
        } else if (environment.coreLog) {
            if (auto log = environment.coreLog()) text += "\nThe core's log may say why: " + *log;
        }
    } else if (auto damage = preferencesDamage(environment)) {
        text = std::move(*damage);
    } else if (environment.isMCPSwitchManaged()) {
        text = "Vyre's MCP server is off, and the vyre command needs it. Your organization turned it off with a "
               "configuration profile.";
    } else {
        text = "Vyre's MCP server is off, and the vyre command needs it. Turn it on with vyre mcp on, or in Vyre "
               "\u203A Settings \u203A MCP.";
    }
    return CLIOutput{3, "", text + "\n"};
}

Task<CLIOutput> run(std::vector<std::string> arguments, CLIEnvironment environment) {
    const bool json = std::erase(arguments, std::string("--json")) > 0;
    if (arguments.empty()) return ready(usageError(std::nullopt));
    const std::string command = arguments[0];
    Arguments rest(arguments.begin() + 1, arguments.end());

    // Asked for at any level (vyre tool --help), as --json is taken wherever it stands; a tool's own help
    // comes from the catalogue in this program, with or without a core.
    const bool help = std::any_of(arguments.begin(), arguments.end(),
                                  [](const std::string& word) { return word == "-h" || word == "--help"; });
    if (help && command == "tool" && !rest.empty() && rest[0] != "-h" && rest[0] != "--help") {
        if (auto text = toolHelp(rest[0])) return ready(success(std::move(*text)));
        // A typo is answered as one, not with the help of every command.
        return ready(usageError("Unknown tool \u201C" + rest[0] + "\u201D. vyre tools lists every tool."));
    }
    if (help || command == "help") {
        const bool bridge = environment.program != "vyre";
        return ready(success((bridge ? std::string(bridgeText) : std::string()) + std::string(usageText)));
    }
    if (command == "--version") {
        if (!rest.empty()) return ready(usageError("--version takes no arguments."));
        return ready(success("vyre " + environment.version));
    }
    if (command == "status") {
        if (!rest.empty()) return ready(usageError("status takes no arguments."));
        return callAndRender("get_status", JSONObject(), json, renderStatus, std::move(environment));
    }
    if (command == "traffic") return traffic(std::move(rest), json, std::move(environment));
    if (command == "rules") return rules(std::move(rest), json, std::move(environment));
    if (command == "sessions") return sessions(std::move(rest), json, std::move(environment));
    if (command == "tool") return tool(std::move(rest), json, std::move(environment));
    if (command == "tools") {
        if (!rest.empty()) return ready(usageError("tools takes no arguments."));
        return ready(success(json ? toolListJSON() : toolList()));
    }
    if (command == "mcp") return ready(mcp(rest, environment));
    return ready(usageError("Unknown command \u201C" + command + "\u201D."));
}

}  // namespace vyre::VyreCLI

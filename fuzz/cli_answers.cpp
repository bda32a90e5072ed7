// Answers from the core as vyre reads them: a tool's answer text handed to
// every command-line renderer (the message headers around them are the core
// wire frames' target). Nothing may throw past the reader, and no renderer
// adds a trailing line feed.

#include "Platform/JSON/JSONValue.hpp"
#include "Support/FuzzSupport.hpp"
#include "VyreMCPBridge/CLI/VyreCLI.hpp"

// libFuzzer options: -max_len=8192

using namespace vyre;

namespace {

void checkText(const std::optional<std::string>& text) {
    FUZZ_CHECK(!text || !text->ends_with("\n"));
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string_view text(reinterpret_cast<const char*>(data), size);
    JSONValue answer;
    try {
        answer = JSONValue::parse(text);
    } catch (const JSONParseError&) {
        return 0;
    }
    checkText(VyreCLI::renderStatus(answer));
    checkText(VyreCLI::renderTraffic(answer));
    checkText(VyreCLI::renderRules(answer));
    checkText(VyreCLI::renderRuleSwitch(answer, true));
    checkText(VyreCLI::renderRulesImport(answer));
    checkText(VyreCLI::renderSessions(answer));
    const std::string exported = VyreCLI::renderRulesExport(&answer, "out.vyrerules");
    FUZZ_CHECK(exported.starts_with("Exported ") && exported.ends_with(" to out.vyrerules."));
    const std::string har = VyreCLI::renderSessionExport(&answer, "out.har");
    FUZZ_CHECK(har.starts_with("Exported ") && har.ends_with(" to out.har."));
    return 0;
}

#pragma once

// What the rule store refuses: a change to a Space's rules, rule folders or
// rule tree that cannot be made as asked. One sentence per case, the same in
// the core and in the app (the value crosses the storage channel inside a
// StoreFailure and is thrown again unchanged).

#include <array>
#include <cstdint>
#include <exception>
#include <string_view>

#include "Platform/JSON/JSONReader.hpp"
#include "Platform/JSON/JSONWriter.hpp"

namespace vyre {

class RulePersistenceError : public std::exception {
public:
    enum class Case : std::uint8_t {
        duplicateRuleIdentifier,
        mapLocalRuleUnavailable,
        mapLocalRuleRequiresLocalFile,
        ruleBelongsToAnotherSpace,
        ruleFolderUnavailable,
        ruleTreeItemUnavailable,
        folderCannotContainItself,
        agentFolderIsFixed,
    };
    // The JSON keys, in case order.
    static constexpr std::array<std::string_view, 8> caseNames = {
        "duplicateRuleIdentifier", "mapLocalRuleUnavailable", "mapLocalRuleRequiresLocalFile",
        "ruleBelongsToAnotherSpace", "ruleFolderUnavailable",  "ruleTreeItemUnavailable",
        "folderCannotContainItself", "agentFolderIsFixed",
    };

    RulePersistenceError(Case value) : case_(value) {}  // NOLINT: a case is the error

    Case value() const { return case_; }
    // The sentence shown to people and AI clients (English only; these texts
    // are not in the catalogue).
    std::string_view errorDescription() const;
    const char* what() const noexcept override { return errorDescription().data(); }

    friend bool operator==(const RulePersistenceError& a, const RulePersistenceError& b) { return a.case_ == b.case_; }

private:
    Case case_;
};

// {"<case>":{}}; exactly one key must name a case (others are ignored).
template <>
struct JSONCoding<RulePersistenceError> {
    static void write(JSONWriter& writer, const RulePersistenceError& error);
    static RulePersistenceError read(const JSONReader& reader);
};

}  // namespace vyre

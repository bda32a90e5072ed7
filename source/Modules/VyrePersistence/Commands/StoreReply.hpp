#pragma once

// The answer to one storage command: `done`, a value the command reports, or
// `failed` with the StoreFailure that the caller throws again. Which command
// answers which case is the executor's business.

#include <cstdint>
#include <exception>
#include <optional>
#include <string_view>
#include <tuple>
#include <variant>
#include <vector>

#include "Platform/JSON/FieldCoding.hpp"
#include "ProxyEngine/Rules/BreakpointRule.hpp"
#include "ProxyEngine/Rules/MapLocalRule.hpp"
#include "ProxyEngine/Rules/RewriteRule.hpp"
#include "ProxyEngine/Traffic/SharedBytes.hpp"
#include "VyreFoundation/Spaces/Space.hpp"
#include "VyrePersistence/Commands/StoreFailure.hpp"
#include "VyrePersistence/Workspace/WorkspaceWrite.hpp"

namespace vyre {

struct StoreReply {
    VYRE_WIRE_EMPTY_CASE(Done, "done");
    struct SpaceValue {
        Space space;  // "_0"
        static constexpr std::string_view name = "space";
        static constexpr auto fields() { return std::tuple{wire::field("_0", &SpaceValue::space)}; }
    };
    struct Spaces {
        std::vector<Space> spaces;  // "_0"
        static constexpr std::string_view name = "spaces";
        static constexpr auto fields() { return std::tuple{wire::field("_0", &Spaces::spaces)}; }
    };
    struct Theme {
        std::optional<SharedBytes> themeData;  // "_0"; absent when the Space has none
        static constexpr std::string_view name = "theme";
        static constexpr auto fields() { return std::tuple{wire::field("_0", &Theme::themeData)}; }
    };
    struct BreakpointRules {
        std::vector<BreakpointRule> rules;  // "_0"
        static constexpr std::string_view name = "breakpointRules";
        static constexpr auto fields() { return std::tuple{wire::field("_0", &BreakpointRules::rules)}; }
    };
    struct MapLocalRules {
        std::vector<MapLocalRule> rules;  // "_0"
        static constexpr std::string_view name = "mapLocalRules";
        static constexpr auto fields() { return std::tuple{wire::field("_0", &MapLocalRules::rules)}; }
    };
    struct MapLocalRuleValue {
        MapLocalRule rule;  // "_0"
        static constexpr std::string_view name = "mapLocalRule";
        static constexpr auto fields() { return std::tuple{wire::field("_0", &MapLocalRuleValue::rule)}; }
    };
    struct RewriteRules {
        std::vector<RewriteRule> rules;  // "_0"
        static constexpr std::string_view name = "rewriteRules";
        static constexpr auto fields() { return std::tuple{wire::field("_0", &RewriteRules::rules)}; }
    };
    struct Count {
        std::int64_t count = 0;  // "_0"
        static constexpr std::string_view name = "count";
        static constexpr auto fields() { return std::tuple{wire::field("_0", &Count::count)}; }
    };
    struct Workspace {
        WorkspaceWriteResult result;  // "_0"
        static constexpr std::string_view name = "workspace";
        static constexpr auto fields() { return std::tuple{wire::field("_0", &Workspace::result)}; }
    };
    struct Failed {
        StoreFailure failure;  // "_0"
        static constexpr std::string_view name = "failed";
        static constexpr auto fields() { return std::tuple{wire::field("_0", &Failed::failure)}; }
    };

    using Case = std::variant<Done, SpaceValue, Spaces, Theme, BreakpointRules, MapLocalRules, MapLocalRuleValue,
                              RewriteRules, Count, Workspace, Failed>;
    Case value;

    static StoreReply done() { return {Done{}}; }
    // `failed` with the failure made from `error`.
    static StoreReply failed(const std::exception_ptr& error) { return {Failed{StoreFailure::from(error)}}; }
    // The failure of a `failed` reply, else nothing.
    const StoreFailure* failure() const {
        const auto* failed = std::get_if<Failed>(&value);
        return failed ? &failed->failure : nullptr;
    }
};

template <>
struct JSONCoding<StoreReply> : wire::EnumerationCoding<StoreReply> {};

}  // namespace vyre

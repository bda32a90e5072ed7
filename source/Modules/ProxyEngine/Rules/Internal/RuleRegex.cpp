#include "ProxyEngine/Rules/Internal/RuleRegex.hpp"

#include <mutex>
#include <string>
#include <unordered_map>
#include <unordered_set>

#include "Platform/Foundation/Logger.hpp"
#include "Platform/Foundation/Text.hpp"

namespace vyre::ruleregex {

std::optional<Regex> compiled(const std::string& source, RegexOption options) {
    static std::mutex lock;
    // By options, then by source; failed compilations are not kept.
    static std::unordered_map<RegexOption, std::unordered_map<std::string, Regex>> storage;
    {
        std::lock_guard guard(lock);
        const auto& sources = storage[options];
        if (const auto found = sources.find(source); found != sources.end()) return found->second;
    }
    // Compiled outside the lock; two threads missing at once both compile
    // and the later store wins.
    auto regex = Regex::tryCompile(source, options);
    if (!regex) return std::nullopt;
    std::lock_guard guard(lock);
    storage[options].insert_or_assign(source, *regex);
    return regex;
}

RegexTimeLimit timeLimit(std::string_view subject) {
    using namespace std::chrono;
    return milliseconds(20) + nanoseconds(100) * static_cast<std::int64_t>(utf16Length(subject));
}

void noteTimeout(std::string_view pattern) {
    static std::mutex lock;
    static std::unordered_set<std::string> logged;
    {
        std::lock_guard guard(lock);
        if (!logged.emplace(pattern).second) return;
    }
    static const Logger logger("Rules");
    logger.warning("A rule's regular expression ran past its time limit and counts as no match: " + std::string(pattern));
}

}  // namespace vyre::ruleregex

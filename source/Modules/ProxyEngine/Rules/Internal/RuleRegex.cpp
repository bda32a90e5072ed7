#include "ProxyEngine/Rules/Internal/RuleRegex.hpp"

#include <mutex>
#include <string>
#include <unordered_set>

#include "Platform/Foundation/Logger.hpp"
#include "Platform/Foundation/Text.hpp"

namespace vyre::ruleregex {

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

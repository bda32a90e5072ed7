#pragma once

// Regular expressions that come from rules run under a time limit, so that a
// pattern with catastrophic backtracking cannot stall a thread; a search that
// runs out counts as no match and is logged once per pattern.

#include <chrono>
#include <optional>
#include <string>
#include <string_view>

#include "Platform/Foundation/Regex.hpp"

namespace vyre::ruleregex {

// The expression compiled from `source` with `options`, or nothing when it
// does not compile. Rules are matched and applied for every request, so each
// expression that compiled is kept for the life of the process.
std::optional<Regex> compiled(const std::string& source, RegexOption options = RegexOption::none);

// 20 ms plus 100 ns for every UTF-16 unit of the subject.
RegexTimeLimit timeLimit(std::string_view subject);

// Logs the first time-out of `pattern` in this process; later ones are quiet.
void noteTimeout(std::string_view pattern);

}  // namespace vyre::ruleregex

#include "ProxyEngine/Rules/RewriteEngine.hpp"

#include "Platform/Foundation/MainExecutor.hpp"
#include "Platform/Foundation/Regex.hpp"
#include "Platform/Foundation/Text.hpp"
#include "Platform/Foundation/URL.hpp"
#include "ProxyEngine/Rules/Internal/RuleRegex.hpp"
#include "ProxyEngine/Rules/PatternMatcher.hpp"

namespace vyre {

namespace {

std::optional<Regex> findExpression(const std::string& findPattern) {
    return ruleregex::compiled(findPattern, RegexOption::caseInsensitive);
}

// Every occurrence of the action's find pattern replaced: literally and with
// case, or as a case-insensitive expression with a "$1" template. An
// expression that does not compile, or runs out of time, changes nothing.
std::string findAndReplace(std::string_view text, const RewriteAction& action) {
    if (!action.useRegex) {
        std::string result;
        result.reserve(text.size());
        std::size_t start = 0;
        for (std::size_t found; (found = text.find(action.findPattern, start)) != std::string_view::npos;
             start = found + action.findPattern.size()) {
            result.append(text.substr(start, found - start)).append(action.replaceString);
        }
        result.append(text.substr(start));
        return result;
    }
    const auto regex = findExpression(action.findPattern);
    if (!regex) return std::string(text);
    RegexReplacement replaced = regex->replaceAll(text, action.replaceString, ruleregex::timeLimit(text));
    if (replaced.timedOut()) ruleregex::noteTimeout(action.findPattern);
    if (replaced.outcome != RegexOutcome::completed) return std::string(text);
    return std::move(replaced.text);
}

// The body with every match replaced, made once; nothing when nothing
// matched (the body stays as it is, uncopied).
std::optional<ByteBuffer> replacedBody(std::string_view text, const RewriteAction& action) {
    if (action.useRegex) {
        std::string result = findAndReplace(text, action);
        if (result == text) return std::nullopt;
        return ByteBuffer(std::string_view(result));
    }
    auto found = text.find(action.findPattern);
    if (found == std::string_view::npos) return std::nullopt;
    auto result = ByteBuffer::allocate(text.size());
    std::size_t start = 0;
    for (; found != std::string_view::npos; found = text.find(action.findPattern, start)) {
        result.writeString(text.substr(start, found - start));
        result.writeString(action.replaceString);
        start = found + action.findPattern.size();
    }
    result.writeString(text.substr(start));
    return result;
}

void fixLengthHeaders(HTTPHeaders& headers, std::size_t length) {
    headers.remove("Content-Length");
    headers.remove("Transfer-Encoding");
    headers.add("Content-Length", std::to_string(length));
}

// A header action with a name or value HTTP cannot carry would get the whole
// message refused further on; it is skipped instead.
bool isSendableHeader(const RewriteAction& action, bool withValue) {
    return isHTTPToken(action.headerName) && (!withValue || isValidHeaderValue(action.headerValue));
}

void applyHeaderAndBodyStep(const RewriteAction& action, HTTPHeaders& headers, std::optional<ByteBuffer>& body) {
    switch (action.type) {
        case RewriteActionType::addHeader:
            if (!action.headerName.empty() && isSendableHeader(action, true)) headers.add(action.headerName, action.headerValue);
            break;
        case RewriteActionType::removeHeader:
            if (!action.headerName.empty()) headers.remove(action.headerName);
            break;
        case RewriteActionType::modifyHeader:
            if (!action.headerName.empty() && isSendableHeader(action, true))
                headers.replaceOrAdd(action.headerName, action.headerValue);
            break;
        case RewriteActionType::replaceBody:
            body = ByteBuffer(std::string_view(action.bodyContent));
            fixLengthHeaders(headers, body->readableBytes());
            break;
        case RewriteActionType::modifyBody: {
            if (!body || action.findPattern.empty() || !isValidUTF8(body->readableView())) break;
            if (auto rewritten = replacedBody(body->readableView(), action)) body = std::move(*rewritten);
            fixLengthHeaders(headers, body->readableBytes());
            break;
        }
        case RewriteActionType::modifyURL:
        case RewriteActionType::setStatusCode: break;
    }
}

struct Authority {
    std::string scheme;
    std::string hostPart;  // host, then ":port" when not the scheme's default
    bool sameAs(const Authority& other) const { return scheme == other.scheme && hostPart == other.hostPart; }
};

std::optional<Authority> authorityOf(std::string_view urlText) {
    const auto url = URL::parseStrict(urlText);
    if (!url || !url->scheme()) return std::nullopt;
    const auto host = url->host();
    if (!host || host->empty()) return std::nullopt;
    Authority authority{lowercased(*url->scheme()), lowercased(*host)};
    if (authority.hostPart.find(':') != std::string::npos && !authority.hostPart.starts_with('['))
        authority.hostPart = "[" + authority.hostPart + "]";
    const int defaultPort = authority.scheme == "https" ? 443 : 80;
    if (url->port() && *url->port() != defaultPort) authority.hostPart += ":" + std::to_string(*url->port());
    return authority;
}

// Moves the Host header to the new URL's authority, unless it named
// something other than the old one.
void alignHost(HTTPHeaders& headers, std::string_view oldURL, std::string_view newURL) {
    const auto newAuthority = authorityOf(newURL);
    if (!newAuthority) return;
    const auto oldAuthority = authorityOf(oldURL);
    if (oldAuthority && oldAuthority->sameAs(*newAuthority)) return;
    if (const auto host = headers.first("Host")) {
        if (!oldAuthority || lowercased(*host) != oldAuthority->hostPart) return;
    }
    headers.replaceOrAdd("Host", newAuthority->hostPart);
}

void applyURLStep(const RewriteAction& action, HTTPRequestHead& head, const std::optional<std::string>& origin) {
    const std::string uri = head.uri;
    const auto parsed = URL::parse(uri);
    const bool relative = !parsed || !parsed->host();
    std::string target = findAndReplace(uri, action);
    if (!relative) {
        head.uri = target;
        alignHost(head.headers, uri, target);
        return;
    }
    if (target != uri || !origin) {
        head.uri = std::move(target);
        return;
    }
    // Origin form the pattern did not touch: it may be aimed at the host.
    const std::string full = *origin + uri;
    std::string newFull = findAndReplace(full, action);
    if (newFull == full) return;
    const auto before = authorityOf(full);
    const auto after = authorityOf(newFull);
    const bool sameAuthority = (!before && !after) || (before && after && before->sameAs(*after));
    if (sameAuthority && newFull.starts_with(*origin)) {
        const std::string rest = newFull.substr(origin->size());
        head.uri = rest.empty() ? "/" : rest;
        return;
    }
    head.uri = newFull;
    alignHost(head.headers, full, newFull);
}

}  // namespace

const std::vector<RewriteRule>& RewriteEngine::rules() const {
    VYRE_ASSERT_MAIN();
    return rules_;
}

void RewriteEngine::setRules(std::vector<RewriteRule> rules) {
    VYRE_ASSERT_MAIN();
    compiledRules_.reset();
    assignObserved(registrar_, Property::rules, rules_, std::move(rules));
}

const std::unordered_set<UUID>& RewriteEngine::inactiveRuleIDs() const {
    VYRE_ASSERT_MAIN();
    return inactiveRuleIDs_;
}

void RewriteEngine::setInactiveRuleIDs(std::unordered_set<UUID> ids) {
    VYRE_ASSERT_MAIN();
    assignObserved(registrar_, Property::inactiveRuleIDs, inactiveRuleIDs_, std::move(ids));
}

std::vector<RewriteRule> RewriteEngine::matchingRules(std::string_view url, std::string_view method) const {
    VYRE_ASSERT_MAIN();
    const PatternMatcher::Subject target(url);
    PatternMatcher::RuleSet::Walk walk(PatternMatcher::compiledRules(compiledRules_, rules_), target, method);
    std::vector<RewriteRule> matching;
    for (std::size_t index = 0; index < rules_.size(); ++index) {
        const auto& rule = rules_[index];
        if (!rule.isEnabled || (!inactiveRuleIDs_.empty() && inactiveRuleIDs_.contains(rule.id))) continue;
        if (walk.matches(index)) matching.push_back(rule);
    }
    return matching;
}

RewriteEngine::Request RewriteEngine::applyRequestActions(const std::vector<RewriteAction>& actions, Request request,
                                                          const std::optional<std::string>& origin) {
    for (const auto& action : actions) {
        if (action.phase != RewritePhase::request) continue;
        applyHeaderAndBodyStep(action, request.head.headers, request.body);
        if (action.type == RewriteActionType::modifyURL && !action.findPattern.empty())
            applyURLStep(action, request.head, origin);
    }
    return request;
}

RewriteEngine::Response RewriteEngine::applyResponseActions(const std::vector<RewriteAction>& actions,
                                                            Response response) {
    for (const auto& action : actions) {
        if (action.phase != RewritePhase::response) continue;
        applyHeaderAndBodyStep(action, response.head.headers, response.body);
        if (action.type == RewriteActionType::setStatusCode && action.statusCode >= 100 && action.statusCode <= 599)
            response.head.status = HTTPResponseStatus(static_cast<int>(action.statusCode));
    }
    return response;
}

bool RewriteEngine::findCompiles(std::string_view findPattern) {
    return findExpression(std::string(findPattern)).has_value();
}

}  // namespace vyre

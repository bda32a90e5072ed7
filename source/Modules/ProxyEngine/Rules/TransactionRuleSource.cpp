#include "ProxyEngine/Rules/TransactionRuleSource.hpp"

#include "Platform/Foundation/MainExecutor.hpp"
#include "Platform/Foundation/Text.hpp"
#include "ProxyEngine/Body/HTTPBodyDecoder.hpp"
#include "ProxyEngine/Body/HTTPBodyText.hpp"
#include "ProxyEngine/Rules/PatternMatcher.hpp"
#include "ProxyEngine/Traffic/HttpTransaction.hpp"

namespace vyre {

namespace {

constexpr std::int64_t kDecodedBodyLimit = 268'435'456;  // 256 MiB per coding

// Every character with a meaning in a regular expression gets a backslash.
std::string escapedPattern(std::string_view text) {
    std::string escaped;
    escaped.reserve(text.size() * 2);
    for (const char c : text) {
        if (std::string_view("\\*?+[](){}^$|.").find(c) != std::string_view::npos) escaped.push_back('\\');
        escaped.push_back(c);
    }
    return escaped;
}

std::optional<std::string> bodyText(const HttpTransaction& transaction, const std::optional<std::string_view>& contentType,
                                    const std::optional<std::string_view>& contentEncoding) {
    const auto& body = transaction.responseBody();
    const bool empty = !body || body->empty();
    if (empty) {
        if (transaction.connectionState() == ConnectionState::completed) return std::string();
        return std::nullopt;
    }
    const auto decoded =
        HTTPBodyDecoder::decode(*body, ContentType(ContentType::Kind::unknown), contentType, contentEncoding, kDecodedBodyLimit);
    const auto bytes = decoded ? decoded->decodedData() : std::nullopt;
    if (!bytes || !isValidUTF8(bytes->view())) return std::nullopt;
    return std::string(bytes->view());
}

}  // namespace

TransactionRuleSource TransactionRuleSource::from(const HttpTransaction& transaction) {
    VYRE_ASSERT_MAIN();
    const URL& url = transaction.url();
    std::string path = url.path();
    if (path.empty()) path = "/";
    const std::string target = PatternMatcher::matchTarget(transaction.host(), url.absoluteString());
    return {transaction.method() + " " + path, "^" + escapedPattern(target) + "$"};
}

MapLocalRule mapLocalRuleFromTransaction(const HttpTransaction& transaction) {
    VYRE_ASSERT_MAIN();
    const auto source = TransactionRuleSource::from(transaction);
    const HeaderPairs noHeaders;
    const HeaderPairs& headers = transaction.responseHeaders() ? *transaction.responseHeaders() : noHeaders;
    const auto contentType = HTTPBodyText::headerValue("Content-Type", headers);
    const auto contentEncoding = HTTPBodyText::headerValue("Content-Encoding", headers);
    auto text = bodyText(transaction, contentType, contentEncoding);

    MapLocalRule rule;
    rule.id = UUID::random();
    rule.isEnabled = true;
    rule.name = source.name;
    rule.matchPattern = source.pattern;
    rule.matchMethod = transaction.method();
    rule.matchMode = MatchMode::regex;
    rule.responseSource = text ? ResponseSource::inlineBody : ResponseSource::localFile;
    rule.responseBody = std::move(text);
    if (contentType) rule.responseContentType = std::string(*contentType);
    rule.statusCode = transaction.statusCode().value_or(200);
    return rule;
}

}  // namespace vyre

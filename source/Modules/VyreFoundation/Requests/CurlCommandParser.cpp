#include "VyreFoundation/Requests/CurlCommandParser.hpp"

#include <algorithm>
#include <unordered_map>
#include <unordered_set>
#include <utility>

#include "Platform/Foundation/Base64.hpp"
#include "Platform/Foundation/Text.hpp"
#include "Platform/Foundation/URL.hpp"
#include "VyreFoundation/Localization/StringCatalog.hpp"

namespace vyre::CurlCommandParser {

namespace {

// --- Errors -------------------------------------------------------------

constexpr std::string_view kMissingValue = "%@ is missing its value.";
constexpr std::string_view kUnsupportedOption = "%@ isn\u2019t supported yet. Remove it and paste again.";
constexpr std::string_view kNotCurl = "The text doesn\u2019t start with a curl command.";
constexpr std::string_view kUnterminatedQuote = "The command has an unterminated quote.";
constexpr std::string_view kMissingURL = "The command doesn\u2019t include a URL.";

// --- Words ----------------------------------------------------------------

bool isSeparator(unsigned char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; }

bool isHexDigit(unsigned char c) {
    return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F');
}

std::uint32_t hexValue(unsigned char c) {
    if (c <= '9') return c - '0';
    return (c | 0x20) - 'a' + 10;
}

// Splits a command into words the way a POSIX shell would for a pasted
// command, without expanding anything.
class Tokenizer {
public:
    explicit Tokenizer(std::string_view text) : text_(text) {}

    std::vector<std::string> words() {
        while (i_ < text_.size()) {
            const unsigned char c = byte(i_);
            if (isSeparator(c)) {
                finishWord();
                ++i_;
            } else if (c == '#' && !open_) {
                const std::size_t lineEnd = text_.find('\n', i_);
                i_ = lineEnd == std::string_view::npos ? text_.size() : lineEnd;
            } else if (c == '\'') {
                singleQuoted();
            } else if (c == '"') {
                doubleQuoted();
            } else if (c == '$' && i_ + 1 < text_.size() && text_[i_ + 1] == '\'') {
                escapeString();
            } else if (c == '\\') {
                unquotedBackslash();
            } else {
                open_ = true;
                word_.push_back(static_cast<char>(c));
                ++i_;
            }
        }
        finishWord();
        return std::move(words_);
    }

private:
    unsigned char byte(std::size_t index) const { return static_cast<unsigned char>(text_[index]); }

    void finishWord() {
        if (!open_) return;
        words_.push_back(replacingInvalidUTF8(word_));
        word_.clear();
        open_ = false;
    }

    void singleQuoted() {
        open_ = true;
        const std::size_t close = text_.find('\'', i_ + 1);
        if (close == std::string_view::npos) throw ParseError::unterminatedQuote();
        word_.append(text_.substr(i_ + 1, close - i_ - 1));
        i_ = close + 1;
    }

    void doubleQuoted() {
        open_ = true;
        ++i_;
        while (true) {
            if (i_ >= text_.size()) throw ParseError::unterminatedQuote();
            const unsigned char c = byte(i_);
            if (c == '"') {
                ++i_;
                return;
            }
            if (c == '\\' && i_ + 1 < text_.size()) {
                const unsigned char next = byte(i_ + 1);
                if (next == '"' || next == '$' || next == '\\' || next == '`') {
                    word_.push_back(static_cast<char>(next));
                } else if (next != '\n') {
                    word_.push_back('\\');
                    word_.push_back(static_cast<char>(next));
                }
                i_ += 2;
                continue;
            }
            word_.push_back(static_cast<char>(c));
            ++i_;
        }
    }

    void unquotedBackslash() {
        const std::size_t rest = text_.size() - i_ - 1;
        if (rest >= 1 && text_[i_ + 1] == '\n') {
            i_ += 2;  // a line continuation
        } else if (rest >= 2 && text_[i_ + 1] == '\r' && text_[i_ + 2] == '\n') {
            i_ += 3;
        } else if (rest >= 1) {
            open_ = true;
            word_.push_back(text_[i_ + 1]);
            i_ += 2;
        } else {
            ++i_;  // a final backslash is dropped
        }
    }

    // $'...': C-like escapes, up to the next unescaped single quote.
    void escapeString() {
        open_ = true;
        i_ += 2;
        while (true) {
            if (i_ >= text_.size()) throw ParseError::unterminatedQuote();
            const unsigned char c = byte(i_);
            if (c == '\'') {
                ++i_;
                return;
            }
            if (c != '\\' || i_ + 1 >= text_.size()) {
                word_.push_back(static_cast<char>(c));
                ++i_;
                continue;
            }
            escape(byte(i_ + 1));
        }
    }

    // One escape of an escape string; i_ is at its backslash.
    void escape(unsigned char letter) {
        auto emit = [&](unsigned char value, std::size_t length) {
            word_.push_back(static_cast<char>(value));
            i_ += length;
        };
        switch (letter) {
            case 'a': return emit(7, 2);
            case 'b': return emit(8, 2);
            case 'e':
            case 'E': return emit(27, 2);
            case 'f': return emit(12, 2);
            case 'n': return emit(10, 2);
            case 'r': return emit(13, 2);
            case 't': return emit(9, 2);
            case 'v': return emit(11, 2);
            case '\\':
            case '\'':
            case '"':
            case '?': return emit(letter, 2);
            case 'x': {
                const auto [value, digits] = hexDigits(i_ + 2, 2);
                if (digits == 0) return keepBackslashAnd(letter);
                return emit(static_cast<unsigned char>(value), 2 + digits);
            }
            case 'u':
            case 'U': {
                const auto [value, digits] = hexDigits(i_ + 2, letter == 'u' ? 4 : 8);
                if (digits == 0 || (value >= 0xD800 && value <= 0xDFFF) || value > 0x10FFFF) return keepBackslashAnd(letter);
                appendUTF8(word_, static_cast<char32_t>(value));
                i_ += 2 + digits;
                return;
            }
            default:
                break;
        }
        if (letter >= '0' && letter <= '7') {
            std::uint32_t value = 0;
            std::size_t digits = 0;
            while (digits < 3 && i_ + 1 + digits < text_.size()) {
                const unsigned char d = byte(i_ + 1 + digits);
                if (d < '0' || d > '7') break;
                value = value * 8 + (d - '0');
                ++digits;
            }
            return emit(static_cast<unsigned char>(value % 256), 1 + digits);
        }
        keepBackslashAnd(letter);
    }

    void keepBackslashAnd(unsigned char letter) {
        word_.push_back('\\');
        word_.push_back(static_cast<char>(letter));
        i_ += 2;
    }

    std::pair<std::uint32_t, std::size_t> hexDigits(std::size_t from, std::size_t maximum) const {
        std::uint32_t value = 0;
        std::size_t digits = 0;
        while (digits < maximum && from + digits < text_.size() && isHexDigit(byte(from + digits))) {
            value = value * 16 + hexValue(byte(from + digits));
            ++digits;
        }
        return {value, digits};
    }

    std::string_view text_;
    std::size_t i_ = 0;
    std::string word_;
    bool open_ = false;
    std::vector<std::string> words_;
};

// --- Options --------------------------------------------------------------

enum class Option : std::uint8_t {
    method,
    header,
    data,
    dataRaw,
    dataBinary,
    dataURLEncode,
    json,
    user,
    cookie,
    userAgent,
    referer,
    range,
    bearer,
    url,
    head,
    get,
    compressed,
    // A URL is always taken as written, never as a glob: nothing to note.
    globOff,
    ignoredFlag,
    ignoredValue,
    unsupportedValue,
};

bool takesValue(Option option) {
    return option != Option::head && option != Option::get && option != Option::compressed &&
           option != Option::globOff && option != Option::ignoredFlag;
}

const std::unordered_map<std::string_view, Option>& longOptions() {
    static const auto table = [] {
        std::unordered_map<std::string_view, Option> options = {
            {"--request", Option::method},       {"--header", Option::header},
            {"--data", Option::data},            {"--data-ascii", Option::data},
            {"--data-raw", Option::dataRaw},     {"--data-binary", Option::dataBinary},
            {"--data-urlencode", Option::dataURLEncode},
            {"--json", Option::json},            {"--user", Option::user},
            {"--cookie", Option::cookie},        {"--user-agent", Option::userAgent},
            {"--referer", Option::referer},      {"--range", Option::range},
            {"--oauth2-bearer", Option::bearer}, {"--url", Option::url},
            {"--head", Option::head},            {"--get", Option::get},
            {"--compressed", Option::compressed}, {"--globoff", Option::globOff},
            {"--form", Option::unsupportedValue}, {"--form-string", Option::unsupportedValue},
            {"--upload-file", Option::unsupportedValue}, {"--config", Option::unsupportedValue},
        };
        for (std::string_view flag :
             {"--insecure", "--location", "--location-trusted", "--silent", "--show-error", "--verbose", "--include",
              "--fail", "--fail-with-body", "--no-buffer", "--remote-name", "--progress-bar", "--http0.9",
              "--http1.0", "--http1.1", "--http2", "--http2-prior-knowledge", "--http3", "--http3-only", "--ipv4",
              "--ipv6", "--raw", "--no-keepalive", "--tr-encoding", "--path-as-is", "--junk-session-cookies",
              "--netrc", "--netrc-optional", "--no-progress-meter", "--compressed-ssh", "--ssl", "--ssl-reqd",
              "--tlsv1", "--tlsv1.0", "--tlsv1.1", "--tlsv1.2", "--tlsv1.3", "--proxy-insecure", "--no-alpn",
              "--no-npn", "--no-sessionid", "--styled-output", "--no-styled-output"}) {
            options.emplace(flag, Option::ignoredFlag);
        }
        for (std::string_view withValue :
             {"--output", "--max-time", "--connect-timeout", "--retry", "--retry-delay", "--retry-max-time",
              "--write-out", "--max-redirs", "--resolve", "--connect-to", "--cacert", "--capath", "--cert", "--key",
              "--cert-type", "--key-type", "--pass", "--proxy", "--proxy-user", "--limit-rate", "--cookie-jar",
              "--interface", "--dump-header", "--trace", "--trace-ascii", "--stderr", "--time-cond", "--speed-limit",
              "--speed-time", "--keepalive-time", "--ciphers", "--tls-max", "--dns-servers", "--unix-socket",
              "--abstract-unix-socket", "--output-dir", "--create-dirs", "--expect100-timeout", "--max-filesize",
              "--happy-eyeballs-timeout-ms", "--noproxy", "--preproxy", "--local-port", "--sasl-authzid"}) {
            options.emplace(withValue, Option::ignoredValue);
        }
        return options;
    }();
    return table;
}

std::optional<Option> shortOption(std::string_view character) {
    if (character.size() != 1) return std::nullopt;
    switch (character[0]) {
        case 'X': return Option::method;
        case 'H': return Option::header;
        case 'd': return Option::data;
        case 'u': return Option::user;
        case 'b': return Option::cookie;
        case 'A': return Option::userAgent;
        case 'e': return Option::referer;
        case 'r': return Option::range;
        case 'I': return Option::head;
        case 'G': return Option::get;
        case 'g': return Option::globOff;
        case 'F':
        case 'T':
        case 'K': return Option::unsupportedValue;
        default: break;
    }
    constexpr std::string_view flags = "kLsSvifNO46#jn";
    constexpr std::string_view withValues = "omwxUcDEzyY";
    if (flags.find(character[0]) != std::string_view::npos) return Option::ignoredFlag;
    if (withValues.find(character[0]) != std::string_view::npos) return Option::ignoredValue;
    return std::nullopt;
}

// --- Parsing ----------------------------------------------------------------

bool sameName(std::string_view a, std::string_view b) { return a == b || lowercased(a) == lowercased(b); }

std::string_view trimSpacesAndTabs(std::string_view text) {
    const std::size_t first = text.find_first_not_of(" \t");
    if (first == std::string_view::npos) return {};
    return text.substr(first, text.find_last_not_of(" \t") - first + 1);
}

bool hasNonWhiteSpace(std::string_view text) {
    for (const std::string_view character : graphemeClusters(text)) {
        const auto c = firstCodePoint(character);
        if (!c || !isWhiteSpace(*c)) return true;
    }
    return false;
}

class Parser {
public:
    Request parse(const std::vector<std::string>& words) {
        for (std::size_t k = 1; k < words.size(); ++k) {
            const std::string& word = words[k];
            if (word.starts_with("--")) {
                const auto& table = longOptions();
                const auto found = table.find(word);
                if (found == table.end()) {
                    ignore(word);
                } else if (!takesValue(found->second)) {
                    apply(found->second, {}, word);
                } else {
                    if (k + 1 >= words.size()) throw ParseError::missingValue(word);
                    apply(found->second, words[++k], word);
                }
            } else if (word.size() > 1 && word[0] == '-') {
                k += shortOptions(word, words, k);
            } else if (!url_ && hasNonWhiteSpace(word)) {
                url_ = word;
            }
        }
        return finish();
    }

private:
    // The options of a group such as -sSL or -XPOST; returns how many of the
    // following words it consumed.
    std::size_t shortOptions(const std::string& word, const std::vector<std::string>& words, std::size_t k) {
        const std::string_view group = std::string_view(word).substr(1);
        const std::vector<std::string_view> characters = graphemeClusters(group);
        for (std::size_t i = 0; i < characters.size(); ++i) {
            const std::string text = "-" + std::string(characters[i]);
            const auto option = shortOption(characters[i]);
            if (!option) {
                ignore(text);
            } else if (!takesValue(*option)) {
                apply(*option, {}, text);
            } else if (i + 1 < characters.size()) {
                const std::size_t restStart = static_cast<std::size_t>(characters[i + 1].data() - group.data());
                apply(*option, group.substr(restStart), text);
                return 0;
            } else {
                if (k + 1 >= words.size()) throw ParseError::missingValue(text);
                apply(*option, words[k + 1], text);
                return 1;
            }
        }
        return 0;
    }

    void ignore(const std::string& option) {
        if (ignoredSet_.insert(option).second) ignored_.push_back(option);
    }

    bool hasHeader(std::string_view name) const {
        return std::any_of(headers_.begin(), headers_.end(), [&](const Header& h) { return sameName(h.name, name); });
    }

    void addIfMissing(std::string_view name, std::string value) {
        if (!hasHeader(name)) headers_.push_back({std::string(name), std::move(value)});
    }

    void apply(Option option, std::string_view value, const std::string& text) {
        switch (option) {
            case Option::method: method_ = std::string(value); break;
            case Option::header: header(value, text); break;
            case Option::data:
            case Option::dataBinary:
                refuseFile(value, text);
                data_.emplace_back(value);
                break;
            case Option::dataRaw: data_.emplace_back(value); break;
            case Option::dataURLEncode: data_.push_back(urlEncodedData(value, text)); break;
            case Option::json:
                refuseFile(value, text);
                isJSON_ = true;
                data_.emplace_back(value);
                break;
            case Option::user: user_ = std::string(value); break;
            case Option::cookie:
                if (value.find('=') == std::string_view::npos) throw ParseError::unsupportedOption(text + " file");
                cookies_.emplace_back(value);
                break;
            case Option::userAgent: addIfMissing("User-Agent", std::string(value)); break;
            case Option::referer: addIfMissing("Referer", std::string(value)); break;
            case Option::range: addIfMissing("Range", "bytes=" + std::string(value)); break;
            case Option::bearer: addIfMissing("Authorization", "Bearer " + std::string(value)); break;
            case Option::url: url_ = std::string(value); break;
            case Option::head: isHead_ = true; break;
            case Option::get: movesDataToQuery_ = true; break;
            case Option::compressed: addIfMissing("Accept-Encoding", "gzip, deflate, br"); break;
            case Option::globOff: break;
            case Option::ignoredFlag:
            case Option::ignoredValue: ignore(text); break;
            case Option::unsupportedValue: throw ParseError::unsupportedOption(text);
        }
    }

    static void refuseFile(std::string_view value, const std::string& text) {
        if (value.starts_with('@')) throw ParseError::unsupportedOption(text + " @file");
    }

    void header(std::string_view value, const std::string& text) {
        refuseFile(value, text);
        if (const std::size_t colon = value.find(':'); colon != std::string_view::npos) {
            const std::string_view name = trimSpacesAndTabs(value.substr(0, colon));
            const std::string_view content = trimSpacesAndTabs(value.substr(colon + 1));
            if (!name.empty() && !content.empty()) headers_.push_back({std::string(name), std::string(content)});
        } else if (value.ends_with(';')) {
            const std::string_view name = trimSpacesAndTabs(value.substr(0, value.size() - 1));
            if (!name.empty()) headers_.push_back({std::string(name), std::string()});
        }
    }

    static std::string urlEncodedData(std::string_view value, const std::string& text) {
        const std::size_t equals = value.find('=');
        if (equals == std::string_view::npos) {
            if (value.find('@') != std::string_view::npos) throw ParseError::unsupportedOption(text + " @file");
            return percentEncode(value, URLCharacters::unreserved);
        }
        std::string content = percentEncode(value.substr(equals + 1), URLCharacters::unreserved);
        if (equals == 0) return content;
        return std::string(value.substr(0, equals + 1)) + content;
    }

    Request finish() {
        if (!url_ || url_->empty()) throw ParseError::missingURL();
        Request request;
        request.url = url_->find("://") == std::string::npos ? "http://" + *url_ : *url_;
        if (user_) {
            std::string credentials = *user_;
            if (credentials.find(':') == std::string::npos) credentials += ':';
            addIfMissing("Authorization", "Basic " + base64Encoded(credentials));
        }
        if (!cookies_.empty()) addIfMissing("Cookie", joined(cookies_, "; "));
        if (!data_.empty()) {
            std::string data = joined(data_, "&");
            if (movesDataToQuery_) {
                request.url += (request.url.find('?') == std::string::npos ? "?" : "&") + data;
            } else {
                request.body = std::move(data);
                if (isJSON_) {
                    addIfMissing("Content-Type", "application/json");
                    addIfMissing("Accept", "application/json");
                } else {
                    addIfMissing("Content-Type", "application/x-www-form-urlencoded");
                }
            }
        }
        if (method_) {
            request.method = *method_;
        } else if (isHead_) {
            request.method = "HEAD";
        } else {
            request.method = !data_.empty() && !movesDataToQuery_ ? "POST" : "GET";
        }
        request.headers = std::move(headers_);
        request.ignoredOptions = std::move(ignored_);
        return request;
    }

    static std::string joined(const std::vector<std::string>& parts, std::string_view separator) {
        std::string out;
        for (std::size_t i = 0; i < parts.size(); ++i) {
            if (i > 0) out += separator;
            out += parts[i];
        }
        return out;
    }

    std::optional<std::string> method_;
    std::optional<std::string> url_;
    std::vector<Header> headers_;
    std::vector<std::string> data_;
    bool isHead_ = false;
    bool movesDataToQuery_ = false;
    bool isJSON_ = false;
    std::optional<std::string> user_;
    std::vector<std::string> cookies_;
    std::vector<std::string> ignored_;
    std::unordered_set<std::string> ignoredSet_;
};

}  // namespace

ParseError::ParseError(Kind kind, std::string option)
    : kind_(kind), option_(std::move(option)), english_(message(Locale::english())) {}

std::string ParseError::message(const Locale& locale) const {
    switch (kind_) {
        case Kind::missingValue: return StringCatalog::localized(kMissingValue, locale, option_);
        case Kind::unsupportedOption: return StringCatalog::localized(kUnsupportedOption, locale, option_);
        case Kind::notCurl: return StringCatalog::localized(kNotCurl, locale);
        case Kind::unterminatedQuote: return StringCatalog::localized(kUnterminatedQuote, locale);
        case Kind::missingURL: return StringCatalog::localized(kMissingURL, locale);
    }
    return {};
}

bool looksLikeCurlCommand(std::string_view text) {
    const std::string_view trimmed = trimWhitespaceAndNewlines(text);
    if (!trimmed.starts_with("curl")) return false;
    const std::string_view rest = trimmed.substr(4);
    if (rest.empty()) return true;
    const auto next = firstCodePoint(rest);
    return next && isWhiteSpace(*next);
}

Request parse(std::string_view text) {
    const std::vector<std::string> words = Tokenizer(text).words();
    if (words.empty() || words.front() != "curl") throw ParseError::notCurl();
    return Parser().parse(words);
}

}  // namespace vyre::CurlCommandParser

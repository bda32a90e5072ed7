#include "ProxyEngine/Filter/TrafficClientIdentification.hpp"

#include <vector>

#include "Platform/Foundation/Text.hpp"
#include "Platform/JSON/RawValueCoding.hpp"
#include "ProxyEngine/Body/HTTPBodyText.hpp"
#include "ProxyEngine/Traffic/TextScanning.hpp"

namespace vyre {

namespace {

constexpr std::array<std::string_view, 7> kPlatformRawValues = {"iPhone", "iPad", "android", "mac", "windows", "linux", "apple"};
constexpr std::array<std::string_view, 7> kPlatformNames = {"iPhone", "iPad", "Android", "Mac", "Windows PC", "Linux", "Apple Device"};

bool contains(std::string_view text, std::string_view part) { return text.find(part) != std::string_view::npos; }

std::vector<std::string_view> pathComponents(std::string_view path) {
    std::vector<std::string_view> components;
    std::size_t start = 0;
    while (start <= path.size()) {
        const std::size_t end = path.find('/', start);
        const auto piece = path.substr(start, end == std::string_view::npos ? std::string_view::npos : end - start);
        if (!piece.empty()) components.push_back(piece);
        if (end == std::string_view::npos) break;
        start = end + 1;
    }
    return components;
}

std::string_view lastPathComponent(std::string_view path) {
    while (path.size() > 1 && path.back() == '/') path.remove_suffix(1);
    if (path == "/") return path;
    const auto slash = path.rfind('/');
    return slash == std::string_view::npos ? path : path.substr(slash + 1);
}

std::string_view deletingPathExtension(std::string_view component) {
    const auto dot = component.rfind('.');
    if (dot == std::string_view::npos || dot == 0 || dot + 1 == component.size()) return component;
    return component.substr(0, dot);
}

// A loopback address, given in normalised form.
bool isLoopbackNormalized(std::string_view address) {
    return address == "::1" || address == "0:0:0:0:0:0:0:1" || address.starts_with("127.");
}

std::optional<std::string> nonEmptyText(const TrafficClientApp::InfoDictionary& info, const std::string& key) {
    const auto found = info.find(key);
    if (found == info.end()) return std::nullopt;
    const auto* text = std::get_if<std::string>(&found->second);
    if (!text || text->empty()) return std::nullopt;
    return *text;
}

}  // namespace

// --- TrafficClientID ----------------------------------------------------

std::string TrafficClientID::normalizedAddress(std::string_view address) {
    std::string lower = lowercased(address);
    if (lower.starts_with("::ffff:") && lower.find('.') != std::string::npos) lower.erase(0, 7);
    return lower;
}

bool TrafficClientID::isLoopbackAddress(const std::optional<std::string>& address) {
    return address && isLoopbackNormalized(normalizedAddress(*address));
}

bool TrafficClientID::isThisMac(const std::optional<std::string>& clientAddress, const std::optional<std::string>& localAddress) {
    if (!clientAddress) return false;
    std::optional<std::string> client = normalizedAddress(*clientAddress);
    if (client->empty()) return false;
    if (isLoopbackAddress(client)) return true;
    if (!localAddress) return false;
    return normalizedAddress(*localAddress) == *client;
}

std::optional<std::string> TrafficClientID::normalizedClientAddress(const std::optional<std::string>& clientAddress,
                                                                    const std::optional<std::string>& localAddress) {
    if (clientAddress && !isLoopbackAddress(clientAddress) && isThisMac(clientAddress, localAddress)) return "127.0.0.1";
    return clientAddress;
}

TrafficClientID::TrafficClientID(bool isSentByVyre, const std::optional<std::string>& clientAddress) {
    if (isSentByVyre) {
        kind_ = Kind::vyre;
        return;
    }
    if (!clientAddress) return;
    std::string normalized = normalizedAddress(*clientAddress);
    if (normalized.empty()) return;
    if (isLoopbackNormalized(normalized)) {
        kind_ = Kind::thisMac;
        return;
    }
    kind_ = Kind::device;
    address_ = std::move(normalized);
}

std::optional<std::string_view> TrafficClientID::deviceAddress() const {
    if (kind_ != Kind::device) return std::nullopt;
    return std::string_view(address_);
}

std::string_view TrafficClientID::rawValue() const {
    switch (kind_) {
        case Kind::vyre: return "vyre";
        case Kind::thisMac: return "this-mac";
        case Kind::device: return address_;
        case Kind::unknown: return "unknown";
    }
    return "unknown";
}

std::size_t TrafficClientID::hashValue() const {
    return std::hash<std::string_view>()(address_) * 31 + static_cast<std::size_t>(kind_);
}

// --- ClientPlatform -----------------------------------------------------

std::string_view rawValue(ClientPlatform platform) { return rawvalue::name(kPlatformRawValues, platform); }

template <>
std::optional<ClientPlatform> fromRawValue<ClientPlatform>(std::string_view text) {
    return rawvalue::parse<ClientPlatform>(kPlatformRawValues, text);
}

std::string_view displayName(ClientPlatform platform) { return rawvalue::name(kPlatformNames, platform); }

const std::unordered_set<std::string_view>& clientPlatformHintHeaderNames() {
    static const std::unordered_set<std::string_view> names = {
        "x-platform", "x-os", "x-client-platform", "x-device-platform",
        "x-client-os", "x-device-os", "x-app-platform", "sec-ch-ua-platform",
    };
    return names;
}

std::optional<ClientPlatform> clientPlatformFromHintHeaders(const HeaderPairs& requestHeaders) {
    const auto& names = clientPlatformHintHeaderNames();
    const HeaderPair* hint = nullptr;
    for (const auto& header : requestHeaders) {
        // Cheap length test first: this runs for every request of a device.
        if (header.name.size() < 4 || header.name.size() > 18) continue;
        if (names.contains(lowercased(header.name))) {
            hint = &header;
            break;
        }
    }
    if (!hint) return std::nullopt;

    const std::string value = lowercased(hint->value);
    std::unordered_set<std::string> tokens;
    std::size_t index = 0;
    std::size_t tokenStart = 0;
    bool inToken = false;
    while (index < value.size()) {
        const std::size_t start = index;
        const bool part = textscan::isLetterOrDigit(textscan::next(value, index));
        if (part && !inToken) tokenStart = start;
        if (!part && inToken) tokens.insert(value.substr(tokenStart, start - tokenStart));
        inToken = part;
    }
    if (inToken) tokens.insert(value.substr(tokenStart));

    const auto any = [&](std::initializer_list<const char*> words) {
        for (const char* word : words) {
            if (tokens.contains(word)) return true;
        }
        return false;
    };
    if (any({"ipad", "ipados"})) return ClientPlatform::iPad;
    if (any({"ios", "iphone"})) return ClientPlatform::iPhone;
    if (any({"android"})) return ClientPlatform::android;
    if (any({"mac", "macos", "osx", "macosx"})) return ClientPlatform::mac;
    if (any({"windows"})) return ClientPlatform::windows;
    if (any({"linux"})) return ClientPlatform::linux;
    return std::nullopt;
}

bool containsWord(std::string_view word, std::string_view text) {
    if (word.empty()) return false;
    std::size_t from = 0;
    while (from <= text.size()) {
        const std::size_t at = text.find(word, from);
        if (at == std::string_view::npos) return false;
        const std::size_t end = at + word.size();
        std::size_t cursor = end;
        const bool beforeOK = at == 0 || !textscan::isLetterOrDigit(textscan::previous(text, at));
        const bool afterOK = end == text.size() || !textscan::isLetterOrDigit(textscan::next(text, cursor));
        if (beforeOK && afterOK) return true;
        from = end;
    }
    return false;
}

std::optional<ClientPlatform> clientPlatformFromUserAgent(std::string_view ua) {
    if (contains(ua, "ipad")) return ClientPlatform::iPad;
    if (contains(ua, "cpu os ")) return ClientPlatform::iPad;
    if (contains(ua, "iphone")) return ClientPlatform::iPhone;
    if (contains(ua, "ipod")) return ClientPlatform::iPhone;
    if (containsWord("ios", ua)) return ClientPlatform::iPhone;
    if (contains(ua, "android")) return ClientPlatform::android;
    if (contains(ua, "dalvik/")) return ClientPlatform::android;
    if (ua.starts_with("okhttp/")) return ClientPlatform::android;
    if (contains(ua, "macintosh")) return ClientPlatform::mac;
    if (contains(ua, "mac os x")) return ClientPlatform::mac;
    if (contains(ua, "macos")) return ClientPlatform::mac;
    if (contains(ua, "windows nt")) return ClientPlatform::windows;
    if (contains(ua, "linux")) return ClientPlatform::linux;
    if (contains(ua, "x11;")) return ClientPlatform::linux;
    if (contains(ua, "cfnetwork")) return ClientPlatform::apple;
    if (contains(ua, "darwin/")) return ClientPlatform::apple;
    return std::nullopt;
}

std::optional<ClientPlatform> detectClientPlatform(const HeaderPairs& requestHeaders) {
    if (auto platform = clientPlatformFromHintHeaders(requestHeaders)) return platform;
    const auto userAgent = HTTPBodyText::headerValue("user-agent", requestHeaders);
    if (!userAgent) return std::nullopt;
    return clientPlatformFromUserAgent(lowercased(*userAgent));
}

// --- TrafficClientApp ---------------------------------------------------

std::optional<std::string> TrafficClientApp::bundlePath(std::string_view executablePath) {
    const auto components = pathComponents(executablePath);
    std::optional<std::size_t> candidate;
    bool metApp = false;
    bool nested = false;
    for (std::size_t i = 0; i < components.size(); ++i) {
        const bool isApp = i + 1 < components.size() && components[i].ends_with(".app");
        if (isApp) {
            if (!candidate || nested) candidate = i;
            nested = false;
            metApp = true;
        } else if (metApp && components[i] == "Applications") {
            nested = true;
        }
    }
    if (!candidate) return std::nullopt;
    std::string path;
    for (std::size_t i = 0; i <= *candidate; ++i) path.append("/").append(components[i]);
    return path;
}

bool TrafficClientApp::isEmbeddedHelper(std::string_view executablePath) {
    if (bundlePath(executablePath)) return false;
    return contains(executablePath, ".xpc/") || contains(executablePath, ".framework/");
}

TrafficClientApp TrafficClientApp::fromExecutablePath(std::string_view executablePath, const BundleInfoProvider& bundleInfo) {
    const auto bundle = bundlePath(executablePath);
    if (!bundle) return TrafficClientApp(std::string(lastPathComponent(executablePath)), std::nullopt, std::string(executablePath));

    const auto info = bundleInfo ? bundleInfo(*bundle) : std::nullopt;
    std::optional<std::string> name;
    std::optional<std::string> identifier;
    if (info) {
        name = nonEmptyText(*info, "CFBundleDisplayName");
        if (!name) name = nonEmptyText(*info, "CFBundleName");
        identifier = nonEmptyText(*info, "CFBundleIdentifier");
    }
    if (!name) name = std::string(deletingPathExtension(lastPathComponent(*bundle)));
    return TrafficClientApp(std::move(*name), std::move(identifier), *bundle);
}

std::string TrafficClientApp::displayName(std::string_view key) {
    if (!key.starts_with("/")) return std::string(key);
    std::string_view last = lastPathComponent(key);
    if (last.ends_with(".app")) last = deletingPathExtension(last);
    return std::string(last);
}

void JSONCoding<TrafficClientApp>::write(JSONWriter& writer, const TrafficClientApp& app) {
    writer.beginObject()
        .member("name", app.name)
        .memberIfPresent("bundleIdentifier", app.bundleIdentifier)
        .member("path", app.path)
        .endObject();
}

TrafficClientApp JSONCoding<TrafficClientApp>::read(const JSONReader& reader) {
    auto name = reader.read<std::string>("name");
    auto identifier = reader.readIfPresent<std::string>("bundleIdentifier");
    auto path = reader.read<std::string>("path");
    return TrafficClientApp(std::move(name), std::move(identifier), std::move(path));
}

}  // namespace vyre

#pragma once

// Who sent a captured request: the client id, the platform guessed for a
// remote device, and the local application behind a connection from this
// machine. Pure functions on values, callable from any thread.

#include <array>
#include <cstdint>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_set>
#include <variant>

#include "Platform/JSON/JSONReader.hpp"
#include "Platform/JSON/JSONWriter.hpp"
#include "ProxyEngine/Traffic/TrafficValueTypes.hpp"

namespace vyre {

class TrafficClientID {
public:
    enum class Kind : std::uint8_t { vyre, thisMac, device, unknown };

    static TrafficClientID vyre() { return TrafficClientID(Kind::vyre); }
    static TrafficClientID thisMac() { return TrafficClientID(Kind::thisMac); }
    static TrafficClientID unknown() { return TrafficClientID(Kind::unknown); }
    // The address as given; use the initialiser below to normalise one.
    static TrafficClientID device(std::string address) {
        TrafficClientID id(Kind::device);
        id.address_ = std::move(address);
        return id;
    }

    // `vyre` when the system sent it; `unknown` without a usable address;
    // `thisMac` for a loopback address; else `device` with the normalised address.
    TrafficClientID(bool isSentByVyre, const std::optional<std::string>& clientAddress);

    Kind kind() const { return kind_; }
    // The address of a device; nothing for the other cases.
    std::optional<std::string_view> deviceAddress() const;
    // "vyre", "this-mac", the device address or "unknown".
    std::string_view rawValue() const;

    // Lower-cased, and an IPv4-mapped IPv6 address ("::ffff:" with a dot) as plain IPv4.
    static std::string normalizedAddress(std::string_view address);
    static bool isLoopbackAddress(const std::optional<std::string>& address);
    static bool isThisMac(const std::optional<std::string>& clientAddress, const std::optional<std::string>& localAddress);
    // The address to record for a connection: "127.0.0.1" for one of this
    // machine's own non-loopback addresses, else the address unchanged.
    static std::optional<std::string> normalizedClientAddress(const std::optional<std::string>& clientAddress,
                                                              const std::optional<std::string>& localAddress);

    friend bool operator==(const TrafficClientID&, const TrafficClientID&) = default;
    std::size_t hashValue() const;

private:
    explicit TrafficClientID(Kind kind) : kind_(kind) {}
    Kind kind_ = Kind::unknown;
    std::string address_;
};

enum class ClientPlatform : std::uint8_t { iPhone, iPad, android, mac, windows, linux, apple };

inline constexpr std::array<ClientPlatform, 7> kAllClientPlatforms = {
    ClientPlatform::iPhone, ClientPlatform::iPad,  ClientPlatform::android, ClientPlatform::mac,
    ClientPlatform::windows, ClientPlatform::linux, ClientPlatform::apple,
};
std::string_view rawValue(ClientPlatform platform);
template <>
std::optional<ClientPlatform> fromRawValue<ClientPlatform>(std::string_view text);
// "iPhone", "iPad", "Android", "Mac", "Windows PC", "Linux", "Apple Device".
std::string_view displayName(ClientPlatform platform);

// The eight lower-case header names that hint at a client's platform.
const std::unordered_set<std::string_view>& clientPlatformHintHeaderNames();
// From the first hint header alone; nothing when it says nothing useful.
std::optional<ClientPlatform> clientPlatformFromHintHeaders(const HeaderPairs& requestHeaders);
// From a User-Agent already lower-cased by the caller.
std::optional<ClientPlatform> clientPlatformFromUserAgent(std::string_view userAgent);
// Hint headers first, then the User-Agent header.
std::optional<ClientPlatform> detectClientPlatform(const HeaderPairs& requestHeaders);
// Whether `word` occurs in `text` with no letter or digit right before or after it.
bool containsWord(std::string_view word, std::string_view text);

// The local application behind a connection from this machine.
struct TrafficClientApp {
    std::string name;
    std::optional<std::string> bundleIdentifier;
    std::string path;

    // The app key: the bundle identifier, else the path.
    const std::string& id() const { return bundleIdentifier ? *bundleIdentifier : path; }

    // Values of an application bundle's Info dictionary, by key.
    using InfoDictionary = std::map<std::string, std::variant<std::string, std::int64_t, double, bool>>;
    using BundleInfoProvider = std::function<std::optional<InfoDictionary>(const std::string& bundlePath)>;

    // Names the application that owns an executable.
    TrafficClientApp(std::string name, std::optional<std::string> bundleIdentifier, std::string path)
        : name(std::move(name)), bundleIdentifier(std::move(bundleIdentifier)), path(std::move(path)) {}
    static TrafficClientApp fromExecutablePath(std::string_view executablePath, const BundleInfoProvider& bundleInfo);

    // The application bundle that encloses an executable, or nothing.
    static std::optional<std::string> bundlePath(std::string_view executablePath);
    // An executable inside an XPC service or framework that no application encloses.
    static bool isEmbeddedHelper(std::string_view executablePath);
    // A name to show for an app key when no application is stored for it.
    static std::string displayName(std::string_view key);

    friend bool operator==(const TrafficClientApp&, const TrafficClientApp&) = default;
};

template <>
struct JSONCoding<TrafficClientApp> {
    static void write(JSONWriter& writer, const TrafficClientApp& app);
    static TrafficClientApp read(const JSONReader& reader);
};

}  // namespace vyre

template <>
struct std::hash<vyre::TrafficClientID> {
    std::size_t operator()(const vyre::TrafficClientID& id) const noexcept { return id.hashValue(); }
};

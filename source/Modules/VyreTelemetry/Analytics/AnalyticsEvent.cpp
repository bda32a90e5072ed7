#include "VyreTelemetry/Analytics/AnalyticsEvent.hpp"

#include <openssl/sha.h>
#include <sys/utsname.h>

#include <cstdio>

#include "Platform/Foundation/UUID.hpp"
#include "VyreTelemetry/Settings/TelemetryKeys.hpp"

namespace vyre {

AnalyticsEvent::AnalyticsEvent(std::string name, Date time, AnalyticsProperties properties,
                               std::optional<std::string> insertID)
    : name(std::move(name)),
      time(time),
      properties(std::move(properties)),
      insertID(insertID ? std::move(*insertID) : UUID::random().uuidString()) {}

AnalyticsEvent AnalyticsEvent::appLaunched(Date at) { return AnalyticsEvent("app_launched", at); }

AnalyticsEvent AnalyticsEvent::feedbackSent(std::string kind, Date at) {
    return AnalyticsEvent("feedback_sent", at, {{"kind", AnalyticsValue::string(std::move(kind))}});
}

std::string AnalyticsEvent::stableInsertID(std::span<const std::string> parts) {
    std::string joined;
    for (std::size_t i = 0; i < parts.size(); ++i) {
        if (i > 0) joined += '|';
        joined += parts[i];
    }
    std::uint8_t digest[SHA256_DIGEST_LENGTH];
    SHA256(reinterpret_cast<const std::uint8_t*>(joined.data()), joined.size(), digest);
    static constexpr char hex[] = "0123456789abcdef";
    std::string id;
    id.reserve(32);
    for (std::size_t i = 0; i < 16; ++i) {
        id += hex[digest[i] >> 4];
        id += hex[digest[i] & 0xf];
    }
    return id;
}

std::string AnalyticsContext::versionOfRelease(std::string_view release) {
    int numbers[3] = {0, 0, 0};
    std::size_t position = 0;
    for (int& number : numbers) {
        std::size_t digits = 0;
        long long value = 0;
        while (position < release.size() && release[position] >= '0' && release[position] <= '9' && digits < 9) {
            value = value * 10 + (release[position] - '0');
            ++position;
            ++digits;
        }
        if (digits == 0) break;
        number = int(value);
        if (position >= release.size() || release[position] != '.') break;
        ++position;
    }
    return std::to_string(numbers[0]) + "." + std::to_string(numbers[1]) + "." + std::to_string(numbers[2]);
}

std::string_view AnalyticsContext::buildArchitecture() {
#if defined(__x86_64__)
    return "x86_64";
#elif defined(__aarch64__)
    return "arm64";
#elif defined(__i386__)
    return "i386";
#elif defined(__arm__)
    return "arm";
#elif defined(__riscv) && __riscv_xlen == 64
    return "riscv64";
#else
    return "unknown";
#endif
}

AnalyticsContext AnalyticsContext::make(const JSONObject* info, std::string osName, std::string_view kernelRelease) {
    const JSONValue* version = info ? info->find("CFBundleShortVersionString") : nullptr;
    const std::string* text = version ? version->stringValue() : nullptr;
    return {text ? *text : "0", std::move(osName), versionOfRelease(kernelRelease), std::string(buildArchitecture())};
}

AnalyticsContext AnalyticsContext::current() {
    const auto info = mainInfoDictionary();
    struct utsname system {};
    if (::uname(&system) != 0) return make(info ? &*info : nullptr, "Linux", "");
    return make(info ? &*info : nullptr, system.sysname, system.release);
}

void JSONCoding<AnalyticsValue>::write(JSONWriter& writer, const AnalyticsValue& value) {
    std::visit([&](const auto& payload) { writer.value(payload); }, value.value);
}

AnalyticsValue JSONCoding<AnalyticsValue>::read(const JSONReader& reader) {
    const JSONValue& value = reader.value();
    if (auto flag = value.boolValue()) return AnalyticsValue::boolean(*flag);
    if (auto number = value.intValue()) return AnalyticsValue::integer(*number);
    return AnalyticsValue::string(reader.readString());
}

void JSONCoding<AnalyticsEvent>::write(JSONWriter& writer, const AnalyticsEvent& event) {
    writer.beginObject()
        .member("name", event.name)
        .member("time", event.time)
        .member("properties", event.properties)
        .member("insertID", event.insertID)
        .endObject();
}

AnalyticsEvent JSONCoding<AnalyticsEvent>::read(const JSONReader& reader) {
    return AnalyticsEvent(reader.read<std::string>("name"), reader.read<Date>("time"),
                          reader.read<AnalyticsProperties>("properties"), reader.read<std::string>("insertID"));
}

}  // namespace vyre

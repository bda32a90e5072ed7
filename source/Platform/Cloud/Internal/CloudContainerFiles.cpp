#include "Platform/Cloud/Internal/CloudContainerFiles.hpp"

#include <algorithm>
#include <cerrno>

#include "Platform/Foundation/Base64.hpp"
#include "Platform/JSON/JSONWriter.hpp"

namespace vyre::CloudContainerFiles {

const Logger& logger() {
    static const Logger shared("CloudContainer");
    return shared;
}

bool isUnreachable(int error) {
    switch (error) {
        case ENOENT:
        case ENOTDIR:
        case ENOTCONN:
        case EIO:
        case ESTALE:
        case EHOSTDOWN:
        case EHOSTUNREACH:
        case ETIMEDOUT: return true;
        default: return false;
    }
}

CloudError cloudError(const CloudFileError& error, const std::filesystem::path& folder) {
    using Code = CloudError::Code;
    const int code = error.code;
    if (code == ENOSPC || code == EDQUOT) return CloudError::of(Code::quotaExceeded, folder);
    if (code == EACCES || code == EPERM || code == EROFS) return CloudError::of(Code::permissionFailure, folder);
    if (isUnreachable(code)) return CloudError::of(Code::networkUnavailable, folder);
    return CloudError(Code::internalError, "The sync folder could not be used: " + error.text());
}

CloudError writeError(const CloudFileError& error, const CloudRoot& root, std::string_view name) {
    // A read-only mount refuses in every folder: the sync folder is named.
    if (error.code != EACCES && error.code != EPERM) return cloudError(error, root.folder());
    const auto slash = name.rfind('/');
    const auto folder = slash == std::string_view::npos ? root.folder() : root.path(name.substr(0, slash));
    return CloudError::unwritable(folder, root.folder());
}

std::optional<std::string> fileIfThere(const CloudRoot& root, const std::string& name, std::size_t limit) {
    auto bytes = root.read(name, limit);
    if (bytes) return std::move(*bytes);
    const auto& error = bytes.error();
    if (error.isMissing() || error.code == EFBIG || error.isNotAFile()) return std::nullopt;
    throw cloudError(error, root.folder());
}

std::vector<std::string> folders(const CloudRoot& root, const std::string& name) {
    std::vector<std::string> found;
    auto listed = root.list(name);
    if (!listed) {
        // Nothing there, or something that is no folder where one belongs: nothing to read.
        if (listed.error().isNotAFolder()) return found;
        throw cloudError(listed.error(), root.folder());
    }
    for (auto& entry : *listed) {
        if (entry.kind == CloudEntryKind::folder) found.push_back(std::move(entry.name));
    }
    std::sort(found.begin(), found.end());
    return found;
}

std::optional<JSONValue> parsed(std::string_view text) {
    try {
        auto value = JSONValue::parse(text);
        if (value.objectValue()) return value;
    } catch (const JSONParseError&) {
    }
    return std::nullopt;
}

const std::string* textOf(const JSONValue& object, std::string_view key) {
    const JSONValue* value = object[key];
    return value ? value->stringValue() : nullptr;
}

std::optional<std::string> base64Of(const JSONValue& object, std::string_view key) {
    const std::string* text = textOf(object, key);
    return text ? base64Decoded(*text) : std::nullopt;
}

std::string signedEnvelope(std::string_view body, std::string_view signature) {
    JSONWriter envelope;
    envelope.beginObject()
        .member("format", format)
        .member("body", base64Encoded(body))
        .member("signature", base64Encoded(signature))
        .endObject();
    return envelope.finish();
}

std::optional<SignedEnvelope> signedEnvelopeOf(std::string_view text) {
    const auto envelope = parsed(text);
    auto body = envelope ? base64Of(*envelope, "body") : std::nullopt;
    auto signature = envelope ? base64Of(*envelope, "signature") : std::nullopt;
    if (!body || !signature) return std::nullopt;
    return SignedEnvelope{std::move(*body), std::move(*signature)};
}

}  // namespace vyre::CloudContainerFiles

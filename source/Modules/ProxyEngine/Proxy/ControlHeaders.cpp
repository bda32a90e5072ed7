#include "ProxyEngine/Proxy/ControlHeaders.hpp"

#include <openssl/mem.h>
#include <openssl/rand.h>

#include <array>
#include <cstdint>

#include "Platform/Foundation/Base64.hpp"

namespace vyre {

const std::string& ControlHeaders::ownClientToken() {
    static const std::string token = [] {
        std::array<std::uint8_t, 32> bytes{};
        RAND_bytes(bytes.data(), bytes.size());
        return base64Encoded(std::string_view(reinterpret_cast<const char*>(bytes.data()), bytes.size()));
    }();
    return token;
}

bool ControlHeaders::isOwnClientToken(std::string_view token) {
    const auto& own = ownClientToken();
    return token.size() == own.size() && CRYPTO_memcmp(token.data(), own.data(), own.size()) == 0;
}

}  // namespace vyre

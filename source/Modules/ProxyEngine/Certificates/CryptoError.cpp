#include "ProxyEngine/Certificates/CryptoError.hpp"

#include <openssl/err.h>

namespace vyre {

void throwCryptoError(const std::string& what) {
    std::string message = what;
    while (uint32_t code = ERR_get_error()) {
        char buffer[256];
        ERR_error_string_n(code, buffer, sizeof buffer);
        message += message == what ? ": " : "; ";
        message += buffer;
    }
    throw CryptoError(message);
}

}  // namespace vyre

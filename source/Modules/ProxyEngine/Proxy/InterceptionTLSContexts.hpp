#pragma once

#include <openssl/base.h>

#include <cstddef>
#include <list>
#include <memory>
#include <mutex>
#include <string>
#include <unordered_map>

#include "Platform/Channels/TLS/TLSContext.hpp"
#include "ProxyEngine/Certificates/CertificateStore.hpp"

namespace vyre {

// The TLS server contexts of intercepted connections, one per minted leaf
// and kept while recently used: every connection for a host shares its
// context, and with it the session cache and ticket keys, so a client that
// comes back resumes its session instead of a full handshake. Thread-safe.
class InterceptionTLSContexts {
public:
    explicit InterceptionTLSContexts(std::size_t capacity) : capacity_(capacity < 1 ? 1 : capacity) {}

    // The context presenting `leaf` followed by `root`, with TLS 1.2 at
    // least, no ALPN and no client certificate. A host whose leaf changed
    // (minted again) gets a new one. Throws TLSError when the library
    // refuses the pair.
    std::shared_ptr<TLSContext> serverContext(const std::string& host, const LeafCredentials& leaf, CRYPTO_BUFFER* root);

private:
    struct Entry {
        bssl::UniquePtr<CRYPTO_BUFFER> leaf;  // which leaf the context presents
        std::shared_ptr<TLSContext> context;
        std::list<std::string>::iterator position;
    };

    const std::size_t capacity_;
    std::mutex mutex_;
    std::unordered_map<std::string, Entry> entries_;
    std::list<std::string> order_;  // least recently used first
};

}  // namespace vyre

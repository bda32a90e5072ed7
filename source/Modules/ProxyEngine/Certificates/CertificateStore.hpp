#pragma once

#include <openssl/base.h>
#include <openssl/evp.h>
#include <openssl/pool.h>

#include <condition_variable>
#include <list>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <unordered_map>

#include "Platform/Foundation/Async.hpp"
#include "ProxyEngine/Certificates/CertificateAuthority.hpp"

namespace vyre {

// A leaf in the forms the TLS layer takes. Both objects are shared and
// immutable: every caller holds its own reference.
struct LeafCredentials {
    bssl::UniquePtr<CRYPTO_BUFFER> certificate;
    bssl::UniquePtr<EVP_PKEY> privateKey;
};

// The leaves of one listening period: minted by the authority on first use
// and kept in a least-recently-used cache, so a host is minted once while it
// stays cached. Thread-safe; leaves of different hosts are minted in
// parallel, one mint per host at a time (a second ask for a host being
// minted waits for that mint), and a lookup never waits for a mint. Create it with make_shared:
// the asynchronous call keeps the store alive.
class CertificateStore : public std::enable_shared_from_this<CertificateStore> {
public:
    // `maxSize` below 1 still keeps the most recent leaf.
    CertificateStore(std::shared_ptr<const CertificateAuthority> certificateAuthority, int maxSize);

    const std::shared_ptr<const CertificateAuthority>& certificateAuthority() const { return certificateAuthority_; }

    // The leaf for `host` (exact text, no normalisation), minted on a miss.
    // Blocks the calling thread while minting. Throws what minting throws;
    // a failure changes nothing in the cache.
    LeafCredentials certificate(const std::string& host);

    // For event-loop code: a hit answers without leaving the caller's thread;
    // a miss mints on the certificate workers (one per processor) and
    // resumes the caller on its own executor.
    Task<LeafCredentials> certificateAsync(std::string host);

    // The root, converted once per store.
    bssl::UniquePtr<CRYPTO_BUFFER> caCertificate();

    // Forgets every leaf; the converted root stays.
    void clearCache();

private:
    struct CacheEntry {
        bssl::UniquePtr<CRYPTO_BUFFER> certificate;
        bssl::UniquePtr<EVP_PKEY> privateKey;
        std::list<std::string>::iterator position;  // in accessOrder_
    };

    // A hit, marked most recently used; caller holds stateMutex_.
    std::optional<LeafCredentials> lookup(const std::string& host);

    const std::shared_ptr<const CertificateAuthority> certificateAuthority_;
    const int maxSize_;

    std::mutex stateMutex_;
    std::condition_variable mintEnded_;           // with stateMutex_
    std::unordered_map<std::string, int> minting_;  // hosts being minted (the value is unused)
    std::unordered_map<std::string, CacheEntry> cache_;
    std::list<std::string> accessOrder_;  // least recently used first
    bssl::UniquePtr<CRYPTO_BUFFER> cachedCACert_;
};

}  // namespace vyre

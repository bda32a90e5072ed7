#include "ProxyEngine/Certificates/CertificateStore.hpp"

#include <openssl/evp.h>
#include <openssl/pool.h>

#include <asio/thread_pool.hpp>

namespace vyre {

namespace {

// Mints requested from event loops run here, off the loops. Process-wide so
// that a store released on it never has to join its own thread.
asio::thread_pool& certificateWorker() {
    static asio::thread_pool worker(1);
    return worker;
}

}  // namespace

CertificateStore::CertificateStore(std::shared_ptr<const CertificateAuthority> certificateAuthority, int maxSize)
    : certificateAuthority_(std::move(certificateAuthority)), maxSize_(maxSize) {}

std::optional<LeafCredentials> CertificateStore::lookup(const std::string& host) {
    auto found = cache_.find(host);
    if (found == cache_.end()) return std::nullopt;
    accessOrder_.splice(accessOrder_.end(), accessOrder_, found->second.position);
    return LeafCredentials{bssl::UpRef(found->second.certificate), bssl::UpRef(found->second.privateKey)};
}

LeafCredentials CertificateStore::certificate(const std::string& host) {
    {
        std::lock_guard lock(stateMutex_);
        if (auto hit = lookup(host)) return std::move(*hit);
    }
    std::lock_guard minting(mintMutex_);
    {
        // Minted by the caller we waited for.
        std::lock_guard lock(stateMutex_);
        if (auto hit = lookup(host)) return std::move(*hit);
    }
    LeafCertificate leaf = certificateAuthority_->generateLeafCertificate(host);
    auto certificate = leaf.certificate.tlsBuffer();
    auto privateKey = leaf.privateKey.evpKey();

    std::lock_guard lock(stateMutex_);
    if (static_cast<long long>(cache_.size()) >= maxSize_ && !accessOrder_.empty()) {
        cache_.erase(accessOrder_.front());
        accessOrder_.pop_front();
    }
    auto position = accessOrder_.insert(accessOrder_.end(), host);
    CacheEntry& entry = cache_[host];
    entry = CacheEntry{std::move(certificate), std::move(privateKey), position};
    return LeafCredentials{bssl::UpRef(entry.certificate), bssl::UpRef(entry.privateKey)};
}

Task<LeafCredentials> CertificateStore::certificateAsync(std::string host) {
    {
        std::lock_guard lock(stateMutex_);
        if (auto hit = lookup(host)) co_return std::move(*hit);
    }
    auto mint = [self = shared_from_this(), host = std::move(host)] { return self->certificate(host); };
    co_return co_await runOn(certificateWorker().get_executor(), std::move(mint));
}

bssl::UniquePtr<CRYPTO_BUFFER> CertificateStore::caCertificate() {
    std::lock_guard lock(stateMutex_);
    if (!cachedCACert_) cachedCACert_ = certificateAuthority_->caCertificate().tlsBuffer();
    return bssl::UpRef(cachedCACert_);
}

void CertificateStore::clearCache() {
    std::lock_guard lock(stateMutex_);
    cache_.clear();
    accessOrder_.clear();
}

}  // namespace vyre

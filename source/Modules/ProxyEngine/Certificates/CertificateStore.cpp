#include "ProxyEngine/Certificates/CertificateStore.hpp"

#include <openssl/evp.h>
#include <openssl/pool.h>

#include <asio/thread_pool.hpp>

#include "Platform/Foundation/Processors.hpp"

namespace vyre {

namespace {

// Mints requested from event loops run here, off the loops, one thread per
// processor the process may use. Process-wide so that a store released on it never has to join
// its own thread.
asio::thread_pool& certificateWorker() {
    static asio::thread_pool worker(activeProcessorCount());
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
    std::unique_lock lock(stateMutex_);
    // While another caller mints this host, wait for its leaf (or its failure,
    // after which this caller tries itself).
    for (;;) {
        if (auto hit = lookup(host)) return std::move(*hit);
        if (!minting_.contains(host)) break;
        mintEnded_.wait(lock);
    }
    minting_.emplace(host, 0);
    lock.unlock();

    bssl::UniquePtr<CRYPTO_BUFFER> certificate;
    bssl::UniquePtr<EVP_PKEY> privateKey;
    try {
        const LeafCertificate leaf = certificateAuthority_->generateLeafCertificate(host);
        certificate = leaf.certificate.tlsBuffer();
        privateKey = leaf.privateKey.evpKey();
    } catch (...) {
        lock.lock();
        minting_.erase(host);
        mintEnded_.notify_all();
        throw;
    }

    lock.lock();
    minting_.erase(host);
    mintEnded_.notify_all();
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

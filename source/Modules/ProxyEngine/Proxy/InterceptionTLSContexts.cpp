#include "ProxyEngine/Proxy/InterceptionTLSContexts.hpp"

#include <openssl/evp.h>
#include <openssl/pool.h>

namespace vyre {

std::shared_ptr<TLSContext> InterceptionTLSContexts::serverContext(const std::string& host, const LeafCredentials& leaf,
                                                                   CRYPTO_BUFFER* root) {
    {
        std::lock_guard lock(mutex_);
        if (auto found = entries_.find(host); found != entries_.end() && found->second.leaf.get() == leaf.certificate.get()) {
            order_.splice(order_.end(), order_, found->second.position);
            return found->second.context;
        }
    }
    // Made outside the lock: two first connections may both make one, and
    // the later replaces the earlier.
    auto configuration = TLSConfiguration::server(
        {TLSCertificate::fromBuffer(leaf.certificate.get()), TLSCertificate::fromBuffer(root)},
        TLSPrivateKey(bssl::UpRef(leaf.privateKey)));
    configuration.minimumVersion = TLSVersion::tls1_2;
    auto context = TLSContext::makeServer(configuration);

    std::lock_guard lock(mutex_);
    if (auto found = entries_.find(host); found != entries_.end()) {
        order_.erase(found->second.position);
        entries_.erase(found);
    }
    if (entries_.size() >= capacity_) {
        entries_.erase(order_.front());
        order_.pop_front();
    }
    auto position = order_.insert(order_.end(), host);
    entries_.emplace(host, Entry{bssl::UpRef(leaf.certificate), context, position});
    return context;
}

}  // namespace vyre

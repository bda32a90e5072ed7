#include "Platform/Channels/TLS/TLSContext.hpp"

#include <openssl/bio.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/pool.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>

#include <cstdlib>
#include <filesystem>

namespace vyre {

namespace {

constexpr const char* kDistributionBundles[] = {
    "/etc/ssl/certs/ca-certificates.crt",  // Debian, Ubuntu
    "/etc/pki/tls/certs/ca-bundle.crt",    // Fedora, RHEL
    "/etc/ssl/cert.pem",
};

std::uint16_t protocolVersion(TLSVersion version) {
    switch (version) {
        case TLSVersion::tls1_0: return TLS1_VERSION;
        case TLSVersion::tls1_1: return TLS1_1_VERSION;
        case TLSVersion::tls1_2: return TLS1_2_VERSION;
        case TLSVersion::tls1_3: return TLS1_3_VERSION;
    }
    return TLS1_2_VERSION;
}

[[noreturn]] void refuse(const std::string& what) {
    throw TLSError(TLSError::Code::invalidConfiguration, what + ": " + takeTLSLibraryErrors());
}

std::string wireProtocols(const std::vector<std::string>& protocols) {
    std::string wire;
    for (const auto& protocol : protocols) {
        if (protocol.empty() || protocol.size() > 255) continue;
        wire.push_back(char(protocol.size()));
        wire += protocol;
    }
    return wire;
}

void loadSystemRoots(X509_STORE* store) {
    const char* file = std::getenv("SSL_CERT_FILE");
    const char* directory = std::getenv("SSL_CERT_DIR");
    if (file && *file) {
        if (!X509_STORE_load_locations(store, file, nullptr)) refuse(std::string("cannot read ") + file);
    } else {
        for (const char* bundle : kDistributionBundles) {
            std::error_code error;
            if (std::filesystem::exists(bundle, error) && X509_STORE_load_locations(store, bundle, nullptr)) break;
        }
    }
    if (directory && *directory) X509_STORE_load_locations(store, nullptr, directory);
    ERR_clear_error();
}

// Picks the first of our protocols that the client offers.
int selectProtocol(SSL*, const std::uint8_t** out, std::uint8_t* outLength, const std::uint8_t* in,
                   unsigned inLength, void* argument) {
    const auto* ours = static_cast<const std::string*>(argument);
    std::uint8_t* selected = nullptr;
    std::uint8_t selectedLength = 0;
    if (SSL_select_next_proto(&selected, &selectedLength, reinterpret_cast<const std::uint8_t*>(ours->data()),
                              unsigned(ours->size()), in, inLength) != OPENSSL_NPN_NEGOTIATED) {
        return SSL_TLSEXT_ERR_NOACK;
    }
    *out = selected;
    *outLength = selectedLength;
    return SSL_TLSEXT_ERR_OK;
}

bssl::UniquePtr<SSL_CTX> makeContext(const TLSConfiguration& configuration) {
    bssl::UniquePtr<SSL_CTX> context(SSL_CTX_new(TLS_method()));
    if (!context) refuse("cannot make a TLS context");
    if (!SSL_CTX_set_min_proto_version(context.get(), protocolVersion(configuration.minimumVersion))) {
        refuse("minimum version refused");
    }
    if (configuration.maximumVersion &&
        !SSL_CTX_set_max_proto_version(context.get(), protocolVersion(*configuration.maximumVersion))) {
        refuse("maximum version refused");
    }
    if (!configuration.certificateChain.empty()) {
        if (!SSL_CTX_use_certificate(context.get(), configuration.certificateChain.front().native())) {
            refuse("certificate refused");
        }
        for (std::size_t i = 1; i < configuration.certificateChain.size(); ++i) {
            if (!SSL_CTX_add1_chain_cert(context.get(), configuration.certificateChain[i].native())) {
                refuse("chain certificate refused");
            }
        }
    }
    if (configuration.privateKey) {
        if (!SSL_CTX_use_PrivateKey(context.get(), configuration.privateKey->native())) refuse("private key refused");
        if (!SSL_CTX_check_private_key(context.get())) refuse("the private key does not match the certificate");
    }
    return context;
}

int contextIndex() {
    static const int index = SSL_CTX_get_ex_new_index(0, nullptr, nullptr, nullptr, nullptr);
    return index;
}

// A new session (or TLS 1.3 ticket) from a server: kept under the key of
// the handler whose connection received it.
int rememberSession(SSL* ssl, SSL_SESSION* session) {
    const auto* key = static_cast<const std::string*>(SSL_get_ex_data(ssl, tlsSessionKeyIndex()));
    auto* context = static_cast<TLSContext*>(SSL_CTX_get_ex_data(SSL_get_SSL_CTX(ssl), contextIndex()));
    if (!key || key->empty() || !context) return 0;
    context->cacheSession(*key, bssl::UniquePtr<SSL_SESSION>(session));
    return 1;  // the reference is ours now
}

}  // namespace

int tlsSessionKeyIndex() {
    static const int index = SSL_get_ex_new_index(0, nullptr, nullptr, nullptr, nullptr);
    return index;
}

std::string takeTLSLibraryErrors() {
    std::string text;
    while (const auto code = ERR_get_error()) {
        char buffer[256];
        ERR_error_string_n(code, buffer, sizeof buffer);
        if (!text.empty()) text += "; ";
        text += buffer;
    }
    return text.empty() ? "no details" : text;
}

std::string_view TLSError::name(Code code) {
    switch (code) {
        case Code::handshakeFailed: return "handshakeFailed";
        case Code::certificateVerificationFailed: return "certificateVerificationFailed";
        case Code::invalidServerName: return "invalidServerName";
        case Code::uncleanShutdown: return "uncleanShutdown";
        case Code::invalidConfiguration: return "invalidConfiguration";
        case Code::readFailed: return "readFailed";
        case Code::writeFailed: return "writeFailed";
    }
    return "tlsError";
}

TLSError::TLSError(Code code, std::string detail)
    : std::runtime_error(detail.empty() ? std::string(name(code)) : std::string(name(code)) + ": " + detail),
      code_(code),
      detail_(std::move(detail)) {}

// TLSCertificate ---------------------------------------------------------------

TLSCertificate::TLSCertificate(bssl::UniquePtr<X509> certificate) : certificate_(std::move(certificate)) {
    if (!certificate_) throw TLSError(TLSError::Code::invalidConfiguration, "no certificate");
}
TLSCertificate::TLSCertificate(const TLSCertificate& other) : certificate_(bssl::UpRef(other.certificate_)) {}
TLSCertificate& TLSCertificate::operator=(const TLSCertificate& other) {
    if (this != &other) certificate_ = bssl::UpRef(other.certificate_);
    return *this;
}
TLSCertificate::TLSCertificate(TLSCertificate&&) noexcept = default;
TLSCertificate& TLSCertificate::operator=(TLSCertificate&&) noexcept = default;
TLSCertificate::~TLSCertificate() = default;

TLSCertificate TLSCertificate::fromDER(std::string_view der) {
    const auto* bytes = reinterpret_cast<const std::uint8_t*>(der.data());
    bssl::UniquePtr<X509> certificate(d2i_X509(nullptr, &bytes, long(der.size())));
    if (!certificate) refuse("not a DER certificate");
    return TLSCertificate(std::move(certificate));
}

std::vector<TLSCertificate> TLSCertificate::allFromPEM(std::string_view pem) {
    bssl::UniquePtr<BIO> bio(BIO_new_mem_buf(pem.data(), pem.size()));
    std::vector<TLSCertificate> certificates;
    while (X509* certificate = PEM_read_bio_X509(bio.get(), nullptr, nullptr, nullptr)) {
        certificates.emplace_back(bssl::UniquePtr<X509>(certificate));
    }
    ERR_clear_error();  // the end of the input reads as an error
    if (certificates.empty()) throw TLSError(TLSError::Code::invalidConfiguration, "no PEM certificate");
    return certificates;
}

TLSCertificate TLSCertificate::fromPEM(std::string_view pem) { return allFromPEM(pem).front(); }

TLSCertificate TLSCertificate::fromBuffer(CRYPTO_BUFFER* buffer) {
    bssl::UniquePtr<X509> certificate(X509_parse_from_buffer(buffer));
    if (!certificate) refuse("not a certificate");
    return TLSCertificate(std::move(certificate));
}

std::string TLSCertificate::pem() const {
    bssl::UniquePtr<BIO> bio(BIO_new(BIO_s_mem()));
    PEM_write_bio_X509(bio.get(), certificate_.get());
    const std::uint8_t* contents = nullptr;
    std::size_t length = 0;
    BIO_mem_contents(bio.get(), &contents, &length);
    return std::string(reinterpret_cast<const char*>(contents), length);
}

// TLSPrivateKey -------------------------------------------------------------------

TLSPrivateKey::TLSPrivateKey(bssl::UniquePtr<EVP_PKEY> key) : key_(std::move(key)) {
    if (!key_) throw TLSError(TLSError::Code::invalidConfiguration, "no private key");
}
TLSPrivateKey::TLSPrivateKey(const TLSPrivateKey& other) : key_(bssl::UpRef(other.key_)) {}
TLSPrivateKey& TLSPrivateKey::operator=(const TLSPrivateKey& other) {
    if (this != &other) key_ = bssl::UpRef(other.key_);
    return *this;
}
TLSPrivateKey::TLSPrivateKey(TLSPrivateKey&&) noexcept = default;
TLSPrivateKey& TLSPrivateKey::operator=(TLSPrivateKey&&) noexcept = default;
TLSPrivateKey::~TLSPrivateKey() = default;

TLSPrivateKey TLSPrivateKey::fromPEM(std::string_view pem) {
    bssl::UniquePtr<BIO> bio(BIO_new_mem_buf(pem.data(), pem.size()));
    bssl::UniquePtr<EVP_PKEY> key(PEM_read_bio_PrivateKey(bio.get(), nullptr, nullptr, nullptr));
    if (!key) refuse("not a PEM private key");
    return TLSPrivateKey(std::move(key));
}

TLSPrivateKey TLSPrivateKey::fromDER(std::string_view der) {
    CBS input;
    CBS_init(&input, reinterpret_cast<const std::uint8_t*>(der.data()), der.size());
    bssl::UniquePtr<EVP_PKEY> key(EVP_parse_private_key(&input));
    if (!key) {
        ERR_clear_error();
        const auto* bytes = reinterpret_cast<const std::uint8_t*>(der.data());
        key.reset(d2i_AutoPrivateKey(nullptr, &bytes, long(der.size())));
    }
    if (!key) refuse("not a DER private key");
    return TLSPrivateKey(std::move(key));
}

// TLSContext -----------------------------------------------------------------------

TLSContext::TLSContext(Role role, bssl::UniquePtr<SSL_CTX> context, TLSConfiguration configuration)
    : role_(role), context_(std::move(context)), configuration_(std::move(configuration)) {}

TLSContext::~TLSContext() = default;

bssl::UniquePtr<SSL_SESSION> TLSContext::cachedSession(const std::string& key) {
    std::lock_guard lock(sessionMutex_);
    auto found = sessions_.find(key);
    if (found == sessions_.end() || found->second.empty()) return nullptr;
    auto& list = found->second;
    if (!SSL_SESSION_should_be_single_use(list.front().get())) return bssl::UpRef(list.front());
    auto session = std::move(list.front());
    list.pop_front();
    return session;
}

void TLSContext::cacheSession(const std::string& key, bssl::UniquePtr<SSL_SESSION> session) {
    std::lock_guard lock(sessionMutex_);
    auto [entry, isNew] = sessions_.try_emplace(key);
    if (isNew) {
        sessionKeys_.push_back(key);
        if (sessionKeys_.size() > maximumCachedSessionKeys) {
            sessions_.erase(sessionKeys_.front());
            sessionKeys_.pop_front();
        }
    }
    auto& list = entry->second;
    list.push_front(std::move(session));
    if (list.size() > maximumSessionsPerKey) list.pop_back();
}

std::shared_ptr<TLSContext> TLSContext::makeClient(const TLSConfiguration& configuration) {
    auto context = makeContext(configuration);
    if (configuration.certificateVerification != CertificateVerification::none) {
        X509_STORE* store = SSL_CTX_get_cert_store(context.get());
        if (configuration.trustSystemRoots) loadSystemRoots(store);
        for (const auto& root : configuration.additionalTrustRoots) {
            if (!X509_STORE_add_cert(store, root.native())) refuse("trust root refused");
        }
        SSL_CTX_set_verify(context.get(), SSL_VERIFY_PEER, nullptr);
    } else {
        SSL_CTX_set_verify(context.get(), SSL_VERIFY_NONE, nullptr);
    }
    if (!configuration.applicationProtocols.empty()) {
        const auto wire = wireProtocols(configuration.applicationProtocols);
        // Unlike most of the library, this call returns 0 on success.
        if (SSL_CTX_set_alpn_protos(context.get(), reinterpret_cast<const std::uint8_t*>(wire.data()), wire.size()) != 0) {
            refuse("ALPN protocols refused");
        }
    }
    auto result = std::make_shared<TLSContext>(Role::client, std::move(context), configuration);
    if (configuration.cachesClientSessions) {
        SSL_CTX_set_ex_data(result->native(), contextIndex(), result.get());
        SSL_CTX_set_session_cache_mode(result->native(), SSL_SESS_CACHE_CLIENT);
        SSL_CTX_sess_set_new_cb(result->native(), &rememberSession);
    }
    return result;
}

std::shared_ptr<TLSContext> TLSContext::makeServer(const TLSConfiguration& configuration) {
    if (configuration.certificateChain.empty() || !configuration.privateKey) {
        throw TLSError(TLSError::Code::invalidConfiguration, "a server needs a certificate and its key");
    }
    auto context = makeContext(configuration);
    SSL_CTX_set_verify(context.get(), SSL_VERIFY_NONE, nullptr);
    auto result = std::make_shared<TLSContext>(Role::server, std::move(context), configuration);
    if (!configuration.applicationProtocols.empty()) {
        // The wire form lives in a member of the shared context, so the
        // callback's argument stays valid as long as the SSL_CTX.
        result->alpnWire_ = wireProtocols(configuration.applicationProtocols);
        SSL_CTX_set_alpn_select_cb(result->native(), &selectProtocol, &result->alpnWire_);
    }
    return result;
}

}  // namespace vyre

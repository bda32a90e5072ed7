#pragma once

#include <openssl/base.h>

#include <cstddef>
#include <list>
#include <memory>
#include <mutex>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

namespace vyre {

// A TLS failure: a handshake that failed (verification included), a peer that
// ended without close_notify, a configuration the library refused.
class TLSError : public std::runtime_error {
public:
    enum class Code {
        handshakeFailed,
        certificateVerificationFailed,
        invalidServerName,    // an IP literal, empty, longer than 255 bytes or with NUL as SNI
        uncleanShutdown,      // the connection ended without close_notify
        invalidConfiguration, // certificate, key or context the library refused
        readFailed,
        writeFailed,
    };
    TLSError(Code code, std::string detail);
    Code code() const { return code_; }
    // What the library said (a verification's reason: "self signed certificate").
    const std::string& detail() const { return detail_; }
    static std::string_view name(Code code);

private:
    Code code_;
    std::string detail_;
};

// An X.509 certificate in the TLS library's form; copies share it.
class TLSCertificate {
public:
    static TLSCertificate fromDER(std::string_view der);
    static TLSCertificate fromPEM(std::string_view pem);
    // Every certificate of a PEM bundle, in order.
    static std::vector<TLSCertificate> allFromPEM(std::string_view pem);
    // Takes a certificate held as a library buffer (the certificate store's form).
    static TLSCertificate fromBuffer(CRYPTO_BUFFER* buffer);
    explicit TLSCertificate(bssl::UniquePtr<X509> certificate);

    TLSCertificate(const TLSCertificate& other);
    TLSCertificate& operator=(const TLSCertificate& other);
    TLSCertificate(TLSCertificate&&) noexcept;
    TLSCertificate& operator=(TLSCertificate&&) noexcept;
    ~TLSCertificate();

    X509* native() const { return certificate_.get(); }
    std::string pem() const;

private:
    bssl::UniquePtr<X509> certificate_;
};

// A private key in the TLS library's form; copies share it.
class TLSPrivateKey {
public:
    static TLSPrivateKey fromPEM(std::string_view pem);
    static TLSPrivateKey fromDER(std::string_view der);  // PKCS#8, or a bare EC/RSA key
    explicit TLSPrivateKey(bssl::UniquePtr<EVP_PKEY> key);

    TLSPrivateKey(const TLSPrivateKey& other);
    TLSPrivateKey& operator=(const TLSPrivateKey& other);
    TLSPrivateKey(TLSPrivateKey&&) noexcept;
    TLSPrivateKey& operator=(TLSPrivateKey&&) noexcept;
    ~TLSPrivateKey();

    EVP_PKEY* native() const { return key_.get(); }

private:
    bssl::UniquePtr<EVP_PKEY> key_;
};

enum class TLSVersion { tls1_0, tls1_1, tls1_2, tls1_3 };

enum class CertificateVerification {
    none,                     // accept any peer certificate
    noHostnameVerification,   // the chain must verify; the name is not checked
    fullVerification,         // chain and name (or IP address)
};

struct TLSConfiguration {
    // The leaf first, then intermediates (and, for a proxy's own leaves, the root).
    std::vector<TLSCertificate> certificateChain;
    std::optional<TLSPrivateKey> privateKey;
    TLSVersion minimumVersion = TLSVersion::tls1_2;
    std::optional<TLSVersion> maximumVersion;
    // ALPN protocols, most preferred first; none offers no ALPN.
    std::vector<std::string> applicationProtocols;
    CertificateVerification certificateVerification = CertificateVerification::fullVerification;
    // The system's roots: the file SSL_CERT_FILE names (and the folder
    // SSL_CERT_DIR names) when set, else the distribution's bundle.
    bool trustSystemRoots = true;
    std::vector<TLSCertificate> additionalTrustRoots;
    // Client: keeps the sessions servers hand out, by the key each handler
    // names (TLSClientHandler::resumeSessionsUnder), and offers them again.
    // A server context always resumes its own sessions and tickets.
    bool cachesClientSessions = false;

    static TLSConfiguration clientDefault() { return {}; }
    static TLSConfiguration server(std::vector<TLSCertificate> chain, TLSPrivateKey key) {
        TLSConfiguration configuration;
        configuration.certificateChain = std::move(chain);
        configuration.privateKey = std::move(key);
        configuration.certificateVerification = CertificateVerification::none;
        configuration.trustSystemRoots = false;
        return configuration;
    }
};

// One SSL_CTX made from a configuration; immutable and shared by the
// handlers of many connections on any thread.
class TLSContext {
public:
    enum class Role { client, server };
    // Throw TLSError(invalidConfiguration) when the library refuses the
    // configuration (a key that does not match the certificate, ...).
    static std::shared_ptr<TLSContext> makeClient(const TLSConfiguration& configuration);
    static std::shared_ptr<TLSContext> makeServer(const TLSConfiguration& configuration);

    TLSContext(Role role, bssl::UniquePtr<SSL_CTX> context, TLSConfiguration configuration);
    ~TLSContext();
    Role role() const { return role_; }
    SSL_CTX* native() const { return context_.get(); }
    const TLSConfiguration& configuration() const { return configuration_; }

    // The client session cache (cachesClientSessions), from any thread. A
    // session the library marks single-use (TLS 1.3 tickets) is handed out
    // once; others stay for later connections.
    static constexpr std::size_t maximumCachedSessionKeys = 256;
    static constexpr std::size_t maximumSessionsPerKey = 4;
    bssl::UniquePtr<SSL_SESSION> cachedSession(const std::string& key);
    void cacheSession(const std::string& key, bssl::UniquePtr<SSL_SESSION> session);

private:
    Role role_;
    bssl::UniquePtr<SSL_CTX> context_;
    TLSConfiguration configuration_;
    std::string alpnWire_;  // the server's ALPN list in wire form

    std::mutex sessionMutex_;
    std::unordered_map<std::string, std::list<bssl::UniquePtr<SSL_SESSION>>> sessions_;  // newest first
    std::list<std::string> sessionKeys_;  // least recently stored first
};

// The SSL ex-data slot where a client handler keeps its session key (a
// std::string it owns), read when the library hands a new session over.
int tlsSessionKeyIndex();

// The library's queued errors as one text (and clears them).
std::string takeTLSLibraryErrors();

}  // namespace vyre

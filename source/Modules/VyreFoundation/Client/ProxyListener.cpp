#include "VyreFoundation/Client/ProxyListener.hpp"

#include "ProxyEngine/Certificates/Certificate.hpp"
#include "ProxyEngine/Certificates/CertificateAuthority.hpp"

namespace vyre {

ProxyCertificate ProxyCertificate::of(const CertificateAuthority& authority) {
    return {SharedBytes::copying(authority.caCertificateDER())};
}

std::string ProxyCertificate::pem() const { return certificatePEM(der.view()); }

std::string ProxyCertificate::fingerprint() const { return sha256Fingerprint(der.view()); }

void JSONCoding<ProxyCertificate>::write(JSONWriter& writer, const ProxyCertificate& certificate) {
    writer.beginObject().member("der", certificate.der).endObject();
}

ProxyCertificate JSONCoding<ProxyCertificate>::read(const JSONReader& reader) { return {reader.read<SharedBytes>("der")}; }

void JSONCoding<ProxyListener>::write(JSONWriter& writer, const ProxyListener& listener) {
    writer.beginObject()
        .memberIfPresent("bound", listener.bound)
        .memberIfPresent("advertised", listener.advertised)
        .memberIfPresent("configuration", listener.configuration)
        .memberIfPresent("certificate", listener.certificate)
        .member("generation", listener.generation)
        .endObject();
}

ProxyListener JSONCoding<ProxyListener>::read(const JSONReader& reader) {
    return {reader.readIfPresent<ProxyEndpoint>("bound"), reader.readIfPresent<ProxyEndpoint>("advertised"),
            reader.readIfPresent<ProxyConfiguration>("configuration"), reader.readIfPresent<ProxyCertificate>("certificate"),
            reader.read<std::uint64_t>("generation")};
}

}  // namespace vyre

#pragma once

#include <memory>
#include <string>

#include "ProxyEngine/Certificates/CertificateAuthority.hpp"

namespace vyre {

// Gives the root in the forms clients install.
class CertificateExporter {
public:
    explicit CertificateExporter(std::shared_ptr<const CertificateAuthority> certificateAuthority)
        : certificateAuthority_(std::move(certificateAuthority)) {}

    // The same text as the authority's caCertificatePEM.
    std::string exportPEM() const { return certificateAuthority_->caCertificatePEM(); }
    // The same bytes as the authority's caCertificateDER.
    std::string exportDER() const { return certificateAuthority_->caCertificateDER(); }

private:
    std::shared_ptr<const CertificateAuthority> certificateAuthority_;
};

}  // namespace vyre

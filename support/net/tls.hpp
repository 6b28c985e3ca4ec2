#pragma once
// What a TLS client trusts. Certificates are always verified, and the peer's name (or
// address, for an IP literal) is checked against the certificate.

#include <string>

namespace support::net {

struct TlsSettings {
    // PEM certificates trusted in place of the system's roots; empty: the system's roots
    // (OpenSSL's default places, which SSL_CERT_FILE and SSL_CERT_DIR can change).
    std::string ca_pem;
};

}  // namespace support::net

#pragma once

// The certificate authorities that every TLS connection of the program trusts: the system's
// store, plus whatever OpenSSL's own environment variables SSL_CERT_FILE and SSL_CERT_DIR name
// (so that a private authority is added without replacing the system's).

#include <cstddef>
#include <string>

struct ssl_ctx_st;

namespace velmora {

// Adds the system's trusted certificates and those of SSL_CERT_FILE / SSL_CERT_DIR to the
// context's store. Files or folders that are missing or unreadable are passed over.
void add_trusted_certificates(ssl_ctx_st* context);

// The certificates loaded into the context's store so far (a folder's are read only when a
// handshake looks them up, so they are not counted).
std::size_t count_trusted_certificates(ssl_ctx_st* context);

// The bundle file named by SSL_CERT_FILE, else the system's default bundle file.
std::string certificate_bundle_path();

}  // namespace velmora

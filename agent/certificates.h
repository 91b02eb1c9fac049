#pragma once

namespace velmora::agent {

// The environment setting that names the CA bundle file of the HTTP clients; inherited by
// the processes the agent starts.
inline constexpr const char* CA_BUNDLE_ENV = "CURL_CA_BUNDLE";

// On Windows, makes HTTPS trust the system certificate store: exports it as a PEM bundle and
// names that bundle in CA_BUNDLE_ENV unless the user already set it. Elsewhere it does nothing.
// Call once at start, before any HTTPS request.
void load_certificates_from_store();

}  // namespace velmora::agent

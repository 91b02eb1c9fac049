/*
 * On Windows, exports the system's ROOT and CA certificate stores to one PEM file in the user data
 * folder and names that file in the CA_BUNDLE_ENV environment variable, unless the variable
 * already has a value. A successful export is done once per process, while the variable is checked
 * again on later calls. On other systems the function does nothing.
 */
#include "agent/certificates.h"

#if defined(_WIN32)

#include "agent/platform_dirs.h"
#include "common/file_io.h"
#include "common/log.h"

// clang-format off
#include <windows.h>
#include <wincrypt.h>
// clang-format on

#include <cstdlib>
#include <filesystem>
#include <mutex>
#include <string>

namespace velmora::agent {

namespace {

// Appends every certificate of one system store ("ROOT", "CA") as PEM.
void append_store(const wchar_t* store_name, std::string& pem) {
    HCERTSTORE store = CertOpenSystemStoreW(0, store_name);
    // A store that cannot be opened adds nothing, and the bundle is written without it.
    if (!store) return;
    PCCERT_CONTEXT cert = nullptr;
    // Each call frees the context passed in, so "continue" needs no release of its own, and after
    // the final null nothing is left to free.
    while ((cert = CertEnumCertificatesInStore(store, cert)) != nullptr) {
        if (cert->dwCertEncodingType != X509_ASN_ENCODING) continue;
        // The call with a null buffer reports the size needed, including the terminating null.
        DWORD size = 0;
        if (!CryptBinaryToStringA(cert->pbCertEncoded, cert->cbCertEncoded,
                                  CRYPT_STRING_BASE64HEADER, nullptr, &size))
            continue;
        std::string text(size, '\0');
        if (!CryptBinaryToStringA(cert->pbCertEncoded, cert->cbCertEncoded,
                                  CRYPT_STRING_BASE64HEADER, text.data(), &size))
            continue;
        // The second call sets size to the length without the null, so this keeps null bytes out
        // of the PEM text.
        text.resize(size);
        pem += text;
    }
    CertCloseStore(store, 0);
}

std::filesystem::path write_bundle() {
    std::string pem;
    append_store(L"ROOT", pem);
    append_store(L"CA", pem);
    const auto folder = user_data_dir();
    std::filesystem::create_directories(folder);
    const auto path = folder / "system-ca-bundle.pem";
    replace_file_contents(path, pem);
    return path;
}

}  // namespace

void load_certificates_from_store() {
    static std::once_flag applied;
    static std::filesystem::path bundle;
    // If write_bundle throws, the flag stays unset: the exception reaches the caller and the next
    // call tries again.
    std::call_once(applied, [] {
        velmora::log::root()->info("Applying certificates from the Windows certificate store");
        bundle = write_bundle();
    });
    // A bundle the user named is left alone.
    const char* current = std::getenv(CA_BUNDLE_ENV);
    // An empty value counts as unset. Later calls also stop here once the variable has been set
    // below.
    if (current && *current) return;
    const std::string path = bundle.string();
    _putenv_s(CA_BUNDLE_ENV, path.c_str());
    velmora::log::root()->info("Set {} to {}", CA_BUNDLE_ENV, path);
}

}  // namespace velmora::agent

#else

namespace velmora::agent {

// Other systems' HTTPS clients already use the system's trust store.
void load_certificates_from_store() {}

}  // namespace velmora::agent

#endif

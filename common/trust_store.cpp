#include "common/trust_store.h"

#include <openssl/err.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>
#include <openssl/x509_vfy.h>

#include <cstdlib>

namespace velmora {

namespace {

const char* environment(const char* name) {
    const char* value = std::getenv(name);
    return value && *value ? value : nullptr;
}

}  // namespace

void add_trusted_certificates(ssl_ctx_st* context) {
    X509_STORE* store = SSL_CTX_get_cert_store(context);
    if (!store) return;
    // The defaults by name: OpenSSL's own default paths would take the environment's in place
    // of the system's.
    X509_STORE_load_file(store, X509_get_default_cert_file());
    X509_STORE_load_path(store, X509_get_default_cert_dir());
    if (const char* file = environment(X509_get_default_cert_file_env()))
        X509_STORE_load_file(store, file);
    // A list of folders separated by ':' is taken as OpenSSL takes it.
    if (const char* dir = environment(X509_get_default_cert_dir_env()))
        X509_STORE_load_path(store, dir);
    // A missing file or folder leaves an error on the thread's queue that a later TLS call
    // would otherwise report as its own.
    ERR_clear_error();
}

std::size_t count_trusted_certificates(ssl_ctx_st* context) {
    X509_STORE* store = SSL_CTX_get_cert_store(context);
    if (!store) return 0;
    STACK_OF(X509_OBJECT)* objects = X509_STORE_get0_objects(store);
    std::size_t count = 0;
    for (int i = 0; i < sk_X509_OBJECT_num(objects); ++i) {
        if (X509_OBJECT_get_type(sk_X509_OBJECT_value(objects, i)) == X509_LU_X509) ++count;
    }
    return count;
}

std::string certificate_bundle_path() {
    if (const char* file = environment(X509_get_default_cert_file_env())) return file;
    return X509_get_default_cert_file();
}

}  // namespace velmora

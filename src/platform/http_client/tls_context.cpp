#include "platform/http_client/tls_context.h"

#include <curl/curl.h>
#include <gnutls/gnutls.h>

#include <stdexcept>
#include <system_error>

namespace vellorin::http_client {

std::shared_ptr<const TlsContext> load_tls_context(const std::filesystem::path& bundle) {
    std::error_code ec;
    if (!std::filesystem::is_regular_file(bundle, ec)) {
        throw std::runtime_error("CA bundle not found: " + bundle.string());
    }
    gnutls_certificate_credentials_t cred = nullptr;
    if (int rc = gnutls_certificate_allocate_credentials(&cred); rc < 0) {
        throw std::runtime_error(std::string("cannot allocate TLS credentials: ") + gnutls_strerror(rc));
    }
    const int count = gnutls_certificate_set_x509_trust_file(cred, bundle.c_str(), GNUTLS_X509_FMT_PEM);
    gnutls_certificate_free_credentials(cred);
    if (count < 0) {
        throw std::runtime_error("cannot load CA bundle " + bundle.string() + ": " + gnutls_strerror(count));
    }
    if (count == 0) {
        throw std::runtime_error("CA bundle " + bundle.string() + " holds no certificate");
    }
    auto ctx = std::make_shared<TlsContext>();
    ctx->ca_file = bundle;
    ctx->certificate_count = count;
    return ctx;
}

std::shared_ptr<const TlsContext> system_tls_context() { return std::make_shared<TlsContext>(); }

std::string tls_library_version() {
    const curl_version_info_data* info = curl_version_info(CURLVERSION_NOW);
    return info && info->ssl_version ? info->ssl_version : "unknown";
}

std::string transfer_library_version() {
    const curl_version_info_data* info = curl_version_info(CURLVERSION_NOW);
    return std::string("libcurl/") + (info && info->version ? info->version : "unknown");
}

}  // namespace vellorin::http_client

#pragma once
// The trust a client puts in peers. libcurl loads the authorities itself for each connection;
// this object is the proof, made once, that the bundle it will load is usable, so a broken bundle
// shows up when the context is built and not as a failure of every later request.

#include <filesystem>
#include <memory>
#include <optional>
#include <string>

namespace vellorin::http_client {

struct TlsContext {
    // The PEM bundle of trusted authorities; nullopt is the platform's default trust store.
    std::optional<std::filesystem::path> ca_file;
    int certificate_count = 0;  // authorities read from ca_file (0 for the platform store)
};

// Loads every certificate of `bundle` with the TLS library libcurl uses. Throws
// std::runtime_error naming the cause when the file is missing, unreadable or holds no
// certificate.
std::shared_ptr<const TlsContext> load_tls_context(const std::filesystem::path& bundle);

// A context that trusts the platform's default store.
std::shared_ptr<const TlsContext> system_tls_context();

// The TLS library and version behind libcurl, e.g. "GnuTLS/3.7.9".
std::string tls_library_version();

// The transfer library and version, e.g. "libcurl/7.88.1".
std::string transfer_library_version();

}  // namespace vellorin::http_client

// Asio's TLS layer, compiled once, for the parts that speak TLS through OpenSSL (the HTTPS fakes
// of the tests). Kept out of the server binary: OpenSSL's start-up initialisation alone costs
// megabytes of resident memory, and the server's outbound TLS goes through libcurl.
#include <boost/asio/ssl/impl/src.hpp>

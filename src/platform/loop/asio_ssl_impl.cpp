// Asio's TLS layer, compiled once, for the parts that speak TLS through OpenSSL: the HTTPS fakes of
// the tests and the WebSocket client's wss. OpenSSL's initialisation costs megabytes of resident
// memory, so nothing in the server makes an SSL context before the first wss connection; its
// outbound HTTPS goes through libcurl.
#include <boost/asio/ssl/impl/src.hpp>

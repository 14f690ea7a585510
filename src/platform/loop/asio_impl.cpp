// The one translation unit that compiles Asio and Beast (separate compilation mode).
#include <boost/asio/impl/src.hpp>
#include <boost/beast/src.hpp>
// Debian ships Boost.URL as headers only; it is compiled here with the rest.
#include <boost/url/src.hpp>

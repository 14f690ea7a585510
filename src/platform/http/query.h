#pragma once
// Query strings, read the one way both the router and the realtime engine read them.

#include <string>
#include <string_view>

namespace vellorin::http {

// The value of one hex digit of a percent escape, -1 when `c` is none.
int hex_digit(char c);

// Percent-decodes one key or value, "+" as a space. A "%" without two hex digits after it is kept
// as written: the realtime engine reads targets the router's stricter check never saw.
std::string decode_query_component(std::string_view s);

// Calls `fn(key, value)` for every "&"-separated pair of `query` (the text after "?"), both still
// encoded; `value` is empty when the pair has no "=". Empty pairs are reported too, so "a&" is two.
template <class Fn>
void for_each_query_pair(std::string_view query, Fn&& fn) {
    for (;;) {
        auto amp = query.find('&');
        std::string_view pair = query.substr(0, amp);
        auto eq = pair.find('=');
        fn(pair.substr(0, eq), eq == std::string_view::npos ? std::string_view{} : pair.substr(eq + 1));
        if (amp == std::string_view::npos) {
            return;
        }
        query.remove_prefix(amp + 1);
    }
}

}  // namespace vellorin::http

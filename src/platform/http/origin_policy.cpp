#include "platform/http/origin_policy.h"

#include "platform/text/text.h"

#include <algorithm>
#include <cctype>
#include <cstdlib>

namespace vellorin::http {
namespace {

bool _is_port(std::string_view s) {
    return !s.empty() && s.size() <= 5 && std::all_of(s.begin(), s.end(), [](unsigned char c) { return std::isdigit(c); });
}

}  // namespace

bool is_loopback_host(std::string_view host) {
    std::string h = text::ascii_lower(text::trim(host));
    std::string_view v = h;
    std::string_view name;
    if (!v.empty() && v.front() == '[') {
        auto close = v.find(']');
        if (close == std::string_view::npos) {
            return false;
        }
        name = v.substr(0, close + 1);
        v.remove_prefix(close + 1);
    } else {
        auto colon = v.find(':');
        name = v.substr(0, colon);
        v = colon == std::string_view::npos ? std::string_view{} : v.substr(colon);
    }
    if (!v.empty()) {
        if (v.front() != ':' || !_is_port(v.substr(1))) {
            return false;
        }
    }
    return name == "127.0.0.1" || name == "localhost" || name == "[::1]";
}

OriginPolicy::OriginPolicy(std::vector<std::string> extra_origins) {
    for (auto& o : extra_origins) {
        std::string t = text::ascii_lower(text::trim(o));
        while (!t.empty() && t.back() == '/') {
            t.pop_back();
        }
        if (!t.empty()) {
            extra_.push_back(std::move(t));
        }
    }
}

OriginPolicy OriginPolicy::from_env() {
    std::vector<std::string> origins;
    if (const char* v = std::getenv("VELLORIN_ALLOWED_ORIGINS")) {
        std::string_view rest = v;
        while (!rest.empty()) {
            auto comma = rest.find(',');
            origins.emplace_back(rest.substr(0, comma));
            rest = comma == std::string_view::npos ? std::string_view{} : rest.substr(comma + 1);
        }
    }
    return OriginPolicy(std::move(origins));
}

bool OriginPolicy::allows(std::string_view origin) const {
    std::string o = text::ascii_lower(text::trim(origin));
    if (std::find(extra_.begin(), extra_.end(), o) != extra_.end()) {
        return true;
    }
    std::string_view v = o;
    for (std::string_view scheme : {"http://", "https://"}) {
        if (v.substr(0, scheme.size()) == scheme) {
            return is_loopback_host(v.substr(scheme.size()));
        }
    }
    return false;
}

}  // namespace vellorin::http

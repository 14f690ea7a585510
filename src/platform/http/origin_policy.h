#pragma once
// Which browsers may talk to the server. It listens on loopback and has no logins, so any page the
// user opens could otherwise drive it: a request must name a loopback Host (defeats DNS rebinding),
// and a state-changing request or a realtime connection that carries an Origin must come from a
// loopback origin or one the user listed in VELLORIN_ALLOWED_ORIGINS.

#include <string>
#include <string_view>
#include <vector>

namespace vellorin::http {

// 127.0.0.1, localhost or [::1], with or without a port.
bool is_loopback_host(std::string_view host);

class OriginPolicy {
public:
    OriginPolicy() = default;
    explicit OriginPolicy(std::vector<std::string> extra_origins);
    // Reads VELLORIN_ALLOWED_ORIGINS (comma-separated; blanks trimmed, trailing slashes dropped).
    static OriginPolicy from_env();

    // A scheme://host[:port] origin whose host is loopback, or one listed.
    bool allows(std::string_view origin) const;

private:
    std::vector<std::string> extra_;
};

}  // namespace vellorin::http

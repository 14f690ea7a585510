#include "common.h"

#include "platform/text/text.h"

#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <random>

namespace vellorin {
namespace {

// Letters and digits only: safe in file names on every platform and in URL path segments
// without escaping.
constexpr std::string_view ID_ALPHABET = "abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ0123456789";

int _read_default_port() {
    if (const char* v = std::getenv("DEFAULT_PORT")) {
        try {
            return std::stoi(v);
        } catch (...) {
        }
    }
    return DEFAULT_LISTEN_PORT;
}

std::string _random_chars(std::size_t n) {
    thread_local std::mt19937_64 rng{std::random_device{}()};
    std::uniform_int_distribution<std::size_t> pick(0, ID_ALPHABET.size() - 1);
    std::string out(n, '\0');
    for (auto& c : out) {
        c = ID_ALPHABET[pick(rng)];
    }
    return out;
}

}  // namespace

const int DEFAULT_PORT = _read_default_port();

std::optional<std::string> env_value(const char* name) {
    if (const char* v = std::getenv(name)) {
        return std::string(v);
    }
    return std::nullopt;
}

bool env_flag(const char* name, bool default_value) {
    auto v = env_value(name);
    if (!v) {
        return default_value;
    }
    const std::string s = text::ascii_lower(text::trim(*v));
    return s == "1" || s == "on" || s == "yes" || s == "true";
}

std::string generate_file_id() { return "im_" + _random_chars(8); }
std::string generate_image_id() { return _random_chars(10); }
std::string generate_video_file_id() { return "vi_" + _random_chars(8); }

std::string generate_uuid4() {
    thread_local std::mt19937_64 rng{(static_cast<std::uint64_t>(std::random_device{}()) << 32) ^ std::random_device{}()};
    std::uint64_t hi = rng();
    std::uint64_t lo = rng();
    hi = (hi & ~0xF000ULL) | 0x4000ULL;                         // version 4
    lo = (lo & 0x3FFFFFFFFFFFFFFFULL) | 0x8000000000000000ULL;  // RFC 4122 variant
    char buf[37];
    std::snprintf(buf, sizeof buf, "%08x-%04x-%04x-%04x-%012llx", static_cast<unsigned>(hi >> 32),
                  static_cast<unsigned>((hi >> 16) & 0xFFFF), static_cast<unsigned>(hi & 0xFFFF), static_cast<unsigned>(lo >> 48),
                  static_cast<unsigned long long>(lo & 0xFFFFFFFFFFFFULL));
    return buf;
}

std::int64_t now_ms() {
    using namespace std::chrono;
    return duration_cast<milliseconds>(system_clock::now().time_since_epoch()).count();
}

std::string absolute_file_url(std::string_view file_name) {
    return "http://localhost:" + std::to_string(DEFAULT_PORT) + "/api/file/" + std::string(file_name);
}

}  // namespace vellorin

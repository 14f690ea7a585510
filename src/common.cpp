#include "common.h"

#include "platform/text/text.h"

#include <chrono>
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

std::int64_t now_ms() {
    using namespace std::chrono;
    return duration_cast<milliseconds>(system_clock::now().time_since_epoch()).count();
}

std::string absolute_file_url(std::string_view file_name) {
    return "http://localhost:" + std::to_string(DEFAULT_PORT) + "/api/file/" + std::string(file_name);
}

}  // namespace vellorin

// Process start: media types, UTF-8 output, the proxy bypass merge, --port, then serve.

#include "app.h"
#include "common.h"
#include "platform/log/log.h"
#include "platform/mime/mime.h"
#include "proxy_env.h"

#include <malloc.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <iostream>
#include <string>

namespace {

constexpr const char* USAGE = "usage: vellorin-server [-h] [--port PORT]\n";
constexpr const char* HELP =
    "usage: vellorin-server [-h] [--port PORT]\n"
    "\n"
    "options:\n"
    "  -h, --help   show this help message and exit\n"
    "  --port PORT  Port to run the server on\n";

[[noreturn]] void _usage_error(const std::string& message) {
    std::cerr << USAGE << "vellorin-server: error: " << message << "\n";
    std::exit(2);
}

int _parse_port(const std::string& value) {
    errno = 0;
    char* end = nullptr;
    long v = std::strtol(value.c_str(), &end, 10);
    if (value.empty() || *end != '\0' || errno == ERANGE) {
        _usage_error("argument --port: invalid int value: '" + value + "'");
    }
    if (v < 0 || v > 65535) {
        _usage_error("argument --port: port out of range: " + value);
    }
    return static_cast<int>(v);
}

std::filesystem::path _program_dir(const char* argv0) {
    std::error_code ec;
    auto exe = std::filesystem::read_symlink("/proc/self/exe", ec);
    if (ec) {
        exe = std::filesystem::absolute(argv0, ec);
    }
    return exe.parent_path();
}

}  // namespace

int main(int argc, char** argv) {
    using namespace vellorin;
    // Module scripts are refused by the browser when they arrive with a wrong type, whatever the
    // platform's own table says. Registered first: the first lookup seals the registry.
    for (const auto& [ext, type] : mime::UI_FORCED_TYPES) {
        mime::register_type(ext, std::string(type));
    }
    // Log lines hold Chinese texts and emoji; they are written as UTF-8 bytes, which is what the
    // console expects here, so no stream conversion is set up.

    // Decoded pictures are megabytes each and are freed on the pool thread that made them. glibc
    // raises its mmap threshold after such a free, so later ones come from the thread's heap and
    // stay resident when freed: after a few generations the server held several hundred
    // megabytes it no longer used. A fixed threshold keeps every large block mapped and returned.
    mallopt(M_MMAP_THRESHOLD, 1 << 20);

    merge_no_proxy_env();

    int port = DEFAULT_LISTEN_PORT;
    for (int i = 1; i < argc; ++i) {
        std::string arg = argv[i];
        if (arg == "-h" || arg == "--help") {
            std::cout << HELP;
            return 0;
        }
        if (arg == "--port") {
            if (i + 1 >= argc) {
                _usage_error("argument --port: expected one argument");
            }
            port = _parse_port(argv[++i]);
        } else if (arg.rfind("--port=", 0) == 0) {
            port = _parse_port(arg.substr(7));
        } else {
            _usage_error("unrecognized arguments: " + arg);
        }
    }

    const char* ui = std::getenv("UI_DIST_DIR");
    log::info(std::string("🌟Starting server, UI_DIST_DIR:") + (ui ? ui : "None"));
    try {
        App app(AppOptions{_program_dir(argv[0]), static_cast<std::uint16_t>(port)});
        return app.run();
    } catch (const std::exception& e) {
        std::cerr << "❌ Server start failed: " << e.what() << std::endl;
        return 1;
    }
}

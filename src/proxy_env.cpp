#include "proxy_env.h"

#include <cstdlib>
#include <set>
#include <string>
#include <string_view>

namespace vellorin {

void merge_no_proxy_env() {
    std::set<std::string> entries;
    for (const char* name : {"no_proxy", "NO_PROXY"}) {
        const char* v = std::getenv(name);
        std::string_view rest = v ? v : "";
        while (true) {
            auto comma = rest.find(',');
            entries.emplace(rest.substr(0, comma));
            if (comma == std::string_view::npos) {
                break;
            }
            rest.remove_prefix(comma + 1);
        }
    }
    entries.erase("");
    entries.insert({"127.0.0.1", "::1", "localhost"});
    std::string joined;
    for (const auto& e : entries) {
        if (!joined.empty()) {
            joined += ',';
        }
        joined += e;
    }
    ::setenv("no_proxy", joined.c_str(), 1);
    ::setenv("NO_PROXY", joined.c_str(), 1);
}

}  // namespace vellorin

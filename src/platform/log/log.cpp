#include "platform/log/log.h"

#include <cstdio>
#include <mutex>

namespace vellorin::log {
namespace {
// Pool threads log too; one lock keeps lines whole.
std::mutex g_log_mutex;

void _write(std::FILE* f, std::string_view line) {
    std::lock_guard lock(g_log_mutex);
    std::fwrite(line.data(), 1, line.size(), f);
    std::fputc('\n', f);
    std::fflush(f);
}
}  // namespace

void info(std::string_view line) { _write(stdout, line); }
void error(std::string_view line) { _write(stderr, line); }

}  // namespace vellorin::log

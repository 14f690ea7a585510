#pragma once
// App builds the process-wide service objects in start-up order, registers the routers in the
// order of the route table, runs the start-up sequence and serves.

#include <cstdint>
#include <filesystem>
#include <memory>

namespace vellorin {

struct AppOptions {
    std::filesystem::path program_dir;  // the directory holding the server binary
    std::uint16_t port = 57988;
};

class App {
public:
    // Throws when a service cannot be created (for example a database that cannot be migrated).
    explicit App(AppOptions options);
    ~App();
    App(const App&) = delete;
    App& operator=(const App&) = delete;

    // Runs the start-up sequence, opens the port and runs the loop until stopped. Returns the
    // process exit code.
    int run();

private:
    struct Impl;
    std::unique_ptr<Impl> impl_;
};

}  // namespace vellorin

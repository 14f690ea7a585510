// The local-data routes on the real HTTP server and the real services, without the rest of the
// application: what the canvas and session benchmarks measure until the full server wires them
// (the code path per request is the same).
// Usage: vellorin_data_bench_server --port N   (USER_DATA_DIR from the environment)

#include "platform/http/router.h"
#include "platform/http/server.h"
#include "routers/canvas.h"
#include "routers/root_router.h"
#include "services/config_service.h"
#include "services/db_service.h"

#include <boost/asio/io_context.hpp>
#include <boost/asio/signal_set.hpp>
#include <boost/asio/thread_pool.hpp>

#include <cstring>
#include <iostream>
#include <string>

int main(int argc, char** argv) {
    using namespace vellorin;
    std::uint16_t port = 0;
    for (int i = 1; i + 1 < argc; ++i) {
        if (std::strcmp(argv[i], "--port") == 0) {
            port = static_cast<std::uint16_t>(std::stoi(argv[i + 1]));
        }
    }
    try {
        boost::asio::io_context ioc{1};
        boost::asio::thread_pool pool{2};
        const auto paths = services::resolve_data_paths(std::filesystem::current_path());
        services::DatabaseService db(paths.db_path, pool);
        http::Router router;
        routers::register_chat_session_routes(router, db, pool);
        routers::register_canvas_routes(router, db, pool);
        http::ServerOptions options;
        options.port = port;
        http::HttpServer server(ioc, router, options);
        const auto bound = server.listen();
        server.start();
        std::cout << "listening on " << bound << std::endl;
        boost::asio::signal_set signals(ioc, SIGINT, SIGTERM);
        signals.async_wait([&](const boost::system::error_code&, int) {
            server.stop();
            ioc.stop();
        });
        ioc.run();
        pool.join();
    } catch (const std::exception& e) {
        std::cerr << "data bench server: " << e.what() << std::endl;
        return 1;
    }
    return 0;
}

#include "app.h"

#include "common.h"
#include "platform/http/router.h"
#include "platform/image/image.h"
#include "platform/http/server.h"
#include "platform/log/log.h"
#include "platform/loop/loop.h"
#include "platform/socketio/socketio_server.h"
#include "routers/canvas.h"
#include "routers/chat_router.h"
#include "routers/comfyui_workflows.h"
#include "routers/config_router.h"
#include "routers/llm_router.h"
#include "routers/model_listing.h"
#include "routers/ostrel_render.h"
#include "routers/root_router.h"
#include "routers/settings.h"
#include "routers/ssl_test.h"
#include "routers/test_hooks.h"
#include "routers/tool_confirmation.h"
#include "routers/ui_hosting.h"
#include "routers/websocket_router.h"
#include "routers/workspace.h"
#include "routers/image_router.h"
#include "services/image_upload_service.h"
#include "services/agents/agent_service.h"
#include "services/chat_run_service.h"
#include "services/chat_service.h"
#include "services/comfyui_dependency_service.h"
#include "services/comfyui_proxy_service.h"
#include "services/config_service.h"
#include "services/db_service.h"
#include "services/image_context_service.h"
#include "services/llm_chat_service.h"
#include "services/magic_service.h"
#include "services/model_listing_service.h"
#include "services/seed_service.h"
#include "services/settings_service.h"
#include "services/ssl_diagnostics_service.h"
#include "services/stream_service.h"
#include "services/tool_confirmation_manager.h"
#include "services/tool_service.h"
#include "tools/comfy_dynamic.h"
#include "tools/grsai_tools.h"
#include "tools/image_providers/grsai_provider.h"
#include "tools/image_providers/openai_provider.h"
#include "tools/image_providers/replicate_provider.h"
#include "tools/image_providers/volces_provider.h"
#include "tools/image_providers/wavespeed_provider.h"
#include "tools/video_generation/video_generation_core.h"
#include "tools/utils/image_canvas_utils.h"
#include "tools/utils/media_context.h"
#include "services/websocket_service.h"
#include "services/websocket_state.h"
#include "services/workspace_service.h"
#include "tools/write_plan.h"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/signal_set.hpp>
#include <boost/asio/thread_pool.hpp>

#include <algorithm>
#include <csignal>
#include <cstdlib>
#include <thread>
#include <iostream>

namespace vellorin {

namespace asio = boost::asio;

// How long requests in flight (a canvas save, a file download) may take to finish after SIGTERM;
// the desktop shell waits for the process, so this is what a user can wait at most.
constexpr std::chrono::seconds SHUTDOWN_DRAIN_BOUND{5};

struct App::Impl {
    AppOptions options;
    asio::io_context ioc{1};
    // SQLite, file and image work. A few slow jobs (a large image, a file on a slow disk) must not
    // starve the rest, so there are never fewer than four threads whatever the machine.
    asio::thread_pool pool{_pool_size()};
    http::OriginPolicy origins = http::OriginPolicy::from_env();
    socketio::SocketioServer sio;
    services::SocketioEmitter emitter{sio};
    services::WebsocketState websocket_state{emitter};
    services::WebsocketService websocket_service{websocket_state};
    services::DataPaths data_paths;
    std::unique_ptr<services::DatabaseService> db_service;
    std::unique_ptr<services::ConfigService> config_service;
    std::unique_ptr<services::SettingsService> settings_service;
    tools::CanvasLockManager canvas_lock_manager;
    tools::ImageProviders image_providers;  // IMAGE_PROVIDERS
    tools::VideoProviderRegistry video_providers = tools::make_video_providers();
    std::unique_ptr<tools::MediaContext> media_context;
    std::unique_ptr<services::SeedService> seed_service;
    std::unique_ptr<services::ToolService> tool_service;
    std::unique_ptr<services::ComfyuiDependencyService> comfyui_dependency_service;
    std::unique_ptr<services::ComfyuiProxyService> comfyui_proxy_service;
    std::unique_ptr<services::ModelListingService> model_listing_service;
    std::unique_ptr<services::WorkspaceService> workspace_service;
    std::unique_ptr<services::SslDiagnosticsService> ssl_diagnostics_service;
    services::StreamService stream_service;
    services::ChatRunService chat_run_service;
    services::ToolConfirmationManager tool_confirmation_manager;
    std::unique_ptr<services::ImageContextService> image_context_service;
    std::unique_ptr<services::ImageUploadService> image_upload_service;
    std::unique_ptr<services::AgentService> agent_service;
    std::unique_ptr<services::ChatService> chat_service;
    std::unique_ptr<services::MagicService> magic_service;
    std::unique_ptr<services::LlmChatService> llm_chat_service;
    routers::UiHostingConfig ui_config;
    http::Router router;
    std::unique_ptr<http::HttpServer> server;
    int exit_code = 0;

    explicit Impl(AppOptions o) : options(std::move(o)), sio(ioc.get_executor(), _socketio_options(origins)) {
        log::info("🔌 Loading realtime channel handlers");
        routers::register_websocket_handlers(sio, websocket_state, websocket_service);
        load_services();
        ui_config = routers::UiHostingConfig::from_env(options.program_dir.parent_path() / "react" / "dist");

        log::info("📦 Registering routers");
        register_routers();

        http::ServerOptions so;
        so.port = options.port;
        so.origins = origins;
        so.upload_dir = data_paths.user_data_dir / "tmp";
        server = std::make_unique<http::HttpServer>(ioc, router, so);
        server->mount_raw("/socket.io/", sio.raw_handler());
    }

    // Joined before any member is destroyed: a pool job still running may use any service.
    ~Impl() { pool.join(); }

    static std::size_t _pool_size() { return std::max<std::size_t>(4, std::thread::hardware_concurrency()); }

    static socketio::SocketioOptions _socketio_options(const http::OriginPolicy& origins) {
        auto o = socketio::socketio_options_from_env();
        o.origin_allowed = [origins](std::string_view origin) { return origins.allows(origin); };
        return o;
    }

    // Constructing a store opens what it keeps; a database that cannot be opened or migrated
    // throws here and the start stops.
    void load_services() {
        data_paths = services::resolve_data_paths(options.program_dir);
        log::info("🗄️ Opening database " + data_paths.db_path.string());
        db_service = std::make_unique<services::DatabaseService>(data_paths.db_path, pool);
        log::info("⚙️ Loading configuration and settings");
        config_service = std::make_unique<services::ConfigService>(data_paths.config_path, pool);
        settings_service = std::make_unique<services::SettingsService>(data_paths.settings_path, data_paths.files_dir, pool);
        // The image library starts its worker threads once, before any request decodes a picture.
        image::initialize();
        image_providers.emplace("openai", std::make_unique<tools::OpenAIImageProvider>());
        image_providers.emplace("grsai", std::make_unique<tools::GrsaiImageProvider>());
        image_providers.emplace("replicate", std::make_unique<tools::ReplicateImageProvider>());
        image_providers.emplace("volces", std::make_unique<tools::VolcesProvider>());
        image_providers.emplace("wavespeed", std::make_unique<tools::WavespeedProvider>());
        media_context = std::make_unique<tools::MediaContext>(
            tools::MediaContext{*db_service, *settings_service, *config_service, websocket_service, pool, canvas_lock_manager});
        seed_service = std::make_unique<services::SeedService>(*db_service, _seed_file());
        tool_service = std::make_unique<services::ToolService>(*config_service, tools::make_write_plan_tool());
        comfyui_dependency_service =
            std::make_unique<services::ComfyuiDependencyService>(services::ComfyuiDependencyService::repository_from_env(), pool);
        comfyui_proxy_service = std::make_unique<services::ComfyuiProxyService>(pool);
        tool_service->set_cloud_tool_factory(tools::make_grsai_tool_factory(*media_context, image_providers));
        tool_service->set_workflow_tool_loader(tools::make_workflow_tool_loader(*media_context));
        model_listing_service = std::make_unique<services::ModelListingService>(*config_service, *tool_service);
        workspace_service = std::make_unique<services::WorkspaceService>(data_paths.workspace_root);
        ssl_diagnostics_service = std::make_unique<services::SslDiagnosticsService>(pool);
        if (env_flag("VELLORIN_TEST_HOOKS", false)) {
            tool_service->add_required_tool("test_fetch", routers::make_test_fetch_tool());
        }
        load_chat_services();
    }

    // The resource directory holds what the installation ships besides the binary; from the source
    // tree it is the repository root, the binary's parent directory.
    std::filesystem::path _seed_file() const {
        const auto dir = env_value("VELLORIN_RESOURCE_DIR");
        const std::filesystem::path root = dir && !dir->empty() ? std::filesystem::path(*dir) : options.program_dir.parent_path();
        return std::filesystem::absolute(root / "seed" / "default_comfy_workflows.json");
    }

    void load_chat_services() {
        image_context_service = services::ImageContextService::from_env(*db_service);
        image_upload_service = std::make_unique<services::ImageUploadService>(*settings_service);
        auto& db = *db_service;
        agent_service = std::make_unique<services::AgentService>(
            *config_service, *tool_service, [&db](std::string session_id, std::string role, std::string message) {
                return db.create_message(std::move(session_id), std::move(role), std::move(message));
            });
        chat_service = std::make_unique<services::ChatService>(services::ChatServiceDeps{.db = db,
                                                                                         .config = *config_service,
                                                                                         .settings = *settings_service,
                                                                                         .runs = chat_run_service,
                                                                                         .image_context = *image_context_service,
                                                                                         .streams = stream_service,
                                                                                         .websocket = websocket_service,
                                                                                         .agents = *agent_service,
                                                                                         .pool = pool},
                                                               services::ChatSettings::from_env());
        magic_service = std::make_unique<services::MagicService>(db, stream_service, websocket_service);
        llm_chat_service = std::make_unique<services::LlmChatService>(*config_service, *settings_service, pool, *agent_service);
    }

    // The index of the API: one line per group of routes, in the order the router tries them.
    // The first route that matches a path wins, so fixed paths stay ahead of the patterns that
    // would also take them (/api/canvas/list before /api/canvas/{id}), and the UI with its
    // catch-all goes last, behind every API route.
    void register_routers() {
        const routers::ComfyuiRouteServices comfyui{
            *db_service, *seed_service, *tool_service, *config_service, *comfyui_dependency_service, *comfyui_proxy_service};
        routers::register_config_routes(router, *config_service, *tool_service);             // /api/config
        routers::register_settings_and_proxy_routes(router, *settings_service, pool);        // /api/settings, proxy
        routers::register_comfyui_settings_routes(router, comfyui);                          // settings/comfyui: workflows, proxy
        routers::register_knowledge_and_assets_dir_routes(router, *settings_service, pool);  // knowledge/enabled, my_assets_dir_path
        routers::register_model_listing_routes(router, *model_listing_service);              // /api/list_models, list_tools
        routers::register_chat_session_routes(router, *db_service, pool);                    // /api/list_chat_sessions, chat_session
        routers::register_canvas_list_route(router, *db_service, pool);                      // /api/canvas/list
        routers::register_canvas_create_route(router, *chat_service, *config_service, *db_service);   // /api/canvas/create
        routers::register_canvas_document_routes(router, *db_service, pool);                          // /api/canvas/create_empty, {id}
        routers::register_workspace_routes(router, *workspace_service, pool);                         // /api/*_file, browsing, media
        routers::register_image_routes(router, *image_upload_service, *image_context_service, pool);  // /api/upload_image, file
        routers::register_comfyui_object_info_route(router, *comfyui_proxy_service);                  // /api/comfyui/object_info
        routers::register_ssl_test_routes(router, *ssl_diagnostics_service);                          // /api/test_ssl*, ssl_status
        routers::register_chat_routes(router, *chat_service, chat_run_service, *magic_service, stream_service);  // chat, cancel, magic
        routers::register_tool_confirmation_routes(router, tool_confirmation_manager, websocket_service);        // /api/tool_confirmation
        routers::register_ostrel_render_routes(router, *media_context, stream_service);                          // /api/ostrel_render/start
        routers::register_llm_routes(router, *llm_chat_service);                                                 // /api/llm/chat
        if (env_flag("VELLORIN_TEST_HOOKS", false)) {
            routers::register_test_hook_routes(router, test_hooks());  // test-only
        }
        routers::register_ui_routes(router, ui_config);  // the UI, catch-all
    }

    routers::TestHooks test_hooks() {
        return routers::TestHooks{
            .broadcast =
                [this](std::string session_id, std::optional<std::string> canvas_id, nlohmann::ordered_json event) {
                    return websocket_service.broadcast_session_update(std::move(session_id), std::move(canvas_id), std::move(event));
                },
            .close_all = [this] { sio.close_all(); },
        };
    }

    // Each step waits for the previous one; a step that fails unhandled stops the start.
    asio::awaitable<void> startup() {
        co_await config_service->initialize();
        // The port is not open yet, so this reaches nobody; clients learn of readiness through
        // /api/health. It stays for the order's sake: later steps may rely on it having run.
        co_await websocket_service.broadcast_init_done();
        // A missing or broken seed file is reported in the result and the start goes on; a
        // database failure throws and stops it.
        co_await seed_service->seed_default_comfy_workflows();
        co_await tool_service->initialize();
    }

    // Stop accepting, end the realtime sessions, let requests in flight finish within the bound;
    // the pool is joined and the services destroyed after the loop has stopped.
    asio::awaitable<void> shut_down() {
        log::info("🛑 Shutting down");
        server->stop();
        // Realtime sessions first: their close frames need the loop, and a held long-poll would
        // otherwise count as a request in flight.
        sio.stop();
        // Runs end with the process; cancelled now, they close their model connections first.
        stream_service.cancel_all();
        co_await server->drain(SHUTDOWN_DRAIN_BOUND);
    }

    asio::awaitable<void> start_serving() {
        co_await startup();
        std::uint16_t port = server->listen();
        server->start();
        log::info("🚀 Serving on http://127.0.0.1:" + std::to_string(port));
    }
};

App::App(AppOptions options) : impl_(std::make_unique<Impl>(std::move(options))) {}

App::~App() = default;

int App::run() {
    auto& ioc = impl_->ioc;
    asio::signal_set signals(ioc, SIGINT, SIGTERM);
    signals.async_wait([this, &signals](const boost::system::error_code& ec, int) {
        if (ec) {
            return;
        }
        // A second signal means the user is done waiting.
        signals.async_wait([](const boost::system::error_code& ec2, int signo) {
            if (!ec2) {
                std::_Exit(128 + signo);
            }
        });
        asio::co_spawn(impl_->ioc, impl_->shut_down(), [this](std::exception_ptr e) {
            loop::log_failure("Shutdown", e);
            impl_->ioc.stop();
        });
    });
    asio::co_spawn(ioc, impl_->start_serving(), [this](std::exception_ptr e) {
        if (!e) {
            return;
        }
        loop::log_failure("Server start", e);
        impl_->exit_code = 1;
        impl_->ioc.stop();
    });
    ioc.run();
    return impl_->exit_code;
}

}  // namespace vellorin

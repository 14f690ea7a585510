#pragma once
// Runs requests through a Router in-process, with every local-data service built on a temp dir.

#include "platform/http/router.h"
#include "services/config_service.h"
#include "services/db_service.h"
#include "services/settings_service.h"
#include "services/workspace_service.h"
#include "support/temp_dir.h"

#include <gtest/gtest.h>

#include <memory>
#include <string>

namespace vellorin::testing {

using services::Json;

struct Answer {
    int status = 0;
    Json json;  // null when the body is not JSON
    http::Response raw;
};

Answer call(const http::Router& router, const std::string& method, const std::string& target, const std::string& body = "");

class DataRoutes : public ::testing::Test {
protected:
    DataRoutes();
    Answer get(const std::string& target) { return call(router, "GET", target); }
    Answer post(const std::string& target, const std::string& body) { return call(router, "POST", target, body); }
    Answer post(const std::string& target, const Json& body) { return call(router, "POST", target, body.dump()); }
    Answer del(const std::string& target) { return call(router, "DELETE", target); }

    TempDir dir;
    services::DataPaths paths;
    boost::asio::thread_pool pool{2};
    std::unique_ptr<services::DatabaseService> db;
    std::unique_ptr<services::SettingsService> settings;
    std::unique_ptr<services::WorkspaceService> workspace;
    http::Router router;
};

}  // namespace vellorin::testing

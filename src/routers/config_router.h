#pragma once
// /api/config: read and save the provider configuration (a save is refused when a new or
// re-pointed text model fails its live test) and test a provider or one model before saving.
// Every answer is 200; failures of a test or a save are in the body.

#include "platform/http/router.h"
#include "services/config_service.h"
#include "services/provider_probe.h"
#include "services/tool_service.h"

namespace vellorin::routers {

void register_config_routes(http::Router& router, services::ConfigService& config, services::ToolService& tools,
                            services::ProbeTimeouts timeouts = {});

}  // namespace vellorin::routers

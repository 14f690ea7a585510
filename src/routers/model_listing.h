#pragma once
// GET /api/list_models and /api/list_tools: the usable text models (with their validation state)
// and the usable generation tools.

#include "platform/http/router.h"
#include "services/model_listing_service.h"

namespace vellorin::routers {

void register_model_listing_routes(http::Router& router, services::ModelListingService& listing);

}  // namespace vellorin::routers

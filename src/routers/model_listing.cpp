#include "routers/model_listing.h"

namespace vellorin::routers {

namespace {

boost::asio::awaitable<http::Response> _list_models(services::ModelListingService* listing) {
    const auto models = co_await listing->list_models();
    co_return http::Response::json(models);
}

boost::asio::awaitable<http::Response> _list_tools(services::ModelListingService* listing) {
    co_return http::Response::json(listing->list_tools());
}

}  // namespace

void register_model_listing_routes(http::Router& router, services::ModelListingService& listing) {
    router.get("/api/list_models", [&listing](http::Request&) { return _list_models(&listing); });
    router.get("/api/list_tools", [&listing](http::Request&) { return _list_tools(&listing); });
}

}  // namespace vellorin::routers

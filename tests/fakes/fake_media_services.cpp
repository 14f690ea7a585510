#include "fakes/fake_media_services.h"

#include "platform/text/base64.h"

#include <algorithm>

namespace vellorin::fakes {

namespace {

using Json = nlohmann::ordered_json;

constexpr const char* PNG_BASE64 = "iVBORw0KGgoAAAANSUhEUgAAAAMAAAACCAIAAAASFvFNAAAAEElEQVR4nGM4wcUFQQxwFgA4GAUpBor2lAAAAABJRU5ErkJggg==";

}  // namespace

std::string FakeMediaServices::png_base64() { return PNG_BASE64; }
std::string FakeMediaServices::png_bytes() { return *text::decode_base64(PNG_BASE64); }

FakeMediaServices::FakeMediaServices() : server_([this](const FakeRequest& req) { return answer(req); }) {
    const std::string png = file_url("out.png");
    on("GET", "/files/out.png", {FakeReply::text(200, png_bytes(), "image/png")});
    on("GET", "/files/out.mp4", {FakeReply::text(200, "not really a video", "video/mp4")});
    on("POST", "/openai/v1/images/generations", {openai_images({{{"url", png}}})});
    on("POST", "/openai/v1/images/edits", {openai_images({{{"b64_json", png_base64()}}})});
    on("POST", "/ark/api/v3/images/generations", {ark_images({png})});
    on("POST", "/ark/api/v3/contents/generations/tasks", {ark_task_created("cgt-1")});
    on("GET", "/ark/api/v3/contents/generations/tasks/cgt-1",
       {ark_task("cgt-1", "running"), ark_task("cgt-1", "succeeded", file_url("out.mp4"))});
    on("POST", "/v1/models/owner/name/predictions", {replicate_prediction(png)});
    const std::string result = wavespeed_url() + "/predictions/ws-1/result";
    on("POST", "/wavespeed/api/v3/wavespeed-ai/flux-dev", {wavespeed_submitted("ws-1", result)});
    on("POST", "/wavespeed/api/v3/wavespeed-ai/flux-kontext-pro/multi", {wavespeed_submitted("ws-1", result)});
    on("GET", "/wavespeed/api/v3/predictions/ws-1/result",
       {wavespeed_result("ws-1", "processing"), wavespeed_result("ws-1", "completed", {png})});
}

void FakeMediaServices::on(const std::string& method, const std::string& path, std::vector<FakeReply> replies) {
    std::lock_guard lock(mutex_);
    routes_[{method, path}] = std::move(replies);
    served_[{method, path}] = 0;
}

std::vector<FakeRequest> FakeMediaServices::requests_to(const std::string& path) const {
    std::vector<FakeRequest> out;
    for (auto& r : server_.requests()) {
        if (r.path == path) {
            out.push_back(std::move(r));
        }
    }
    return out;
}

FakeReply FakeMediaServices::answer(const FakeRequest& req) {
    std::lock_guard lock(mutex_);
    auto it = routes_.find({req.method, req.path});
    if (it == routes_.end() || it->second.empty()) {
        return FakeReply::json(404, {{"detail", "Not found."}});
    }
    std::size_t& n = served_[it->first];
    const FakeReply& reply = it->second[std::min(n, it->second.size() - 1)];
    ++n;
    return reply;
}

FakeReply FakeMediaServices::openai_images(const std::vector<Json>& items) {
    return FakeReply::json(200, {{"created", 1700000000}, {"data", items}});
}

FakeReply FakeMediaServices::replicate_prediction(const Json& output, const std::string& status) {
    return FakeReply::json(201, {{"id", "rp-1"},
                                 {"model", "owner/name"},
                                 {"status", status},
                                 {"output", output},
                                 {"error", nullptr},
                                 {"urls", {{"get", "https://replicate.invalid/v1/predictions/rp-1"}}}});
}

FakeReply FakeMediaServices::ark_images(const std::vector<std::string>& urls) {
    Json data = Json::array();
    for (const auto& u : urls) {
        data.push_back({{"url", u}, {"size", "1024x1024"}});
    }
    return FakeReply::json(
        200, {{"model", "seedream"}, {"created", 1700000000}, {"data", data}, {"usage", {{"generated_images", urls.size()}}}});
}

FakeReply FakeMediaServices::ark_task_created(const std::string& id) { return FakeReply::json(200, {{"id", id}}); }

FakeReply FakeMediaServices::ark_task(const std::string& id, const std::string& status, const std::string& video_url) {
    Json body = {{"id", id}, {"model", "doubao-seedance-1-0-pro"}, {"status", status}};
    if (!video_url.empty()) {
        body["content"] = {{"video_url", video_url}};
    }
    return FakeReply::json(200, body);
}

FakeReply FakeMediaServices::wavespeed_submitted(const std::string& id, const std::string& get_url) {
    return FakeReply::json(200, {{"code", 200},
                                 {"message", "success"},
                                 {"data", {{"id", id}, {"status", "created"}, {"outputs", Json::array()}, {"urls", {{"get", get_url}}}}}});
}

FakeReply FakeMediaServices::wavespeed_result(const std::string& id, const std::string& status, const std::vector<std::string>& outputs) {
    return FakeReply::json(200, {{"code", 200}, {"message", "success"}, {"data", {{"id", id}, {"status", status}, {"outputs", outputs}}}});
}

}  // namespace vellorin::fakes

#pragma once
// The image and video services the providers call, faked on one loopback server: an
// OpenAI-compatible images service under /openai/v1, Replicate's predictions under /v1/models,
// Volcengine Ark under /ark/api/v3 (image generations and video tasks), WaveSpeed under
// /wavespeed/api/v3, and the generated files under /files. Each answer has the shape the real
// service gives. Routes answer from a script: replies in order, the last one repeated.

#include "fakes/fake_http_server.h"

#include <nlohmann/json.hpp>

#include <map>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

namespace vellorin::fakes {

class FakeMediaServices {
public:
    // Starts with every service answering success: images point at /files/out.png (a 3x2 PNG),
    // the video task succeeds on its second status poll with /files/out.mp4.
    FakeMediaServices();

    std::string base_url() const { return server_.base_url(); }
    std::string openai_url() const { return base_url() + "/openai/v1"; }
    std::string ark_url() const { return base_url() + "/ark/api/v3"; }
    std::string wavespeed_url() const { return base_url() + "/wavespeed/api/v3"; }
    std::string file_url(const std::string& name) const { return base_url() + "/files/" + name; }

    void on(const std::string& method, const std::string& path, std::vector<FakeReply> replies);
    std::vector<FakeRequest> requests_to(const std::string& path) const;
    std::size_t request_count() const { return server_.request_count(); }

    // A 3x2 RGB PNG and its base64 text.
    static std::string png_bytes();
    static std::string png_base64();

    // Answers in each service's wire format.
    static FakeReply openai_images(const std::vector<nlohmann::ordered_json>& items);
    static FakeReply replicate_prediction(const nlohmann::ordered_json& output, const std::string& status = "succeeded");
    static FakeReply ark_images(const std::vector<std::string>& urls);
    static FakeReply ark_task_created(const std::string& id);
    static FakeReply ark_task(const std::string& id, const std::string& status, const std::string& video_url = "");
    static FakeReply wavespeed_submitted(const std::string& id, const std::string& get_url);
    static FakeReply wavespeed_result(const std::string& id, const std::string& status, const std::vector<std::string>& outputs = {});

private:
    FakeReply answer(const FakeRequest& req);

    mutable std::mutex mutex_;
    std::map<std::pair<std::string, std::string>, std::vector<FakeReply>> routes_;
    std::map<std::pair<std::string, std::string>, std::size_t> served_;
    FakeHttpServer server_;
};

}  // namespace vellorin::fakes

#pragma once
// A media context over temporary stores, a provider configuration pointing at a fake Grsai
// service on loopback, and an environment without any Grsai variable.

#include "fakes/fake_http_server.h"
#include "pipeline_stand_in.h"
#include "unit/tools/utils/media_test_support.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <mutex>

namespace vellorin::tools::testing_grsai {

using Json = nlohmann::ordered_json;
using fakes::FakeReply;
using fakes::FakeRequest;

inline constexpr const char* GRSAI_VARIABLES[] = {"GRSAI_DRAW_BASE_URL",   "GRSAI_DRAW_API_KEY",         "OPENAI_API_KEY",
                                                  "GRSAI_DRAW_TIMEOUT_S",  "GRSAI_DRAW_POLL_INTERVAL_S", "GRSAI_DRAW_IMAGE_SIZE",
                                                  "GRSAI_VIDEO_TIMEOUT_S", "GRSAI_VIDEO_POLL_INTERVAL_S"};

class GrsaiFixture : public ::testing::Test, public testing::MediaFixture {
protected:
    GrsaiFixture() : MediaFixture("https://grsai.invalid/v1") {}

    // The handler answers every request; replies are scripted per test.
    std::mutex mu;
    std::function<FakeReply(const FakeRequest&)> answer = [](const FakeRequest&) { return FakeReply::json(404, Json::object()); };
    fakes::FakeHttpServer grsai{[this](const FakeRequest& r) {
        std::function<FakeReply(const FakeRequest&)> a;
        {
            std::lock_guard lock(mu);
            a = answer;
        }
        return a(r);
    }};

    void SetUp() override {
        for (const char* v : GRSAI_VARIABLES) {
            ::unsetenv(v);
        }
        ::setenv("GRSAI_DRAW_POLL_INTERVAL_S", "0.01", 1);
        ::setenv("GRSAI_VIDEO_POLL_INTERVAL_S", "0.01", 1);
        stand_in::record() = {};
        set_grsai(grsai.base_url(), "gk-test");
    }
    void TearDown() override {
        for (const char* v : GRSAI_VARIABLES) {
            ::unsetenv(v);
        }
    }

    void set_grsai(const std::string& url, const std::string& key) {
        ASSERT_EQ(config.update_config_sync(Json{{"grsai", {{"url", url}, {"api_key", key}}}})["status"], "success");
    }
    void script(std::function<FakeReply(const FakeRequest&)> a) {
        std::lock_guard lock(mu);
        answer = std::move(a);
    }
    std::vector<FakeRequest> requests() const { return grsai.requests(); }

    // Runs `aw` and answers its failure's message ("" when it succeeded).
    template <class T>
    std::string failure_of(boost::asio::awaitable<T> aw) {
        try {
            loop.run(std::move(aw));
        } catch (const std::exception& e) {
            return e.what();
        }
        return "";
    }
};

}  // namespace vellorin::tools::testing_grsai

#pragma once
// The media context the providers run in, over a temporary user-data directory, with the fake
// services on loopback and the realtime events recorded.

#include "fakes/fake_media_services.h"
#include "unit/tools/utils/media_test_support.h"

#include <gtest/gtest.h>

#include <exception>
#include <string>
#include <vector>

namespace vellorin::tools::testing {

using Json = nlohmann::ordered_json;

class ProviderTest : public ::testing::Test, public MediaFixture {
protected:
    ProviderTest() : MediaFixture("https://grsai.test/v1") {}

    fakes::FakeMediaServices fake;

    // Sets the providers' sections of the configuration.
    void configure(const Json& sections) { ASSERT_EQ(config.update_config_sync(sections)["status"], "success"); }

    // The message the work fails with; "" when it succeeds.
    template <class T>
    std::string failure_of(boost::asio::awaitable<T> work) {
        try {
            run(std::move(work));
        } catch (const std::exception& e) {
            return e.what();
        }
        return "";
    }
};

}  // namespace vellorin::tools::testing

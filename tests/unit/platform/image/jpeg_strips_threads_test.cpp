// The strip encoder's threads, without libvips (whose own threads the race detector cannot see
// into): encodings sharing the workers while their rows arrive, a failing source, and decodes.
#include "platform/image/image.h"
#include "platform/image/jpeg_strips.h"

#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace vellorin::image::jpeg_strips {
namespace {

std::vector<unsigned char> noise(std::size_t n) {
    std::vector<unsigned char> out(n);
    std::uint32_t x = 2463534242u;
    for (std::size_t i = 0; i < n; ++i) {
        x ^= x << 13;
        x ^= x >> 17;
        x ^= x << 5;
        out[i] = static_cast<unsigned char>((i / 3 % 200) + (x & 31));  // a ramp with grain
    }
    return out;
}

// Rows released a band at a time by a feeder thread, as a streamed decode releases them.
struct Feed {
    std::mutex mutex;
    std::condition_variable cv;
    int ready = 0;
    bool failed = false;
    void wait_for(int n) {
        std::unique_lock lock(mutex);
        cv.wait(lock, [&] { return ready >= n || failed; });
        if (ready < n) {
            throw ImageError("cannot decode image: cut short");
        }
    }
    void release(int rows) {
        std::lock_guard lock(mutex);
        ready = rows;
        cv.notify_all();
    }
    void fail() {
        std::lock_guard lock(mutex);
        failed = true;
        cv.notify_all();
    }
};

TEST(JpegStripsThreads, EncodingsSharingTheWorkersWhileRowsArriveMakeTheUsualFiles) {
    const int w = 257;
    const int h = 900;
    const std::vector<unsigned char> pixels = noise(static_cast<std::size_t>(w) * h * 3);
    const auto rows = [&] { return Rows{pixels.data(), static_cast<std::size_t>(w) * 3, w, h, 3, {}}; };
    const int qualities[] = {95, 85, 75, 65};
    std::vector<std::string> whole;
    for (int q : qualities) {
        whole.push_back(encode(rows(), q));
    }

    Feed feed;
    std::vector<std::string> streamed(std::size(qualities));
    std::vector<std::thread> encoders;
    for (std::size_t k = 0; k < std::size(qualities); ++k) {
        encoders.emplace_back([&, k] {
            Rows r = rows();
            r.wait_for = [&](int n) { feed.wait_for(n); };
            streamed[k] = encode(r, qualities[k]);
        });
    }
    for (int y = 50; y < h + 50; y += 50) {
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
        feed.release(std::min(y, h));
    }
    for (auto& t : encoders) {
        t.join();
    }
    EXPECT_EQ(streamed, whole);

    // Decoded on the workers from several threads at once: every one the same pixels.
    std::vector<std::string> decoded(whole.size());
    std::vector<std::thread> decoders;
    for (std::size_t k = 0; k < whole.size(); ++k) {
        decoders.emplace_back([&, k] { decoded[k] = std::string(decode(whole[k], MAX_PIXELS).bytes()); });
    }
    for (auto& t : decoders) {
        t.join();
    }
    for (std::size_t k = 0; k < whole.size(); ++k) {
        EXPECT_EQ(decoded[k], decode(whole[k], MAX_PIXELS).bytes());
        EXPECT_EQ(decoded[k].size(), pixels.size());
    }
}

TEST(JpegStripsThreads, ASourceThatFailsFailsTheEncodingInsteadOfLeavingItWaiting) {
    const int w = 200;
    const int h = 1000;
    const std::vector<unsigned char> pixels = noise(static_cast<std::size_t>(w) * h * 3);
    Feed feed;
    Rows r{pixels.data(), static_cast<std::size_t>(w) * 3, w, h, 3, [&](int n) { feed.wait_for(n); }};
    std::thread source([&] {
        feed.release(300);
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
        feed.fail();
    });
    EXPECT_THROW(encode(r, 85), ImageError);
    source.join();
    // The workers are free again afterwards.
    r.wait_for = {};
    EXPECT_FALSE(encode(r, 85).empty());
}

}  // namespace
}  // namespace vellorin::image::jpeg_strips

#pragma once
// Threads kept for the process that share out batches of independent calls: the image code cuts a
// large picture into strips to encode, and an encoded file into ranges to decode.

#include <functional>

namespace vellorin::image {

// Runs fn(0) .. fn(n - 1) on the kept threads and the calling one, and returns when every call
// has returned, throwing the first failure (the calls not yet started are then skipped). The
// caller works on its own batch too, so a batch finishes even while every kept thread is busy with
// others, or waits inside a call for rows another thread is still decoding.
void parallel_for(int n, std::function<void(int)> fn);

}  // namespace vellorin::image

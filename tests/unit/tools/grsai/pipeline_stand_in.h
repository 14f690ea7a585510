#pragma once
// A recording stand-in for the image and video pipelines the Grsai code calls, so its tests see
// exactly what reaches storage, the canvas and the realtime channel without those pipelines.

#include <nlohmann/json.hpp>

#include <optional>
#include <string>
#include <vector>

namespace vellorin::tools::stand_in {

struct Saved {
    std::string source;
    std::string target;  // the path without extension
    nlohmann::ordered_json metadata;
};

struct Record {
    std::vector<Saved> saved;                    // get_image_info_and_save
    std::vector<std::string> references;         // process_input_image, in call order
    std::vector<std::string> started;            // send_video_start_notification messages
    std::vector<nlohmann::ordered_json> videos;  // process_video_result: url, session_id, canvas_id, label
};

// Cleared by each test's fixture.
Record& record();

}  // namespace vellorin::tools::stand_in

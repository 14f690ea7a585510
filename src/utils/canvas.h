#pragma once
// Where a new image or video goes on a canvas: rows of at most four media, left to right, 20
// units apart. Only images, videos and embedded frames count; drawings never push media around.

#include <nlohmann/json.hpp>

#include <utility>

namespace vellorin::utils {

// (x, y) for the next media element of `canvas_data` (the stored canvas's `data`). The numbers
// keep the stored numbers' kind: integers stay integers.
std::pair<nlohmann::ordered_json, nlohmann::ordered_json> find_next_best_element_position(const nlohmann::ordered_json& canvas_data,
                                                                                          int max_num_per_row = 4, int spacing = 20);

}  // namespace vellorin::utils

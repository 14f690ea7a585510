#include "utils/canvas.h"

#include <gtest/gtest.h>

namespace vellorin::utils {
namespace {

using Json = nlohmann::ordered_json;

struct PlacementCase {
    const char* name;
    const char* data;  // the canvas data object
    const char* want;  // [x, y] as JSON text, so an integer answer must not come back as a float
};

const PlacementCase PLACEMENT_CASES[] = {
    {"no elements key", R"({})", "[0,0]"},
    {"empty list", R"({"elements":[]})", "[0,0]"},
    {"only text and shapes",
     R"({"elements":[{"type":"text","x":5,"y":5,"width":9,"height":9},{"type":"rectangle","x":900,"y":0,"width":10,"height":10}]})",
     "[0,0]"},
    {"only deleted media",
     R"({"elements":[{"type":"image","x":0,"y":0,"width":512,"height":512,"isDeleted":true},{"type":"video","x":0,"y":0,"width":5,"height":5,"isDeleted":1}]})",
     "[0,0]"},
    {"falsy isDeleted counts as live", R"({"elements":[{"type":"image","x":0,"y":0,"width":512,"height":512,"isDeleted":0}]})", "[532,0]"},
    {"one image", R"({"elements":[{"type":"image","x":0,"y":0,"width":512,"height":512}]})", "[532,0]"},
    {"first 1024 wide image", R"({"elements":[{"type":"image","x":0,"y":0,"width":1024,"height":1024}]})", "[1044,0]"},
    {"full row starts a new one",
     R"({"elements":[{"type":"image","x":0,"y":0,"width":512,"height":512},{"type":"image","x":532,"y":0,"width":512,"height":512},
        {"type":"image","x":1064,"y":0,"width":512,"height":512},{"type":"image","x":1596,"y":0,"width":512,"height":512}]})",
     "[0,532]"},
    {"full row: below its lowest bottom",
     R"({"elements":[{"type":"image","x":0,"y":0,"width":10,"height":100},{"type":"image","x":20,"y":10,"width":10,"height":300},
        {"type":"image","x":40,"y":0,"width":10,"height":100},{"type":"image","x":60,"y":0,"width":10,"height":100}]})",
     "[0,330]"},
    {"tallest in the middle: right of the greatest x, at the row's top",
     R"({"elements":[{"type":"image","x":0,"y":10,"width":100,"height":100},{"type":"image","x":120,"y":0,"width":100,"height":400},
        {"type":"image","x":240,"y":20,"width":50,"height":100}]})",
     "[310,0]"},
    {"greatest x, not furthest right",
     R"({"elements":[{"type":"image","x":0,"y":0,"width":1000,"height":100},{"type":"image","x":100,"y":0,"width":10,"height":100}]})",
     "[130,0]"},
    {"zero height overlaps nothing and, lowest, takes the next spot",
     R"({"elements":[{"type":"image","x":0,"y":0,"width":100,"height":100},{"type":"image","x":0,"y":50,"width":30,"height":0}]})",
     "[50,50]"},
    {"missing height counts as zero",
     R"({"elements":[{"type":"image","x":0,"y":0,"width":100,"height":100},{"type":"image","x":7,"y":60,"width":30}]})", "[57,60]"},
    {"touching rows stay apart",
     R"({"elements":[{"type":"image","x":0,"y":0,"width":100,"height":100},{"type":"image","x":0,"y":100,"width":100,"height":100}]})",
     "[120,100]"},
    {"video and embeddable share a band with an image",
     R"({"elements":[{"type":"video","x":0,"y":0,"width":100,"height":100},{"type":"embeddable","x":120,"y":10,"width":100,"height":100},
        {"type":"image","x":240,"y":20,"width":100,"height":100}]})",
     "[360,0]"},
    {"chain: joins the row through one member only",
     R"({"elements":[{"type":"image","x":0,"y":0,"width":10,"height":100},{"type":"image","x":20,"y":90,"width":10,"height":100},
        {"type":"image","x":40,"y":180,"width":10,"height":100}]})",
     "[70,0]"},
    {"last row is the one with the greatest mean y",
     R"({"elements":[{"type":"image","x":0,"y":500,"width":100,"height":100},{"type":"image","x":0,"y":0,"width":100,"height":100},
        {"type":"image","x":200,"y":0,"width":100,"height":100}]})",
     "[120,500]"},
    {"drawings never push media",
     R"({"elements":[{"type":"image","x":0,"y":0,"width":100,"height":100},{"type":"text","x":500,"y":900,"width":100,"height":100}]})",
     "[120,0]"},
    {"floats stay floats", R"({"elements":[{"type":"image","x":0.5,"y":2.25,"width":100,"height":100}]})", "[120.5,2.25]"},
    {"a float size makes a float x", R"({"elements":[{"type":"image","x":0,"y":0,"width":100.0,"height":100}]})", "[120.0,0]"},
    {"non-numeric values count as zero", R"({"elements":[{"type":"image","x":"a","y":null,"width":100,"height":100}]})", "[120,0]"},
};

TEST(FindNextBestElementPosition, PlacementCases) {
    for (const auto& c : PLACEMENT_CASES) {
        SCOPED_TRACE(c.name);
        auto [x, y] = find_next_best_element_position(Json::parse(c.data));
        EXPECT_EQ(Json::array({x, y}).dump(), c.want);
    }
}

TEST(FindNextBestElementPosition, ParametersAndInputUntouched) {
    const Json data = Json::parse(R"({"elements":[{"type":"image","x":0,"y":0,"width":10,"height":10},
        {"type":"image","x":15,"y":0,"width":10,"height":10}]})");
    const Json before = data;
    auto [x, y] = find_next_best_element_position(data, 2, 5);
    EXPECT_EQ(Json::array({x, y}).dump(), "[0,15]");
    std::tie(x, y) = find_next_best_element_position(data, 3, 5);
    EXPECT_EQ(Json::array({x, y}).dump(), "[30,0]");
    EXPECT_EQ(data, before);
}

}  // namespace
}  // namespace vellorin::utils

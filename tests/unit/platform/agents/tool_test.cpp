#include "platform/agents/tool.h"

#include <gtest/gtest.h>

namespace vellorin::agents {
namespace {

// The shape of the generation tools' schemas: required text, optional values with defaults, a
// string-or-null field, a list of strings, an enum, a nested object.
const Json SCHEMA = Json::parse(R"({
  "type": "object",
  "properties": {
    "prompt": {"type": "string"},
    "aspect_ratio": {"type": "string", "enum": ["1:1", "16:9"], "default": "1:1"},
    "count": {"type": "integer", "default": 1},
    "strength": {"type": "number"},
    "hd": {"type": "boolean"},
    "input_images": {"anyOf": [{"type": "array", "items": {"type": "string"}}, {"type": "null"}], "default": null},
    "plan": {"type": "object", "properties": {"steps": {"type": "array", "items": {"type": "object",
             "properties": {"title": {"type": "string"}, "done": {"type": "boolean", "default": false}}, "required": ["title"]}}},
             "required": ["steps"]}
  },
  "required": ["prompt"]
})");

struct ValidationCase {
    const char* why;
    const char* args;
    const char* want;        // the validated arguments, or null when refused
    const char* error_part;  // a part of the error text when refused
};

const ValidationCase VALIDATION_CASES[] = {
    {"defaults filled after the given keys", R"({"prompt":"cat"})",
     R"({"prompt":"cat","aspect_ratio":"1:1","count":1,"input_images":null})", nullptr},
    {"given values kept, unknown keys kept", R"({"extra":true,"prompt":"cat","count":3,"aspect_ratio":"16:9"})",
     R"({"extra":true,"prompt":"cat","count":3,"aspect_ratio":"16:9","input_images":null})", nullptr},
    {"any of: a list of strings", R"({"prompt":"p","input_images":["a.png"]})",
     R"({"prompt":"p","input_images":["a.png"],"aspect_ratio":"1:1","count":1})", nullptr},
    {"integral float is an integer", R"({"prompt":"p","count":2.0,"strength":0.5})",
     R"({"prompt":"p","count":2,"strength":0.5,"aspect_ratio":"1:1","input_images":null})", nullptr},
    {"nested defaults in array items", R"({"prompt":"p","plan":{"steps":[{"title":"a"},{"title":"b","done":true}]}})",
     R"({"prompt":"p","plan":{"steps":[{"title":"a","done":false},{"title":"b","done":true}]},"aspect_ratio":"1:1","count":1,"input_images":null})",
     nullptr},
    {"required missing", R"({"count":1})", nullptr, "prompt: field required"},
    {"wrong type", R"({"prompt":7})", nullptr, "prompt: expected string, got integer"},
    {"bool is no integer", R"({"prompt":"p","count":true})", nullptr, "count: expected integer, got boolean"},
    {"fractional is no integer", R"({"prompt":"p","count":1.5})", nullptr, "count: expected integer, got number"},
    {"enum", R"({"prompt":"p","aspect_ratio":"2:1"})", nullptr, "aspect_ratio: must be one of [\"1:1\",\"16:9\"]"},
    {"any of: neither form", R"({"prompt":"p","input_images":"a.png"})", nullptr, "input_images: string matches none"},
    {"item of a list", R"({"prompt":"p","input_images":["a",3]})", nullptr, "input_images[1]: expected string"},
    {"nested required", R"({"prompt":"p","plan":{"steps":[{"done":true}]}})", nullptr, "plan.steps[0].title: field required"},
    {"not an object", R"([1])", nullptr, "arguments: expected object, got array"},
};

TEST(ToolArguments, ValidatesAndFillsDefaults) {
    for (const auto& c : VALIDATION_CASES) {
        SCOPED_TRACE(c.why);
        std::string error;
        const auto got = validate_arguments(SCHEMA, Json::parse(c.args), error);
        if (c.want) {
            ASSERT_TRUE(got.has_value()) << error;
            EXPECT_EQ(got->dump(), Json::parse(c.want).dump());
        } else {
            EXPECT_FALSE(got.has_value());
            EXPECT_NE(error.find(c.error_part), std::string::npos) << error;
        }
    }
}

TEST(ToolArguments, ErrorTextAsTheModelSeesIt) {
    EXPECT_EQ(tool_error_text("prompt: field required"), "Error: prompt: field required\n Please fix your mistakes.");
}

}  // namespace
}  // namespace vellorin::agents

#include "fakes/fake_http_server.h"
#include "platform/agents/tool.h"
#include "tools/comfy_image_refs.h"
#include "tools/comfy_workflow_inputs.h"
#include "tools/utils/image_utils.h"
#include "unit/tools/utils/media_pictures.h"
#include "unit/tools/utils/media_test_support.h"
#include "platform/text/base64.h"

#include <gtest/gtest.h>

#include <cmath>
#include <fstream>

namespace vellorin::tools {
namespace {

using namespace comfy_inputs;
using Json = nlohmann::ordered_json;

// ---- the parameter schema ----

TEST(ComfySchema, TitleCasesTheWorkflowName) {
    const std::pair<const char*, const char*> cases[] = {
        {"portrait", "PortraitInputSchema"},
        {"text_to_image", "Text_To_ImageInputSchema"},    // an underscore is a non-letter
        {"SDXL upscale 2x", "SdxlUpscale2XInputSchema"},  // spaces removed, a digit starts a word
        {"", "InputSchema"},
    };
    for (const auto& [name, want] : cases) {
        EXPECT_EQ(schema_title(name), want) << name;
    }
}

TEST(ComfySchema, RequiredAndOptionalParametersWithTheirTypes) {
    const Json defs = Json::parse(R"([
        {"name": "prompt", "type": "text", "required": true, "description": "What to draw"},
        {"name": "steps", "type": "number", "default_value": 20, "description": "Sampler steps"},
        {"name": "cfg", "type": "number", "default_value": 7.5},
        {"name": "flag", "type": "number", "default_value": true},
        {"name": "hires", "type": "bool", "default_value": false},
        {"name": "Number", "type": "Number"},
        {"description": "no name: not a parameter"},
        {"name": "", "type": "number"}
    ])");
    const Json s = build_input_schema("portrait", defs);
    EXPECT_EQ(s["title"], "PortraitInputSchema");
    EXPECT_EQ(s["required"], Json::array({"prompt"}));
    const Json& p = s["properties"];
    std::vector<std::string> names;
    for (const auto& [k, _] : p.items()) {
        names.push_back(k);
    }
    EXPECT_EQ(names, (std::vector<std::string>{"prompt", "steps", "cfg", "flag", "hires", "Number"}));

    EXPECT_EQ(p["prompt"]["type"], "string");
    EXPECT_EQ(p["prompt"]["description"], "Required. What to draw");
    EXPECT_FALSE(p["prompt"].contains("default"));

    EXPECT_EQ(p["steps"]["anyOf"], Json::parse(R"([{"type": "integer"}, {"type": "null"}])"));
    EXPECT_EQ(p["steps"]["default"], 20);
    EXPECT_EQ(p["steps"]["description"], "Optional. Sampler steps");
    EXPECT_EQ(p["cfg"]["anyOf"][0]["type"], "number");
    EXPECT_EQ(p["flag"]["anyOf"][0]["type"], "integer");  // a true/false default counts as an integer
    EXPECT_EQ(p["hires"]["anyOf"][0]["type"], "boolean");
    EXPECT_EQ(p["Number"]["anyOf"][0]["type"], "string");  // the type is compared exactly
    EXPECT_TRUE(p["Number"]["default"].is_null());
    EXPECT_EQ(p["Number"]["description"], "Optional. ");
}

TEST(ComfySchema, DefinitionsFromTextOrList) {
    const Json list = Json::parse(R"([{"name": "a"}])");
    EXPECT_EQ(parse_definitions(list), list);
    EXPECT_EQ(parse_definitions(Json(list.dump())), list);
    EXPECT_EQ(parse_definitions(Json("not json")), Json::array());
    EXPECT_EQ(parse_definitions(Json("{\"name\": \"a\"}")), Json::array());
    EXPECT_EQ(parse_definitions(Json()), Json::array());
}

// The agent framework fills an omitted optional parameter with its default; the workflow must
// keep its stored value for it, and a seed left out must still be renewed.
TEST(ComfySchema, OmittedParametersAreNotSupplied) {
    const Json defs = Json::parse(R"([
        {"name": "prompt", "required": true},
        {"name": "steps", "type": "number", "default_value": 20},
        {"name": "seed", "type": "number", "default_value": 1},
        {"name": "style"}
    ])");
    const Json schema = build_input_schema("w", defs);
    std::string error;
    auto validated = agents::validate_arguments(schema, Json{{"prompt", "a fox"}, {"steps", 30}}, error);
    ASSERT_TRUE(validated) << error;
    EXPECT_EQ((*validated)["seed"], 1);
    EXPECT_EQ(supplied_arguments(*validated, schema), (Json{{"prompt", "a fox"}, {"steps", 30}}));
}

// ---- coercion ----

TEST(ComfyCoercion, ExpectedTypeFromTheNodeFirst) {
    struct Case {
        Json current;
        Json def;
        Expected want;
    };
    const Case cases[] = {
        {true, {{"type", "number"}}, Expected::boolean},
        {20, {{"type", "boolean"}}, Expected::integer},
        {7.5, Json::object(), Expected::decimal},
        {"x", {{"type", "Boolean"}}, Expected::boolean},  // lower-cased here, unlike the schema
        {"x", {{"type", "BOOL"}}, Expected::boolean},
        {"x", {{"type", "number"}, {"default_value", 3}}, Expected::integer},
        {"x", {{"type", "number"}, {"default_value", 3.0}}, Expected::decimal},
        {"x", {{"type", "number"}, {"default_value", true}}, Expected::decimal},  // true does not count here
        {"x", {{"type", "number"}}, Expected::decimal},
        {Json::array({"4", 0}), {{"type", "text"}}, Expected::none},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(expected_type(c.current, c.def), c.want) << c.current.dump() << " " << c.def.dump();
    }
}

TEST(ComfyCoercion, AcceptedValues) {
    struct Case {
        Json value;
        Expected expected;
        Json want;
    };
    const Case cases[] = {
        {true, Expected::boolean, true},    {0, Expected::boolean, false},
        {0.0, Expected::boolean, false},    {2.5, Expected::boolean, true},
        {" Yes ", Expected::boolean, true}, {"ON", Expected::boolean, true},
        {"y", Expected::boolean, true},     {"off", Expected::boolean, false},
        {"N", Expected::boolean, false},    {"0", Expected::boolean, false},
        {25, Expected::integer, 25},        {20.0, Expected::integer, 20},
        {"25", Expected::integer, 25},      {" -7 ", Expected::integer, -7},
        {"+7", Expected::integer, 7},       {"25.0", Expected::integer, 25},
        {"1e3", Expected::integer, 1000},   {"4294967295", Expected::integer, 4294967295LL},
        {3, Expected::decimal, 3.0},        {"1e-2", Expected::decimal, 0.01},
        {" 2.5 ", Expected::decimal, 2.5},  {Json::array({1}), Expected::none, Json::array({1})},
        {nullptr, Expected::none, nullptr},
    };
    for (const auto& c : cases) {
        const Json got = coerce_value(c.value, c.expected, "p", "3", "steps");
        EXPECT_EQ(got, c.want) << c.value.dump();
        EXPECT_EQ(got.type(), c.want.type()) << c.value.dump();
    }
    EXPECT_TRUE(std::isinf(coerce_value("-inf", Expected::decimal, "p", "3", "cfg").get<double>()));
    EXPECT_TRUE(std::isnan(coerce_value("NaN", Expected::decimal, "p", "3", "cfg").get<double>()));
}

TEST(ComfyCoercion, RefusedValuesNameParameterNodeAndValue) {
    struct Case {
        Json value;
        Expected expected;
        const char* got;
        const char* expected_name;
    };
    const Case cases[] = {
        {"25.5", Expected::integer, "'25.5'", "int"},      {20.5, Expected::integer, "20.5", "int"},
        {true, Expected::integer, "True", "int"},          {"", Expected::integer, "''", "int"},
        {"   ", Expected::integer, "'   '", "int"},        {"inf", Expected::integer, "'inf'", "int"},
        {"0x10", Expected::integer, "'0x10'", "int"},      {"1e400", Expected::integer, "'1e400'", "int"},
        {nullptr, Expected::integer, "None", "int"},       {Json::array({1, "a"}), Expected::integer, "[1, 'a']", "int"},
        {false, Expected::decimal, "False", "float"},      {"abc", Expected::decimal, "'abc'", "float"},
        {"maybe", Expected::boolean, "'maybe'", "bool"},   {"it's", Expected::boolean, "\"it's\"", "bool"},
        {Json::object(), Expected::boolean, "{}", "bool"},
    };
    for (const auto& c : cases) {
        try {
            coerce_value(c.value, c.expected, "steps", "3", "steps");
            ADD_FAILURE() << "accepted " << c.value.dump();
        } catch (const WorkflowValueError& e) {
            EXPECT_EQ(std::string(e.what()),
                      std::string("Invalid input type for 'steps' -> node 3.steps: expected ") + c.expected_name + ", got " + c.got);
        }
    }
}

// ---- filling and seeds ----

const char* WORKFLOW = R"({
    "3": {"class_type": "KSampler", "inputs": {"seed": 11, "steps": 20, "cfg": 7.0, "model": ["4", 0]}},
    "5": {"class_type": "KSamplerAdvanced", "inputs": {"seed": 12, "noise_seed": ["9", 0], "add_noise": true}},
    "6": {"class_type": "CLIPTextEncode", "_meta": {"title": "Prompt"}, "inputs": {"text": "old"}},
    "7": {"class_type": "Note", "inputs": "not an object"}
})";

TEST(ComfyFill, SetsCoercedValuesAndDropsUnmatchedOnes) {
    Json api = Json::parse(WORKFLOW);
    const Json defs = Json::parse(R"([
        {"name": "steps", "node_id": "3", "node_input_name": "steps"},
        {"name": "cfg", "node_id": "3", "node_input_name": "cfg"},
        {"name": "prompt", "node_id": "6", "node_input_name": "text"},
        {"name": "noise", "node_id": "5", "node_input_name": "add_noise"},
        {"name": "gone", "node_id": "99", "node_input_name": "text"},
        {"name": "missing", "node_id": "6", "node_input_name": "nothing"},
        {"name": "flat", "node_id": "7", "node_input_name": "x"},
        {"node_id": "6", "node_input_name": "text"}
    ])");
    const Json inputs = {{"steps", "25"}, {"cfg", "8"},   {"prompt", 42},     {"noise", "no"},
                         {"gone", "x"},   {"missing", 1}, {"undefined", "y"}, {"flat", 1}};
    fill_workflow_inputs(api, defs, inputs);
    Json want = Json::parse(WORKFLOW);
    want["3"]["inputs"]["steps"] = 25;
    want["3"]["inputs"]["cfg"] = 8.0;
    want["6"]["inputs"]["text"] = 42;  // a text input takes the value unchanged
    want["5"]["inputs"]["add_noise"] = false;
    EXPECT_EQ(api, want);
    EXPECT_TRUE(api["3"]["inputs"]["cfg"].is_number_float());
}

TEST(ComfyFill, ATextParameterOnAnIntegerInput) {
    const Json defs = Json::parse(R"([{"name": "steps", "node_id": "3", "node_input_name": "steps"}])");
    for (const char* text : {"25", "25.0"}) {
        Json api = Json::parse(WORKFLOW);
        fill_workflow_inputs(api, defs, Json{{"steps", text}});
        EXPECT_EQ(api["3"]["inputs"]["steps"], 25) << text;
    }
    Json api = Json::parse(WORKFLOW);
    EXPECT_THROW(fill_workflow_inputs(api, defs, Json{{"steps", "25.5"}}), WorkflowValueError);
}

TEST(ComfySeeds, RenewedUnlessSuppliedByInputName) {
    const Json defs = Json::parse(R"([
        {"name": "seed", "type": "number", "node_id": "3", "node_input_name": "seed"},
        {"name": "steps", "node_id": "3", "node_input_name": "steps"}
    ])");
    std::int64_t n = 100;
    auto next = [&n] { return ++n; };

    // No seed supplied: every seed-named input is new, links included.
    Json api = Json::parse(WORKFLOW);
    renew_seeds(api, supplied_seed_inputs(defs, Json{{"steps", 5}}), next);
    EXPECT_EQ(api["3"]["inputs"]["seed"], 101);
    EXPECT_EQ(api["5"]["inputs"]["seed"], 102);
    EXPECT_EQ(api["5"]["inputs"]["noise_seed"], 103);
    EXPECT_EQ(api["3"]["inputs"]["steps"], 20);

    // A supplied "seed" spares the "seed" input of every node, not "noise_seed".
    api = Json::parse(WORKFLOW);
    const Json inputs = {{"seed", 7}};
    fill_workflow_inputs(api, defs, inputs);
    renew_seeds(api, supplied_seed_inputs(defs, inputs), next);
    EXPECT_EQ(api["3"]["inputs"]["seed"], 7);
    EXPECT_EQ(api["5"]["inputs"]["seed"], 12);
    EXPECT_EQ(api["5"]["inputs"]["noise_seed"], 104);
}

TEST(ComfySeeds, RandomSeedsStayInRange) {
    std::set<std::int64_t> seen;
    for (int i = 0; i < 64; ++i) {
        const auto s = random_seed();
        EXPECT_GE(s, 1);
        EXPECT_LE(s, 4294967295LL);
        seen.insert(s);
    }
    EXPECT_GT(seen.size(), 60u);
}

// ---- image references: which values ----

TEST(ComfyImageRefs, WhichValuesAreImageLike) {
    const std::pair<Json, bool> cases[] = {
        {"data:image/png;base64,AAAA", true},
        {"  DATA:IMAGE/webp;base64,AAAA", true},
        {"/api/file/im_1.png", true},
        {"http://localhost:57988/api/file/a%20b.JPG?x=1#top", true},
        {"/api/file/notes.txt", false},  // an /api/file/ name decides alone
        {"/api/file/notes.txt.png?download=1", true},
        {"/api/file/?x=a.png", true},  // no name: the later tests decide
        {"https://example.com/x/photo.webp?sig=abc", true},
        {"https://example.com/x/photo%2Epng", true},
        {"https://example.com/page", false},
        {"https://example.com/page?f=b.png", true},  // falls through to the ending
        {"cat.TIFF", true},
        {"C:\\pictures\\a.bmp", true},
        {"a red fox", false},
        {"   ", false},
        {42, false},
        {Json::array({"a.png"}), false},
    };
    for (const auto& [value, want] : cases) {
        EXPECT_EQ(is_image_like(value), want) << value.dump();
    }
}

TEST(ComfyImageRefs, NamesInLinks) {
    EXPECT_EQ(api_file_name("http://localhost:1/api/file/a%20b.png?x=1#f"), "a b.png");
    EXPECT_EQ(api_file_name("/api/file/x.png#f?y"), "x.png");
    EXPECT_EQ(api_file_name("/api/files/x.png"), std::nullopt);
    EXPECT_EQ(web_address_file_name("HTTPS://h/a/b%C3%A9.png?q"), "b\xC3\xA9.png");
    EXPECT_EQ(web_address_file_name("http://h/a/"), "");
    EXPECT_EQ(web_address_file_name("http://h"), "");
    EXPECT_EQ(web_address_file_name("ftp://h/a.png"), std::nullopt);
    EXPECT_EQ(percent_decode("100%+%zz%4"), "100%+%zz%4");
}

TEST(ComfyImageRefs, DataUrlForms) {
    const std::pair<const char*, std::optional<std::string>> cases[] = {
        {"data:image/png;base64,aGVsbG8=", "hello"},       {"  DATA:Image/PNG;BASE64,aGVs\n bG8=  ", "hello"},
        {"data:image/svg+xml;base64,aGk=", "hi"},          {"data:image/png,aGVsbG8=", std::nullopt},  // not base64
        {"data:image/p ng;base64,aGVsbG8=", std::nullopt},                                             // a blank in the media type
        {"data:image/png;base64,aGV*bG8=", std::nullopt},                                              // outside the alphabet
        {"data:image/png;base64,", std::nullopt},          {"data:;base64,aGVsbG8=", std::nullopt},
    };
    for (const auto& [text, want] : cases) {
        EXPECT_EQ(decode_data_url(text, 100), want) << text;
    }
    EXPECT_THROW(decode_data_url("data:image/png;base64,aGVsbG8", 100), WorkflowValueError);  // bad length
    EXPECT_EQ(decode_data_url("data:image/png;base64,aGVsbG8=", 5), "hello");
    EXPECT_THROW(decode_data_url("data:image/png;base64,aGVsbG8h", 5), WorkflowValueError);  // six bytes
}

// ---- image references: the uploads ----

class ComfyImageUpload : public ::testing::Test {
protected:
    testing::MediaFixture m;
    struct Upload {
        std::string bytes;
        std::string name;
    };
    std::vector<Upload> uploads;
    std::string png = testing::picture(4, 3, 3, ".png");

    ImageUploader uploader() {
        return [this](std::string bytes, std::string name) -> boost::asio::awaitable<std::string> {
            uploads.push_back({bytes, name});
            co_return "ostrel/" + name;
        };
    }
    Json resolve(Json value) { return m.run(upload_image_reference(m.ctx, uploader(), std::move(value))); }
    void write(const std::filesystem::path& p, const std::string& bytes) {
        std::filesystem::create_directories(p.parent_path());
        std::ofstream(p, std::ios::binary) << bytes;
    }
};

TEST_F(ComfyImageUpload, StoredFilesByLinkOrName) {
    write(m.files_dir() / "im_abc.png", png);
    EXPECT_EQ(resolve("/api/file/im_abc.png"), "ostrel/im_abc.png");
    EXPECT_EQ(resolve("im_abc.png"), "ostrel/im_abc.png");
    EXPECT_EQ(resolve("C:\\Users\\me\\im_abc.png"), "ostrel/im_abc.png");  // the base name is looked up
    ASSERT_EQ(uploads.size(), 3u);
    EXPECT_EQ(uploads[0].bytes, png);
    // A web address that cannot be fetched stays as it is, stored file or not.
    EXPECT_EQ(resolve("http://127.0.0.1:1/api/file/im_abc.png"), "http://127.0.0.1:1/api/file/im_abc.png");
    EXPECT_EQ(resolve("missing.png"), "missing.png");
    EXPECT_EQ(resolve("a red fox"), "a red fox");
    EXPECT_EQ(resolve(7), 7);
    EXPECT_EQ(uploads.size(), 3u);
}

TEST_F(ComfyImageUpload, OnlyPlainStoredNamesAndPicturesLeaveTheMachine) {
    const std::filesystem::path outside = m.dir / "secret" / "id_rsa.png";
    write(outside, "-----BEGIN OPENSSH PRIVATE KEY-----\n");
    const std::filesystem::path picture = m.dir / "secret" / "holiday.png";
    write(picture, png);
    std::filesystem::create_directories(m.files_dir());
    std::filesystem::create_symlink(picture, m.files_dir() / "linked.png");
    std::filesystem::create_symlink(picture, m.dir / "secret" / "alias.png");
    std::filesystem::create_directories(m.dir / "secret" / "folder.png");

    const std::string refused[] = {
        "/api/file/..%2Fsecret%2Fholiday.png",  // a separator in the name
        "/api/file/linked.png",                 // a link out of the media folder
        outside.string(),                       // not a picture
        "\"" + outside.string() + "\"",
        (m.dir / "secret" / "alias.png").string(),  // a link at the last step
        (m.dir / "secret" / "folder.png").string(),
        "secret/holiday.png",  // relative: only its base name is looked up
    };
    for (const auto& value : refused) {
        EXPECT_EQ(resolve(value), value) << value;
    }
    EXPECT_TRUE(uploads.empty());

    EXPECT_EQ(resolve(picture.string()), "ostrel/holiday.png");
    ASSERT_EQ(uploads.size(), 1u);
    EXPECT_EQ(uploads[0].bytes, png);
}

TEST_F(ComfyImageUpload, LocalPicturesAreCheckedBeforeReading) {
    const std::filesystem::path picture = m.dir / "p.png";
    write(picture, png);
    EXPECT_EQ(read_local_image(picture.string()), png);
    EXPECT_EQ(read_local_image("p.png"), std::nullopt);
    EXPECT_EQ(read_local_image(picture.string() + std::string(1, '\0') + "x"), std::nullopt);
    EXPECT_EQ(read_local_image((m.dir / "nothing.png").string()), std::nullopt);
    EXPECT_EQ(read_local_image("/dev/zero"), std::nullopt);
}

TEST_F(ComfyImageUpload, DataUrlsAreDecoded) {
    const Json got = resolve("data:image/png;base64," + text::encode_base64(png));
    ASSERT_EQ(uploads.size(), 1u);
    EXPECT_EQ(uploads[0].bytes, png);
    EXPECT_TRUE(uploads[0].name.starts_with("inline_") && uploads[0].name.ends_with(".png")) << uploads[0].name;
    EXPECT_EQ(got, "ostrel/" + uploads[0].name);
    EXPECT_EQ(resolve("data:image/png,raw"), "data:image/png,raw");
    EXPECT_THROW(resolve("data:image/png;base64,aGVsbG8"), WorkflowValueError);
    EXPECT_EQ(uploads.size(), 1u);
}

TEST_F(ComfyImageUpload, WebAddressesAreFetched) {
    fakes::FakeHttpServer remote([this](const fakes::FakeRequest& r) {
        if (r.path == "/img/photo%201.png") {
            return fakes::FakeReply::text(200, png, "image/png");
        }
        if (r.path == "/api/file/") {
            return fakes::FakeReply::text(200, png, "image/png");
        }
        return fakes::FakeReply::text(404, "nope");
    });
    const std::string base = remote.base_url();
    EXPECT_EQ(resolve(base + "/img/photo%201.png?sig=1"), "ostrel/photo 1.png");
    ASSERT_EQ(uploads.size(), 1u);
    EXPECT_EQ(uploads[0].bytes, png);

    // A 404 goes on with the stored-file steps; with nothing stored the value stays.
    EXPECT_EQ(resolve(base + "/img/other.png"), base + "/img/other.png");
    write(m.files_dir() / "other.png", png);
    EXPECT_EQ(resolve(base + "/img/other.png"), "ostrel/other.png");
    ASSERT_EQ(uploads.size(), 2u);

    // No name in the path: a made-up one.
    EXPECT_TRUE(resolve(base + "/api/file/").get<std::string>().starts_with("ostrel/remote_"));
    ASSERT_EQ(uploads.size(), 3u);
    EXPECT_TRUE(uploads[2].name.starts_with("remote_") && uploads[2].name.ends_with(".png")) << uploads[2].name;
}

TEST_F(ComfyImageUpload, AFailedUploadOfAFoundFileFailsTheCall) {
    write(m.files_dir() / "im_abc.png", png);
    ImageUploader failing = [](std::string, std::string) -> boost::asio::awaitable<std::string> {
        throw std::runtime_error("upload refused");
        co_return "";
    };
    EXPECT_THROW(m.run(upload_image_reference(m.ctx, failing, "im_abc.png")), std::runtime_error);
}

}  // namespace
}  // namespace vellorin::tools

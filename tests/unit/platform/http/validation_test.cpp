#include "platform/http/validation.h"

#include "platform/http/errors.h"
#include "platform/http/request.h"

#include <gtest/gtest.h>

namespace vellorin::http {
namespace {

using json = nlohmann::ordered_json;

// The problem list a failing validation reports; fails the test when validation passes.
json body_problems(std::string_view body, const BodySchema& schema) {
    try {
        validate_json_body(body, schema);
    } catch (const ValidationError& e) {
        EXPECT_EQ(e.status, 422);
        return e.detail;
    }
    ADD_FAILURE() << "validation passed for " << body;
    return json::array();
}

json query_problems(std::vector<std::pair<std::string, std::string>> query, const QuerySchema& schema) {
    Request req;
    req.query = std::move(query);
    try {
        validate_query(req, schema);
    } catch (const ValidationError& e) {
        return e.detail;
    }
    return json::array();
}

const BodySchema CHAT_SCHEMA{{
    {"session_id", FieldType::string},
    {"count", FieldType::integer},
    {"ratio", FieldType::number, false},
    {"enabled", FieldType::boolean, false},
    {"options", FieldType::object, false},
    {"messages", FieldType::array, false},
    {"note", FieldType::string, false, true},
}};

TEST(ValidateJsonBody, ListsEveryProblemInFieldOrderWithTheUiShapes) {
    json got =
        body_problems(R"({"count": "x", "ratio": "fast", "enabled": "maybe", "options": [], "messages": {}, "note": 3})", CHAT_SCHEMA);
    json whole = json::parse(R"({"count": "x", "ratio": "fast", "enabled": "maybe", "options": [], "messages": {}, "note": 3})");
    json want = json::array({
        {{"type", "missing"}, {"loc", {"body", "session_id"}}, {"msg", "Field required"}, {"input", whole}},
        {{"type", "int_parsing"},
         {"loc", {"body", "count"}},
         {"msg", "Input should be a valid integer, unable to parse string as an integer"},
         {"input", "x"}},
        {{"type", "float_parsing"},
         {"loc", {"body", "ratio"}},
         {"msg", "Input should be a valid number, unable to parse string as a number"},
         {"input", "fast"}},
        {{"type", "bool_parsing"},
         {"loc", {"body", "enabled"}},
         {"msg", "Input should be a valid boolean, unable to interpret input"},
         {"input", "maybe"}},
        {{"type", "dict_type"}, {"loc", {"body", "options"}}, {"msg", "Input should be a valid dictionary"}, {"input", json::array()}},
        {{"type", "list_type"}, {"loc", {"body", "messages"}}, {"msg", "Input should be a valid list"}, {"input", json::object()}},
        {{"type", "string_type"}, {"loc", {"body", "note"}}, {"msg", "Input should be a valid string"}, {"input", 3}},
    });
    EXPECT_EQ(got, want);
    // Key order is part of the contract the UI reads.
    EXPECT_EQ(got.dump(), want.dump());
}

TEST(ValidateJsonBody, WritesLaxConversionsBackAndKeepsUndeclaredKeys) {
    json doc =
        validate_json_body(R"({"session_id": "s1", "count": "7", "ratio": 2, "enabled": "Yes", "extra": [1], "note": null})", CHAT_SCHEMA);
    EXPECT_EQ(doc["count"], 7);
    EXPECT_TRUE(doc["count"].is_number_integer());
    EXPECT_TRUE(doc["ratio"].is_number_float());
    EXPECT_EQ(doc["enabled"], true);
    EXPECT_EQ(doc["extra"], json::array({1}));
    EXPECT_TRUE(doc["note"].is_null());
    EXPECT_FALSE(doc.contains("options"));  // optional, not nullable: stays absent
}

TEST(ValidateJsonBody, MissingReportsTheBodyAsSentNotAsConverted) {
    BodySchema schema{{{"count", FieldType::integer}, {"session_id", FieldType::string}}};
    json problems = body_problems(R"({"count": "7"})", schema);
    ASSERT_EQ(problems.size(), 1u);
    EXPECT_EQ(problems[0]["input"], json::parse(R"({"count": "7"})"));
}

TEST(ValidateJsonBody, AbsentNullableFieldReadsAsNull) {
    json doc = validate_json_body(R"({"session_id": "s", "count": 1})", CHAT_SCHEMA);
    ASSERT_TRUE(doc.contains("note"));
    EXPECT_TRUE(doc["note"].is_null());
}

struct LaxCase {
    FieldType type;
    const char* value;  // JSON text
    const char* want;   // JSON of the converted value, or the bare problem type
};

// The lax rules of the UI's reference validator, checked value by value.
const LaxCase LAX_CASES[] = {
    {FieldType::string, R"("x")", R"("x")"},
    {FieldType::string, "5", "string_type"},  // a number is not a string
    {FieldType::string, "true", "string_type"},
    {FieldType::string, "null", "string_type"},
    {FieldType::integer, "5", "5"},
    {FieldType::integer, "5.0", "5"},
    {FieldType::integer, "-2.0", "-2"},
    {FieldType::integer, R"("5")", "5"},
    {FieldType::integer, R"(" -5 ")", "-5"},
    {FieldType::integer, R"("+1_000")", "1000"},
    {FieldType::integer, R"("5.000")", "5"},
    {FieldType::integer, "true", "1"},
    {FieldType::integer, "18446744073709551615", "18446744073709551615"},
    {FieldType::integer, "5.5", "int_from_float"},
    {FieldType::integer, "1e19", "int_parsing_size"},
    {FieldType::integer, R"("5.5")", "int_parsing"},
    {FieldType::integer, R"("5.")", "int_parsing"},
    {FieldType::integer, R"("1e3")", "int_parsing"},
    {FieldType::integer, R"("0x10")", "int_parsing"},
    {FieldType::integer, R"("1__0")", "int_parsing"},
    {FieldType::integer, R"("")", "int_parsing"},
    {FieldType::integer, R"("99999999999999999999")", "int_parsing_size"},
    {FieldType::integer, "null", "int_type"},
    {FieldType::integer, "[1]", "int_type"},
    {FieldType::number, "5", "5.0"},
    {FieldType::number, "2.5", "2.5"},
    {FieldType::number, R"(" 1e-3 ")", "0.001"},
    {FieldType::number, R"(".5")", "0.5"},
    {FieldType::number, R"("1.")", "1.0"},
    {FieldType::number, R"("1_000.5")", "1000.5"},
    {FieldType::number, "false", "0.0"},
    {FieldType::number, R"("1e")", "float_parsing"},
    {FieldType::number, R"("abc")", "float_parsing"},
    {FieldType::number, R"("inf")", "float_parsing"},  // could not be written back as JSON
    {FieldType::number, R"("0x1p3")", "float_parsing"},
    {FieldType::number, "{}", "float_type"},
    {FieldType::boolean, "true", "true"},
    {FieldType::boolean, "0", "false"},
    {FieldType::boolean, "1", "true"},
    {FieldType::boolean, "1.0", "true"},
    {FieldType::boolean, R"("TRUE")", "true"},
    {FieldType::boolean, R"("Off")", "false"},
    {FieldType::boolean, R"("y")", "true"},
    {FieldType::boolean, R"("F")", "false"},
    {FieldType::boolean, "2", "bool_parsing"},
    {FieldType::boolean, "2.0", "bool_parsing"},
    {FieldType::boolean, "0.5", "bool_type"},
    {FieldType::boolean, R"(" true")", "bool_parsing"},
    {FieldType::boolean, R"("1.0")", "bool_parsing"},
    {FieldType::boolean, "null", "bool_type"},
    {FieldType::object, "[]", "dict_type"},
    {FieldType::array, R"("ab")", "list_type"},
    {FieldType::any, "null", "null"},
};

TEST(ValidateJsonBody, AppliesLaxConversions) {
    for (const auto& c : LAX_CASES) {
        SCOPED_TRACE(c.value);
        BodySchema schema{{{"v", c.type}}};
        std::string body = std::string(R"({"v": )") + c.value + "}";
        json want = json::parse(c.want, nullptr, false);
        if (!want.is_discarded()) {
            json doc;
            ASSERT_NO_THROW(doc = validate_json_body(body, schema));
            EXPECT_EQ(doc["v"], want);
            EXPECT_EQ(doc["v"].type_name(), want.type_name());
            // 5.0 must come back as a float, not as the integer 5.
            EXPECT_EQ(doc["v"].is_number_float(), want.is_number_float());
        } else {
            json problems = body_problems(body, schema);
            ASSERT_EQ(problems.size(), 1u);
            EXPECT_EQ(problems[0]["type"], c.want);
            EXPECT_EQ(problems[0]["input"], json::parse(c.value));
        }
    }
}

TEST(ValidateJsonBody, EmptyBodyIsMissingOnlyWhenSomethingIsRequired) {
    json want = json::array({{{"type", "missing"}, {"loc", {"body"}}, {"msg", "Field required"}, {"input", nullptr}}});
    EXPECT_EQ(body_problems("", CHAT_SCHEMA), want);
    BodySchema optional_only{{{"limit", FieldType::integer, false}}};
    EXPECT_EQ(validate_json_body("", optional_only), json::object());
}

TEST(ValidateJsonBody, NonObjectJsonIsRefusedAsAWhole) {
    for (const char* body : {"[1, 2]", "\"text\"", "42", "null"}) {
        SCOPED_TRACE(body);
        json want = json::array({{{"type", "model_attributes_type"},
                                  {"loc", {"body"}},
                                  {"msg", "Input should be a valid dictionary or object to extract fields from"},
                                  {"input", json::parse(body)}}});
        EXPECT_EQ(body_problems(body, CHAT_SCHEMA), want);
    }
}

struct DecodeCase {
    const char* body;
    std::size_t pos;
    const char* error;
};

// Offsets and wording of the decoder the UI was written against.
const DecodeCase DECODE_CASES[] = {
    {"{", 1, "Expecting property name enclosed in double quotes"},
    {R"({"a":})", 5, "Expecting value"},
    {R"({"a":1,})", 7, "Expecting property name enclosed in double quotes"},
    {R"({"a" 1})", 5, "Expecting ':' delimiter"},
    {"abc", 0, "Expecting value"},
    {"  ", 2, "Expecting value"},
    {R"({"a":1}x)", 7, "Extra data"},
    {"[1,2", 4, "Expecting ',' delimiter"},
    {"[1,]", 3, "Expecting value"},
    {R"({"a":"x)", 5, "Unterminated string starting at"},
    {R"({"a":1 "b":2})", 7, "Expecting ',' delimiter"},
    {R"({"a":"\q"})", 6, "Invalid \\escape"},
    {R"({"a":"x\u12"})", 8, "Invalid \\uXXXX escape"},
    {R"({"a":"\u00e9)", 7, "Invalid \\uXXXX escape"},  // it wants a byte after the digits
    {"{\"a\":\"x\x01\"}", 7, "Invalid control character at"},
    {R"({"a":01})", 6, "Expecting ',' delimiter"},
    {R"({"a":-})", 5, "Expecting value"},
    {"\t\n{", 3, "Expecting property name enclosed in double quotes"},
    {"[[[[[[[[[[[[[[[[[[[[", 20, "Expecting value"},
};

TEST(ValidateJsonBody, InvalidJsonReportsTheOffsetOfTheFault) {
    for (const auto& c : DECODE_CASES) {
        SCOPED_TRACE(c.body);
        json want = json::array({{{"type", "json_invalid"},
                                  {"loc", {"body", c.pos}},
                                  {"msg", "JSON decode error"},
                                  {"input", json::object()},
                                  {"ctx", {{"error", c.error}}}}});
        EXPECT_EQ(body_problems(c.body, CHAT_SCHEMA), want);
    }
}

TEST(ValidateJsonBody, DeepNestingIsRefusedWithoutExhaustingTheStack) {
    std::string deep(200000, '[');
    json problems = body_problems(deep, CHAT_SCHEMA);
    ASSERT_EQ(problems.size(), 1u);
    EXPECT_EQ(problems[0]["type"], "json_invalid");
}

// Valid JSON nested past the bound, even in a member no schema declares: the problem list quotes
// the body, and writing that deep a document used to overflow the stack.
TEST(ValidateJsonBody, ValidBodiesNestedPastTheBoundAreRefusedBeforeParsing) {
    const auto arrays = [](std::size_t n) { return "{\"x\":" + std::string(n, '[') + std::string(n, ']') + "}"; };
    const auto objects = [](std::size_t n) {
        std::string s = "{\"x\":";
        for (std::size_t i = 0; i < n; ++i) {
            s += "{\"a\":";
        }
        return s + "1" + std::string(n + 1, '}');
    };
    const json want = json::array(
        {{{"type", "json_invalid"}, {"loc", {"body"}}, {"msg", "JSON nesting is deeper than 128 levels"}, {"input", json::object()}}});
    for (const auto& shape : {+arrays, +objects}) {
        EXPECT_NO_THROW(validate_json_body(shape(127), BodySchema{}));  // 128 levels with the body itself
        EXPECT_EQ(body_problems(shape(128), BodySchema{}), want);
        EXPECT_EQ(body_problems(shape(100000), BodySchema{}), want);
        EXPECT_EQ(body_problems(shape(100000), CHAT_SCHEMA), want);
    }
}

TEST(ValidateJsonBody, NumbersBeyondADoubleAreAValidationAnswerNotAFailure) {
    const json want =
        json::array({{{"type", "json_invalid"}, {"loc", {"body"}}, {"msg", "JSON number out of range"}, {"input", json::object()}}});
    EXPECT_EQ(body_problems(R"({"x":1e400})", BodySchema{}), want);
    EXPECT_EQ(body_problems(R"({"x":[-1e999]})", CHAT_SCHEMA), want);
}

const QuerySchema LIST_QUERY{{
    {"path", FieldType::string},
    {"limit", FieldType::integer, false},
    {"scale", FieldType::number, false},
    {"recursive", FieldType::boolean, false},
}};

TEST(ValidateQuery, ChecksTextsAndReportsQueryLocations) {
    json got = query_problems({{"limit", "ten"}, {"scale", "big"}, {"recursive", "sometimes"}}, LIST_QUERY);
    json want = json::array({
        {{"type", "missing"}, {"loc", {"query", "path"}}, {"msg", "Field required"}, {"input", nullptr}},
        {{"type", "int_parsing"},
         {"loc", {"query", "limit"}},
         {"msg", "Input should be a valid integer, unable to parse string as an integer"},
         {"input", "ten"}},
        {{"type", "float_parsing"},
         {"loc", {"query", "scale"}},
         {"msg", "Input should be a valid number, unable to parse string as a number"},
         {"input", "big"}},
        {{"type", "bool_parsing"},
         {"loc", {"query", "recursive"}},
         {"msg", "Input should be a valid boolean, unable to interpret input"},
         {"input", "sometimes"}},
    });
    EXPECT_EQ(got, want);
}

TEST(ValidateQuery, AcceptsValidTextsAndReadsTheFirstOccurrence) {
    EXPECT_EQ(query_problems({{"path", ""}, {"limit", " 5 "}, {"scale", "0.5"}, {"recursive", "ON"}}, LIST_QUERY), json::array());
    EXPECT_EQ(query_problems({{"path", "/"}, {"limit", "5"}, {"limit", "x"}}, LIST_QUERY), json::array());
    // An empty value is present, so it is parsed (and fails) rather than counting as absent.
    json got = query_problems({{"path", "/"}, {"limit", ""}}, LIST_QUERY);
    ASSERT_EQ(got.size(), 1u);
    EXPECT_EQ(got[0]["type"], "int_parsing");
    EXPECT_EQ(got[0]["input"], "");
}

}  // namespace
}  // namespace vellorin::http

#pragma once
// Declared-body and query validation. Problems are reported the way the UI already parses them:
// 422 with {"detail": [{"type", "loc": ["body"|"query", field], "msg", "input"}, ...]}.

#include <nlohmann/json.hpp>

#include <string>
#include <string_view>
#include <vector>

namespace vellorin::http {

struct Request;

enum class FieldType {
    any,  // any JSON value (still "missing" when absent and required)
    string,
    integer,  // JSON integer; also a float with no fraction and a numeric string, as lax parsing does
    number,   // integer or float; also a numeric string
    boolean,  // true/false; also the usual lax texts and 0/1
    object,
    array,
};

struct Field {
    std::string name;
    FieldType type = FieldType::any;
    bool required = true;
    bool nullable = false;  // null is accepted (and is the value when absent and not required)
};

struct BodySchema {
    std::vector<Field> fields;
};

struct QuerySchema {
    std::vector<Field> fields;  // only string, integer, number and boolean make sense here
};

// Parses and checks a JSON body. Returns the document; throws ValidationError (422) listing every
// problem. Lax conversions (a numeric string for an integer field, ...) are written back into the
// returned document so handlers read the declared type.
nlohmann::ordered_json validate_json_body(std::string_view body, const BodySchema& schema);

// Checks the query parameters; throws ValidationError listing every problem.
void validate_query(const Request& req, const QuerySchema& schema);

}  // namespace vellorin::http

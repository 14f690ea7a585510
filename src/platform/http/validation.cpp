#include "platform/http/validation.h"

#include "platform/http/errors.h"
#include "platform/http/request.h"
#include "platform/json/json_bounded.h"
#include "platform/text/text.h"

#include <algorithm>
#include <cctype>
#include <charconv>
#include <cmath>
#include <cstdint>
#include <limits>
#include <optional>
#include <utility>
#include <vector>

namespace vellorin::http {

namespace {

using json = nlohmann::ordered_json;

// The problem types and texts the UI already knows, with its lax conversion rules (a numeric text
// is a number, "yes" is true), so that its error display needs no special case.
struct ProblemKind {
    const char* type;
    const char* msg;
};
constexpr ProblemKind MISSING{"missing", "Field required"};
constexpr ProblemKind STRING_TYPE{"string_type", "Input should be a valid string"};
constexpr ProblemKind INT_TYPE{"int_type", "Input should be a valid integer"};
constexpr ProblemKind INT_PARSING{"int_parsing", "Input should be a valid integer, unable to parse string as an integer"};
constexpr ProblemKind INT_PARSING_SIZE{"int_parsing_size", "Unable to parse input string as an integer, exceeded maximum size"};
constexpr ProblemKind INT_FROM_FLOAT{"int_from_float", "Input should be a valid integer, got a number with a fractional part"};
constexpr ProblemKind FLOAT_TYPE{"float_type", "Input should be a valid number"};
constexpr ProblemKind FLOAT_PARSING{"float_parsing", "Input should be a valid number, unable to parse string as a number"};
constexpr ProblemKind BOOL_TYPE{"bool_type", "Input should be a valid boolean"};
constexpr ProblemKind BOOL_PARSING{"bool_parsing", "Input should be a valid boolean, unable to interpret input"};
constexpr ProblemKind DICT_TYPE{"dict_type", "Input should be a valid dictionary"};
constexpr ProblemKind LIST_TYPE{"list_type", "Input should be a valid list"};
constexpr ProblemKind MODEL_ATTRIBUTES_TYPE{"model_attributes_type", "Input should be a valid dictionary or object to extract fields from"};

json _problem(const ProblemKind& kind, json loc, json input) {
    json p = json::object();
    p["type"] = kind.type;
    p["loc"] = std::move(loc);
    p["msg"] = kind.msg;
    p["input"] = std::move(input);
    return p;
}

// A problem, or success with the converted value when the input had to change (never a copy
// of an input that passes as is: bodies carry whole canvas documents).
struct Checked {
    std::optional<json> value;
    const ProblemKind* problem = nullptr;
};
Checked _ok(json v) { return {std::move(v), nullptr}; }
Checked _same() { return {std::nullopt, nullptr}; }
Checked _bad(const ProblemKind& k) { return {std::nullopt, &k}; }

// The ASCII white space the numeric text rules trim.
bool _is_space(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\v' || c == '\f'; }

std::string_view _strip(std::string_view s) {
    while (!s.empty() && _is_space(s.front())) {
        s.remove_prefix(1);
    }
    while (!s.empty() && _is_space(s.back())) {
        s.remove_suffix(1);
    }
    return s;
}

bool _is_digit(char c) { return c >= '0' && c <= '9'; }

// Digits with single underscores between them ("1_000"), as numeric literals allow; returns the
// digits alone, or nullopt when the run is empty or an underscore is misplaced.
std::optional<std::string> _digit_run(std::string_view s) {
    if (s.empty() || !_is_digit(s.front()) || !_is_digit(s.back())) {
        return std::nullopt;
    }
    std::string out;
    for (std::size_t i = 0; i < s.size(); ++i) {
        if (s[i] == '_') {
            if (!_is_digit(s[i + 1]) || !_is_digit(s[i - 1])) {
                return std::nullopt;
            }
        } else if (_is_digit(s[i])) {
            out.push_back(s[i]);
        } else {
            return std::nullopt;
        }
    }
    return out;
}

// "5", " -5 ", "+1_000", "5.000" are integers; "5.", "5.5", "1e3", "0x10" are not.
Checked _int_from_text(std::string_view text) {
    std::string_view s = _strip(text);
    bool negative = false;
    if (!s.empty() && (s.front() == '+' || s.front() == '-')) {
        negative = s.front() == '-';
        s.remove_prefix(1);
    }
    std::size_t dot = s.find('.');
    if (dot != std::string_view::npos) {
        std::string_view frac = s.substr(dot + 1);
        if (frac.empty() || frac.find_first_not_of('0') != std::string_view::npos) {
            return _bad(INT_PARSING);
        }
        s = s.substr(0, dot);
    }
    auto digits = _digit_run(s);
    if (!digits) {
        return _bad(INT_PARSING);
    }
    std::uint64_t magnitude = 0;
    auto [end, ec] = std::from_chars(digits->data(), digits->data() + digits->size(), magnitude);
    if (ec != std::errc{}) {
        return _bad(INT_PARSING_SIZE);
    }
    if (!negative) {
        if (magnitude <= static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max())) {
            return _ok(static_cast<std::int64_t>(magnitude));
        }
        return _ok(magnitude);
    }
    constexpr std::uint64_t MIN_MAGNITUDE = std::uint64_t{1} << 63;
    if (magnitude > MIN_MAGNITUDE) {
        return _bad(INT_PARSING_SIZE);
    }
    return _ok(magnitude == MIN_MAGNITUDE ? std::numeric_limits<std::int64_t>::min() : -static_cast<std::int64_t>(magnitude));
}

// Decimal float literals: [sign] (digits [. [digits]] | . digits) [e [sign] digits]. Infinity
// and NaN texts are refused because the document they would be written into is JSON.
Checked _float_from_text(std::string_view text) {
    std::string_view s = _strip(text);
    std::string clean;
    if (!s.empty() && (s.front() == '+' || s.front() == '-')) {
        if (s.front() == '-') {
            clean.push_back('-');
        }
        s.remove_prefix(1);
    }
    std::size_t e = s.find_first_of("eE");
    std::string_view mantissa = s.substr(0, e);
    std::size_t dot = mantissa.find('.');
    std::string_view whole = mantissa.substr(0, dot);
    std::string_view frac = dot == std::string_view::npos ? std::string_view{} : mantissa.substr(dot + 1);
    if (whole.empty() && frac.empty()) {
        return _bad(FLOAT_PARSING);
    }
    auto w = whole.empty() ? std::optional<std::string>("0") : _digit_run(whole);
    auto f = frac.empty() ? std::optional<std::string>("") : _digit_run(frac);
    if (!w || !f) {
        return _bad(FLOAT_PARSING);
    }
    clean += *w + "." + *f + "0";
    if (e != std::string_view::npos) {
        std::string_view exp = s.substr(e + 1);
        std::string sign;
        if (!exp.empty() && (exp.front() == '+' || exp.front() == '-')) {
            sign = exp.front() == '-' ? "-" : "";
            exp.remove_prefix(1);
        }
        auto x = _digit_run(exp);
        if (!x) {
            return _bad(FLOAT_PARSING);
        }
        clean += "e" + sign + *x;
    }
    double v = 0;
    auto [end, ec] = std::from_chars(clean.data(), clean.data() + clean.size(), v);
    if (ec != std::errc{} || end != clean.data() + clean.size() || !std::isfinite(v)) {
        return _bad(FLOAT_PARSING);
    }
    return _ok(v);
}

Checked _bool_from_text(std::string_view value) {
    const std::string s = text::ascii_lower(value);
    for (const char* t : {"1", "on", "t", "true", "y", "yes"}) {
        if (s == t) {
            return _ok(true);
        }
    }
    for (const char* f : {"0", "off", "f", "false", "n", "no"}) {
        if (s == f) {
            return _ok(false);
        }
    }
    return _bad(BOOL_PARSING);
}

Checked _integer(const json& v) {
    if (v.is_boolean()) {
        return _ok(v.get<bool>() ? 1 : 0);
    }
    if (v.is_number_integer()) {
        return _same();
    }
    if (v.is_number_float()) {
        double d = v.get<double>();
        if (std::trunc(d) != d) {
            return _bad(INT_FROM_FLOAT);
        }
        // Beyond int64 the value could not be handed on exactly.
        if (d < -9223372036854775808.0 || d >= 9223372036854775808.0) {
            return _bad(INT_PARSING_SIZE);
        }
        return _ok(static_cast<std::int64_t>(d));
    }
    if (v.is_string()) {
        return _int_from_text(v.get_ref<const std::string&>());
    }
    return _bad(INT_TYPE);
}

Checked _number(const json& v) {
    if (v.is_boolean()) {
        return _ok(v.get<bool>() ? 1.0 : 0.0);
    }
    if (v.is_number_float()) {
        return _same();
    }
    if (v.is_number()) {
        return _ok(v.get<double>());
    }
    if (v.is_string()) {
        return _float_from_text(v.get_ref<const std::string&>());
    }
    return _bad(FLOAT_TYPE);
}

Checked _boolean(const json& v) {
    if (v.is_boolean()) {
        return _same();
    }
    if (v.is_number_integer()) {
        if (v == 0 || v == 1) {
            return _ok(v == 1);
        }
        return _bad(BOOL_PARSING);
    }
    if (v.is_number_float()) {
        double d = v.get<double>();
        if (d == 0.0 || d == 1.0) {
            return _ok(d == 1.0);
        }
        // A whole number is "not 0 or 1"; a fraction is not a boolean at all.
        return _bad(std::trunc(d) == d ? BOOL_PARSING : BOOL_TYPE);
    }
    if (v.is_string()) {
        return _bool_from_text(v.get_ref<const std::string&>());
    }
    return _bad(BOOL_TYPE);
}

Checked _check_value(FieldType type, const json& v) {
    switch (type) {
        case FieldType::any: return _same();
        case FieldType::string: return v.is_string() ? _same() : _bad(STRING_TYPE);
        case FieldType::integer: return _integer(v);
        case FieldType::number: return _number(v);
        case FieldType::boolean: return _boolean(v);
        case FieldType::object: return v.is_object() ? _same() : _bad(DICT_TYPE);
        case FieldType::array: return v.is_array() ? _same() : _bad(LIST_TYPE);
    }
    return _same();
}

Checked _check_text(FieldType type, const std::string& text) {
    switch (type) {
        case FieldType::any:
        case FieldType::string: return _same();
        case FieldType::integer: return _int_from_text(text);
        case FieldType::number: return _float_from_text(text);
        case FieldType::boolean: return _bool_from_text(text);
        case FieldType::object: return _bad(DICT_TYPE);
        case FieldType::array: return _bad(LIST_TYPE);
    }
    return _same();
}

bool _any_required(const std::vector<Field>& fields) {
    return std::any_of(fields.begin(), fields.end(), [](const Field& f) { return f.required; });
}

struct DecodeError {
    std::size_t pos;
    const char* msg;
};

bool _is_json_space(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; }

// Where and why a decode fails, in the words and offsets of the decoder the UI was written
// against; the JSON library reports only where it stopped reading, usually a token later.
// Iterative, so a deeply nested body cannot exhaust the stack. Returns nullopt for texts that
// decoder would accept (NaN, lone surrogates, ...).
std::optional<DecodeError> _locate_decode_error(std::string_view s) {
    const std::size_t n = s.size();
    std::size_t i = 0;
    std::vector<char> open;  // '{' or '[' for each container being read
    auto skip_ws = [&] {
        while (i < n && _is_json_space(s[i])) {
            ++i;
        }
    };
    auto at = [&](std::size_t k) { return k < n ? s[k] : '\0'; };
    auto starts = [&](std::string_view word) { return s.substr(i, word.size()) == word; };
    auto scan_string = [&]() -> std::optional<DecodeError> {
        std::size_t start = i++;
        while (true) {
            if (i >= n) {
                return DecodeError{start, "Unterminated string starting at"};
            }
            auto c = static_cast<unsigned char>(s[i]);
            if (c == '"') {
                ++i;
                return std::nullopt;
            }
            if (c < 0x20) {
                return DecodeError{i, "Invalid control character at"};
            }
            if (c != '\\') {
                ++i;
                continue;
            }
            char e = at(i + 1);
            if (i + 1 >= n) {
                return DecodeError{start, "Unterminated string starting at"};
            }
            if (e == 'u') {
                // That decoder wants a byte after the four digits before it reads them.
                if (i + 6 >= n) {
                    return DecodeError{i + 1, "Invalid \\uXXXX escape"};
                }
                for (std::size_t k = i + 2; k < i + 6; ++k) {
                    if (!std::isxdigit(static_cast<unsigned char>(at(k)))) {
                        return DecodeError{i + 1, "Invalid \\uXXXX escape"};
                    }
                }
                i += 6;
            } else if (std::string_view("\"\\/bfnrt").find(e) != std::string_view::npos) {
                i += 2;
            } else {
                return DecodeError{i, "Invalid \\escape"};
            }
        }
    };
    // -?(0|[1-9]\d*)(\.\d+)?([eE][-+]?\d+)? at i; false when nothing matches.
    auto scan_number = [&] {
        std::size_t j = i;
        if (at(j) == '-') {
            ++j;
        }
        if (at(j) == '0') {
            ++j;
        } else if (at(j) >= '1' && at(j) <= '9') {
            while (_is_digit(at(j))) {
                ++j;
            }
        } else {
            return false;
        }
        if (at(j) == '.' && _is_digit(at(j + 1))) {
            j += 2;
            while (_is_digit(at(j))) {
                ++j;
            }
        }
        if (at(j) == 'e' || at(j) == 'E') {
            std::size_t k = j + 1;
            if (at(k) == '+' || at(k) == '-') {
                ++k;
            }
            if (_is_digit(at(k))) {
                while (_is_digit(at(k))) {
                    ++k;
                }
                j = k;
            }
        }
        i = j;
        return true;
    };

    enum class Next { value, key, after_value };
    Next next = Next::value;
    skip_ws();
    while (true) {
        switch (next) {
            case Next::value: {
                char c = at(i);
                if (c == '{') {
                    ++i;
                    skip_ws();
                    if (at(i) == '}') {
                        ++i;
                        next = Next::after_value;
                    } else if (at(i) == '"') {
                        open.push_back('{');
                        next = Next::key;
                    } else {
                        return DecodeError{i, "Expecting property name enclosed in double quotes"};
                    }
                } else if (c == '[') {
                    ++i;
                    skip_ws();
                    if (at(i) == ']') {
                        ++i;
                        next = Next::after_value;
                    } else {
                        open.push_back('[');
                    }
                } else if (c == '"') {
                    if (auto err = scan_string()) {
                        return err;
                    }
                    next = Next::after_value;
                } else {
                    bool matched = false;
                    for (std::string_view word : {"null", "true", "false", "NaN", "Infinity", "-Infinity"}) {
                        if (starts(word)) {
                            i += word.size();
                            matched = true;
                            break;
                        }
                    }
                    if (!matched && !scan_number()) {
                        return DecodeError{i, "Expecting value"};
                    }
                    next = Next::after_value;
                }
                break;
            }
            case Next::key: {
                if (auto err = scan_string()) {
                    return err;
                }
                skip_ws();
                if (at(i) != ':') {
                    return DecodeError{i, "Expecting ':' delimiter"};
                }
                ++i;
                skip_ws();
                next = Next::value;
                break;
            }
            case Next::after_value: {
                skip_ws();
                if (open.empty()) {
                    if (i != n) {
                        return DecodeError{i, "Extra data"};
                    }
                    return std::nullopt;
                }
                char close = open.back() == '{' ? '}' : ']';
                if (at(i) == close) {
                    ++i;
                    open.pop_back();
                } else if (at(i) == ',') {
                    ++i;
                    skip_ws();
                    if (open.back() == '{') {
                        if (at(i) != '"') {
                            return DecodeError{i, "Expecting property name enclosed in double quotes"};
                        }
                        next = Next::key;
                    } else {
                        next = Next::value;
                    }
                } else {
                    return DecodeError{i, "Expecting ',' delimiter"};
                }
                break;
            }
        }
    }
}

}  // namespace

json validate_json_body(std::string_view body, const BodySchema& schema) {
    if (body.empty()) {
        if (_any_required(schema.fields)) {
            throw ValidationError(json::array({_problem(MISSING, json::array({"body"}), nullptr)}));
        }
        body = "{}";
    }
    json doc;
    try {
        doc = json_bounded::parse(body);
    } catch (const json_bounded::TooDeep& e) {
        // Checked before parsing: the problem list below quotes the body, and writing a document
        // nested that deep would recurse past the end of the stack.
        throw ValidationError(json::array({_problem({"json_invalid", e.what()}, json::array({"body"}), json::object())}));
    } catch (const json::parse_error& e) {
        auto where = _locate_decode_error(body);
        // Texts only this library refuses (invalid UTF-8, ...): report where it stopped.
        std::size_t pos = where ? where->pos : std::min<std::size_t>(e.byte == 0 ? 0 : e.byte - 1, body.size());
        json p = _problem({"json_invalid", "JSON decode error"}, json::array({"body", pos}), json::object());
        p["ctx"] = {{"error", where ? where->msg : "Expecting value"}};
        throw ValidationError(json::array({std::move(p)}));
    } catch (const json::out_of_range&) {
        // A number beyond a double (1e400): valid JSON text, but no value to validate.
        throw ValidationError(json::array({_problem({"json_invalid", "JSON number out of range"}, json::array({"body"}), json::object())}));
    }
    if (!doc.is_object()) {
        throw ValidationError(json::array({_problem(MODEL_ATTRIBUTES_TYPE, json::array({"body"}), doc)}));
    }
    // Checked against the untouched document, so every "missing" problem shows the body as sent;
    // conversions are applied only once all fields passed. This avoids copying large bodies.
    json problems = json::array();
    std::vector<std::pair<const std::string*, json>> updates;
    for (const Field& f : schema.fields) {
        auto it = doc.find(f.name);
        if (it == doc.end()) {
            if (f.required) {
                problems.push_back(_problem(MISSING, json::array({"body", f.name}), doc));
            } else if (f.nullable) {
                updates.emplace_back(&f.name, nullptr);
            }
            continue;
        }
        if (it->is_null() && (f.nullable || f.type == FieldType::any)) {
            continue;
        }
        Checked c = _check_value(f.type, *it);
        if (c.problem) {
            problems.push_back(_problem(*c.problem, json::array({"body", f.name}), *it));
        } else if (c.value) {
            updates.emplace_back(&f.name, std::move(*c.value));
        }
    }
    if (!problems.empty()) {
        throw ValidationError(std::move(problems));
    }
    for (auto& [name, value] : updates) {
        doc[*name] = std::move(value);
    }
    return doc;
}

void validate_query(const Request& req, const QuerySchema& schema) {
    json problems = json::array();
    for (const Field& f : schema.fields) {
        // The first occurrence counts, as Request::query_param reads it.
        auto it = std::find_if(req.query.begin(), req.query.end(), [&](const auto& kv) { return kv.first == f.name; });
        if (it == req.query.end()) {
            if (f.required) {
                problems.push_back(_problem(MISSING, json::array({"query", f.name}), nullptr));
            }
            continue;
        }
        Checked c = _check_text(f.type, it->second);
        if (c.problem) {
            problems.push_back(_problem(*c.problem, json::array({"query", f.name}), it->second));
        }
    }
    if (!problems.empty()) {
        throw ValidationError(std::move(problems));
    }
}

}  // namespace vellorin::http

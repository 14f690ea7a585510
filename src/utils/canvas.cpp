#include "utils/canvas.h"

#include <algorithm>
#include <cstdint>
#include <string>
#include <vector>

namespace vellorin::utils {

namespace {

using Json = nlohmann::ordered_json;

// A stored coordinate or size as the document holds it. The sums placement answers must keep the
// stored kind, so integers are added as integers and only a float turns the result into one;
// comparisons go through long double, which holds every int64 exactly.
struct _Num {
    bool is_int = true;
    std::int64_t i = 0;
    double d = 0.0;

    long double value() const { return is_int ? static_cast<long double>(i) : static_cast<long double>(d); }
    Json json() const { return is_int ? Json(i) : Json(d); }
};

_Num _int(std::int64_t v) { return {true, v, 0.0}; }
_Num _float(double v) { return {false, 0, v}; }

// Missing keys, and values that are not numbers, count as 0: a half-written element from another
// client must not stop a generation from being placed. A boolean counts as 0 or 1.
_Num _read(const Json& el, const char* key) {
    auto it = el.find(key);
    if (it == el.end()) {
        return _int(0);
    }
    const Json& v = *it;
    switch (v.type()) {
        case Json::value_t::number_integer: return _int(v.get<std::int64_t>());
        case Json::value_t::number_unsigned: {
            const auto u = v.get<std::uint64_t>();
            if (u <= static_cast<std::uint64_t>(INT64_MAX)) {
                return _int(static_cast<std::int64_t>(u));
            }
            return _float(static_cast<double>(u));
        }
        case Json::value_t::number_float: return _float(v.get<double>());
        case Json::value_t::boolean: return _int(v.get<bool>() ? 1 : 0);
        default: return _int(0);
    }
}

_Num _add(const _Num& a, const _Num& b) {
    if (a.is_int && b.is_int) {
        std::int64_t sum = 0;
        if (!__builtin_add_overflow(a.i, b.i, &sum)) {
            return _int(sum);
        }
    }
    return _float(static_cast<double>(a.value() + b.value()));
}

bool _truthy(const Json& v) {
    switch (v.type()) {
        case Json::value_t::null: return false;
        case Json::value_t::boolean: return v.get<bool>();
        case Json::value_t::number_integer: return v.get<std::int64_t>() != 0;
        case Json::value_t::number_unsigned: return v.get<std::uint64_t>() != 0;
        case Json::value_t::number_float: return v.get<double>() != 0.0;
        case Json::value_t::string:
        case Json::value_t::array:
        case Json::value_t::object:
        case Json::value_t::binary: return !v.empty();
        default: return true;
    }
}

bool _is_live_media(const Json& el) {
    if (!el.is_object()) {
        return false;
    }
    auto type = el.find("type");
    if (type == el.end() || !type->is_string()) {
        return false;
    }
    const auto& t = type->get_ref<const std::string&>();
    if (t != "image" && t != "embeddable" && t != "video") {
        return false;
    }
    auto deleted = el.find("isDeleted");
    return deleted == el.end() || !_truthy(*deleted);
}

struct _Media {
    _Num x, y, width, height;
};

struct _Row {
    std::vector<_Media> members;
    long double mean_y = 0;
};

bool _overlaps(const _Media& a, const _Media& b) {
    const long double top = std::max(a.y.value(), b.y.value());
    const long double bottom = std::min(a.y.value() + a.height.value(), b.y.value() + b.height.value());
    return top < bottom;
}

}  // namespace

std::pair<Json, Json> find_next_best_element_position(const Json& canvas_data, int max_num_per_row, int spacing) {
    std::vector<_Media> media;
    if (canvas_data.is_object()) {
        auto elements = canvas_data.find("elements");
        if (elements != canvas_data.end() && elements->is_array()) {
            for (const auto& el : *elements) {
                if (_is_live_media(el)) {
                    media.push_back({_read(el, "x"), _read(el, "y"), _read(el, "width"), _read(el, "height")});
                }
            }
        }
    }
    if (media.empty()) {
        return {Json(0), Json(0)};
    }

    std::stable_sort(media.begin(), media.end(), [](const _Media& a, const _Media& b) {
        if (a.y.value() != b.y.value()) {
            return a.y.value() < b.y.value();
        }
        return a.x.value() < b.x.value();
    });

    // An element joins the first row (in creation order) holding any member it overlaps
    // vertically, so a row grows through chains of overlaps.
    std::vector<_Row> rows;
    for (const auto& m : media) {
        auto row = std::find_if(rows.begin(), rows.end(), [&](const _Row& r) {
            return std::any_of(r.members.begin(), r.members.end(), [&](const _Media& o) { return _overlaps(m, o); });
        });
        if (row == rows.end()) {
            rows.push_back({{m}, 0});
        } else {
            row->members.push_back(m);
        }
    }
    for (auto& r : rows) {
        long double sum = 0;
        for (const auto& m : r.members) {
            sum += m.y.value();
        }
        r.mean_y = sum / static_cast<long double>(r.members.size());
    }
    std::stable_sort(rows.begin(), rows.end(), [](const _Row& a, const _Row& b) { return a.mean_y < b.mean_y; });

    auto& last = rows.back().members;
    std::stable_sort(last.begin(), last.end(), [](const _Media& a, const _Media& b) { return a.x.value() < b.x.value(); });

    const _Num gap = _int(spacing);
    if (static_cast<long long>(last.size()) < max_num_per_row) {
        const _Media& rightmost = last.back();
        const _Num* top = &last.front().y;
        for (const auto& m : last) {
            if (m.y.value() < top->value()) {
                top = &m.y;
            }
        }
        return {_add(_add(rightmost.x, rightmost.width), gap).json(), top->json()};
    }
    _Num bottom = _add(last.front().y, last.front().height);
    for (const auto& m : last) {
        const _Num b = _add(m.y, m.height);
        if (b.value() > bottom.value()) {
            bottom = b;
        }
    }
    return {Json(0), _add(bottom, gap).json()};
}

}  // namespace vellorin::utils

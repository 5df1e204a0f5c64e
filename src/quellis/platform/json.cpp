#include "quellis/platform/json.hpp"

#include <cstddef>
#include <string_view>
#include <unordered_map>

namespace quellis {

namespace {

// Beyond this many members out of step, the rest of an object is looked up through a hash map.
constexpr std::size_t FEW_MEMBERS = 8;

bool objects_equal(const Json &a, const Json &b) {
    const auto &x = static_cast<const Json::object_t::Container &>(*a.get_ptr<const Json::object_t *>());
    const auto &y = static_cast<const Json::object_t::Container &>(*b.get_ptr<const Json::object_t *>());
    if (x.size() != y.size())
        return false;
    // Members mostly come in the same order: pair them off while they do.
    std::size_t i = 0;
    for (; i < x.size() && x[i].first == y[i].first; ++i)
        if (!json_values_equal(x[i].second, y[i].second))
            return false;
    if (i == x.size())
        return true;
    // The rest in any order; an object holds each key once.
    const std::size_t rest = x.size() - i;
    if (rest <= FEW_MEMBERS) {
        for (std::size_t k = i; k < x.size(); ++k) {
            std::size_t m = i;
            while (m < y.size() && y[m].first != x[k].first)
                ++m;
            if (m == y.size() || !json_values_equal(x[k].second, y[m].second))
                return false;
        }
        return true;
    }
    std::unordered_map<std::string_view, const Json *> others;
    others.reserve(rest);
    for (std::size_t m = i; m < y.size(); ++m)
        others.emplace(y[m].first, &y[m].second);
    for (std::size_t k = i; k < x.size(); ++k) {
        auto it = others.find(x[k].first);
        if (it == others.end() || !json_values_equal(x[k].second, *it->second))
            return false;
    }
    return true;
}

} // namespace

bool json_values_equal(const Json &a, const Json &b) {
    if (a.is_object() && b.is_object())
        return objects_equal(a, b);
    if (a.is_array() && b.is_array()) {
        if (a.size() != b.size())
            return false;
        for (std::size_t i = 0; i < a.size(); ++i)
            if (!json_values_equal(a[i], b[i]))
                return false;
        return true;
    }
    // Scalars: numbers compare by value (16 equals 16.0), everything else by kind and value.
    return a == b;
}

} // namespace quellis

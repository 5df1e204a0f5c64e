#include "quellis/platform/json.hpp"

#include "hubkit/json_rpc.hpp"

#include <fmt/format.h>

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

// Reads a text without building anything, to tell where and why it is not JSON.
struct JsonFailureFinder {
    using number_integer_t = Json::number_integer_t;
    using number_unsigned_t = Json::number_unsigned_t;
    using number_float_t = Json::number_float_t;
    using string_t = Json::string_t;
    using binary_t = Json::binary_t;

    bool null() { return true; }
    bool boolean(bool) { return true; }
    bool number_integer(number_integer_t) { return true; }
    bool number_unsigned(number_unsigned_t) { return true; }
    bool number_float(number_float_t, const string_t &) { return true; }
    bool string(string_t &) { return true; }
    bool binary(binary_t &) { return true; }
    bool start_object(std::size_t) { return true; }
    bool key(string_t &) { return true; }
    bool end_object() { return true; }
    bool start_array(std::size_t) { return true; }
    bool end_array() { return true; }
    bool parse_error(std::size_t position, const std::string &, const nlohmann::detail::exception &e) {
        byte = position;
        // The library's texts quote what it read last: only their kind is kept.
        number_out_of_range = e.id == 406;
        failed = true;
        return false;
    }

    bool failed = false;
    bool number_out_of_range = false;
    std::size_t byte = 0;
};

} // namespace

Json read_json_text(std::string_view text, const std::string &source, int max_nesting, std::size_t max_bytes) {
    if (text.size() > max_bytes)
        throw JsonTextRefused(fmt::format("{} is larger than {} bytes; it is refused unread", source, max_bytes));
    if (hubkit::nested_deeper_than(text, max_nesting))
        throw JsonTextRefused(
            fmt::format("{} is nested more than {} levels deep; it is refused unread", source, max_nesting));
    if (auto value = parse_json(text))
        return std::move(*value);
    JsonFailureFinder finder;
    Json::sax_parse(text, &finder, nlohmann::detail::input_format_t::json, true, false);
    const std::size_t byte = finder.failed ? finder.byte : text.size();
    throw JsonSyntaxError(fmt::format("{} is not JSON: {} at byte {}", source,
                                      finder.number_out_of_range ? "number overflow" : "parse error", byte),
                          byte);
}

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

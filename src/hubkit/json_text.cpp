#include "hubkit/json_text.hpp"

#include <cmath>
#include <cstddef>
#include <string>
#include <unordered_map>
#include <unordered_set>
#include <utility>
#include <vector>

namespace hubkit {

namespace {

// Objects up to this size look for a repeated key pair by pair; larger ones through a hash set.
constexpr std::size_t SMALL_OBJECT = 8;

// Builds the value from the reader's events. Members are appended to their object without a look-up; end_object
// settles repeated keys.
class Builder {
public:
    using string_t = Json::string_t;
    using binary_t = Json::binary_t;

    explicit Builder(Json &root) : _root(root) {}

    bool null() { return _put(nullptr); }
    bool boolean(bool value) { return _put(value); }
    bool number_integer(Json::number_integer_t value) { return _put(value); }
    bool number_unsigned(Json::number_unsigned_t value) { return _put(value); }
    bool number_float(Json::number_float_t value, const string_t &) { return _put(value); }
    bool string(string_t &value) { return _put(std::move(value)); }
    bool binary(binary_t &value) { return _put(std::move(value)); }

    bool start_object(std::size_t) {
        _stack.push_back(_place(Json(Json::value_t::object)));
        return true;
    }
    bool key(string_t &name) {
        auto &members = static_cast<Json::object_t::Container &>(*_stack.back()->get_ptr<Json::object_t *>());
        members.emplace_back(std::move(name), nullptr);
        _member = &members.back().second;
        return true;
    }
    bool end_object() {
        _settle_repeated_keys(*_stack.back()->get_ptr<Json::object_t *>());
        _stack.pop_back();
        return true;
    }
    bool start_array(std::size_t) {
        _stack.push_back(_place(Json(Json::value_t::array)));
        return true;
    }
    bool end_array() {
        _stack.pop_back();
        return true;
    }
    bool parse_error(std::size_t, const std::string &, const nlohmann::detail::exception &) { return false; }

private:
    template <class V> bool _put(V &&value) {
        _place(Json(std::forward<V>(value)));
        return true;
    }

    // Puts a value where the text has it: the root, the end of the open list or the member named last.
    Json *_place(Json &&value) {
        if (_stack.empty()) {
            _root = std::move(value);
            return &_root;
        }
        Json &open = *_stack.back();
        if (open.is_array()) {
            auto &elements = *open.get_ptr<Json::array_t *>();
            elements.push_back(std::move(value));
            return &elements.back();
        }
        *_member = std::move(value);
        return _member;
    }

    // A key given twice keeps its first place and its last value, as the library's own reader does.
    static void _settle_repeated_keys(Json::object_t &object) {
        auto &members = static_cast<Json::object_t::Container &>(object);
        const std::size_t n = members.size();
        if (n < 2)
            return;
        bool repeated = false;
        if (n <= SMALL_OBJECT) {
            for (std::size_t i = 1; i < n && !repeated; ++i)
                for (std::size_t j = 0; j < i && !repeated; ++j)
                    repeated = members[i].first == members[j].first;
        } else {
            std::unordered_set<std::string_view> seen;
            seen.reserve(n);
            for (const auto &member : members)
                if (!seen.insert(member.first).second) {
                    repeated = true;
                    break;
                }
        }
        if (!repeated)
            return;
        Json::object_t settled;
        auto &out = static_cast<Json::object_t::Container &>(settled);
        std::unordered_map<std::string_view, std::size_t> place;
        for (auto &member : members) {
            auto [it, fresh] = place.emplace(member.first, out.size());
            if (fresh)
                out.emplace_back(member.first, std::move(member.second));
            else
                out[it->second].second = std::move(member.second);
        }
        object.swap(settled);
    }

    Json &_root;
    std::vector<Json *> _stack;
    Json *_member = nullptr;
};

} // namespace

std::optional<Json> parse_json(std::string_view text) {
    Json value;
    Builder builder(value);
    if (!Json::sax_parse(text, &builder, nlohmann::detail::input_format_t::json, true, false))
        return std::nullopt;
    return value;
}

bool identical(const Json &a, const Json &b) {
    if (a.type() != b.type())
        return false;
    switch (a.type()) {
    case Json::value_t::object: {
        const auto &x = static_cast<const Json::object_t::Container &>(*a.get_ptr<const Json::object_t *>());
        const auto &y = static_cast<const Json::object_t::Container &>(*b.get_ptr<const Json::object_t *>());
        if (x.size() != y.size())
            return false;
        for (std::size_t i = 0; i < x.size(); ++i)
            if (x[i].first != y[i].first || !identical(x[i].second, y[i].second))
                return false;
        return true;
    }
    case Json::value_t::array: {
        const auto &x = *a.get_ptr<const Json::array_t *>();
        const auto &y = *b.get_ptr<const Json::array_t *>();
        if (x.size() != y.size())
            return false;
        for (std::size_t i = 0; i < x.size(); ++i)
            if (!identical(x[i], y[i]))
                return false;
        return true;
    }
    case Json::value_t::number_float: {
        double x = a.get<double>(), y = b.get<double>();
        return x == y && std::signbit(x) == std::signbit(y);
    }
    default:
        return a == b;
    }
}

} // namespace hubkit

#include "hubkit/json_text.hpp"

#include <cmath>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <string>
#include <unordered_map>
#include <utility>
#include <vector>

namespace hubkit {

namespace {

// Objects up to this size look for a repeated key pair by pair; larger ones through a hash table.
constexpr std::size_t SMALL_OBJECT = 8;

using Member = std::pair<std::string, Json>;

// True when two members of `members` share a key. Linear: a flat open-addressing table of member positions.
bool has_repeated_key(const std::vector<Member> &members) {
    const std::size_t n = members.size();
    if (n <= SMALL_OBJECT) {
        for (std::size_t i = 1; i < n; ++i)
            for (std::size_t j = 0; j < i; ++j)
                if (members[i].first == members[j].first)
                    return true;
        return false;
    }
    std::size_t size = 16;
    while (size < 2 * n)
        size *= 2;
    std::vector<std::uint32_t> table(size, 0); // member position + 1; 0: free
    const std::hash<std::string_view> hash;
    for (std::size_t i = 0; i < n; ++i) {
        std::size_t slot = hash(members[i].first) & (size - 1);
        while (table[slot] != 0) {
            if (members[table[slot] - 1].first == members[i].first)
                return true;
            slot = (slot + 1) & (size - 1);
        }
        table[slot] = static_cast<std::uint32_t>(i + 1);
    }
    return false;
}

// Builds the value from the reader's events. An object's members are collected as they come, without a look-up,
// and moved into the object once it ends, its repeated keys settled then.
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
        _stack.push_back({_place(Json(Json::value_t::object)), _open_objects++});
        if (_members.size() < _open_objects)
            _members.emplace_back();
        return true;
    }
    bool key(string_t &name) {
        auto &members = _members[_stack.back().members];
        members.emplace_back(std::move(name), nullptr);
        return true;
    }
    bool end_object() {
        auto &members = _members[_stack.back().members];
        auto &object = static_cast<Json::object_t::Container &>(*_stack.back().value->get_ptr<Json::object_t *>());
        if (!has_repeated_key(members)) {
            object.reserve(members.size());
            for (auto &member : members)
                object.emplace_back(std::move(member.first), std::move(member.second));
        } else {
            // A key given twice keeps its first place and its last value, as the library's own reader does.
            std::unordered_map<std::string_view, std::size_t> place;
            for (auto &member : members) {
                auto [it, fresh] = place.emplace(member.first, object.size());
                if (fresh)
                    object.emplace_back(member.first, std::move(member.second));
                else
                    object[it->second].second = std::move(member.second);
            }
        }
        members.clear();
        --_open_objects;
        _stack.pop_back();
        return true;
    }
    bool start_array(std::size_t) {
        _stack.push_back({_place(Json(Json::value_t::array)), 0});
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
        const Open &open = _stack.back();
        if (open.value->is_array()) {
            auto &elements = *open.value->get_ptr<Json::array_t *>();
            elements.push_back(std::move(value));
            return &elements.back();
        }
        Json &member = _members[open.members].back().second;
        member = std::move(value);
        return &member;
    }

    // An open list or object; an object's members are collected in _members[members].
    struct Open {
        Json *value;
        std::size_t members;
    };

    Json &_root;
    std::vector<Open> _stack;
    // The members of the open objects, by depth among them; kept with their capacity for the next objects.
    std::vector<std::vector<Member>> _members;
    std::size_t _open_objects = 0;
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

#include "hubkit/json_text.hpp"

#include <algorithm>
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <unordered_map>
#include <utility>
#include <vector>

namespace hubkit {

namespace {

// Objects up to this size look for a repeated key pair by pair; larger ones through a hash table.
constexpr std::size_t SMALL_OBJECT = 8;

// From this length on a text's lists and objects are counted before it is read, so that each gets its room once:
// grown by doubling, a long list would hold up to twice its room, and three times while it moves.
constexpr std::size_t COUNTED_TEXT = 64 * std::size_t{1024};
// Lists and objects up to this size are not counted: the room they might waste is small.
constexpr std::uint32_t UNCOUNTED_SIZE = 16;

using Container = Json::object_t::Container;

// True when two members of `members` share a key. Linear: a flat open-addressing table of member positions.
bool has_repeated_key(const Container &members) {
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

// A key given twice keeps its first place and its last value, as the library's own reader does.
void settle_repeated_keys(Container &members) {
    Container settled;
    settled.reserve(members.size());
    std::unordered_map<std::string_view, std::size_t> place;
    for (auto &member : members) {
        auto [it, fresh] = place.emplace(member.first, settled.size());
        if (fresh)
            settled.emplace_back(member.first, std::move(member.second));
        else
            settled[it->second].second = std::move(member.second);
    }
    place.clear();
    members = std::move(settled);
}

// The sizes of the larger lists and objects of `text` (elements, members), by the order of their opening brackets
// (0 for the first): (order, size) pairs in that order, the small ones left out. Right only for a text that is
// JSON; the reader takes them as the room to make, never as the truth.
std::vector<std::pair<std::uint32_t, std::uint32_t>> large_container_sizes(std::string_view text) {
    std::vector<std::pair<std::uint32_t, std::uint32_t>> large;
    struct Open {
        std::uint32_t order;
        std::uint32_t size;
        bool empty;
    };
    std::vector<Open> open;
    std::uint32_t opened = 0;
    const std::size_t n = text.size();
    auto child = [&] {
        if (!open.empty() && open.back().empty) {
            open.back().empty = false;
            open.back().size = 1;
        }
    };
    for (std::size_t i = 0; i < n; ++i) {
        switch (text[i]) {
        case '"':
            child();
            for (++i; i < n && text[i] != '"'; ++i)
                if (text[i] == '\\')
                    ++i;
            break;
        case '[':
        case '{':
            child();
            open.push_back({opened++, 0, true});
            break;
        case ']':
        case '}':
            if (!open.empty()) {
                if (open.back().size > UNCOUNTED_SIZE)
                    large.emplace_back(open.back().order, open.back().size);
                open.pop_back();
            }
            break;
        case ',':
            if (!open.empty())
                ++open.back().size;
            break;
        case ' ':
        case '\t':
        case '\n':
        case '\r':
        case ':':
            break;
        default:
            child();
        }
    }
    std::sort(large.begin(), large.end());
    return large;
}

// Builds the value from the reader's events. An object's members are put in as they come, without a look-up; its
// repeated keys are settled once it ends. Lists and objects whose sizes are known get their room at once.
class Builder {
public:
    using string_t = Json::string_t;
    using binary_t = Json::binary_t;

    Builder(Json &root, std::vector<std::pair<std::uint32_t, std::uint32_t>> sizes)
        : _root(root), _sizes(std::move(sizes)) {}

    bool null() { return _put(nullptr); }
    bool boolean(bool value) { return _put(value); }
    bool number_integer(Json::number_integer_t value) { return _put(value); }
    bool number_unsigned(Json::number_unsigned_t value) { return _put(value); }
    bool number_float(Json::number_float_t value, const string_t &) { return _put(value); }
    bool string(string_t &value) { return _put(std::move(value)); }
    bool binary(binary_t &value) { return _put(std::move(value)); }

    bool start_object(std::size_t) {
        Json *object = _place(Json(Json::value_t::object));
        if (const auto size = _known_size())
            _members_of(*object).reserve(*size);
        _stack.push_back(object);
        return true;
    }
    bool key(string_t &name) {
        _members_of(*_stack.back()).emplace_back(std::move(name), nullptr);
        return true;
    }
    bool end_object() {
        Container &members = _members_of(*_stack.back());
        if (has_repeated_key(members))
            settle_repeated_keys(members);
        _stack.pop_back();
        return true;
    }
    bool start_array(std::size_t) {
        Json *array = _place(Json(Json::value_t::array));
        if (const auto size = _known_size())
            array->get_ptr<Json::array_t *>()->reserve(*size);
        _stack.push_back(array);
        return true;
    }
    bool end_array() {
        _stack.pop_back();
        return true;
    }
    bool parse_error(std::size_t, const std::string &, const nlohmann::detail::exception &) { return false; }

private:
    static Container &_members_of(Json &object) {
        return static_cast<Container &>(*object.get_ptr<Json::object_t *>());
    }

    // The counted size of the list or object opening now, when it is a large one.
    std::optional<std::uint32_t> _known_size() {
        const std::uint32_t order = _opened++;
        if (_next < _sizes.size() && _sizes[_next].first == order)
            return _sizes[_next++].second;
        return std::nullopt;
    }

    template <class V> bool _put(V &&value) {
        _place(Json(std::forward<V>(value)));
        return true;
    }

    // Puts a value where the text has it: the root, the end of the open list or the member named last. An open
    // list or object is always the last value of the one around it, so the places kept on the stack stay put.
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
        Json &member = _members_of(open).back().second;
        member = std::move(value);
        return &member;
    }

    Json &_root;
    // The open lists and objects, innermost last.
    std::vector<Json *> _stack;
    std::vector<std::pair<std::uint32_t, std::uint32_t>> _sizes;
    std::size_t _next = 0;
    std::uint32_t _opened = 0;
};

} // namespace

std::optional<Json> parse_json(std::string_view text) {
    Json value;
    Builder builder(value, text.size() >= COUNTED_TEXT ? large_container_sizes(text)
                                                       : std::vector<std::pair<std::uint32_t, std::uint32_t>>{});
    if (!Json::sax_parse(text, &builder, nlohmann::detail::input_format_t::json, true, false))
        return std::nullopt;
    // Moved, not copied: a copy would cost the whole value once more.
    return std::optional<Json>(std::move(value));
}

void dismantle(Json &value) {
    // Depth first with a stack of the open lists and objects and the next child of each: as deep as the value, never
    // as wide.
    struct Open {
        Json *value;
        std::size_t next;
    };
    std::vector<Open> open;
    if (value.is_array() || value.is_object())
        open.push_back({&value, 0});
    while (!open.empty()) {
        Json &current = *open.back().value;
        const bool array = current.is_array();
        auto *elements = array ? current.get_ptr<Json::array_t *>() : nullptr;
        auto *members = array ? nullptr : &static_cast<Container &>(*current.get_ptr<Json::object_t *>());
        const std::size_t size = array ? elements->size() : members->size();
        Json *inner = nullptr;
        while (inner == nullptr && open.back().next < size) {
            Json &child = array ? (*elements)[open.back().next] : (*members)[open.back().next].second;
            ++open.back().next;
            if ((child.is_array() || child.is_object()) && !child.empty())
                inner = &child;
        }
        if (inner != nullptr) {
            open.push_back({inner, 0});
            continue;
        }
        // Every child is a plain value or empty by now: going costs nothing more.
        if (array)
            elements->clear();
        else
            members->clear();
        open.pop_back();
    }
}

std::shared_ptr<const Json> share(Json value) {
    return std::shared_ptr<const Json>(new Json(std::move(value)), [](const Json *shared) {
        auto *owned = const_cast<Json *>(shared);
        dismantle(*owned);
        delete owned;
    });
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

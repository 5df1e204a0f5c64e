#pragma once
// Configuration entries keyed by thing id, in the order in which the ids first appeared in the hub's list.
// Two maps are equal when they hold the same ids with equal entries, whatever their order; raw JSON entries
// compare as maps too (member order does not matter), nested values in full.
#include "quellis/errors.hpp"
#include "quellis/logging_helpers.hpp"
#include "quellis/platform/json.hpp"

#include <cstddef>
#include <exception>
#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace quellis {

// JSON equality where objects compare as maps (member order ignored) and arrays element by element in order.
bool json_equal_unordered(const Json &a, const Json &b);

inline bool config_value_equal(const Json &a, const Json &b) {
    return json_equal_unordered(a, b);
}
template <class V> bool config_value_equal(const V &a, const V &b) {
    return a == b;
}

template <class V> class KeyedConfigs {
public:
    using value_type = std::pair<std::string, V>;
    using const_iterator = typename std::vector<value_type>::const_iterator;

    // Adds the entry at the end, or replaces the value of an id already held in its place.
    void put(const std::string &id, V value) {
        for (auto &item : _items)
            if (item.first == id) {
                item.second = std::move(value);
                return;
            }
        _items.emplace_back(id, std::move(value));
    }

    const V *find(const std::string &id) const {
        for (auto &item : _items)
            if (item.first == id)
                return &item.second;
        return nullptr;
    }
    bool contains(const std::string &id) const { return find(id) != nullptr; }
    const V &at(const std::string &id) const {
        if (auto v = find(id))
            return *v;
        throw KeyError("No configuration for thing " + cut_text(id));
    }

    std::vector<std::string> keys() const {
        std::vector<std::string> out;
        out.reserve(_items.size());
        for (auto &item : _items)
            out.push_back(item.first);
        return out;
    }

    std::size_t size() const { return _items.size(); }
    bool empty() const { return _items.empty(); }
    const value_type &front() const { return _items.front(); }
    const_iterator begin() const { return _items.begin(); }
    const_iterator end() const { return _items.end(); }

    friend bool operator==(const KeyedConfigs &a, const KeyedConfigs &b) {
        if (a.size() != b.size())
            return false;
        for (auto &[id, value] : a._items) {
            auto other = b.find(id);
            if (!other || !config_value_equal(value, *other))
                return false;
        }
        return true;
    }

private:
    std::vector<value_type> _items;
};

// Raw entries of a kind of which only the first is used, and that first entry read into its record R (or a record
// with all defaults when there are none). The record is read at the first access after the entries changed and
// kept until they change again; a read that fails throws the same error at every access until then. put and
// assignment, the only changes, both drop the record read.
template <class R> class FirstRecordConfigs : public KeyedConfigs<Json> {
public:
    void put(const std::string &id, Json entry) {
        KeyedConfigs<Json>::put(id, std::move(entry));
        _forget();
    }
    FirstRecordConfigs &operator=(KeyedConfigs<Json> entries) {
        KeyedConfigs<Json>::operator=(std::move(entries));
        _forget();
        return *this;
    }

    // Valid until the entries change.
    const R &first_record() const {
        if (!_record && !_error) {
            try {
                _record = empty() ? R{} : R::from_json(front().second);
            } catch (const Error &) {
                _error = std::current_exception();
            }
        }
        if (_error)
            std::rethrow_exception(_error);
        return *_record;
    }

private:
    void _forget() {
        _record.reset();
        _error = nullptr;
    }

    mutable std::optional<R> _record;
    mutable std::exception_ptr _error;
};

} // namespace quellis

#pragma once
// Typed records from hub JSON.
//
// Every record the daemon reads from the hub (configuration records, state values, device state records) is a
// plain struct whose fields have declared C++ types. This module turns one JSON object into such a struct and
// back, with one set of rules for the whole daemon:
//
//   declared type        accepted JSON
//   bool                 true / false only
//   int, long long       an integer, or a real without fraction (16.0 -> 16); anything else is refused
//   double               any number; an integer becomes the equal real (0 -> 0.0)
//   std::string          a string only
//   Json                 any value, kept as received (null included)
//   ObjectValue (field_as) an object, kept whole
//   std::optional<T>     null -> empty, otherwise T's rule
//   std::vector<T>       an array, each element by T's rule
//   a record R           an object, through R::from_json (R declares `static const Schema<R> &schema()`)
//   an enum E            whatever Converter<E> (declared beside the enum) accepts
//
// A value that does not fit is a TypeError naming the field ("ChargingConfiguration.priceThreshold: expected a
// real number, got a string"). An absent optional member leaves the field as the record's default; an absent
// required member is a TypeError. What happens with members the record does not declare and with null for a
// field that cannot hold none is a per-record policy (SchemaOptions).
//
// Usage, one table per record kind:
//
//   struct FooState { double value{}; std::optional<std::string> id;
//       static const json_convert::Schema<FooState> &schema();
//       static FooState from_json(const Json &j) { return schema().build(j); } };
//
//   const json_convert::Schema<FooState> &FooState::schema() {
//       static const auto s = json_convert::Schema<FooState>("FooState")
//                                 .field("value", &FooState::value, json_convert::Presence::required)
//                                 .field("id", &FooState::id);
//       return s;
//   }
//
// The schema also writes a record back as JSON (members in declaration order), gives its text form
// ("FooState(value=1.5, id=None)") and answers whether a name is declared. For hand-written readers the free
// helpers convert<T>, get_required<T> and get_optional<T> apply the same rules to a single value.
//
// Comparing a converted value with a raw JSON value: Converter<T>::to_json(x) == raw compares numbers by value
// (50.0 equals 50), texts exactly and objects member by member.
#include "quellis/errors.hpp"
#include "quellis/logging_helpers.hpp"
#include "quellis/platform/json.hpp"

#include <cmath>
#include <cstdint>
#include <functional>
#include <limits>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
#include <unordered_map>
#include <utility>
#include <vector>

namespace quellis::json_convert {

// "a string", "an integer", "a real number", "null", ... for error messages.
std::string kind_name(const Json &value);
// Throws TypeError "<where>: expected <expected>, got <kind of value>".
[[noreturn]] void fail(const std::string &where, const std::string &expected, const Json &got);

// The text forms of values in records and log messages: True/False, None, 'text', 1.5, 2.0. A text is cut as every
// quoted value is (cut_text).
void repr_text(std::string &out, std::string_view text);
void repr_real(std::string &out, double value);
void repr_json(std::string &out, const Json &value);

// ---------------------------------------------------------------------------------------------------------------
// Converters: one per declared type. from_json(value, where) converts or throws; to_json writes back; repr appends
// the text form; accepts_null says whether JSON null is a valid value of the type.

template <typename T, typename Enable = void> struct Converter; // no rule for T: compile error

template <> struct Converter<bool> {
    static constexpr bool accepts_null = false;
    static bool from_json(const Json &v, const std::string &where) {
        if (!v.is_boolean())
            fail(where, "a truth value", v);
        return v.get<bool>();
    }
    static Json to_json(bool x) { return x; }
    static void repr(std::string &out, bool x) { out += x ? "True" : "False"; }
};

template <typename I>
struct Converter<I, std::enable_if_t<std::is_integral_v<I> && !std::is_same_v<I, bool> && std::is_signed_v<I>>> {
    static constexpr bool accepts_null = false;
    static I from_json(const Json &v, const std::string &where) {
        constexpr auto lo = std::numeric_limits<I>::min();
        constexpr auto hi = std::numeric_limits<I>::max();
        if (v.is_number_integer() && !v.is_number_unsigned()) {
            auto x = v.get<std::int64_t>();
            if (x < static_cast<std::int64_t>(lo) || x > static_cast<std::int64_t>(hi))
                fail(where, "an integer in range", v);
            return static_cast<I>(x);
        }
        if (v.is_number_unsigned()) {
            auto x = v.get<std::uint64_t>();
            if (x > static_cast<std::uint64_t>(hi))
                fail(where, "an integer in range", v);
            return static_cast<I>(x);
        }
        if (v.is_number_float()) {
            double d = v.get<double>();
            // Only whole reals count as integers; the bounds keep the cast defined.
            if (!std::isfinite(d) || std::trunc(d) != d || d < static_cast<double>(lo) || d >= -static_cast<double>(lo))
                fail(where, "an integer", v);
            return static_cast<I>(d);
        }
        fail(where, "an integer", v);
    }
    static Json to_json(I x) { return x; }
    static void repr(std::string &out, I x) { out += std::to_string(x); }
};

template <> struct Converter<double> {
    static constexpr bool accepts_null = false;
    static double from_json(const Json &v, const std::string &where) {
        if (!v.is_number())
            fail(where, "a real number", v);
        return v.get<double>();
    }
    static Json to_json(double x) { return x; }
    static void repr(std::string &out, double x) { repr_real(out, x); }
};

template <> struct Converter<std::string> {
    static constexpr bool accepts_null = false;
    static std::string from_json(const Json &v, const std::string &where) {
        if (!v.is_string())
            fail(where, "a string", v);
        return v.get<std::string>();
    }
    static Json to_json(const std::string &x) { return x; }
    static void repr(std::string &out, const std::string &x) { repr_text(out, x); }
};

// Any JSON value, kept unconverted.
template <> struct Converter<Json> {
    static constexpr bool accepts_null = true;
    static Json from_json(const Json &v, const std::string &) { return v; }
    static Json to_json(const Json &x) { return x; }
    static void repr(std::string &out, const Json &x) { repr_json(out, x); }
};

// A JSON object kept whole (a dictionary of text keys and any values). Use with Schema::field_as on a Json field.
struct ObjectValue {
    static constexpr bool accepts_null = false;
    static Json from_json(const Json &v, const std::string &where) {
        if (!v.is_object())
            fail(where, "an object", v);
        return v;
    }
    static Json to_json(const Json &x) { return x; }
    static void repr(std::string &out, const Json &x) { repr_json(out, x); }
};

template <typename T> struct Converter<std::optional<T>> {
    static constexpr bool accepts_null = true;
    static std::optional<T> from_json(const Json &v, const std::string &where) {
        if (v.is_null())
            return std::nullopt;
        return Converter<T>::from_json(v, where);
    }
    static Json to_json(const std::optional<T> &x) { return x ? Converter<T>::to_json(*x) : Json(nullptr); }
    static void repr(std::string &out, const std::optional<T> &x) {
        if (x)
            Converter<T>::repr(out, *x);
        else
            out += "None";
    }
};

template <typename T> struct Converter<std::vector<T>> {
    static constexpr bool accepts_null = false;
    static std::vector<T> from_json(const Json &v, const std::string &where) {
        if (!v.is_array())
            fail(where, "a list", v);
        std::vector<T> out;
        out.reserve(v.size());
        for (std::size_t i = 0; i < v.size(); ++i)
            out.push_back(Converter<T>::from_json(v[i], where + "[" + std::to_string(i) + "]"));
        return out;
    }
    static Json to_json(const std::vector<T> &x) {
        Json out = Json::array();
        for (const auto &e : x)
            out.push_back(Converter<T>::to_json(e));
        return out;
    }
    static void repr(std::string &out, const std::vector<T> &x) {
        out += '[';
        for (std::size_t i = 0; i < x.size(); ++i) {
            if (i)
                out += ", ";
            Converter<T>::repr(out, x[i]);
        }
        out += ']';
    }
};

// Records: any type with `static const Schema<R> &schema()` and `static R from_json(const Json &)`.
template <typename R> struct Converter<R, std::void_t<decltype(R::schema())>> {
    static constexpr bool accepts_null = false;
    static R from_json(const Json &v, const std::string &where) {
        if (!v.is_object())
            fail(where, "an object", v);
        try {
            return R::from_json(v);
        } catch (const TypeError &e) {
            // Say where the nested record sits: "Outer.items[0]: Inner: missing required member ..."
            throw TypeError(where + ": " + e.what());
        }
    }
    static Json to_json(const R &x) { return R::schema().to_json(x); }
    static void repr(std::string &out, const R &x) { out += R::schema().repr(x); }
};

// ---------------------------------------------------------------------------------------------------------------
// Free helpers for single values.

template <typename T> T convert(const Json &value, const std::string &where) {
    return Converter<T>::from_json(value, where);
}

// Member `name` of `obj`, converted; absent member -> TypeError "<kind>: missing required member "<name>"".
template <typename T> T get_required(const Json &obj, const std::string &name, const std::string &kind) {
    auto it = obj.find(name);
    if (it == obj.end())
        throw TypeError(kind + ": missing required member \"" + name + "\"");
    return Converter<T>::from_json(*it, kind + "." + name);
}

// Member `name` of `obj`, converted; absent member -> `fallback`.
template <typename T> T get_optional(const Json &obj, const std::string &name, const std::string &kind, T fallback) {
    auto it = obj.find(name);
    if (it == obj.end())
        return fallback;
    return Converter<T>::from_json(*it, kind + "." + name);
}

// Text form of any convertible value (records: "Kind(field=value, ...)").
template <typename T> std::string repr(const T &value) {
    std::string out;
    Converter<T>::repr(out, value);
    return out;
}

// ---------------------------------------------------------------------------------------------------------------
// Schema: the field table of one record kind.

enum class Presence {
    optional, // absent member: the field keeps the record's default
    required, // absent member: TypeError
};

// Members of the JSON object that the record does not declare.
enum class UnknownMembers {
    ignore,    // dropped silently (state values, device state records, EmsConfiguration)
    warn_once, // dropped, with one WARNING per record kind and member name in the process (configuration records)
    reject,    // TypeError
};

// JSON null for a field whose type cannot hold none (not std::optional, not Json).
enum class NullValues {
    reject,    // TypeError (state values: a typed value of null is not a value)
    warn_once, // the field keeps its default, with one WARNING per record kind and member name in the process
};

struct SchemaOptions {
    UnknownMembers unknown = UnknownMembers::ignore;
    NullValues nulls = NullValues::reject;
    std::string logger = "quellis"; // where the warn_once messages go
};

template <typename Record> class Schema {
public:
    explicit Schema(std::string kind, SchemaOptions options = {})
        : _kind(std::move(kind)), _options(std::move(options)) {}

    // Declares field `name` (the JSON member name) stored in `member` (which may belong to a base of Record).
    template <typename T, typename Owner>
    Schema &field(std::string name, T Owner::*member, Presence presence = Presence::optional) {
        return field_as<Converter<T>>(std::move(name), member, presence);
    }

    // The same with an explicit converter (e.g. ObjectValue for a Json field that must be an object).
    template <typename Conv, typename T, typename Owner>
    // NOLINTNEXTLINE(performance-unnecessary-value-param): moved into the field, which the check does not see here.
    Schema &field_as(std::string name, T Owner::*member, Presence presence = Presence::optional) {
        static_assert(std::is_base_of_v<Owner, Record>, "member must belong to the record or a base of it");
        T Record::*m = member;
        Field f;
        f.name = std::move(name);
        f.where = _kind + "." + f.name;
        f.presence = presence;
        f.accepts_null = Conv::accepts_null;
        f.read = [m](Record &r, const Json &v, const std::string &where) { r.*m = Conv::from_json(v, where); };
        f.write = [m](const Record &r) { return Json(Conv::to_json(r.*m)); };
        f.repr = [m](std::string &out, const Record &r) { Conv::repr(out, r.*m); };
        f.slot = _index.emplace(f.name, _fields.size()).first->second;
        _fields.push_back(std::move(f));
        return *this;
    }

    // Overwrites the fields whose members `obj` carries; checks required members and unknown members. Linear in the
    // members and fields: a large object's members are matched to the fields in one pass.
    void read_into(Record &record, const Json &obj) const {
        if (!obj.is_object())
            fail(_kind, "an object", obj);
        std::vector<const Json *> members;
        if (obj.size() > FEW_MEMBERS) {
            members.assign(_fields.size(), nullptr);
            for (auto it = obj.begin(); it != obj.end(); ++it)
                if (auto f = _index.find(it.key()); f != _index.end())
                    members[f->second] = &it.value();
        }
        for (const Field &f : _fields) {
            const Json *value = nullptr;
            if (!members.empty()) {
                value = members[f.slot];
            } else if (auto it = obj.find(f.name); it != obj.end()) {
                value = &*it;
            }
            if (value == nullptr) {
                if (f.presence == Presence::required)
                    throw TypeError(_kind + ": missing required member \"" + f.name + "\"");
                continue;
            }
            if (value->is_null() && !f.accepts_null) {
                if (_options.nulls == NullValues::reject || f.presence == Presence::required)
                    fail(f.where, "a value", *value);
                std::string def;
                f.repr(def, record);
                warn_once(_options.logger, _kind + "\x1fnull\x1f" + f.name,
                          _kind + ": member \"" + f.name + "\" is null; using the default " + def);
                continue;
            }
            f.read(record, *value, f.where);
        }
        if (_options.unknown == UnknownMembers::ignore)
            return;
        for (auto it = obj.begin(); it != obj.end(); ++it) {
            if (declares(it.key()))
                continue;
            if (_options.unknown == UnknownMembers::reject)
                throw TypeError(_kind + ": unexpected member \"" + cut_text(it.key()) + "\"");
            warn_once(_options.logger, _kind + "\x1funknown\x1f" + it.key(),
                      _kind + ": ignoring member \"" + cut_text(it.key()) + "\" that this version does not know");
        }
    }

    // A default record with the members of `obj` applied.
    Record build(const Json &obj) const {
        Record r{};
        read_into(r, obj);
        return r;
    }

    // The record as a JSON object, members in declaration order.
    Json to_json(const Record &record) const {
        Json out = Json::object();
        for (const auto &f : _fields)
            out[f.name] = f.write(record);
        return out;
    }

    // "Kind(name=value, ...)" in declaration order, values in the text forms above (repr_text, repr_real, ...).
    std::string repr(const Record &record) const {
        std::string out = _kind + "(";
        for (std::size_t i = 0; i < _fields.size(); ++i) {
            if (i)
                out += ", ";
            out += _fields[i].name;
            out += '=';
            _fields[i].repr(out, record);
        }
        out += ')';
        return out;
    }

    bool declares(std::string_view name) const { return _index.find(name) != _index.end(); }

    std::vector<std::string> names() const {
        std::vector<std::string> out;
        for (const auto &f : _fields)
            out.push_back(f.name);
        return out;
    }

    const std::string &kind() const { return _kind; }
    const SchemaOptions &options() const { return _options; }

private:
    // Up to this many members, a field's member is looked up in the object; beyond, the members are matched once.
    static constexpr std::size_t FEW_MEMBERS = 8;

    struct NameHash {
        using is_transparent = void;
        std::size_t operator()(std::string_view name) const { return std::hash<std::string_view>{}(name); }
    };
    struct Field {
        std::string name;
        std::string where;    // "Kind.name", for errors
        std::size_t slot = 0; // the place of the first field of this name
        Presence presence = Presence::optional;
        bool accepts_null = false;
        std::function<void(Record &, const Json &, const std::string &)> read;
        std::function<Json(const Record &)> write;
        std::function<void(std::string &, const Record &)> repr;
    };
    std::string _kind;
    SchemaOptions _options;
    std::vector<Field> _fields;
    std::unordered_map<std::string, std::size_t, NameHash, std::equal_to<>> _index; // field name -> place
};

} // namespace quellis::json_convert

namespace quellis {
// A value as the log records show it (json_convert::repr): True, 16, 16.0, 'text', None.
template <typename T> std::string text(const T &value) {
    return json_convert::repr(value);
}
} // namespace quellis

#pragma once
// State value records: one hub state of a thing as the hub reports it,
//   {"filter": "StateValueFilterNone", "stateTypeId": "<uuid>", "value": 50}
// with "minValue"/"maxValue" for states that have a range.
//
// Every field of a device state record is one of the typed variants below. Each variant is built from the hub's
// object with from_json: every declared member must be present, `value` is converted to the variant's type
// (integer from a whole number, 16.0 -> 16; real from any number, 0 -> 0.0; truth value from true/false; text
// from a string; dictionary from an object), and members the variant does not declare are dropped. A missing
// member, a null value or a value that does not convert is a TypeError naming the member; nothing is logged.
//
// Devices write a state with its stateTypeId as the action type id; `filter` is carried and read by nothing.
#include "quellis/platform/json.hpp"
#include "quellis/platform/json_convert.hpp"

#include <string>

namespace quellis {

// The untyped record: `value` is any JSON value, kept as received (null included).
struct StateVal {
    Json value{};
    std::string filter{};
    std::string stateTypeId{};

    bool operator==(const StateVal &) const = default;
    static const json_convert::Schema<StateVal> &schema();
    static StateVal from_json(const Json &j);
};

struct BoolStateVal {
    bool value = false;
    std::string filter{};
    std::string stateTypeId{};

    bool operator==(const BoolStateVal &) const = default;
    static const json_convert::Schema<BoolStateVal> &schema();
    static BoolStateVal from_json(const Json &j);
};

struct IntStateVal {
    long long value = 0;
    std::string filter{};
    std::string stateTypeId{};

    bool operator==(const IntStateVal &) const = default;
    static const json_convert::Schema<IntStateVal> &schema();
    static IntStateVal from_json(const Json &j);
};

struct StrStateVal {
    std::string value{};
    std::string filter{};
    std::string stateTypeId{};

    bool operator==(const StrStateVal &) const = default;
    static const json_convert::Schema<StrStateVal> &schema();
    static StrStateVal from_json(const Json &j);
};

struct FloatStateVal {
    double value = 0.0;
    std::string filter{};
    std::string stateTypeId{};

    bool operator==(const FloatStateVal &) const = default;
    static const json_convert::Schema<FloatStateVal> &schema();
    static FloatStateVal from_json(const Json &j);
};

// `value` is a JSON object (text keys, any values), kept whole.
struct DictStateVal {
    Json value = Json::object();
    std::string filter{};
    std::string stateTypeId{};

    bool operator==(const DictStateVal &) const = default;
    static const json_convert::Schema<DictStateVal> &schema();
    static DictStateVal from_json(const Json &j);
};

// A state with a lower bound only.
struct IntMinStateVal {
    long long value = 0;
    std::string filter{};
    std::string stateTypeId{};
    long long minValue = 0;

    bool operator==(const IntMinStateVal &) const = default;
    static const json_convert::Schema<IntMinStateVal> &schema();
    static IntMinStateVal from_json(const Json &j);
};

// A value outside minValue..maxValue stays as the hub reported it.
struct IntRangeStateVal {
    long long value = 0;
    std::string filter{};
    std::string stateTypeId{};
    long long maxValue = 0;
    long long minValue = 0;

    bool operator==(const IntRangeStateVal &) const = default;
    static const json_convert::Schema<IntRangeStateVal> &schema();
    static IntRangeStateVal from_json(const Json &j);
};

struct FloatRangeStateVal {
    double value = 0.0;
    std::string filter{};
    std::string stateTypeId{};
    double maxValue = 0.0;
    double minValue = 0.0;

    bool operator==(const FloatRangeStateVal &) const = default;
    static const json_convert::Schema<FloatRangeStateVal> &schema();
    static FloatRangeStateVal from_json(const Json &j);
};

} // namespace quellis

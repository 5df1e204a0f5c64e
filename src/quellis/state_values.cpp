/*
 * Turns the hub's JSON object for one state into a typed record by means of a field table per
 * record type. A from_json call fetches the table of its type through schema(), which builds it on
 * first use and hands out the same one afterwards, and the table's build() checks and converts the
 * members. The tables start from base_schema and add their bounds where the record has them; the
 * dictionary record spells out its own, because its value is converted in another way.
 */
#include "quellis/state_values.hpp"

namespace quellis {

using json_convert::NullValues;
using json_convert::ObjectValue;
using json_convert::Presence;
using json_convert::Schema;
using json_convert::SchemaOptions;
using json_convert::UnknownMembers;

namespace {

// The hub adds members freely ("minValue" on a plain state, new keys): they are dropped without a word.
// Every declared member is required, and null is no value of a typed variant.
SchemaOptions state_options() {
    return SchemaOptions{UnknownMembers::ignore, NullValues::reject, "quellis.state_values"};
}

// value, filter, stateTypeId: the three members every variant starts with.
template <typename R> Schema<R> base_schema(const char *kind) {
    // R must have members with these three names, and the type of R::value selects the conversion.
    // The chain's temporary ends with this statement, so the table leaves by value, moved out
    // instead of copied.
    return std::move(Schema<R>(kind, state_options())
                         .field("value", &R::value, Presence::required)
                         .field("filter", &R::filter, Presence::required)
                         .field("stateTypeId", &R::stateTypeId, Presence::required));
}

} // namespace

// A conversion error from build() passes through to the caller; no half-filled record is returned.
#define QUELLIS_STATE_VAL_FROM_JSON(R)                                                                                 \
    R R::from_json(const Json &j) {                                                                                    \
        return schema().build(j);                                                                                      \
    }

const Schema<StateVal> &StateVal::schema() {
    // A local static is set up once, even when two threads make the first call together, so the
    // returned reference stays valid and can be kept.
    static const auto s = base_schema<StateVal>("StateVal");
    return s;
}
QUELLIS_STATE_VAL_FROM_JSON(StateVal)

const Schema<BoolStateVal> &BoolStateVal::schema() {
    static const auto s = base_schema<BoolStateVal>("BoolStateVal");
    return s;
}
QUELLIS_STATE_VAL_FROM_JSON(BoolStateVal)

const Schema<IntStateVal> &IntStateVal::schema() {
    static const auto s = base_schema<IntStateVal>("IntStateVal");
    return s;
}
QUELLIS_STATE_VAL_FROM_JSON(IntStateVal)

const Schema<StrStateVal> &StrStateVal::schema() {
    static const auto s = base_schema<StrStateVal>("StrStateVal");
    return s;
}
QUELLIS_STATE_VAL_FROM_JSON(StrStateVal)

const Schema<FloatStateVal> &FloatStateVal::schema() {
    static const auto s = base_schema<FloatStateVal>("FloatStateVal");
    return s;
}
QUELLIS_STATE_VAL_FROM_JSON(FloatStateVal)

const Schema<DictStateVal> &DictStateVal::schema() {
    using R = DictStateVal;
    // StateVal::value is a Json too, so the member's type cannot ask for an object; ObjectValue
    // does. A value of 50 passes as a StateVal and is refused here.
    static const auto s = Schema<R>("DictStateVal", state_options())
                              .field_as<ObjectValue>("value", &R::value, Presence::required)
                              .field("filter", &R::filter, Presence::required)
                              .field("stateTypeId", &R::stateTypeId, Presence::required);
    return s;
}
QUELLIS_STATE_VAL_FROM_JSON(DictStateVal)

const Schema<IntMinStateVal> &IntMinStateVal::schema() {
    static const auto s =
        base_schema<IntMinStateVal>("IntMinStateVal").field("minValue", &IntMinStateVal::minValue, Presence::required);
    return s;
}
QUELLIS_STATE_VAL_FROM_JSON(IntMinStateVal)

const Schema<IntRangeStateVal> &IntRangeStateVal::schema() {
    using R = IntRangeStateVal;
    // The bounds are read, not applied: value 20 with minValue 6 and maxValue 16 gives a record
    // that holds 20.
    static const auto s = base_schema<R>("IntRangeStateVal")
                              .field("maxValue", &R::maxValue, Presence::required)
                              .field("minValue", &R::minValue, Presence::required);
    return s;
}
QUELLIS_STATE_VAL_FROM_JSON(IntRangeStateVal)

const Schema<FloatRangeStateVal> &FloatRangeStateVal::schema() {
    using R = FloatRangeStateVal;
    static const auto s = base_schema<R>("FloatRangeStateVal")
                              .field("maxValue", &R::maxValue, Presence::required)
                              .field("minValue", &R::minValue, Presence::required);
    return s;
}
QUELLIS_STATE_VAL_FROM_JSON(FloatRangeStateVal)

#undef QUELLIS_STATE_VAL_FROM_JSON

} // namespace quellis

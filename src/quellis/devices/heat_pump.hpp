#pragma once
// A heat pump, driven in one of two ways that its thing class's interfaces tell apart: an SG-Ready heat pump
// ("smartgridheatpump") by writing one of four operating levels as text into `sgReadyMode`, a PV-surplus heat pump
// ("pvsurplusheatpump") by writing the PV surplus into `actualPvSurplus`, and, when it is also a
// "limitableconsumer", the grid operator's consumption limit through `activateLpc`, `powerLimitConsumer` and
// `controllableLocalSystem`. A heat pump of an assignable class ("smartmeterconsumerassignable") reports through
// `assigned` and `synchronized` whether the hub has assigned it to a meter.
#include "quellis/devices/base_device.hpp"

#include <map>
#include <optional>
#include <string>

namespace quellis::devices {

// SG-Ready operating levels, compared and stored as their numbers.
enum class SGReady : int { Off = 1, Standard = 2, Increased = 3, High = 4 };

// Every state is optional: heat pumps of different classes offer different subsets.
struct HeatPumpStates : StateRecord<HeatPumpStates> {
    std::optional<FloatStateVal> totalEnergyConsumed;
    std::optional<FloatStateVal> currentPower; // W
    std::optional<StrStateVal> sgReadyMode;    // the hub's level text, see HeatPump::hubval2sg_ready
    std::optional<StrStateVal> sgReadyStandard;
    std::optional<FloatStateVal> actualPvSurplus; // W
    std::optional<BoolStateVal> activateLpc;
    std::optional<FloatRangeStateVal> powerLimitConsumer; // W
    std::optional<BoolStateVal> controllableLocalSystem;
    std::optional<BoolStateVal> assigned;
    std::optional<BoolStateVal> synchronized;

    static constexpr auto state_fields() {
        using S = HeatPumpStates;
        return std::tuple{state_field("totalEnergyConsumed", &S::totalEnergyConsumed),
                          state_field("currentPower", &S::currentPower),
                          state_field("sgReadyMode", &S::sgReadyMode),
                          state_field("sgReadyStandard", &S::sgReadyStandard),
                          state_field("actualPvSurplus", &S::actualPvSurplus),
                          state_field("activateLpc", &S::activateLpc),
                          state_field("powerLimitConsumer", &S::powerLimitConsumer),
                          state_field("controllableLocalSystem", &S::controllableLocalSystem),
                          state_field("assigned", &S::assigned),
                          state_field("synchronized", &S::synchronized)};
    }
};

class HeatPump final : public TypedDevice<HeatPump, HeatPumpStates>, public ControllableConsumer {
public:
    using TypedDevice::TypedDevice;

    // The hub's level texts are shifted against the level names: level Standard is the hub's "Low" and level
    // Increased the hub's "Standard". There is no hub text "Increased".
    inline static const std::map<SGReady, std::string> sg_ready2hubval{
        {SGReady::Off, "Off"}, {SGReady::Standard, "Low"}, {SGReady::Increased, "Standard"}, {SGReady::High, "High"}};
    // Exactly the four hub texts, each to its level.
    inline static const std::map<std::string, SGReady> hubval2sg_ready = [] {
        std::map<std::string, SGReady> out;
        for (const auto &[level, text] : sg_ready2hubval)
            out.emplace(text, level);
        return out;
    }();

    // The level of the `sgReadyMode` state as last refreshed; none when the state is absent or holds a text that is
    // no level (logged once per heat pump and text).
    std::optional<SGReady> sg_ready_level() const;
    // The level written that the heat pump has yet to show (value_on_its_way); none without one.
    std::optional<SGReady> sg_ready_level_on_its_way() const;
    // The highest of the levels on their way (values_on_their_way): each is shown in turn, a higher one before a
    // lower one written after it too; none without one.
    std::optional<SGReady> highest_sg_ready_level_on_its_way() const;
    // Driven by SG-Ready levels (the interface "smartgridheatpump").
    bool is_sg_ready() const { return has_interface("smartgridheatpump"); }

    // One of the hub texts "Off", "Low", "Standard", "High", else ValueError; sent on every call.
    void set_sg_ready_state(const std::string &value);
    // PV surplus in W; sent on every call.
    void set_actual_pv_surplus(double value);
    // Consumption limit in W, capped at the state's maxValue (code 6), no lower bound; sent only when it differs
    // from the state, or `even_if_shown` (a limit meant to overtake another on its way to the heat pump, which still
    // shows the first). Without the optional state: logged, nothing sent.
    void set_power_limit_consumer(double value, bool even_if_shown = false);
    // Sent only when it differs from the state; without the state nothing happens.
    void set_activate_lpc(bool value);
    // Sent only when it differs from the state; without the state: logged, nothing sent.
    void set_controllable_local_system(bool value);

    // True when the heat pump cannot be assigned to a meter, or is both assigned and synchronized.
    bool is_assignable_consumer_active() const;
    // Whether the current power reading can be trusted: always for a PV-surplus heat pump, for an assignable
    // SG-Ready heat pump once it is assigned, never otherwise.
    bool is_actual_power_value_available() const;
};

} // namespace quellis::devices

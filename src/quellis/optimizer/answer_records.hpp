#pragma once
// The JSON objects the optimisation client is handed or receives, held as the parsed objects themselves (members in
// the order received, undeclared members tolerated). The aliases name what a value is; the readers below take out
// the members the client uses and turn a missing member or a value of another kind into an error at that place.
//
//   PhotovoltaicConf                  one entry of the hub's "pvConfigurations": "longitude", "latitude" (degrees),
//                                     "kwPeak" (kWp), "alignment", "roofPitch" (degrees); more keys may be there
//   SgPvOptimizedResponse             the optimisation answer: "chargepoint" and "heatpump"
//   SgPvOptimizedChargepointResponse  "uuid", "priority", "timestamps" (slot texts), "schedule" (kW per slot),
//                                     "electric_power_max", "electric_power_min", "energy_needed", "finished_until"
//   SgPvOptimizedHeatpumpResponse     "uuid", "priority", "timestamps", "schedule", "electric_power_max",
//                                     "lower_relative_threshold", "upper_relative_threshold"
//   PvForecast                        the public PV forecast service's answer: "result", "message"
//   PvForecastResult                  "watts", "watt_hours_period", "watt_hours", "watt_hours_day": each a map from
//                                     a local date-time text ("%Y-%m-%d %H:%M:%S") to an integer (W, Wh)
//
// The answers of the expected-peak and standard-load-profile endpoints are objects whose member values, in member
// order, form a series; their member names are not read.
#include "quellis/optimizer/request_records.hpp"
#include "quellis/platform/json.hpp"

#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace quellis::optimizer {

using PhotovoltaicConf = Json;
using SgPvOptimizedChargepointResponse = Json;
using SgPvOptimizedHeatpumpResponse = Json;
using SgPvOptimizedResponse = Json;
using PvForecastResult = Json;
using PvForecast = Json;

// The time stamp texts of a part ("chargepoint" or "heatpump") paired by position with its schedule values; the
// shorter list sets the number of pairs. KeyError for a missing part or member, TypeError for a value of another
// kind (a schedule value that is not a number, a time stamp that is not a text).
std::vector<std::pair<std::string, double>> schedule_pairs(const SgPvOptimizedResponse &answer, std::string_view part);

// "result" / "watts" of a PV forecast as (time text, W), in the answer's order. KeyError / TypeError as above.
std::vector<std::pair<std::string, double>> pv_forecast_watts(const PvForecast &forecast);

// The number under `key` of a PV configuration entry, keeping its kind (30 stays whole, 9.8 real). KeyError when it
// is missing, TypeError when it is no number.
Number pv_config_number(const PhotovoltaicConf &conf, const char *key);

// The member values of an answer object in member order, each keeping its kind. TypeError for an answer that is not
// an object or a value that is not a number.
Numbers member_values(const Json &answer);

} // namespace quellis::optimizer

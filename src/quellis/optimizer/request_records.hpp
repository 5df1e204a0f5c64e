#pragma once
// The records of the requests to the cloud optimisation service: the whole optimisation request (PVOptConf) with
// its five parts (grid connection point, PV, electric demand, heat pump, charge point), the body of the
// standard-load-profile demand request (ElectricDemandConf), the body of the expected-PV-peak request
// (PVForecastConf), and the floor-heating record (FloorHeatingConf) with the house type behind it (HouseConf).
//
// The records are plain objects with public fields, filled directly by the optimisation client. Their JSON form
// has the fields as members, in the order declared here, "uuid" first: the service reads them in that order, and
// it tells integers from reals (5 vs 5.0), so every number keeps the kind it was given (Number).
//
//   NtpConf ntp;                             // a fresh uuid
//   ntp.timestamps = slot_texts;
//   PVOptConf request(ntp, pv, demand, hp, cp);
//   std::string body = request.get_json().dump();
#include "quellis/platform/datetime.hpp"
#include "quellis/platform/json.hpp"

#include <concepts>
#include <cstdint>
#include <iosfwd>
#include <optional>
#include <string>
#include <utility>
#include <variant>
#include <vector>

namespace quellis::optimizer {

// A number of a request record: an integer stays an integer in JSON (5), a real keeps its fraction (5.0).
// Equality compares the kind too, so 5 and 5.0 differ.
class Number {
public:
    template <std::integral I>
    requires(!std::same_as<I, bool>) constexpr Number(I value) : _value(static_cast<std::int64_t>(value)) {}
    template <std::floating_point F> constexpr Number(F value) : _value(static_cast<double>(value)) {}

    bool is_integer() const { return std::holds_alternative<std::int64_t>(_value); }
    double value() const;
    Json to_json() const;
    bool operator==(const Number &) const = default;

private:
    std::variant<std::int64_t, double> _value;
};
using Numbers = std::vector<Number>;

// "5" or "5.0", as JSON writes it.
std::ostream &operator<<(std::ostream &out, const Number &number);
// The reals as Numbers (reals all).
Numbers to_numbers(const std::vector<double> &values);
// n copies of one number.
Numbers repeated(Number value, std::size_t n);

// A new random version-4 UUID (RFC 4122): 36 characters, lower-case hexadecimal in groups of 8-4-4-4-12.
std::string new_uuid();

struct BaseConf {
    std::string uuid = new_uuid();
};

// The grid connection point (member "ntp" of the request).
struct NtpConf : BaseConf {
    std::int64_t priority = 1;
    std::vector<std::string> timestamps{}; // slot time stamp texts of the period
    Numbers electric_power_in{};           // kW per slot
    Numbers electric_power_out{};          // kW per slot
    Numbers price{};                       // per slot

    Json to_json() const;
};

// The charge point (member "chargepoint").
struct CpConf : BaseConf {
    std::int64_t priority = 1;
    std::vector<std::string> timestamps{};
    Number electric_power_max = 0; // kW
    Number electric_power_min = 0; // kW
    Number energy_needed = 0;      // kWh
    std::string finished_until = "2100-01-01T00:00:00+00:00";

    Json to_json() const;
};

// The PV systems (member "photovoltaic"); the client's one PVConf also carries the PV forecast the rest of the
// daemon reads.
struct PVConf : BaseConf {
    std::int64_t priority = 1;
    Number p_max = 10; // kWp of all PV systems
    std::vector<std::string> timestamps{};
    Numbers forecast{}; // kW per slot, from the first slot of the period
    // The slots `forecast` was made for (not part of the request): a later run that fails after laying out its own
    // slots leaves the forecast with these.
    std::vector<DateTime> forecast_slots{};

    Json to_json() const;
    // The first index i whose forecast is above 0 while the next one is exactly 0 (the end of the sunny part of
    // the day, counted in slots from the period start); none when there is no such index. With `from`, only the
    // slots from that one on are looked at, and the index counts from it.
    std::optional<std::size_t> get_sunset_index(std::size_t from = 0) const;
    // The local date-times of `timestamps`; ValueError for a text that is not a slot time stamp.
    std::vector<DateTime> get_timestamps_local() const;
};

// The body of one expected-PV-peak request (not part of the optimisation request).
struct PVForecastConf : BaseConf {
    Number longitude = 12.0; // degrees
    Number latitude = 49.0;  // degrees
    Number altitude = 500;
    Number azimuth = 0;
    Number tilt = 45;
    std::string start = "2021-09-01 00:00:00+00:00";
    std::string end = "2021-09-05 00:00:00+00:00";
    std::string freq = "00:15:00"; // hours:minutes:seconds

    Json to_json() const;
};

// The heat pump (member "heatpump").
struct HeatpumpConf : BaseConf {
    std::int64_t priority = 1;
    std::vector<std::string> timestamps{};
    bool is_on = false;
    Number electric_power_max = 5; // kW
    Number soc = 0.5;
    Number thermal_energy_max = 20;
    Numbers thermal_demand_forecast{};
    Numbers cop_forecast{};

    Json to_json() const;
};

// The house type behind the floor-heating record.
struct HouseConf : BaseConf {
    // ValueError for a type that is not one of `choices`.
    explicit HouseConf(const std::string &house_type_ = "Since1984");

    std::vector<std::string> choices{"Passive",   "LowEnergy", "EnEV2016",  "Before1949",
                                     "Since1949", "Since1969", "Since1979", "Since1984"};
    std::string house_type;

    // Stores a type that is one of `choices` (compared exactly); ValueError otherwise, the type unchanged.
    void set_type(const std::string &type);
    Json to_json() const;
};

// The household's electric demand: the body of the standard-load-profile request, and member "electric_demand" of
// the optimisation request.
struct ElectricDemandConf : BaseConf {
    explicit ElectricDemandConf(Number annual_demand_ = 5000) : annual_demand(annual_demand_) {}

    std::int64_t priority = 1;
    Number annual_demand;
    std::vector<std::string> timestamps{};
    std::optional<std::string> start{}; // nothing sets it; null in the optimisation request
    Numbers forecast{};                 // demand per slot as the service answered it
    // The slots `forecast` was made for (not part of the request).
    std::vector<DateTime> forecast_slots{};

    void set_slots(std::vector<std::string> slots) { timestamps = std::move(slots); }
    void set_annual_demand(Number value) { annual_demand = value; }
    // Every field but `start`, in field order: the body of the standard-load-profile request.
    Json to_dict() const;
    // Every field, `start` included.
    Json to_json() const;
};

// The floor-heating record; it has no uuid.
struct FloorHeatingConf {
    // Takes the house type of `house` as it is now.
    explicit FloorHeatingConf(const HouseConf &house) : house_type(house.house_type) {}

    std::string house_type;
    Number area = 100; // m² of heated floor
    std::vector<std::pair<std::string, double>> temperature_past{};
    std::vector<std::pair<std::string, double>> temperature_forecast{};

    void set_temperature_past(std::vector<std::pair<std::string, double>> temperatures) {
        temperature_past = std::move(temperatures);
    }
    void set_temperature_forecast(std::vector<std::pair<std::string, double>> temperatures) {
        temperature_forecast = std::move(temperatures);
    }
    // Stores the area; 0 would leave the service nothing to heat, so it becomes 100 with warning code 29.
    void set_area(Number value);
    Json to_dict() const;
};

// The whole optimisation request. It refers to its five parts, which must outlive it, and has its own uuid; the
// parts keep theirs from request to request.
struct PVOptConf : BaseConf {
    PVOptConf(const NtpConf &ntp_, const PVConf &pv, const ElectricDemandConf &e_demand, const HeatpumpConf &hp,
              const CpConf &cp)
        : ntp(ntp_), photovoltaic(pv), electric_demand(e_demand), heatpump(hp), chargepoint(cp) {}

    const NtpConf &ntp;
    const PVConf &photovoltaic;
    const ElectricDemandConf &electric_demand;
    const HeatpumpConf &heatpump;
    const CpConf &chargepoint;

    // The request as a JSON tree from the parts' current values: "uuid", "ntp", "photovoltaic", "electric_demand",
    // "heatpump", "chargepoint".
    Json get_json() const;
};

} // namespace quellis::optimizer

// The simulated optimisation and PV forecast services: answers drawn from the scenario, and the fault modes as the
// client's readers meet them.
#include "sim/cloud_services.hpp"

#include "quellis/ems/slot_clock.hpp"
#include "quellis/errors.hpp"
#include "quellis/optimizer/answer_records.hpp"
#include "quellis/optimizer/request_records.hpp"
#include "quellis/optimizer/slot_time.hpp"
#include "quellis/platform/clock.hpp"
#include "quellis/platform/http_client.hpp"
#include "sim/household.hpp"

#include "support/scoped_tz.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <functional>
#include <numeric>

namespace {
namespace cloud_services_test {

using namespace quellis;
using namespace quellis::optimizer;
using quellis::testing::ScopedTZ;

namespace {

// 15 January 2026, 12:00 local time.
const double T0 = DateTime::with_offset(0, 2026, 1, 15, 11, 0).timestamp();
// The service is built with these and `post` sends the same pair, so a 401 in a test comes from a
// fault or from a request that leaves them out.
const sim::ServiceCredentials CREDENTIALS{"household-17", "s3cret"};

// Runs both simulated services in the test's own process and reaches them through the HTTP client.
// Members are built in the order declared: zone and clock come first, then the scenario, which
// both services take in their initialisers. Googletest makes a new fixture for each test, so
// faults, charge plan and request counts start afresh in each one.
class CloudServices : public ::testing::Test {
protected:
    ScopedTZ tz;
    ScopedClock clock{std::make_shared<FakeClock>(T0)};
    Json scenario = sim::load_scenario("full_household");
    sim::OptimizationService optimizer{scenario, CREDENTIALS};
    sim::PvForecastService pv{scenario};
    std::shared_ptr<HttpClient> http = make_http_client();

    // `path` is appended to the base URL as it stands, so callers give it without a leading slash.
    // The credentials go along on each call; a test that needs an anonymous request has to build
    // its own.
    HttpResponse post(const std::string &path, const std::string &body) {
        return http->send({.method = "POST",
                           .url = optimizer.base_url() + path,
                           .body = body,
                           .timeout_s = 5,
                           .auth = BasicAuth{CREDENTIALS.user, CREDENTIALS.password}});
    }
    // `values` is the part of the path after "estimate/", parameters separated by slashes. No
    // credentials are sent, which the PV test checks on the recorded request.
    HttpResponse get_estimate(const std::string &values) {
        return http->send({.method = "GET", .url = pv.base_url() + "estimate/" + values, .timeout_s = 5});
    }

    // The 96 slot texts of a period from 12:00 today.
    static std::vector<std::string> period_texts() {
        // 24 hours in steps of 15 minutes give the 96 texts. Tests compare the answers with this
        // list index by index, so its order matters.
        std::vector<std::string> out;
        for (const auto &slot : SlotClock::timestamps(DateTime::local(2026, 1, 15, 12, 0), 24, 15))
            out.push_back(slot_text(slot));
        return out;
    }

    // An optimisation request for the period: the charge point needs `energy_kwh` by 07:00 tomorrow.
    static std::string optimization_body(double energy_kwh) {
        NtpConf ntp;
        PVConf pv_part;
        ElectricDemandConf demand;
        HeatpumpConf hp;
        CpConf cp;
        // All five parts get the same slots, so entry i of an answer's schedule belongs to entry i
        // of `period_texts()`.
        for (auto *texts : {&ntp.timestamps, &pv_part.timestamps, &demand.timestamps, &hp.timestamps, &cp.timestamps})
            *texts = period_texts();
        cp.electric_power_max = 11.04;
        cp.electric_power_min = 4.14;
        cp.energy_needed = energy_kwh;
        // Slot texts carry local wall-clock time with a "+00:00" suffix: 12:00 local becomes
        // "2026-01-15T12:00:00+00:00". The deadline is written in the same way and so means 07:00
        // local.
        cp.finished_until = "2026-01-16T07:00:00+00:00";
        return PVOptConf(ntp, pv_part, demand, hp, cp).get_json().dump();
    }
};

} // namespace

TEST_F(CloudServices, PvEstimateFollowsTheSunWithExactZerosAtNight) {
    const HttpResponse response = get_estimate("48.1/11.6/30/0/9.8");
    ASSERT_EQ(response.status, 200);
    const Json forecast = Json::parse(response.body);
    const auto watts = pv_forecast_watts(forecast);
    // Local midnight today to midnight after tomorrow, in quarter hours, in time order.
    ASSERT_EQ(watts.size(), 192u);
    // Two days of 96 quarter hours make the 192 entries, so the last one starts at 23:45 tomorrow.
    // The texts have a fixed width with the year first, so sorting them as strings sorts them by
    // time.
    EXPECT_EQ(watts.front().first, "2026-01-15 00:00:00");
    EXPECT_EQ(watts.back().first, "2026-01-16 23:45:00");
    EXPECT_TRUE(std::is_sorted(watts.begin(), watts.end()));
    for (const auto &[when, w] : forecast["result"]["watts"].items())
        EXPECT_TRUE(w.is_number_integer()) << when;
    // `when` must be spelled exactly like a key of the forecast and fall on a quarter hour of the
    // two days, because the search result is dereferenced directly.
    auto at = [&](const std::string &when) {
        return std::find_if(watts.begin(), watts.end(), [&](const auto &p) { return p.first == when; })->second;
    };
    EXPECT_EQ(at("2026-01-15 02:00:00"), 0.0);
    EXPECT_EQ(at("2026-01-15 22:00:00"), 0.0);
    EXPECT_GT(at("2026-01-15 12:00:00"), 1000.0);
    // The last path value, 9.8, is the peak power in kW, so noon has to stay below 9800 W.
    EXPECT_LT(at("2026-01-15 12:00:00"), 9800.0);
    for (const char *member : {"watt_hours_period", "watt_hours", "watt_hours_day"})
        EXPECT_TRUE(forecast["result"][member].is_object()) << member;

    // Twice the peak power, twice the watts.
    const auto doubled = pv_forecast_watts(Json::parse(get_estimate("48.1/11.6/30/0/19.6").body));
    // Index 48 is 48 quarter hours after midnight, that is 12:00 today. The tolerance allows for
    // whole watts: 1234.4 and 2468.8 round to 1234 and 2469, while twice 1234 is 2468.
    EXPECT_NEAR(doubled[48].second, 2 * watts[48].second, 1.0);

    // One value too few, one too many, a word in place of a number, and a trailing slash, which
    // adds an empty sixth value.
    for (const char *bad : {"48.1/11.6/30/0", "48.1/11.6/30/0/9.8/1", "48.1/east/30/0/9.8", "48.1/11.6/30/0/9.8/"})
        EXPECT_EQ(get_estimate(bad).status, 400) << bad;
    // Two good estimates and four bad ones: requests answered with 400 are recorded as well.
    EXPECT_EQ(pv.request_count(), 6u);
    EXPECT_FALSE(pv.requests()[0].has_authorization);
}

TEST_F(CloudServices, ChargingPlanFillsTheChosenSlotsBeforeTheDeadlineUntilTheEnergyIsThere) {
    // Built from the same scenario and start time as the service's data, so the test can rank the
    // slots by itself and compare its ranking with the plan.
    const sim::Household household(scenario, T0);
    const auto texts = period_texts();
    for (auto plan : {sim::ChargePlan::Sunniest, sim::ChargePlan::Cheapest}) {
        SCOPED_TRACE(plan == sim::ChargePlan::Sunniest ? "sunniest" : "cheapest");
        optimizer.set_charge_plan(plan);
        const HttpResponse response = post("api/hems-pv/v1/sg-pv-optimized/", optimization_body(20));
        ASSERT_EQ(response.status, 200) << response.body;
        const Json answer = Json::parse(response.body);
        const auto pairs = schedule_pairs(answer, "chargepoint");
        ASSERT_EQ(pairs.size(), 96u);
        EXPECT_EQ(schedule_pairs(answer, "heatpump").size(), 96u);

        double energy = 0;
        // Higher is better under both plans. The price is negated for that: 20 ct gives -20, which
        // beats -30 for 30 ct.
        std::function<double(std::size_t)> merit = [&](std::size_t i) {
            const double t = slot_epoch(parse_slot_text(texts[i]));
            return plan == sim::ChargePlan::Sunniest ? household.pv_factor(t) : -household.price_ct(t);
        };
        // The start values lie beyond any real merit, so the comparison after the loop still holds
        // when one of the two groups stays empty.
        double worst_chosen = 1e300, best_left = -1e300;
        for (std::size_t i = 0; i < pairs.size(); ++i) {
            EXPECT_EQ(pairs[i].first, texts[i]);
            const double kw = pairs[i].second;
            energy += kw * 0.25;
            if (kw > 0) {
                // Comparing as strings works because both texts have the same layout. The last
                // slot that may charge starts at 06:45; slots from 07:00 on count neither as
                // chosen nor as left over.
                EXPECT_LT(texts[i], "2026-01-16T07:00:00+00:00");
                EXPECT_GE(kw, 4.14);
                EXPECT_LE(kw, 11.04);
                worst_chosen = std::min(worst_chosen, merit(i));
            } else if (texts[i] < "2026-01-16T07:00:00+00:00") {
                best_left = std::max(best_left, merit(i));
            }
        }
        // The last slot runs at least at the minimum power, so the plan may give a little more than needed.
        EXPECT_GE(energy, 20.0 - 1e-6);
        // At 11.04 kW a slot gives 2.76 kWh, so seven full slots give 19.32 of the 20 kWh. The
        // missing 0.68 kWh would need 2.72 kW; raised to 4.14 kW the eighth slot gives 1.035 kWh,
        // 20.355 in total. The excess thus stays below one slot at minimum power.
        EXPECT_LT(energy, 20.0 + 4.14 * 0.25);
        // No slot left unused before the deadline may be better than one that was chosen. Equal is
        // allowed, since slots with the same price or sun are interchangeable.
        EXPECT_GE(worst_chosen, best_left);
        // Integers where the answer declares them.
        EXPECT_TRUE(answer["chargepoint"]["electric_power_max"].is_number_integer());
        EXPECT_TRUE(answer["chargepoint"]["energy_needed"].is_number_integer());
    }
    // Nothing needed: nothing planned.
    const auto idle =
        schedule_pairs(Json::parse(post("api/hems-pv/v1/sg-pv-optimized/", optimization_body(0)).body), "chargepoint");
    EXPECT_TRUE(std::all_of(idle.begin(), idle.end(), [](const auto &p) { return p.second == 0.0; }));
}

TEST_F(CloudServices, ForecastEndpointsAnswerOneValuePerStep) {
    PVForecastConf peak;
    // Real UTC here, unlike the slot texts: 11:00 UTC is 12:00 local, the fixture's time. Value 0
    // is therefore local noon and value 48, twelve hours on, local midnight.
    peak.start = "2026-01-15T11:00:00+00:00";
    peak.end = "2026-01-16T11:00:00+00:00";
    const Json expected_peak = Json::parse(post("api/forecast/v1/pv/expected-peak", peak.to_json().dump()).body);
    const Numbers per_kwp = member_values(expected_peak);
    ASSERT_EQ(per_kwp.size(), 96u);
    EXPECT_EQ(expected_peak.begin().key(), "2026-01-15T11:00:00+00:00");
    EXPECT_GT(per_kwp[0].value(), 0.1);  // noon
    EXPECT_EQ(per_kwp[48].value(), 0.0); // midnight

    ElectricDemandConf demand;
    demand.set_slots(period_texts());
    const Json profile =
        Json::parse(post("api/forecast/v1/electric/standard-load-profile", demand.to_dict().dump()).body);
    ASSERT_EQ(profile.size(), 96u);
    EXPECT_EQ(profile.begin().key(), "2026-01-15T12:00:00+00:00");
    const Numbers kw = member_values(profile);
    const double mean =
        std::accumulate(kw.begin(), kw.end(), 0.0, [](double s, Number n) { return s + n.value(); }) / 96;
    // 5000 spread over the 8760 hours of a year is about 0.57, so a mean from 0.47 to 0.67 passes.
    // The margin is there because a single day need not match the yearly mean.
    EXPECT_NEAR(mean, 5000.0 / 8760.0, 0.1);
}

// Puts each content fault on each of three answers and reads the result with the client's own
// reader. The status stays 200 throughout, so the reader is the only place where the damage can
// show.
TEST_F(CloudServices, ContentFaultsMeetTheReaders) {
    enum class Expect { Fewer, KeyError, TypeError, NotJson };
    const std::string opti_path = "api/hems-pv/v1/sg-pv-optimized/";
    const std::string peak_path = "api/forecast/v1/pv/expected-peak";
    PVForecastConf peak;
    peak.start = "2026-01-15T11:00:00+00:00";
    peak.end = "2026-01-16T11:00:00+00:00";
    const std::string peak_body = peak.to_json().dump();
    // Each source gives the number of entries its reader finds in the answer's text.
    const std::function<std::size_t(const std::string &)> read_plan = [](const std::string &text) {
        return schedule_pairs(Json::parse(text), "chargepoint").size();
    };
    const std::function<std::size_t(const std::string &)> read_series = [](const std::string &text) {
        return member_values(Json::parse(text)).size();
    };
    const std::function<std::size_t(const std::string &)> read_watts = [](const std::string &text) {
        return pv_forecast_watts(Json::parse(text)).size();
    };
    struct Source {
        const char *name;
        sim::SimulatedService *service;
        std::function<HttpResponse()> fetch;
        // A reference, because the loop below recognises the series source by the address of its
        // reader. It has to be bound to one of the named functions above, not to a copy.
        const std::function<std::size_t(const std::string &)> &read;
        std::size_t normal;
    };
    const Source sources[] = {
        {"optimization", &optimizer, [&] { return post(opti_path, optimization_body(20)); }, read_plan, 96},
        {"expected peak", &optimizer, [&] { return post(peak_path, peak_body); }, read_series, 96},
        {"PV estimate", &pv, [&] { return get_estimate("48.1/11.6/30/0/9.8"); }, read_watts, 192},
    };
    const struct {
        sim::ServiceFault fault;
        Expect expect;
    } faults[] = {
        {sim::ServiceFault::MissingMember, Expect::KeyError}, {sim::ServiceFault::ShortList, Expect::Fewer},
        {sim::ServiceFault::NotANumber, Expect::TypeError},   {sim::ServiceFault::NotFinite, Expect::NotJson},
        {sim::ServiceFault::NotJson, Expect::NotJson},
    };
    for (const auto &s : sources) {
        for (const auto &f : faults) {
            SCOPED_TRACE(::testing::Message() << s.name << ", fault " << static_cast<int>(f.fault));
            // A good answer first: it confirms the normal count and also that the fault of the
            // previous round, set for one request, is used up.
            EXPECT_EQ(s.read(s.fetch().body), s.normal);
            s.service->set_fault(f.fault, 1);
            const HttpResponse spoiled = s.fetch();
            EXPECT_EQ(spoiled.status, 200);
            // Series kept as an object of values lose their first member when one is "missing".
            const bool series = &s.read == &read_series;
            switch (f.expect) {
            case Expect::Fewer:
                EXPECT_EQ(s.read(spoiled.body), s.normal - 1);
                break;
            case Expect::KeyError:
                if (series) {
                    EXPECT_EQ(s.read(spoiled.body), s.normal - 1);
                } else {
                    EXPECT_THROW(s.read(spoiled.body), KeyError);
                }
                break;
            case Expect::TypeError:
                EXPECT_THROW(s.read(spoiled.body), TypeError);
                break;
            case Expect::NotJson:
                // Parsing itself fails, before any reader is involved. That covers the non-finite
                // number too, as JSON has no notation for one.
                EXPECT_THROW(Json::parse(spoiled.body), Json::exception);
                break;
            }
        }
    }
}

TEST_F(CloudServices, StatusFaultsAndAuthenticationAreCheckedPerRequest) {
    const std::string body = optimization_body(5);
    const std::string path = "api/hems-pv/v1/sg-pv-optimized/";
    // The first element names `std::pair` so that the list's type can be deduced; the others are
    // then converted from plain braces.
    for (auto [fault, status] : {std::pair{sim::ServiceFault::Status400, 400},
                                 {sim::ServiceFault::Status401, 401},
                                 {sim::ServiceFault::Status429, 429},
                                 {sim::ServiceFault::Status500, 500}}) {
        optimizer.set_fault(fault, 1);
        EXPECT_EQ(post(path, body).status, status);
        // The fault was set for a single request, so the same post succeeds straight after.
        EXPECT_EQ(post(path, body).status, 200);
    }
    // A fault limited to one endpoint leaves the others alone, until cleared.
    optimizer.set_fault(sim::ServiceFault::Status500, -1, "api/forecast/");
    EXPECT_EQ(post(path, body).status, 200);
    EXPECT_EQ(post("api/forecast/v1/pv/expected-peak", PVForecastConf{}.to_json().dump()).status, 500);
    // Sent twice to show that a count of -1 does not run out after the first hit; it lasts until
    // `clear_fault`.
    EXPECT_EQ(post("api/forecast/v1/pv/expected-peak", PVForecastConf{}.to_json().dump()).status, 500);
    optimizer.clear_fault();
    EXPECT_EQ(post("api/forecast/v1/pv/expected-peak", PVForecastConf{}.to_json().dump()).status, 200);

    const HttpResponse anonymous =
        http->send({.method = "POST", .url = optimizer.base_url() + path, .body = body, .timeout_s = 5});
    EXPECT_EQ(anonymous.status, 401);
    EXPECT_EQ(post(path, "not json").status, 400);
    EXPECT_EQ(post("api/nothing-here", "{}").status, 404);
    const auto requests = optimizer.requests();
    ASSERT_FALSE(requests.empty());
    EXPECT_EQ(requests.back().user, CREDENTIALS.user);
    EXPECT_TRUE(requests.back().authorized);
    // Refused requests are logged too. The last three are the anonymous one, the unparsable body
    // and the unknown path, so the third from the end is the anonymous one. Another request sent
    // after it would shift this index.
    EXPECT_FALSE(requests[requests.size() - 3].has_authorization);
    EXPECT_FALSE(requests[requests.size() - 3].authorized);
}

} // namespace cloud_services_test
} // namespace

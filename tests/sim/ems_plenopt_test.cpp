// The EMS and its optimisation client: built with the EMS from its options, fed at each rescheduling that needs the
// cloud optimiser, and read by the forecast provider with the hub's price data source.
#include "quellis/devices/charge_point.hpp"
#include "quellis/devices/epex_data_source.hpp"
#include "quellis/devices/heat_pump.hpp"
#include "quellis/errors.hpp"
#include "quellis/forecast_provider.hpp"
#include "quellis/optimizer/plenopt.hpp"
#include "quellis/optimizer/slot_time.hpp"
#include "support/ems_sim.hpp"
#include "support/log_capture.hpp"
#include "support/recording_controller.hpp"

#include <gtest/gtest.h>

namespace {
namespace ems_plenopt_test {

using namespace quellis;
using quellis::testing::EmsSim;
using quellis::testing::RecordingController;

namespace {

// The instant lies exactly on a quarter hour (1768479300 = 1964977 * 900), so a slot start rounded
// down from it is T0 itself and the expected start is 13:15 without any offset.
constexpr double T0 = 1768479300.0; // 2026-01-15 13:15 CET

// An EMS on the simulated hub with the given options (host, hub factory and state directory filled in).
std::unique_ptr<EMS> ems_with(EmsSim &sim, EmsOptions options) {
    // These three fields are overwritten whatever the caller passed; the other options reach the
    // EMS as given. The factory is made from the hub owned by `sim`, so `sim` has to outlive the
    // returned EMS. The tests get this by declaring `sim` first, since locals are destroyed in
    // reverse order.
    options.host = "sim";
    options.pv_forecast_cache_dir = sim.pv_forecast_cache.str();
    options.hub_factory = quellis::testing::borrowed_hub_factory(*sim.hub);
    return std::make_unique<EMS>(std::move(options));
}

} // namespace

TEST(EmsPlenopt, TheClientIsBuiltWithTheEmsFromItsOptions) {
    EmsSim sim(T0);
    // The simulation brings its own EMS; dropping it first leaves the one built next as the only
    // EMS on this hub and cache directory.
    sim.ems.reset();
    auto built = ems_with(sim, EmsOptions{});
    const optimizer::Plenopt &defaults = built->plenopt();
    EXPECT_EQ(defaults.base_url, opti_base_url);
    EXPECT_TRUE(defaults.base_url.starts_with("https://") && defaults.base_url.ends_with("/"));
    EXPECT_EQ(defaults.settings().pv_forecast_base_url, optimizer::DEFAULT_PV_FORECAST_BASE_URL);
    EXPECT_EQ(defaults.slot_length, 900);
    EXPECT_FALSE(defaults.has_credentials());
    // Compares addresses, not contents: the client must point back at the very EMS that holds it,
    // seen through its EmsInstance base.
    EXPECT_EQ(&defaults.ems_instance, static_cast<optimizer::EmsInstance *>(built.get()));
    EXPECT_FALSE(defaults.opti_out);
    // Its files go where the EMS deletes the cached PV forecasts.
    EXPECT_EQ(defaults.settings().files_dir, sim.pv_forecast_cache.str());

    // `defaults` refers into this EMS and must not be read after the reset.
    built.reset();
    // Designated initialisers must follow the order in which EmsOptions declares its fields; those
    // left out keep their defaults.
    auto ems = ems_with(sim, EmsOptions{.opti_user = "household-17",
                                        .opti_pass = "secret",
                                        .opti_url = "http://127.0.0.1:8081/",
                                        .pv_forecast_url = "http://127.0.0.1:8082/",
                                        .test_forecast = true,
                                        .test_forecast_file = "/srv/forecast.csv"});
    const optimizer::Plenopt &configured = ems->plenopt();
    EXPECT_EQ(configured.base_url, "http://127.0.0.1:8081/");
    EXPECT_EQ(configured.settings().pv_forecast_base_url, "http://127.0.0.1:8082/");
    EXPECT_EQ(configured.user(), "household-17");
    EXPECT_TRUE(configured.has_credentials());
    EXPECT_TRUE(configured.test_forecast);
    EXPECT_EQ(configured.test_forecast_file, "/srv/forecast.csv");
}

TEST(EmsPlenopt, ARunOfTheOptimiserFeedsTheClientItsStartAndConfigurations) {
    EmsSim sim(T0);
    // Three things together make the rescheduling choose the optimiser: this battery flag, the use
    // case added below and a controller for the charge point.
    Json battery = sim.hub->get_config("batteryConfigurations");
    battery[0]["avoidZeroFeedInEnabled"] = true;
    sim.hub->set_config("batteryConfigurations", battery);
    // A copy of the current list, so the new use case is added to the scenario's own ones.
    auto uc = sim.ems->tervalon_config->use_cases;
    uc.push_back("HemsUseCaseAvoidZeroCompensation");
    sim.set_use_cases(uc);
    sim.add<devices::HeatPump>("heatpump");
    auto cp = sim.add<devices::ChargePoint>("wallbox");
    // Without this controller `_needs_cloud_optimizer` returns false and the run would take the
    // default charge point schedule.
    sim.ems->add_controller<RecordingController>(cp);
    sim.prepare_cycles();

    // No optimisation service answers here, so the run itself fails, which `_reschedule` logs
    // instead of throwing. The values checked below are those handed to the client before the
    // request.
    sim.ems->_reschedule();
    optimizer::Plenopt &plenopt = sim.ems->plenopt();
    EXPECT_EQ(plenopt.tervalon_config, sim.ems->tervalon_config.get());
    ASSERT_TRUE(sim.ems->start_time());
    EXPECT_EQ(plenopt.schedule_start, sim.ems->start_time());
    // The scenario's heat pump: house type without its prefix, 140 m² of floor heating.
    ASSERT_TRUE(plenopt.heating_conf);
    EXPECT_EQ(plenopt.house.house_type, "Since1984");
    EXPECT_EQ(plenopt.floor_heating_conf.area, optimizer::Number(140.0));
    ASSERT_TRUE(plenopt.charging_conf);
    EXPECT_EQ(plenopt.charging_conf->endTime, "07:00:00");
    ASSERT_EQ(plenopt.photovoltaic_confs.size(), 1u);
    EXPECT_EQ(plenopt.photovoltaic_confs[0]["kwPeak"], 9.8);

    // The client takes over the period the rescheduling laid out.
    plenopt.gen_slots();
    const auto texts = plenopt.slots_forecast();
    // 24 hours of 900 s slots: 86400 / 900 = 96.
    ASSERT_EQ(texts.size(), 96u);
    // The text carries the local wall time with a zero offset; T0 in UTC is 12:15.
    EXPECT_EQ(texts.front(), "2026-01-15T13:15:00+00:00");
    EXPECT_EQ(texts.front(), optimizer::slot_text(*sim.ems->start_time()));
}

TEST(EmsPlenopt, TheForecastProviderReadsTheClientAndTheHubsPriceDataSource) {
    struct Case {
        const char *name;
        bool price_data_source;
        bool test_forecast;
    };
    for (const Case &c : {Case{"the full household", true, false}, Case{"on the test forecast", true, true},
                          Case{"without a price data source", false, false}}) {
        SCOPED_TRACE(c.name);
        EmsSim sim(T0, "full_household", [&](Json &doc) {
            if (!c.price_data_source)
                doc["things"].erase("epex");
        });
        // The test forecast is chosen through the options at construction, so this case needs a
        // new EMS. The explicit reset destroys the old one first; assignment alone would build the
        // new one while the old still lived.
        if (c.test_forecast) {
            sim.ems.reset();
            sim.ems = ems_with(sim, EmsOptions{.test_forecast = true, .test_forecast_file = "forecast.csv"});
        }
        auto provider = sim.ems->get_forecast_provider();
        ASSERT_NE(provider, nullptr);
        sim.ems->device_manager->update_devices();
        EXPECT_EQ(provider->is_test_forecast(), c.test_forecast);
        // `provider` keeps the first object alive, so the second cannot reuse its address and the
        // comparison is reliable.
        EXPECT_NE(provider, sim.ems->get_forecast_provider()) << "a new one per call";
        quellis::testing::LogCapture logs;
        if (c.price_data_source) {
            ASSERT_TRUE(provider->epex());
            EXPECT_EQ(provider->epex()->hub_thing_id, sim.id("epex"));
            // No optimisation has run yet: there is no forecast to find a sunset in.
            EXPECT_THROW(provider->get_aligned_forecast(8), ValueError);
            EXPECT_FALSE(logs.has_code(108));
        } else {
            EXPECT_FALSE(provider->epex());
            EXPECT_THROW(provider->get_aligned_forecast(8), ValueError);
            // Both branches throw the same ValueError, so the exception does not tell the causes
            // apart. Code 108 does: it is logged only when the price data source is absent.
            EXPECT_TRUE(logs.has_code(108));
        }
    }
}

} // namespace ems_plenopt_test
} // namespace

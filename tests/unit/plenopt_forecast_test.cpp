// The optimisation client's forecasts: the demand forecast, the test forecast file, the PV forecast of the public
// service with its cache, the expected-peak fallback and the publication of the forecast.
#include "quellis/errors.hpp"
#include "quellis/hub_plugin_interface/quellis_state.hpp"
#include "quellis/optimizer/plenopt.hpp"
#include "quellis/optimizer/slot_time.hpp"
#include "quellis/platform/fs.hpp"
#include "quellis/signals.hpp"

#include "support/log_capture.hpp"
#include "support/plenopt_bench.hpp"
#include "support/signal_recorder.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <fcntl.h>
#include <filesystem>
#include <fstream>
#include <functional>
#include <future>
#include <sys/stat.h>
#include <unistd.h>

namespace {
namespace plenopt_forecast_test {

using namespace quellis;
using namespace quellis::optimizer;
using quellis::testing::LogCapture;
using quellis::testing::PlenoptBench;
using quellis::testing::SignalRecorder;
using quellis::testing::TempDir;
namespace fs = std::filesystem;

namespace {

// The wall clock of a zone two hours ahead of UTC, so cest(2026, 6, 21, 10, 5) is 08:05 UTC. The
// tests mix these timestamps with DateTime::local, and the two name the same instant only while
// the process runs in a zone that is at UTC+2 in June; the winter case further down needs UTC+1 in
// January as well.
double cest(int y, int mo, int d, int h, int mi, int s = 0) {
    return DateTime::with_offset(7200, y, mo, d, h, mi, s).timestamp();
}

// Unwraps the numbers into plain doubles, so a whole forecast can be compared with a vector in one
// expectation, its length and order included.
std::vector<double> values_of(const Numbers &numbers) {
    std::vector<double> out;
    for (const auto &n : numbers)
        out.push_back(n.value());
    return out;
}

// Status 200 with the value as its body text. A case built with it can therefore be refused only
// for what the body holds, not for its status.
HttpResponse json_response(const Json &body) {
    return HttpResponse{200, body.dump()};
}

// A public service answer from (local time text, W) pairs.
Json pv_answer(const std::vector<std::pair<std::string, int>> &watts) {
    // Keys go in as the pairs are listed, and a time given twice keeps its last value. The watts
    // are ints here, so a test that needs a text or 1e305 puts it into the finished object
    // instead.
    Json w = Json::object();
    for (const auto &[when, value] : watts)
        w[when] = value;
    return Json{{"result", {{"watts", w}, {"watt_hours", Json::object()}}}, {"message", {{"code", 0}}}};
}

// With the default period of 96 quarter hours the first slot starts at 10:00 and the last at 09:45
// the next day. The indices in the tests follow from this: slot 16 is 14:00, slot 18 is 14:30 and
// slot 95 is 09:45.
const DateTime START = DateTime::local(2026, 6, 21, 10, 0);
// One system of 9.8 kWp. That peak is the bound the cache and answer checks below work against,
// and half of it, 4.9 kW, is what the expected-peak fallback gives for each slot.
const Json ONE_PV = Json::parse(
    R"([{"kwPeak": 9.8, "latitude": 48.1, "longitude": 11.6, "roofPitch": 30, "alignment": 180, "pvThingId": "a"}])");

} // namespace

// ----- demand ------------------------------------------------------------------------------------------------------

TEST(PlenoptDemand, TheAnswersValuesInOrderWhateverTheirNames) {
    // The names are chosen so that sorting them would show: by name the values would come out as
    // 0.25, 0.2, 0.3 instead of the answer's own order 0.3, 0.25, 0.2. Values are matched to slots
    // by position, so a Json type that sorts its keys would put the demand on the wrong quarter
    // hours.
    PlenoptBench b(cest(2026, 6, 21, 10, 5));
    b.take_period(START, 3);
    // The update is called directly here, so the slots are put into the request's configuration by
    // hand. The body that was sent is compared with this same configuration below.
    b.plenopt->e_demand_conf.set_slots(b.plenopt->slots_forecast());
    Json answer = Json::object();
    answer["zeta"] = 0.3;
    answer["alpha"] = 0.25;
    answer["mid"] = 0.2;
    b.http->handler = [&](const HttpRequest &) { return json_response(answer); };
    LogCapture logs;
    b.plenopt->update_electric_demand();
    EXPECT_EQ(values_of(b.plenopt->e_demand), (std::vector<double>{0.3, 0.25, 0.2}));
    EXPECT_TRUE(logs.contains("Updated electric demand"));
    const auto sent = b.http->to("api/forecast/v1/electric/standard-load-profile");
    ASSERT_EQ(sent.size(), 1u);
    EXPECT_EQ(Json::parse(*sent[0].body), b.plenopt->e_demand_conf.to_dict());
    EXPECT_EQ(Json::parse(*sent[0].body)["forecast"], Json::array()); // the first run's request has no forecast yet
}

TEST(PlenoptDemand, AnAnswerThatCannotBeUsedIsAnErrorAndKeepsTheDemand) {
    // The period has three slots, so three numeric values are what fits. Each case breaks one
    // thing: the status, the container, the type of one value, the count by one either way, or the
    // range of the middle value while its neighbours stay plausible.
    const struct {
        const char *name;
        HttpResponse response;
    } cases[] = {
        {"no answer", HttpResponse{500, "{}"}},
        {"not an object", json_response(Json::array({0.3, 0.3, 0.3}))},
        {"a value that is no number", json_response(Json{{"a", 0.3}, {"b", "x"}, {"c", 0.3}})},
        {"one value short", json_response(Json{{"a", 0.3}, {"b", 0.3}})},
        {"one value too many", json_response(Json{{"a", 0.3}, {"b", 0.3}, {"c", 0.3}, {"d", 0.3}})},
        // No household draws that much, or gives power back through its demand.
        {"1e308 kW", json_response(Json{{"a", 0.3}, {"b", 1e308}, {"c", 0.3}})},
        {"-2 kW", json_response(Json{{"a", 0.3}, {"b", -2}, {"c", 0.3}})},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        PlenoptBench b(cest(2026, 6, 21, 10, 5));
        b.take_period(START, 3);
        // Marker values that no answer contains. They have the right count for the period, so
        // finding them afterwards shows that the old demand was kept as a whole and not partly
        // overwritten.
        b.plenopt->e_demand = to_numbers({1, 2, 3});
        b.http->handler = [&](const HttpRequest &) { return c.response; };
        LogCapture logs;
        EXPECT_THROW(b.plenopt->update_electric_demand(), Error);
        EXPECT_EQ(values_of(b.plenopt->e_demand), (std::vector<double>{1, 2, 3}));
        EXPECT_FALSE(logs.contains("Updated electric demand"));
    }
}

// The first answer has status 200 and parses as JSON, and fails only when its values are read. Had
// it been remembered at that point, the second call would fail on the same text without a request.
// The count goes to 2 for the retry and stays at 2 for the third call, which the remembered answer
// serves.
TEST(PlenoptDemand, AnAnswerItsReaderRefusesIsAskedForAgainNotAnsweredFromMemory) {
    PlenoptBench b(cest(2026, 6, 21, 10, 5));
    b.take_period(START, 3);
    int requests = 0;
    b.http->handler = [&](const HttpRequest &) {
        return json_response(++requests == 1 ? Json{{"a", 0.3}, {"b", "x"}, {"c", 0.3}}
                                             : Json{{"a", 0.3}, {"b", 0.25}, {"c", 0.2}});
    };
    EXPECT_THROW(b.plenopt->update_electric_demand(), Error);
    b.plenopt->update_electric_demand();
    EXPECT_EQ(requests, 2);
    EXPECT_EQ(values_of(b.plenopt->e_demand), (std::vector<double>{0.3, 0.25, 0.2}));
    // A usable answer is remembered.
    b.plenopt->update_electric_demand();
    EXPECT_EQ(requests, 2);
}

// ----- the test forecast file ----------------------------------------------------------------------------------

namespace {

// `count` rows from 00:00 in quarter hours dated `date`, PV = the row's index, demand = the index + 0.5 (kW).
std::string quarter_hour_rows(const std::string &date, const std::string &separator = " ", int count = 96) {
    // Row i stands for hour i / 4 and minute i % 4 * 15, so row 41 is 10:15 with PV 41 and demand
    // 41.5. The values thus tell which row a slot received. The default of 96 rows fills a day; 50
    // rows end at 12:15.
    std::string out;
    for (int i = 0; i < count; ++i)
        out += fmt::format("{}{}{:02d}:{:02d}:00,{},{}\n", date, separator, i / 4, i % 4 * 15, i, i + 0.5);
    return out;
}

} // namespace

TEST(PlenoptTestFile, RowsFromNowOnLeadThenTheEarlierOnes) {
    // The expected first row is the first whose time of day is not before now: at 10:07 that is
    // 10:15, row 41. The date in the file has no influence, which the 2019 and 2031 cases show. In
    // the last case the first row is replaced by a quoted one: a plain first row, \"2026-06-21
    // 00:00:00,0,0.5\" with its newline, is 26 characters, hence the substr. One second past
    // midnight that row is already over, so the lists start with row 1.
    const struct {
        const char *name;
        double now;
        std::string content;
        std::size_t first; // the row the lists start with
    } cases[] = {
        {"at 10:07", cest(2026, 6, 21, 10, 7), quarter_hour_rows("2026-06-21"), 41},
        {"rows dated years ago, with T", cest(2026, 6, 21, 10, 7), quarter_hour_rows("2019-01-01", "T"), 41},
        {"rows dated in the future", cest(2026, 6, 21, 10, 7), quarter_hour_rows("2031-12-24"), 41},
        {"a row at now to the second is ahead", cest(2026, 6, 21, 10, 15), quarter_hour_rows("2026-06-21"), 41},
        {"quoted fields and CRLF", cest(2026, 6, 21, 0, 0, 1),
         "\"2026-06-21 00:00:00\",\"0\",0.5\r\n" + quarter_hour_rows("2026-06-21").substr(26), 1},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        TempDir files{"forecast"};
        const std::string file = (files / "forecast.csv").string();
        // The stream is a temporary and closes at the end of the statement, so the text is in the
        // file before the loader opens it.
        std::ofstream(file) << c.content;
        PlenoptBench b(c.now, file);
        b.take_period(START);
        b.plenopt->_load_test_forecast_from_file();
        std::vector<double> pv = values_of(b.plenopt->pv_conf.forecast), demand = values_of(b.plenopt->e_demand);
        ASSERT_EQ(pv.size(), 96u);
        ASSERT_EQ(demand.size(), 96u);
        for (std::size_t k = 0; k < 96; ++k) {
            // The order wraps round at midnight. With first = 41, k = 54 is row 95 (23:45), k = 55
            // is row 0 and k = 95 is row 40 (10:00), the row that had just passed.
            const double row = static_cast<double>((c.first + k) % 96);
            EXPECT_EQ(pv[k], row) << k;
            EXPECT_EQ(demand[k], row + 0.5) << k;
        }
    }
}

TEST(PlenoptTestFile, AMinuteWithoutSecondsIsThatTimeToday) {
    TempDir files{"forecast"};
    const std::string file = (files / "forecast.csv").string();
    // At 04:00 the 05:00 row is still ahead and leads, and the 03:00 row follows as the earlier
    // one, which gives 2, 1 and not the file's order.
    std::ofstream(file) << "2023-01-01T03:00,1,10\n2023-01-01T05:00,2,20\n";
    PlenoptBench b(cest(2026, 6, 21, 4, 0), file);
    b.plenopt->_load_test_forecast_from_file(); // no slots laid out: the rows are not counted
    EXPECT_EQ(values_of(b.plenopt->pv_conf.forecast), (std::vector<double>{2, 1}));
    EXPECT_EQ(values_of(b.plenopt->e_demand), (std::vector<double>{20, 10}));
}

TEST(PlenoptTestFile, ABadRowOrFileIsAnErrorAndChangesNothing) {
    // The trailing space in \"Row 1 \" and \"Row 97 \" pins the whole number, as \"Row 1\" would
    // also match row 10. Rows count from 1, so the empty line after 96 good rows is row 97. In
    // that case and in the one with 50 rows the rows before are all usable, so they show that
    // nothing is taken over until the whole file has passed.
    const struct {
        const char *name;
        std::optional<std::string> content; // none: no file
        const char *text;                   // in the error
    } cases[] = {
        {"no file", std::nullopt, "Cannot open the test forecast file"},
        {"a header line", "time,pv,demand\n" + quarter_hour_rows("2026-06-21"), "Row 1 "},
        {"two fields", "2026-06-21 00:00:00,1\n", "2 fields instead of 3"},
        {"four fields", "2026-06-21 00:00:00,1,2,3\n", "4 fields instead of 3"},
        {"an empty line", quarter_hour_rows("2026-06-21") + "\n", "Row 97 "},
        {"a UTC offset", "2026-06-21 00:00:00+02:00,1,2\n", "carries a UTC offset"},
        {"PV no number", "2026-06-21 00:00:00,sunny,2\n", "could not convert string to float: 'sunny'"},
        {"demand not finite", "2026-06-21 00:00:00,1,inf\n", "could not convert"},
        {"demand of 1e308 kW", "2026-06-21 00:00:00,1,1e308\n", "1e+308 kW"},
        {"PV of -5 kW", "2026-06-21 00:00:00,-5,1\n", "-5.0 kW"},
        {"no time of day", "2026-06-21,1,2\n", "Invalid"},
        {"an open quote", "\"2026-06-21 00:00:00,1,2\n", "unterminated"},
        {"fewer rows than slots", quarter_hour_rows("2026-06-21", " ", 50), "50 rows for 96 slots"},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        TempDir files{"forecast"};
        const std::string file = (files / "forecast.csv").string();
        if (c.content)
            std::ofstream(file) << *c.content;
        PlenoptBench b(cest(2026, 6, 21, 10, 7), file);
        b.take_period(START);
        // One marker in each list. The loader fills both lists from the same rows, so an error in
        // a demand field must leave the PV list alone too, although the PV field before it was
        // readable.
        b.plenopt->pv_conf.forecast = to_numbers({7});
        b.plenopt->e_demand = to_numbers({8});
        try {
            // With a test file configured, the demand update goes to the file instead of the
            // service, and the loader's error comes out of it unchanged for the caller.
            b.plenopt->update_electric_demand();
            // Reached when nothing was thrown. The failure does not end the test, so the two lists
            // are still checked below.
            ADD_FAILURE() << "no error";
        } catch (const Error &e) {
            EXPECT_NE(std::string(e.what()).find(c.text), std::string::npos) << e.what();
        }
        EXPECT_EQ(values_of(b.plenopt->pv_conf.forecast), std::vector<double>{7});
        EXPECT_EQ(values_of(b.plenopt->e_demand), std::vector<double>{8});
    }
}

TEST(PlenoptTestFile, AFileThatIsNoRegularFileOrTooLargeIsRefusedAtOnceUnread) {
    // Each case creates the thing at the path itself, since a FIFO or a directory cannot be
    // written as text content. The check has to come before the open or the read, because the open
    // of a FIFO is itself what blocks.
    const struct {
        const char *name;
        std::function<void(const fs::path &)> make;
        const char *text; // in the error
    } cases[] = {
        // Opened for reading, a FIFO waits for a writer that may never come.
        {"a FIFO", [](const fs::path &p) { ASSERT_EQ(mkfifo(p.c_str(), 0600), 0); }, "is not a regular file"},
        {"a directory", [](const fs::path &p) { fs::create_directory(p); }, "is not a regular file"},
        {"15 MiB",
         [](const fs::path &p) {
             // The file begins with a good day of rows and is then stretched to 15 * 1048576 =
             // 15728640 bytes, well past the limit of 4194304.
             std::ofstream(p) << quarter_hour_rows("2026-06-21");
             fs::resize_file(p, std::size_t{15} << 20);
         },
         "is larger than 4194304 bytes"},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        TempDir files{"forecast"};
        const fs::path file = files / "forecast.csv";
        c.make(file);
        PlenoptBench b(cest(2026, 6, 21, 10, 7), file.string());
        b.take_period(START);
        // The loader runs on a thread of its own so that a blocking open shows up as a timeout and
        // does not hang the whole test program. It works on the bench by reference, so it has to
        // finish before the bench goes out of scope; the get() below sees to that.
        auto load = std::async(std::launch::async, [&] {
            try {
                b.plenopt->_load_test_forecast_from_file();
                // Both paths return a std::string, which the deduced return type of the lambda
                // requires. An exception other than Error is carried by the future and comes out
                // of get().
                return std::string("no error");
            } catch (const Error &e) {
                return std::string(e.what());
            }
        });
        if (load.wait_for(std::chrono::seconds(3)) != std::future_status::ready) {
            ADD_FAILURE() << "still waiting after 3 s";
            // Lets the blocked open go on: a writer comes and goes.
            const int writer = ::open(file.c_str(), O_WRONLY | O_NONBLOCK);
            if (writer >= 0)
                ::close(writer);
        }
        const std::string error = load.get();
        EXPECT_NE(error.find(c.text), std::string::npos) << error;
        // Beyond the reason, each message has to say which file is meant, so that it can be
        // understood in a log without its context.
        EXPECT_NE(error.find("test forecast file"), std::string::npos) << error;
    }
}

TEST(PlenoptTestFile, InTestModeNoServiceIsAskedAndTheFilesForecastIsPublished) {
    TempDir files{"forecast"};
    const std::string file = (files / "forecast.csv").string();
    std::ofstream(file) << quarter_hour_rows("2026-06-21");
    PlenoptBench b(cest(2026, 6, 21, 10, 7), file);
    b.take_period(START);
    b.set_pv(ONE_PV);
    // The recorder has to listen before the update, since it can only record what is sent while it
    // is connected. One event is expected after both updates: the PV update publishes, the demand
    // update does not.
    SignalRecorder published;
    published.listen(signals::forecast_changed);
    LogCapture logs;
    b.plenopt->update_pv_forecast();
    b.plenopt->update_electric_demand();
    EXPECT_TRUE(b.http->requests.empty());
    EXPECT_FALSE(logs.contains("Updated electric demand"));
    ASSERT_EQ(published.events.size(), 1u);
    // The source keeps the name of the public service even when the values come from the test
    // file, so a receiver of the signal cannot tell the two apart by it.
    EXPECT_EQ(published.events[0].args.data_as<Forecast>().source, "pv_forecast_service");
    EXPECT_EQ(b.plenopt->pv_conf.forecast.front().value(), 41.0);
}

// ----- the public PV forecast service ------------------------------------------------------------------------------

TEST(PlenoptPublicForecast, TheUrlCarriesTheFiveValuesInTheirForms) {
    // The path is latitude, longitude, pitch, direction, peak. Coordinates given with decimals are
    // rounded to one: 0.25 is an exact tie and goes to the even 0.2, while -0.05 is stored
    // slightly beyond the tie and becomes -0.1. A whole number such as 48 stays without a decimal
    // point. The direction is the alignment cut toward zero, then less 180: 90.7 gives 90 - 180 =
    // -90, and -10.5 gives -10 - 180 = -190. Subtracting before cutting would turn 90.7 into -89.
    const struct {
        const char *name;
        const char *entry;
        const char *url_end;
    } cases[] = {
        {"one decimal, alignment 180 is south",
         R"({"latitude": 49.1234, "longitude": 12.0, "roofPitch": 30, "alignment": 180, "kwPeak": 9.8})",
         "estimate/49.1/12.0/30/0/9.8"},
        {"alignment below 0, whole latitude",
         R"({"latitude": 48, "longitude": 11.66, "roofPitch": 30.5, "alignment": -10.5, "kwPeak": 10})",
         "estimate/48/11.7/30.5/-190/10"},
        {"alignment cut to whole degrees", R"({"latitude": 0.25, "longitude": -0.05, "roofPitch": 0,
           "alignment": 90.7, "kwPeak": 0.5})",
         "estimate/0.2/-0.1/0/-90/0.5"},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        PlenoptBench b(cest(2026, 6, 21, 10, 5));
        b.take_period(START);
        b.set_pv(Json::array({Json::parse(c.entry)}));
        // Turns the cache off for this run, so that a request goes out whatever the state
        // directory holds.
        b.plenopt->use_cached_pv_forecast = false;
        b.http->handler = PlenoptBench::services;
        b.plenopt->update_pv_forecast_foresol();
        // A fatal check, because the lines below index the first request.
        ASSERT_EQ(b.http->requests.size(), 1u);
        EXPECT_EQ(b.http->requests[0].url, std::string("http://127.0.0.1:2/") + c.url_end);
        EXPECT_EQ(b.http->requests[0].method, "GET");
        EXPECT_FALSE(b.http->requests[0].auth);
        EXPECT_EQ(b.http->requests[0].timeout_s, 4);
    }
}

TEST(PlenoptPublicForecast, AValidCacheSpendsNoRequestAnOutOfDateOneIsFetchedAgain) {
    // Both ends are strict: the first key must lie before the first slot at 10:00 and the last key
    // after the last slot at 09:45. A key exactly on either slot makes the cache out of date, as
    // the second and third cases show. Gaps between the keys do not count against it: the first
    // case has three points for 24 hours.
    const struct {
        const char *name;
        const char *first_key;
        const char *last_key;
        bool used;
    } cases[] = {
        {"covers the period", "2026-06-21 09:45:00", "2026-06-22 10:00:00", true},
        {"begins at the first slot", "2026-06-21 10:00:00", "2026-06-22 10:00:00", false},
        {"ends at the last slot", "2026-06-21 09:45:00", "2026-06-22 09:45:00", false},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        PlenoptBench b(cest(2026, 6, 21, 10, 5));
        b.take_period(START);
        b.set_pv(ONE_PV);
        // The number in the file name is the system's index, here 0 for the only one. The flag for
        // using the cache is left as the bench sets it up, so this file is what the run looks at
        // first.
        write_state_file(b.state_dir(), "pv_forecast_cached_0.json",
                         pv_answer({{c.first_key, 1500}, {"2026-06-21 12:00:00", 1500}, {c.last_key, 1500}}).dump());
        b.http->handler = PlenoptBench::services;
        LogCapture logs;
        b.plenopt->update_pv_forecast_foresol();
        EXPECT_EQ(b.http->requests.size(), c.used ? 0u : 1u);
        EXPECT_EQ(logs.contains("Forecast out of date."), !c.used);
        EXPECT_TRUE(b.plenopt->use_cached_pv_forecast);
        if (c.used) {
            // 1500 W at each of the three points gives 1.5 kW in all 96 slots, so both the
            // interpolation and the conversion from W to kW are covered.
            EXPECT_EQ(values_of(b.plenopt->pv_conf.forecast), std::vector<double>(96, 1.5));
        } else {
            // The fresh answer replaced the cache file.
            const Json cached = Json::parse(read_state_file(b.state_dir(), "pv_forecast_cached_0.json"));
            // The answer of the bench's service holds 288 keys, against the three written above,
            // so the size alone tells the new file from the old one.
            EXPECT_EQ(cached["result"]["watts"].size(), 3u * 96);
        }
    }
}

TEST(PlenoptPublicForecast, TheEndValuesHoldFourHoursAndBeyondThatTheRunFails) {
    // 05:45 plus four hours is 09:45, exactly the start of the last slot, so the limit is
    // inclusive; one second earlier is too far. The first point at 14:00 uses the same limit at
    // the other end, four hours after the first slot at 10:00. The rule concerns the ends: between
    // 15:00 and the last point lie more than 14 hours, and these are interpolated.
    const struct {
        const char *name;
        const char *last_key;
        bool ok;
    } cases[] = {
        // The last slot starts at 09:45 the next day.
        {"last point 4 h before the last slot", "2026-06-22 05:45:00", true},
        {"last point just over 4 h before it", "2026-06-22 05:44:59", false},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        PlenoptBench b(cest(2026, 6, 21, 10, 5));
        b.take_period(START);
        b.set_pv(ONE_PV);
        const Json answer =
            pv_answer({{"2026-06-21 14:00:00", 1000}, {"2026-06-21 15:00:00", 3000}, {c.last_key, 500}});
        b.http->handler = [&](const HttpRequest &) { return json_response(answer); };
        b.plenopt->use_cached_pv_forecast = false;
        // The old forecast is a marker of one value. In the failing case it has to survive, so the
        // slots are worked out completely before the forecast is replaced.
        b.plenopt->pv_conf.forecast = to_numbers({7});
        LogCapture logs;
        if (c.ok) {
            b.plenopt->update_pv_forecast_foresol();
            const auto kw = values_of(b.plenopt->pv_conf.forecast);
            ASSERT_EQ(kw.size(), 96u);
            EXPECT_EQ(kw[0], 1.0);  // 10:00, 4 h before the first point: its value held
            EXPECT_EQ(kw[18], 2.0); // 14:30, half way to 3000 W
            EXPECT_EQ(kw[95], 0.5); // the last value held
        } else {
            EXPECT_THROW(b.plenopt->update_pv_forecast_foresol(), ValueError);
            EXPECT_EQ(values_of(b.plenopt->pv_conf.forecast), std::vector<double>{7});
            // The flag stays off after a failed run, so the next run asks the service again. A
            // successful run turns it on, as the cache test above expects.
            EXPECT_FALSE(b.plenopt->use_cached_pv_forecast);
            ASSERT_EQ(logs.records.back().level, Level::ERROR);
            EXPECT_TRUE(
                logs.records.back().message.ends_with(": Failed to fetch pv forecast from PV forecast service."))
                << logs.records.back().message;
        }
    }
}

TEST(PlenoptPublicForecast, SeveralSystemsAreEachPutOntoTheSlotsThenSummed) {
    PlenoptBench b(cest(2026, 6, 21, 10, 5));
    b.take_period(START);
    b.set_pv(Json::parse(R"([{"kwPeak": 4, "latitude": 48.1, "longitude": 11.6, "roofPitch": 30, "alignment": 90},
                             {"kwPeak": 6, "latitude": 48.1, "longitude": 11.6, "roofPitch": 30, "alignment": 270}])"));
    // The first system answers hourly, the second every quarter hour: the quarter hours the first lacks still count
    // the second's power, and the first's between its hours.
    const Json hourly =
        pv_answer({{"2026-06-21 09:00:00", 1000}, {"2026-06-21 11:00:00", 3000}, {"2026-06-22 11:00:00", 0}});
    const Json quarterly = pv_answer({{"2026-06-21 09:45:00", 500},
                                      {"2026-06-21 10:00:00", 700},
                                      {"2026-06-21 10:15:00", 900},
                                      {"2026-06-22 10:00:00", 100}});
    b.http->handler = [&](const HttpRequest &r) {
        // Alignment 90 becomes direction -90 and 270 becomes 90. The text \"/-90/\" therefore
        // picks out the first system, as the second one's path has \"/90/\" without the sign.
        return json_response(r.url.find("/-90/") != std::string::npos ? hourly : quarterly);
    };
    b.plenopt->use_cached_pv_forecast = false;
    b.plenopt->update_pv_forecast_foresol();
    const auto kw = values_of(b.plenopt->pv_conf.forecast);
    ASSERT_EQ(kw.size(), 96u);
    // Compared with a tolerance, since interpolating and summing need not round to the same last
    // bit as the expression here.
    EXPECT_DOUBLE_EQ(kw[0], 2.0 + 0.7);  // 10:00
    EXPECT_DOUBLE_EQ(kw[1], 2.25 + 0.9); // 10:15
    EXPECT_EQ(b.http->requests.size(), 2u);
    // The requests follow the order in which the systems are configured, which also fixes the
    // index used for each cache file.
    EXPECT_TRUE(b.http->requests[0].url.ends_with("/30/-90/4"));
    EXPECT_TRUE(b.http->requests[1].url.ends_with("/30/90/6"));
}

TEST(PlenoptPublicForecast, AFailedFetchRaisesAndKeepsForecastAndCache) {
    const struct {
        const char *name;
        HttpResponse response;
    } cases[] = {
        {"status 404", HttpResponse{404, R"({"detail": "Not found"})"}},
        {"a body that is no JSON", HttpResponse{200, "<html>busy</html>"}},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        PlenoptBench b(cest(2026, 6, 21, 10, 5));
        b.take_period(START);
        b.set_pv(ONE_PV);
        // The text is not JSON on purpose. It is compared as raw text afterwards, and a run that
        // tried to read it despite the flag below could not use it.
        write_state_file(b.state_dir(), "pv_forecast_cached_0.json", "old");
        b.plenopt->use_cached_pv_forecast = false;
        b.plenopt->pv_conf.forecast = to_numbers({7});
        b.http->handler = [&](const HttpRequest &) { return c.response; };
        // The type is left open, because a bad status and a body that cannot be parsed may fail
        // with different exceptions.
        EXPECT_ANY_THROW(b.plenopt->update_pv_forecast_foresol());
        EXPECT_EQ(values_of(b.plenopt->pv_conf.forecast), std::vector<double>{7});
        EXPECT_FALSE(b.plenopt->use_cached_pv_forecast);
        // Written only once an answer parsed: the old cache stays as it was.
        EXPECT_EQ(read_state_file(b.state_dir(), "pv_forecast_cached_0.json"), "old");
    }
}

TEST(PlenoptPublicForecast, OnlyAnAnswerThatPassedItsChecksReachesTheCacheFile) {
    // A day's keys every quarter hour from 09:45, each with `value`.
    auto day_of = [](const Json &value) {
        Json watts = Json::object();
        // Key 0 is 09:45, before the first slot, and key 97 is 97 * 15 minutes later, 10:00 the
        // next day, after the last one. The answer thus covers the whole period, and a case built
        // with it can fail only for its values.
        for (int i = 0; i < 98; ++i) {
            const DateTime at = DateTime::local(2026, 6, 21, 9, 45).add_seconds(900.0 * i);
            watts[fmt::format("{:04d}-{:02d}-{:02d} {:02d}:{:02d}:00", at.year, at.month, at.day, at.hour, at.minute)] =
                value;
        }
        return Json{{"result", {{"watts", watts}}}, {"message", Json::object()}}.dump();
    };
    const struct {
        const char *name;
        std::string body;
        const char *error; // a line at ERROR level with this text; none: no such line
    } cases[] = {
        {"a value that is no number", day_of("1500 W"), nullptr},
        {"a time that is no time", pv_answer({{"today", 1500}}).dump(), nullptr},
        {"beyond the installed peak", day_of(1e305), nullptr},
        {"a 16-bit glitch beyond the peak", day_of(-65535), nullptr},
        // Written to the file recursively, a text this deep overflowed the stack.
        {"nested 100000 levels",
         R"({"result": {"watts": )" + std::string(100000, '[') + std::string(100000, ']') + "}}",
         "is nested more than 32 levels deep; it is refused unread"},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        PlenoptBench b(cest(2026, 6, 21, 10, 5));
        b.take_period(START);
        b.set_pv(ONE_PV);
        write_state_file(b.state_dir(), "pv_forecast_cached_0.json", "old");
        b.plenopt->use_cached_pv_forecast = false;
        // The spoilt body goes to the public service's address alone. The expected-peak request
        // still gets a good answer, so the run can finish through the fallback instead of
        // throwing.
        b.http->handler = [&](const HttpRequest &r) {
            if (r.url.find("/estimate/") != std::string::npos)
                return HttpResponse{200, c.body};
            return PlenoptBench::services(r);
        };
        SignalRecorder published;
        published.listen(signals::forecast_changed);
        LogCapture logs;
        b.plenopt->update_pv_forecast();
        EXPECT_EQ(read_state_file(b.state_dir(), "pv_forecast_cached_0.json"), "old");
        // The fallback's forecast is used: 0.5 kW per kWp.
        EXPECT_TRUE(logs.has_code(34));
        // 0.5 * 9.8 kWp = 4.9 kW in each slot. Any trace of the refused answer would change at
        // least one of them.
        EXPECT_EQ(values_of(b.plenopt->pv_conf.forecast), std::vector<double>(96, 4.9));
        ASSERT_EQ(published.events.size(), 1u);
        EXPECT_EQ(published.events[0].args.data_as<Forecast>().source, "tervalon_expected_peak");
        bool error_line = false;
        for (const auto &r : logs.records)
            error_line =
                error_line || (c.error && r.level == Level::ERROR && r.message.find(c.error) != std::string::npos);
        EXPECT_EQ(error_line, c.error != nullptr);
    }
}

TEST(PlenoptPublicForecast, ACachedForecastBeyondTheInstalledPeakIsFetchedAgain) {
    PlenoptBench b(cest(2026, 6, 21, 10, 5));
    b.take_period(START);
    b.set_pv(ONE_PV);
    // Covers the period, but 1e305 W: a cache an earlier version wrote unchecked.
    Json cached = pv_answer({{"2026-06-21 09:45:00", 1500}, {"2026-06-22 10:00:00", 1500}});
    // Set after the fact, because pv_answer takes ints and 1e305 does not fit one. The keys still
    // cover the period, so the cache passes the check for being up to date and is refused for its
    // value.
    cached["result"]["watts"]["2026-06-21 09:45:00"] = 1e305;
    write_state_file(b.state_dir(), "pv_forecast_cached_0.json", cached.dump());
    b.http->handler = PlenoptBench::services;
    LogCapture logs;
    b.plenopt->update_pv_forecast_foresol();
    EXPECT_TRUE(logs.has_code(33));
    EXPECT_EQ(b.http->to("/estimate/").size(), 1u);
    const auto kw = values_of(b.plenopt->pv_conf.forecast);
    ASSERT_EQ(kw.size(), 96u);
    // The bound is the installed peak of the one system: with the bad point interpolated into the
    // slots, the maximum would be far above 9.8.
    EXPECT_LE(*std::max_element(kw.begin(), kw.end()), 9.8);
}

TEST(PlenoptPublicForecast, ACacheFileTheDaemonCouldNotHaveWrittenIsRefusedAndFetchedAgain) {
    // Covers the period with 1.5 kW throughout; each case spoils it in one way.
    const Json good = pv_answer({{"2026-06-21 09:45:00", 1500}, {"2026-06-22 10:00:00", 1500}});
    // Fills the text up with trailing spaces, which JSON ignores, so size is the only difference
    // from the good file. The requested size must not be below the length of the text, as the
    // unsigned subtraction would wrap round to a huge count.
    const auto padded = [&](std::size_t size) {
        std::string text = good.dump();
        text.append(size - text.size(), ' ');
        return text;
    };
    Json negative = good;
    // The binding refers to the entries themselves, so the assignment changes the object. Both
    // points become -5000 W and every slot between them would be -5 kW, a value that a check
    // against the upper peak alone would let through.
    for (auto &[when, w] : negative["result"]["watts"].items())
        w = -5000;
    // The first two cases sit on either side of the limit: a file of exactly the largest size is
    // used, and one byte more is refused. The fourth is small and up to date, so its value is what
    // it is refused for.
    const struct {
        const char *name;
        std::string text;
        const char *refusal; // in warning 33; none: the cache is used
    } cases[] = {
        {"as large as an answer can be", padded(MAX_JSON_TEXT_BYTES), nullptr},
        {"larger than any the daemon writes", padded(MAX_JSON_TEXT_BYTES + 1), "is larger than 4194304 bytes"},
        {"15 MiB", padded(15u << 20), "is larger than 4194304 bytes"},
        {"-5 kW in every slot", negative.dump(), "-5000.0 W"},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        PlenoptBench b(cest(2026, 6, 21, 10, 5));
        b.take_period(START);
        b.set_pv(ONE_PV);
        write_state_file(b.state_dir(), "pv_forecast_cached_0.json", c.text);
        b.http->handler = PlenoptBench::services;
        LogCapture logs;
        b.plenopt->update_pv_forecast_foresol();
        const auto warnings = logs.with_code(33);
        // A refused cache costs one request, a usable one none. The refusal is a warning and not
        // an error, so the run goes on with the fresh answer.
        EXPECT_EQ(b.http->to("/estimate/").size(), c.refusal ? 1u : 0u);
        if (!c.refusal) {
            EXPECT_TRUE(warnings.empty());
            EXPECT_EQ(values_of(b.plenopt->pv_conf.forecast), std::vector<double>(96, 1.5));
            continue;
        }
        ASSERT_EQ(warnings.size(), 1u);
        EXPECT_NE(warnings[0].message.find(c.refusal), std::string::npos) << warnings[0].message;
        const auto kw = values_of(b.plenopt->pv_conf.forecast);
        ASSERT_EQ(kw.size(), 96u);
        EXPECT_GE(*std::min_element(kw.begin(), kw.end()), 0.0);
    }
}

// ----- the fallback and the publication ----------------------------------------------------------------------------

TEST(PlenoptFallback, AFailingPublicServiceGivesWarnings34And35AndTheExpectedPeakForecast) {
    // Five minutes into the first slot, which starts at 14:00. The public service answers 503 for
    // both systems, while the expected-peak service works, so the run has to end with a published
    // forecast.
    PlenoptBench b(cest(2026, 6, 21, 14, 5));
    b.take_period(DateTime::local(2026, 6, 21, 14, 0));
    b.set_pv(Json::parse(R"([{"kwPeak": 8, "latitude": 48.16, "longitude": 11.6, "roofPitch": 35, "alignment": 90},
                             {"kwPeak": 2, "latitude": 48.1, "longitude": 11, "roofPitch": 20, "alignment": 270}])"));
    b.http->handler = [](const HttpRequest &r) {
        if (r.url.find("/estimate/") != std::string::npos)
            return HttpResponse{503, "{}"};
        return PlenoptBench::services(r);
    };
    SignalRecorder published;
    published.listen(signals::forecast_changed);
    LogCapture logs;
    b.plenopt->update_pv_forecast();

    // Collects the two codes in the order they were logged. Each has to appear once although there
    // are two systems: the failure of the public service is reported for the run, then the switch
    // to the fallback.
    std::vector<long long> codes;
    for (const auto &r : logs.records)
        if (r.code == 34 || r.code == 35)
            codes.push_back(*r.code);
    EXPECT_EQ(codes, (std::vector<long long>{34, 35}));
    EXPECT_TRUE(logs.with_code(34)[0].message.starts_with("Fetching PV forecast from PV forecast service failed: 503"))
        << logs.with_code(34)[0].message;
    EXPECT_EQ(logs.with_code(35)[0].message, "Using Tervalon fallback for PV forecast");

    // The fallback asks once per system, in the configured order, as each has its own position and
    // tilt.
    const auto peak = b.http->to("api/forecast/v1/pv/expected-peak");
    ASSERT_EQ(peak.size(), 2u);
    const Json first = Json::parse(*peak[0].body);
    std::vector<std::string> keys;
    for (const auto &[key, value] : first.items())
        keys.push_back(key);
    EXPECT_EQ(keys, (std::vector<std::string>{"uuid", "longitude", "latitude", "altitude", "azimuth", "tilt", "start",
                                              "end", "freq"}));
    // The numbers are compared as JSON text, because 11 and 11.0 are equal as values. Coordinates
    // are rounded to one decimal, 48.16 to 48.2, and a whole number stays an integer, as the
    // second system's longitude 11 shows.
    EXPECT_EQ(first["latitude"].dump(), "48.2");
    EXPECT_EQ(first["longitude"].dump(), "11.6");
    EXPECT_EQ(first["tilt"].dump(), "35");
    EXPECT_EQ(first["azimuth"].dump(), "0"); // whatever the alignment
    EXPECT_EQ(first["altitude"].dump(), "500");
    // Summer time (UTC+2): the slots from 14:00 to 13:45 the next day are 12:00 to 12:00 in UTC.
    EXPECT_EQ(first["start"], "2026-06-21T12:00:00+00:00");
    EXPECT_EQ(first["end"], "2026-06-22T12:00:00+00:00");
    EXPECT_EQ(first["freq"], "00:15:00");
    EXPECT_EQ(Json::parse(*peak[1].body)["longitude"].dump(), "11");

    // 0.5 kW per kWp of 8 and of 2 kWp.
    EXPECT_EQ(values_of(b.plenopt->pv_conf.forecast), std::vector<double>(96, 5.0));
    ASSERT_EQ(published.events.size(), 1u);
    const auto &forecast = published.events[0].args.data_as<Forecast>();
    EXPECT_EQ(forecast.source, "tervalon_expected_peak");
    ASSERT_EQ(forecast.data.size(), 96u);
    // Each published entry pairs the start of its slot as a UTC timestamp with the power in kW.
    // Slot 0 is 14:00 local time, the start of the period and not the current time 14:05.
    EXPECT_EQ(forecast.data[0], (std::pair<double, double>{cest(2026, 6, 21, 14, 0), 5.0}));
}

TEST(PlenoptFallback, TheWindowStartsAtTheFirstSlotInUtc) {
    // At 01:00 the conversion crosses or reaches midnight: one hour back in winter is 00:00 on the
    // same day, two hours back in summer is 23:00 on the day before. Taking the local date along
    // with the UTC time would put the summer window a day off. The end is 24 hours after the
    // start, the end of the last slot.
    const struct {
        const char *name;
        double now;
        DateTime start;
        const char *utc_start;
        const char *utc_end;
    } cases[] = {
        {"winter, 01:00", DateTime::with_offset(3600, 2026, 1, 15, 1, 5).timestamp(),
         DateTime::local(2026, 1, 15, 1, 0), "2026-01-15T00:00:00+00:00", "2026-01-16T00:00:00+00:00"},
        {"summer, 01:00", cest(2026, 6, 21, 1, 5), DateTime::local(2026, 6, 21, 1, 0), "2026-06-20T23:00:00+00:00",
         "2026-06-21T23:00:00+00:00"},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        PlenoptBench b(c.now);
        b.take_period(c.start);
        b.set_pv(ONE_PV);
        b.http->handler = PlenoptBench::services;
        b.plenopt->update_pv_forecast_qelt();
        // The configuration is empty until a run has built it, so this check has to be fatal
        // before it is dereferenced.
        ASSERT_TRUE(b.plenopt->pv_forecast_conf);
        EXPECT_EQ(b.plenopt->pv_forecast_conf->start, c.utc_start);
        EXPECT_EQ(b.plenopt->pv_forecast_conf->end, c.utc_end);
    }
}

TEST(PlenoptFallback, AFailingOrUnfittingAnswerEndsTheRunWithoutPublishing) {
    // The count shows where the run stops. In the first case the first system's answer was good
    // and is dropped all the same, as a sum over some of the systems would pass for a full
    // forecast. In the others the first answer is already refused and the second system is not
    // asked.
    const struct {
        const char *name;
        std::function<HttpResponse(const HttpRequest &, int request)> answer;
        std::size_t requests; // expected-peak requests sent
    } cases[] = {
        {"the second system's request fails",
         [](const HttpRequest &r, int n) {
             // The number n counts expected-peak requests from 1, so 2 is the second system.
             return n == 2 ? HttpResponse{500, "{}"} : PlenoptBench::services(r);
         },
         2},
        {"95 values for 96 slots",
         [](const HttpRequest &r, int) {
             Json answer = Json::parse(PlenoptBench::services(r).body);
             // Removes the last entry, which leaves 95 usable values: one too few for the slots
             // although each of them is fine.
             answer.erase(std::prev(answer.end()));
             return json_response(answer);
         },
         1},
        {"a value that is no number",
         [](const HttpRequest &, int) {
             return json_response(Json{{"a", "x"}});
         },
         1},
        {"1e305 kW per kWp",
         [](const HttpRequest &r, int) {
             Json answer = Json::parse(PlenoptBench::services(r).body);
             answer.begin().value() = 1e305;
             return json_response(answer);
         },
         1},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        PlenoptBench b(cest(2026, 6, 21, 10, 5));
        b.take_period(START);
        b.set_pv(Json::parse(R"([{"kwPeak": 8, "latitude": 48.1, "longitude": 11.6, "roofPitch": 35, "alignment": 90},
                                 {"kwPeak": 2, "latitude": 48.1, "longitude": 11, "roofPitch": 20, "alignment": 0}])"));
        int peak_requests = 0;
        b.http->handler = [&](const HttpRequest &r) {
            if (r.url.find("/estimate/") != std::string::npos)
                throw HttpConnectionError("Connection refused");
            return c.answer(r, ++peak_requests);
        };
        b.plenopt->pv_conf.forecast = to_numbers({7});
        SignalRecorder published;
        published.listen(signals::forecast_changed);
        LogCapture logs;
        // After the fallback there is nothing left to try, so the error reaches the caller. The
        // old forecast stays in place and nothing is published, so receivers do not get a forecast
        // that was not computed.
        EXPECT_THROW(b.plenopt->update_pv_forecast(), Error);
        EXPECT_EQ(b.http->to("expected-peak").size(), c.requests);
        EXPECT_EQ(values_of(b.plenopt->pv_conf.forecast), std::vector<double>{7});
        EXPECT_TRUE(published.events.empty());
        EXPECT_TRUE(logs.contains("Failed to fetch PV forecast from Tervalon."));
    }
}

TEST(PlenoptPublication, WithoutPvNothingIsAskedOrPublished) {
    PlenoptBench b(cest(2026, 6, 21, 10, 5));
    b.take_period(START);
    SignalRecorder published;
    published.listen(signals::forecast_changed);
    b.plenopt->update_pv_forecast();
    // The forecast is filled with zeros and not left empty, so it still has one value for each of
    // the 96 slots.
    EXPECT_EQ(values_of(b.plenopt->pv_conf.forecast), std::vector<double>(96, 0.0));
    EXPECT_TRUE(b.http->requests.empty());
    EXPECT_TRUE(published.events.empty());
}

TEST(PlenoptPublication, TheHubGetsTheForecastAndAFailedWriteKeepsIt) {
    PlenoptBench b(cest(2026, 6, 21, 10, 5));
    b.take_period(START);
    b.set_pv(ONE_PV);
    b.http->handler = PlenoptBench::services;
    // Carries the published forecast into the hub's document. It has to exist before the update,
    // because a signal sent earlier would not reach it.
    QuellisStateHandler state(*b.hub);
    b.plenopt->update_pv_forecast();
    const Json document = b.hub->published_document();
    ASSERT_TRUE(document.at("forecast").is_object());
    EXPECT_EQ(document["forecast"]["source"], "pv_forecast_service");
    ASSERT_EQ(document["forecast"]["data"].size(), 96u);
    // Slot 16 is 10:00 plus 16 * 15 minutes, 14:00, where the bench's service reports the full
    // installed peak of 9.8 kW.
    EXPECT_EQ(document["forecast"]["data"][16], Json::array({cest(2026, 6, 21, 14, 0), 9.8}));

    // The hub refuses the write: an error of its own, and the public forecast stays; no fallback is asked.
    SignalRecorder failing;
    failing.listen(signals::forecast_changed);
    // The exception thrown in the listener travels back through the signal to the code that
    // publishes. It has to be caught there, apart from the fetch: treated as a failed fetch, it
    // would log code 34 and replace a good forecast by the fallback's.
    failing.on_event = [](const SignalRecorder::Event &) { throw Error("Hub call 'set_quellis_state' failed"); };
    // Drops the first run's requests, so that the check for expected-peak requests below looks at
    // the second run alone. With the cache turned off as well, this run fetches again before it
    // publishes.
    b.http->requests.clear();
    b.plenopt->use_cached_pv_forecast = false;
    LogCapture logs;
    EXPECT_NO_THROW(b.plenopt->update_pv_forecast());
    EXPECT_TRUE(logs.contains("Publishing the PV forecast failed: Hub call 'set_quellis_state' failed"));
    EXPECT_FALSE(logs.has_code(34));
    EXPECT_FALSE(logs.has_code(35));
    EXPECT_TRUE(b.http->to("expected-peak").empty());
    EXPECT_EQ(b.plenopt->pv_conf.forecast[16].value(), 9.8);
}

} // namespace plenopt_forecast_test
} // namespace

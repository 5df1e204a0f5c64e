// The optimisation client against the simulated services over real HTTP on loopback.
#include "quellis/hub_plugin_interface/quellis_state.hpp"
#include "quellis/optimizer/plenopt.hpp"
#include "quellis/platform/clock.hpp"
#include "quellis/platform/http_client.hpp"
#include "sim/cloud_services.hpp"
#include "sim/http_server.hpp"

#include "support/log_capture.hpp"
#include "support/sanitizer_slack.hpp"
#include "support/scoped_tz.hpp"
#include "support/signal_recorder.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <thread>

namespace {
namespace plenopt_http_test {

using namespace quellis;
using namespace quellis::optimizer;
using quellis::testing::LogCapture;
using quellis::testing::ScopedTZ;

namespace {

// The credential pair the fixture's service accepts and client() sends unless a test passes
// others; the tests also search the log for PASSWORD, so it must be a text that no ordinary log
// line contains.
const char *const USER = "household-17";
const char *const PASSWORD = "s3cret-Pw!";
// The endpoint as plain text. POST takes the enum or a text, and the text form lets the tables
// below name an endpoint that the enum does not have.
const std::string LOAD_PROFILE(value(PlenoptUrls::STANDARD_ELECTRIC_LOAD_PROFILE));

// The least of an EMS the client can be built on. slots() hands out a reference to slot_list,
// which stays empty until a test fills it before a run, and car charging is off.
struct StubEms : EmsInstance {
    std::vector<DateTime> slot_list;
    const std::vector<DateTime> &slots() const override { return slot_list; }
    bool use_case_charging() const override { return false; }
};

// A full hour, so also the start of a quarter-hour slot: the cache test can go 899 s ahead and
// still be in the slot it began in.
const double T0 = DateTime::with_offset(0, 2026, 1, 15, 11, 0).timestamp();

// Each test gets a service and a clock of its own. Whether an answer came from the client's memory
// or from the service is read off service.request_count(), since the answers themselves look the
// same.
class PlenoptHttp : public ::testing::Test {
protected:
    ScopedTZ tz;
    std::shared_ptr<FakeClock> clock = std::make_shared<FakeClock>(T0);
    // Must be declared after clock: members are initialised in declaration order, and the guard is
    // made from that pointer. On the way out it goes first, while the clock still exists.
    ScopedClock clock_guard{clock};
    sim::OptimizationService service{sim::load_scenario("full_household"), sim::ServiceCredentials{USER, PASSWORD}};
    StubEms ems;

    // A new client with an empty cache on each call. Credentials may be nullopt to leave them out,
    // and the one timeout applies to POST and GET alike, in real seconds, unlike the slot of 900
    // s, which the fake clock measures.
    std::unique_ptr<Plenopt> client(std::optional<std::string> user = USER,
                                    std::optional<std::string> password = PASSWORD, double timeout_s = 20) {
        PlenoptSettings settings;
        settings.post_timeout_s = timeout_s;
        settings.get_timeout_s = timeout_s;
        return std::make_unique<Plenopt>(service.base_url(), std::move(user), std::move(password), 900, ems, false,
                                         "test_forecast_file.csv", settings);
    }

    // A standard-load-profile request body for four slots, the same for the same `n`.
    static std::string demand_body(int n) {
        // The demand value and the uuid both follow n, so two values of n give two bodies and with
        // them two cache keys. The last group of the uuid has its 12 digits for n from 0 to 89: n
        // = 0 ends in 10, n = 32 in 42.
        ElectricDemandConf demand(5000 + n);
        demand.uuid = "9b1f0c4e-4d5a-4c1e-8f00-0000000000" + std::to_string(10 + n);
        demand.set_slots({"2026-01-15T12:00:00+00:00", "2026-01-15T12:15:00+00:00", "2026-01-15T12:30:00+00:00",
                          "2026-01-15T12:45:00+00:00"});
        return demand.to_dict().dump();
    }
};

// Copies the records in the order they were logged, so tests may index into the result and it
// stays valid after logs.clear().
std::vector<LogRecord> at_level(const LogCapture &logs, Level level) {
    std::vector<LogRecord> out;
    for (const auto &r : logs.records)
        if (r.level == level)
            out.push_back(r);
    return out;
}

// The size is compared first: for a text shorter than the ending, the unsigned subtraction would
// wrap round and compare() would throw out_of_range.
bool ends_with(const std::string &text, const std::string &end) {
    return text.size() >= end.size() && text.compare(text.size() - end.size(), end.size(), end) == 0;
}

} // namespace

TEST_F(PlenoptHttp, ARepeatedRequestIsAnsweredFromTheCacheWithoutALogLine) {
    auto plenopt = client();
    const auto first = plenopt->POST(PlenoptUrls::STANDARD_ELECTRIC_LOAD_PROFILE, demand_body(0));
    ASSERT_TRUE(first);
    EXPECT_EQ(first->size(), 4u);
    // Made after the first request, so that it holds only what the repeated one logs.
    LogCapture logs;
    const auto second = plenopt->POST(PlenoptUrls::STANDARD_ELECTRIC_LOAD_PROFILE, demand_body(0));
    EXPECT_EQ(second, first);
    EXPECT_EQ(service.request_count(), 1u);
    EXPECT_TRUE(logs.records.empty());
    // The debug switch is part of the key.
    plenopt->POST(PlenoptUrls::STANDARD_ELECTRIC_LOAD_PROFILE, demand_body(0), false);
    // Same body, but the earlier calls left the switch at its default, which is on: a second
    // request shows that the two do not share an entry.
    EXPECT_EQ(service.request_count(), 2u);
}

TEST_F(PlenoptHttp, The33rdDistinctRequestPushesOutTheLeastRecentlyUsed) {
    auto plenopt = client();
    // Fills the cache to the brim with n = 0 to 31. The later calls pass debug = false too, as
    // they would otherwise miss these entries.
    for (int n = 0; n < 32; ++n)
        ASSERT_TRUE(plenopt->POST(LOAD_PROFILE, demand_body(n), false));
    ASSERT_EQ(service.request_count(), 32u);
    // A hit makes request 0 the most recently used, so request 1 is the one to go.
    plenopt->POST(LOAD_PROFILE, demand_body(0), false);
    // The 33rd key. The order by last use is now 1, 2, ... 31, 0, so this one takes the place of
    // 1.
    plenopt->POST(LOAD_PROFILE, demand_body(32), false);
    EXPECT_EQ(service.request_count(), 33u);
    // Still the full size, not one more: the new entry came in and one went out.
    EXPECT_EQ(plenopt->_post_cache_entries(), Plenopt::POST_CACHE_SIZE);
    plenopt->POST(LOAD_PROFILE, demand_body(0), false);
    plenopt->POST(LOAD_PROFILE, demand_body(32), false);
    EXPECT_EQ(service.request_count(), 33u);
    // The count goes from 33 to 34 only because 1 was dropped; 0 and 32, asked for just before,
    // were both still there. This call has to come last, since it pushes out an entry itself.
    plenopt->POST(LOAD_PROFILE, demand_body(1), false);
    EXPECT_EQ(service.request_count(), 34u);
}

TEST_F(PlenoptHttp, AnAnswerIsReusedForOneSlotAndAFailureNeverIsReused) {
    auto plenopt = client();
    // The fault holds for one request; the service answers the next one normally.
    service.set_fault(sim::ServiceFault::Status500, 1);
    EXPECT_FALSE(plenopt->POST(LOAD_PROFILE, demand_body(0)));
    // The same request again goes to the service, which answers now.
    const auto answer = plenopt->POST(LOAD_PROFILE, demand_body(0));
    EXPECT_TRUE(answer);
    EXPECT_EQ(service.request_count(), 2u);

    clock->advance(899);
    EXPECT_EQ(plenopt->POST(LOAD_PROFILE, demand_body(0)), answer);
    EXPECT_EQ(service.request_count(), 2u);
    // 899 + 1 = 900 s: the end of the slot no longer belongs to it, so the request goes out again.
    // The service gives the same answer for the same body, which is why only the count tells the
    // two apart.
    clock->advance(1);
    EXPECT_EQ(plenopt->POST(LOAD_PROFILE, demand_body(0)), answer);
    EXPECT_EQ(service.request_count(), 3u);
}

TEST_F(PlenoptHttp, AFailedRequestGivesNoneWithItsLogLines) {
    const struct {
        const char *name;
        sim::ServiceFault fault;
        std::string endpoint;
        const char *error_text; // in the error line
        // The debug line on an answer that came but is not JSON: its size and where it fails, never its text (it
        // may echo a password in any form); none: no such line.
        const char *answer_line;
        const char *never_logged; // of the answer's text
    } cases[] = {
        {"unknown endpoint", sim::ServiceFault::None, "api/unknown/", "404 Client Error", nullptr, nullptr},
        {"400", sim::ServiceFault::Status400, LOAD_PROFILE, "400 Client Error", nullptr, nullptr},
        {"401", sim::ServiceFault::Status401, LOAD_PROFILE, "401 Client Error", nullptr, nullptr},
        {"429", sim::ServiceFault::Status429, LOAD_PROFILE, "429 Client Error", nullptr, nullptr},
        {"500", sim::ServiceFault::Status500, LOAD_PROFILE, "500 Server Error", nullptr, nullptr},
        {"not JSON", sim::ServiceFault::NotJson, LOAD_PROFILE, "parse error",
         "The answer was 57 bytes long; it is not JSON at byte 1.", "<html><body>"},
        {"number not finite", sim::ServiceFault::NotFinite, LOAD_PROFILE, "number overflow",
         "bytes long; it is not JSON at byte", "1e999"},
        {"no answer in time", sim::ServiceFault::Delay, LOAD_PROFILE, "Timeout was reached", nullptr, nullptr},
    };
    // Only the Delay fault uses it. 5 s lies well above both the client's 0.3 s timeout and the 3
    // s bound below, so a call that waited for the answer would fail the bound.
    service.set_delay_s(5);
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        // Only the answer held back waits for the short timeout, so a loaded machine turns no other case into one.
        auto plenopt = client(USER, PASSWORD, c.fault == sim::ServiceFault::Delay ? 0.3 : 20.0);
        // The service is shared by the cases, so its count starts again for each; the 2 at the end
        // of the loop means this case's two requests.
        service.clear_requests();
        service.set_fault(c.fault, 1);
        const std::string body = demand_body(0);
        LogCapture logs;
        const auto started = std::chrono::steady_clock::now();
        EXPECT_FALSE(plenopt->POST(c.endpoint, body));
        EXPECT_LT(std::chrono::steady_clock::now() - started, std::chrono::seconds(3));

        const auto errors = at_level(logs, Level::ERROR);
        // ASSERT, not EXPECT: the lines below read errors[0], which must exist.
        ASSERT_EQ(errors.size(), 1u);
        EXPECT_EQ(errors[0].name, "quellis.optimizer");
        EXPECT_TRUE(ends_with(errors[0].message, ": POST request failed.")) << errors[0].message;
        EXPECT_NE(errors[0].message.find(c.error_text), std::string::npos) << errors[0].message;
        if (c.never_logged) {
            EXPECT_FALSE(logs.contains(c.never_logged));
        }
        const auto debug = at_level(logs, Level::DEBUG);
        // A successful request with the debug switch on logs two lines, the URL and the data. A
        // failed one adds the body as a third, and an answer that is not JSON a fourth, so the
        // indexes 2 and 3 below depend on that order.
        ASSERT_EQ(debug.size(), c.answer_line ? 4u : 3u);
        EXPECT_EQ(debug[2].message, "Data " + body);
        if (c.answer_line) {
            EXPECT_NE(debug[3].message.find(c.answer_line), std::string::npos) << debug[3].message;
        }

        // Not cached: the same request goes out again.
        logs.clear();
        plenopt->POST(c.endpoint, body);
        EXPECT_EQ(service.request_count(), 2u);
    }
}

TEST_F(PlenoptHttp, TheDebugSwitchDecidesOnTheUrlAndDataLines) {
    auto plenopt = client();
    for (bool debug : {true, false}) {
        LogCapture logs;
        // A body of its own for each pass, so neither can be answered from the cache, which would
        // log nothing and make the pass without debug lines meaningless.
        const std::string body = demand_body(debug ? 1 : 2);
        ASSERT_TRUE(plenopt->POST(PlenoptUrls::STANDARD_ELECTRIC_LOAD_PROFILE, body, debug));
        // The whole list is compared, so with the switch off even one record of any level fails
        // the test.
        const std::vector<std::string> expected =
            debug ? std::vector<std::string>{"HTTP POST URL:  " + service.base_url() + LOAD_PROFILE, "data:\n" + body}
                  : std::vector<std::string>{};
        std::vector<std::string> seen;
        for (const auto &r : logs.records)
            seen.push_back(r.message);
        EXPECT_EQ(seen, expected) << debug;
    }
}

TEST_F(PlenoptHttp, TheBodyGoesOutUnchangedWithBasicAuthenticationOnlyWithUserAndPassword) {
    const struct {
        const char *name;
        std::optional<std::string> user;
        std::optional<std::string> password;
        bool authorization_sent;
        bool answered;
    } cases[] = {
        {"user and password", USER, PASSWORD, true, true}, {"wrong password", USER, "guess", true, false},
        {"no user", std::nullopt, PASSWORD, false, false}, {"no password", USER, std::nullopt, false, false},
        {"empty user", "", PASSWORD, false, false},        {"empty password", USER, "", false, false},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        service.clear_requests();
        // Credentials are fixed when the client is built, so each case needs a new one. Its empty
        // cache also makes sure that the request really reaches the service.
        auto plenopt = client(c.user, c.password);
        LogCapture logs;
        const std::string body = demand_body(0);
        // A missing or empty user or password does not hold the request back: it goes out without
        // the header, and the service refuses it.
        EXPECT_EQ(plenopt->POST(LOAD_PROFILE, body).has_value(), c.answered);
        const auto requests = service.requests();
        ASSERT_EQ(requests.size(), 1u);
        EXPECT_EQ(requests[0].method, "POST");
        EXPECT_EQ(requests[0].path, LOAD_PROFILE);
        EXPECT_EQ(requests[0].body, body);
        // The client names no content type for its JSON body, and the service sees none.
        EXPECT_EQ(requests[0].content_type, std::nullopt);
        EXPECT_EQ(requests[0].has_authorization, c.authorization_sent);
        if (c.authorization_sent) {
            // Compared only where a header was sent; without one there is no user to read from it.
            EXPECT_EQ(requests[0].user, c.user);
        }
        EXPECT_EQ(requests[0].authorized, c.answered);
        for (const auto &r : logs.records)
            EXPECT_EQ(r.message.find(PASSWORD), std::string::npos) << r.message;
    }
}

TEST_F(PlenoptHttp, GetReturnsNoneForAnErrorAnswerAndRaisesWithoutAnAnswer) {
    sim::PvForecastService pv(sim::load_scenario("full_household"));
    Plenopt plenopt(pv.base_url(), USER, PASSWORD, 900, ems, false, "f.csv");
    // Only the answer held back waits for the short timeout: the others are served however loaded the machine is.
    PlenoptSettings short_wait;
    // GET and POST have separate timeouts; this sets only the one for GET.
    short_wait.get_timeout_s = 0.3;
    Plenopt impatient(pv.base_url(), USER, PASSWORD, 900, ems, false, "f.csv", short_wait);
    const std::string estimate = "estimate/48.1/11.6/30/0/9.8";

    const auto answer = plenopt.GET(estimate);
    ASSERT_TRUE(answer);
    EXPECT_TRUE((*answer)["result"]["watts"].is_object());

    for (auto fault : {sim::ServiceFault::Status500, sim::ServiceFault::NotJson}) {
        // One fault for each GET. An answer that came but is of no use gives none and one error
        // line, whereas the cases further down, where no answer comes, throw.
        pv.set_fault(fault, 1);
        LogCapture logs;
        EXPECT_FALSE(plenopt.GET(estimate));
        const auto errors = at_level(logs, Level::ERROR);
        ASSERT_EQ(errors.size(), 1u);
        EXPECT_TRUE(ends_with(errors[0].message, ": GET request failed.")) << errors[0].message;
    }
    pv.set_delay_s(5);
    pv.set_fault(sim::ServiceFault::Delay, 1);
    EXPECT_THROW(impatient.GET(estimate), HttpTimeoutError);

    // A port nobody listens on any more: the connection is refused.
    int closed_port = 0;
    {
        // The server is started only to get a free port and is destroyed at the end of the block,
        // which leaves a port number that was valid a moment ago and now refuses connections.
        sim::HttpServer gone([](const sim::HttpServerRequest &) { return sim::HttpServerAnswer{}; });
        closed_port = gone.port();
    }
    Plenopt nowhere("http://127.0.0.1:" + std::to_string(closed_port) + "/", USER, PASSWORD, 900, ems, false, "f.csv");
    EXPECT_THROW(nowhere.GET(estimate), HttpConnectionError);
    // POST never raises: the same failure is a logged none.
    LogCapture logs;
    EXPECT_FALSE(nowhere.POST(LOAD_PROFILE, demand_body(0)));
    EXPECT_EQ(at_level(logs, Level::ERROR).size(), 1u);
}

TEST_F(PlenoptHttp, AnAnswerRefusedUnreadOrRedirectedIsAFailedRequestAndNeverRemembered) {
    // Each body breaks one limit only. The nested text is 200,000 bytes, far below 4,194,304, so
    // it is the depth that refuses it; the padded one holds 5,242,880 characters of text but is
    // only one level deep.
    const struct {
        const char *name;
        int status;
        std::string body;
        const char *error_text;
    } cases[] = {
        // Parsed and copied into the memo cache, a text this deep overflowed the stack.
        {"nested 100000 levels", 200, std::string(100000, '[') + std::string(100000, ']'),
         "is nested more than 32 levels deep; it is refused unread"},
        {"larger than 4 MiB", 200, "{\"pad\": \"" + std::string(5 * 1024 * 1024, 'x') + "\"}",
         "is larger than 4194304 bytes; it is refused unread"},
        {"a redirection with a body", 302, R"({"a": 0.3, "b": 0.3, "c": 0.3, "d": 0.3})",
         "302 Redirection Error for url"},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        auto plenopt = client();
        service.clear_requests();
        // The Location header goes with every case but matters for the 302 alone: the client must
        // report the redirection instead of following it.
        service.set_raw_answer(c.status, c.body, {{"Location", "/elsewhere"}});
        // Given without a count, the fault stays on for both requests of the case.
        service.set_fault(sim::ServiceFault::Raw);
        LogCapture logs;
        EXPECT_FALSE(plenopt->POST(LOAD_PROFILE, demand_body(0)));
        const auto errors = at_level(logs, Level::ERROR);
        ASSERT_EQ(errors.size(), 1u);
        EXPECT_NE(errors[0].message.find(c.error_text), std::string::npos) << errors[0].message.substr(0, 300);
        EXPECT_TRUE(ends_with(errors[0].message, ": POST request failed."));
        // The answer's text is not logged either.
        for (const auto &r : logs.records)
            EXPECT_LT(r.message.size(), 1000u) << r.message.substr(0, 100);
        EXPECT_FALSE(plenopt->POST(LOAD_PROFILE, demand_body(0)));
        EXPECT_EQ(service.request_count(), 2u) << "a refused answer is asked for again";
        // Neither failure left an entry behind, not even an empty one.
        EXPECT_EQ(plenopt->_post_cache_entries(), 0u);
    }
    service.clear_fault();
}

TEST_F(PlenoptHttp, NoLogLineShowsThePasswordOrUrlCredentialsInAnyForm) {
    // A blank, a quote, a slash and a letter beyond ASCII: each form below differs from the others.
    const std::string secret = "pa ss\"w\xc3\xb6rd/1!";
    // A service of its own, since the fixture's accepts only PASSWORD and this test needs a
    // password that is written differently in each encoding.
    sim::OptimizationService echo{sim::load_scenario("full_household"), sim::ServiceCredentials{USER, secret}};
    sim::PvForecastService pv(sim::load_scenario("full_household"));
    // The letter beyond ASCII is two bytes in UTF-8 and so becomes two escapes, %C3%B6; the slash
    // becomes %2F, as it would otherwise end the host part of the URL.
    const std::string url_encoded = "pa%20ss%22w%C3%B6rd%2F1%21";
    // The substr calls cut off the quotation marks dump() puts around a string, leaving the
    // escaped text as it would stand inside a longer JSON document. The fifth form mixes a plus
    // for the blank, lower-case hex digits and unescaped characters.
    const std::vector<std::string> forms = {
        secret,
        Json(secret).dump().substr(1, Json(secret).dump().size() - 2),                           // \"
        Json(secret).dump(-1, ' ', true).substr(1, Json(secret).dump(-1, ' ', true).size() - 2), // \u00f6
        url_encoded,
        "pa+ss%22w%c3%b6rd/1!",
        basic_credentials(BasicAuth{USER, secret}),
    };
    PlenoptSettings settings;
    settings.pv_forecast_base_url =
        "http://" + std::string(USER) + ":" + url_encoded + "@127.0.0.1:" + std::to_string(pv.port()) + "/";
    Plenopt plenopt(echo.base_url(), USER, secret, 900, ems, false, "f.csv", settings);
    LogCapture logs;
    int n = 0;
    for (const auto &form : forms) {
        SCOPED_TRACE(form);
        // An unterminated text: the JSON library's error would quote it.
        echo.set_raw_answer(200, "\"" + form + " is not the password of " + USER);
        echo.set_fault(sim::ServiceFault::Raw, 1);
        EXPECT_FALSE(plenopt.POST(LOAD_PROFILE, demand_body(n++)));
        // An error text that quotes the answer, logged where the rescheduling's errors are.
        get_logger("quellis.ems").error("{}:", "Answer {\"detail\": \"" + form + "\"} cannot be read");
    }
    // The public service's URL carries credentials of its own.
    EXPECT_EQ(plenopt.fetch_foresol(48.1, 11.6, 30, 180, 9.8).status, 200);
    // Shows that the URL was logged at all, with its credentials masked. Without this and the next
    // check, the searches for what must be absent would also pass on an empty log.
    ASSERT_TRUE(logs.contains("URL: http://***@127.0.0.1:"));
    EXPECT_TRUE(logs.contains("is not JSON"));
    EXPECT_FALSE(logs.contains("last read")) << "the JSON reader's errors quote nothing of the answer";
    EXPECT_FALSE(logs.contains("is not the password of")) << "the text of an answer that is not JSON is not logged";
    EXPECT_TRUE(logs.contains("bytes long; it is not JSON at byte"));
    // Nor a part of it: an error that quotes a piece of the answer could cut the password in two.
    const std::vector<std::string> parts = {"pa ss", "w\xc3\xb6rd/1!"};
    // The two parts are what stands on either side of the quotation mark in the secret, where a
    // quoted piece of an answer would most likely be cut.
    for (const auto &r : logs.records) {
        for (const auto &form : forms)
            EXPECT_EQ(r.message.find(form), std::string::npos) << form << " in: " << r.message;
        for (const auto &part : parts)
            EXPECT_EQ(r.message.find(part), std::string::npos) << part << " in: " << r.message;
    }
}

TEST_F(PlenoptHttp, ARunOnAnotherThreadLeavesTheClientAsItWasUntilItIsTakenOverAndAStopEndsItAtOnce) {
    sim::PvForecastService pv(sim::load_scenario("full_household"));
    PlenoptSettings settings;
    settings.pv_forecast_base_url = pv.base_url();
    Plenopt plenopt(service.base_url(), USER, PASSWORD, 900, ems, false, "f.csv", settings);
    // 24 hours in steps of 15 minutes give the 96 slots that the sizes below are checked against.
    ems.slot_list = Plenopt::gen_timestamps(DateTime::from_timestamp(T0), 24, 15);
    plenopt.set_forecast_start(ems.slot_list.front());
    plenopt.set_photovoltaic_confs(
        Json::parse(R"([{"kwPeak": 9.8, "latitude": 48.1, "longitude": 11.6, "roofPitch": 30, "alignment": 180}])"));
    quellis::testing::SignalRecorder published;
    published.listen(signals::forecast_changed);

    // The optimiser takes a second to answer; meanwhile the client is the one the last run left.
    service.set_delay_s(1);
    // Only the optimiser's endpoint is held back; the demand request before it is answered at
    // once.
    service.set_fault(sim::ServiceFault::Delay, 1, std::string(value(PlenoptUrls::SG_PV_OPTIMIZED)));
    // begin_run() gives an object that the worker alone works on; the client takes its results
    // over in end_run(), on the thread that owns the client. That split is what allows the reads
    // in the loop below without a lock.
    auto run = plenopt.begin_run();
    HeldRecords held;
    std::thread worker([&] {
        const LogHold hold(held);
        run->run();
    });
    // 20 looks of 20 ms each take some 400 ms, less than the second the optimiser is held back, so
    // they fall while the run is still under way.
    for (int i = 0; i < 20; ++i) {
        EXPECT_TRUE(plenopt.pv_conf.forecast.empty());
        EXPECT_FALSE(plenopt.opti_out);
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    // The run is complete after this, yet the client must still look untouched: finishing changes
    // nothing, only end_run() does.
    worker.join();
    EXPECT_TRUE(plenopt.pv_conf.forecast.empty());
    EXPECT_TRUE(published.events.empty()) << "the run publishes nothing itself";
    LogCapture logs;
    // The worker's records were held back under LogHold; they are let go on this thread, after the
    // capture exists to receive them.
    held.release();
    plenopt.end_run(*run);
    EXPECT_TRUE(logs.contains("Updated optimization"));
    ASSERT_TRUE(plenopt.opti_out);
    EXPECT_EQ(plenopt.pv_conf.forecast.size(), 96u);
    EXPECT_EQ(plenopt.e_demand.size(), 96u);
    ASSERT_TRUE(plenopt.opti_conf);
    EXPECT_EQ(plenopt.opti_conf->get_json()["photovoltaic"]["forecast"].size(), 96u);
    // One signal for the whole run, sent when it was taken over.
    EXPECT_EQ(published.events.size(), 1u);
    EXPECT_EQ(plenopt._post_cache_entries(), 2u) << "the demand and the plan, remembered for the next run";

    // A stop ends a run that waits for an answer at once; the client keeps what the last run left.
    const auto plan = plenopt.opti_out;
    service.set_delay_s(20);
    // No count and no endpoint this time: whatever the run asks this service is held back for 20
    // s.
    service.set_fault(sim::ServiceFault::Delay);
    plenopt.use_cached_pv_forecast = false;
    auto stopped = plenopt.begin_run();
    std::stop_source stop;
    bool ended_by_stop = false;
    // The exception is caught inside the thread, since one that left the thread's function would
    // end the whole process. The plain bool is enough because it is read only after join().
    std::thread waiting([&] {
        try {
            stopped->run(stop.get_token());
        } catch (const HttpTransferStopped &) {
            ended_by_stop = true;
        }
    });
    // Gives the run time to get as far as waiting for an answer, so that the stop meets a transfer
    // under way.
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    const auto asked = std::chrono::steady_clock::now();
    stop.request_stop();
    waiting.join();
    // At once, not after the service's 20 s.
    EXPECT_LT(std::chrono::steady_clock::now() - asked,
              quellis::testing::sanitizer_slack(std::chrono::milliseconds(500)));
    EXPECT_TRUE(ended_by_stop);
    // A run that was stopped is not handed to end_run(), so the plan of the first run stays in
    // place.
    EXPECT_EQ(plenopt.opti_out, plan);
    service.clear_fault();
}

} // namespace plenopt_http_test
} // namespace

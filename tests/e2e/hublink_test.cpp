// HubLink against the simulator's websocket server on a loopback port, with a scripted wire handler.
#include "hubkit/hub_link.hpp"
#include "hubkit/json_text.hpp"
#include "sim/ws_server.hpp"
#include "support/hubsim_process.hpp"
#include "support/live_bytes.hpp"

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <iostream>
#include <map>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

namespace {
namespace hublink_test {

using hubkit::ConnectionRefusedError;
using hubkit::HubError;
using hubkit::HubLink;
using hubkit::Json;
using hubkit::RequestTimedOutError;
using quellis::sim::WireCredentials;
using quellis::sim::WireHandler;
using quellis::sim::WireReply;
using quellis::sim::WsServer;
using quellis::testing::HubsimProcess;

namespace {

using Clock = std::chrono::steady_clock;

// Taken from the steady clock, so a change of the system time during a test cannot shift the
// bounds checked against it.
double seconds_since(Clock::time_point t0) {
    return std::chrono::duration<double>(Clock::now() - t0).count();
}

// Records every call; answers through `script` (default: the result {"echo": method}).
class ScriptedHandler : public WireHandler {
public:
    struct Call {
        std::string method;
        Json params;
    };
    using Script = std::function<WireReply(const std::string &, const Json &)>;

    // Runs on the server's side while the test's own thread reads the records, hence the mutex.
    // The script is called with that mutex held, so a script must not call script() or calls() on
    // its handler: the mutex is not recursive and the call would block on itself.
    WireReply handle(const std::string &method, const Json &params) override {
        // Counted before the mutex is taken. If two calls came in together, the second would see 2
        // and set `overlapped`, although the mutex would then make them wait for one another.
        int inside = ++_in_flight;
        if (inside > 1)
            overlapped = true;
        WireReply reply;
        {
            std::lock_guard<std::mutex> lock(_mutex);
            _calls.push_back({method, params});
            if (_script)
                reply = _script(method, params);
            else
                reply.result = Json{{"echo", method}};
        }
        // The pause lies outside the lock but inside the in-flight count: it widens the window in
        // which a second call would be noticed, while calls() stays usable.
        if (hold_s > 0)
            std::this_thread::sleep_for(std::chrono::duration<double>(hold_s));
        --_in_flight;
        return reply;
    }
    bool refuse_connections() const override { return refuse; }

    // Waits for a script that is running, then replaces it. An empty function, as from
    // script(nullptr), brings back the echo answer.
    void script(Script s) {
        std::lock_guard<std::mutex> lock(_mutex);
        _script = std::move(s);
    }
    // A copy, so that a test can look through it while further calls are being recorded.
    std::vector<Call> calls() const {
        std::lock_guard<std::mutex> lock(_mutex);
        return _calls;
    }

    // Set by the test's thread and read from the server's side, hence atomic; the server notices a
    // change with a short delay.
    std::atomic<bool> refuse{false};
    std::atomic<bool> overlapped{false};
    double hold_s = 0;

private:
    mutable std::mutex _mutex;
    Script _script;
    std::vector<Call> _calls;
    std::atomic<int> _in_flight{0};
};

// Leaves `kind` at the default of WireReply, which stands for an ordinary result; the builders
// below set it for the other outcomes.
WireReply normal(Json result) {
    WireReply r;
    r.result = std::move(result);
    return r;
}
WireReply error_reply(std::string message) {
    WireReply r;
    r.kind = WireReply::Kind::Error;
    r.error = std::move(message);
    return r;
}
WireReply malformed(std::string raw) {
    WireReply r;
    r.kind = WireReply::Kind::Malformed;
    r.raw = std::move(raw);
    return r;
}
WireReply drop_reply() {
    WireReply r;
    r.kind = WireReply::Kind::Drop;
    return r;
}
WireReply stall(double seconds, Json result) {
    WireReply r;
    r.kind = WireReply::Kind::Stall;
    r.stall_s = seconds;
    r.result = std::move(result);
    return r;
}

// Bytes written to the connection as they stand, `piece_bytes` at a time `gap_s` apart.
WireReply bytes(std::string raw, bool close_after, std::size_t piece_bytes = 0, double gap_s = 0) {
    WireReply r;
    r.kind = WireReply::Kind::Bytes;
    r.raw = std::move(raw);
    r.close_after = close_after;
    r.piece_bytes = piece_bytes;
    // For this kind stall_s holds the pause between two pieces, not a delay before the answer.
    r.stall_s = gap_s;
    return r;
}

// A websocket frame as a server writes it (unmasked).
std::string ws_frame(unsigned opcode, const std::string &payload, bool fin = true) {
    // The top bit marks the last frame of a message and the low four bits hold the opcode: a whole
    // text message starts with 0x81, the first fragment of one with 0x01.
    std::string f(1, static_cast<char>((fin ? 0x80 : 0) | opcode));
    const std::size_t n = payload.size();
    // Three forms of the length: below 126 in the byte itself, below 65536 as the marker 126 and
    // two bytes, else the marker 127 and eight bytes, high byte first. A payload of 959 bytes is
    // written as 126, 3, 191, as 3 * 256 + 191 = 959. The mask bit stays clear, as a server's
    // frames are unmasked.
    if (n < 126) {
        f.push_back(static_cast<char>(n));
    } else if (n < 65536) {
        f.push_back(static_cast<char>(126));
        f.push_back(static_cast<char>(n >> 8));
        f.push_back(static_cast<char>(n & 0xFF));
    } else {
        f.push_back(static_cast<char>(127));
        for (int shift = 56; shift >= 0; shift -= 8)
            f.push_back(static_cast<char>((n >> shift) & 0xFF));
    }
    return f + payload;
}

// A port on which nothing listens (it was free a moment ago).
int free_port() {
    // Port 0 lets the system choose. The server is not started, and its port is released when it
    // is destroyed on return, after the number has been read.
    ScriptedHandler h;
    WsServer s(h, 0);
    return s.port();
}

// Expects `f` to throw an error of type E whose text contains `part`; answers the text.
template <typename E> std::string expect_error(const std::function<void()> &f, const std::string &part = "") {
    // Also accepts types derived from E. With the default empty `part` the search succeeds in
    // whatever text there is. A wrong or absent error marks the test as failed and returns an
    // empty text, so the caller goes on to its next checks. What is not a std::exception passes
    // through.
    try {
        f();
    } catch (const E &e) {
        std::string text = e.what();
        EXPECT_NE(text.find(part), std::string::npos) << "'" << part << "' not in: " << text;
        return text;
    } catch (const std::exception &e) {
        ADD_FAILURE() << "wrong error type: " << e.what();
        return "";
    }
    ADD_FAILURE() << "no error thrown";
    return "";
}

class HubLinkTest : public ::testing::Test {
protected:
    // The port is known before this, from the server's construction, but connections are served
    // only from here on.
    void SetUp() override { server.start(); }

    // Hands out a link that is not connected yet: the first call or handshake() connects, which is
    // why the tests can build links to hubs that refuse or do not exist. The defaults leave a
    // local answer plenty of time; tests of the time-outs pass their own.
    HubLink link(double request_timeout_s = 2.0, double connect_timeout_s = 1.0) {
        return HubLink("127.0.0.1", server.port(), std::nullopt, std::nullopt, request_timeout_s, connect_timeout_s);
    }

    // Declared before the server, which uses it: members are destroyed in reverse order, so the
    // server is gone before its handler.
    ScriptedHandler handler;
    WsServer server{handler, 0};
};

// One row per operation: how HubLink is called, and what the hub must see on the wire.
struct Operation {
    // The name on the wire, which is also the key under which the test of the reads finds the
    // expected parameters.
    const char *method;
    std::function<Json(HubLink &)> call;
    Json params;
};

std::vector<Operation> operations() {
    // The four payloads below serve both as the argument of a write and as the parameters expected
    // on the wire, so a link that wrapped, reordered or completed them would be noticed. The
    // lambdas hold copies, as the table outlives these locals.
    const Json ems = Json{{"emsConfiguration", {{"pvSurplusPriolist", Json::array()}, {"limitPriolist", {"a"}}}}};
    const Json session = Json{{"chargingSessionConfiguration", {{"batteryLevel", 40}, {"duration", 12.5}}}};
    const Json battery = Json{{"batteryConfiguration", {{"batteryThingId", "{b}"}, {"chargeOnce", false}}}};
    const Json state = Json{{"quellisState", {{"currentState", "{\"operating_state\": 1}"}, {"timestamp", 1700}}}};
    auto none = [](const char *m, Json (HubLink::*f)()) {
        // For operations without arguments: calls through the member pointer and expects an empty
        // object as parameters, not null or a missing member.
        return Operation{m, [f](HubLink &l) { return (l.*f)(); }, Json::object()};
    };
    return {
        none("get_thing_classes", &HubLink::get_thing_classes),
        none("get_things", &HubLink::get_things),
        {"get_state_types", [](HubLink &l) { return l.get_state_types("class-1"); }, Json{{"thingClassId", "class-1"}}},
        {"get_state_vals", [](HubLink &l) { return l.get_state_vals("thing-1"); }, Json{{"thingId", "thing-1"}}},
        {"execute_action", [](HubLink &l) { return l.execute_action("thing-1", "st-1", Json(16)); },
         Json{{"thingId", "thing-1"}, {"stateTypeId", "st-1"}, {"value", 16}}},
        // Ids that need escapes, and a value of another shape: written as the JSON library writes them.
        {"execute_action",
         [](HubLink &l) {
             return l.execute_action("{t\"1\"}\n", "st-\xc3\xa4\\", Json{{"on", true}, {"w", {1, 2.5}}});
         },
         Json{{"thingId", "{t\"1\"}\n"}, {"stateTypeId", "st-\xc3\xa4\\"}, {"value", {{"on", true}, {"w", {1, 2.5}}}}}},
        {"get_thing_power_logs",
         [](HubLink &l) {
             // Without an end time the member `to` is still sent, as null.
             return l.get_thing_power_logs({"bat", "meter"}, 1700000000.5, std::nullopt, "SampleRate1Min");
         },
         Json{{"thingIds", {"bat", "meter"}},
              {"from", 1700000000.5},
              {"to", nullptr},
              {"sampleRate", "SampleRate1Min"}}},
        none("get_datasource_plugins", &HubLink::get_datasource_plugins),
        none("get_hems_use_cases", &HubLink::get_hems_use_cases),
        none("get_root_meter", &HubLink::get_root_meter),
        none("get_phase_limit", &HubLink::get_phase_limit),
        none("get_ems_config", &HubLink::get_ems_config),
        none("get_dev_config_pv_surplus", &HubLink::get_dev_config_pv_surplus),
        none("get_charging_sessions", &HubLink::get_charging_sessions),
        none("get_grid_support_thing_id", &HubLink::get_grid_support_thing_id),
        none("get_heating_configs", &HubLink::get_heating_configs),
        none("get_switch_configs", &HubLink::get_switch_configs),
        none("get_heating_rod_configs", &HubLink::get_heating_rod_configs),
        none("get_charging_configs", &HubLink::get_charging_configs),
        none("get_charging_optimization_configs", &HubLink::get_charging_optimization_configs),
        none("get_pv_configs", &HubLink::get_pv_configs),
        none("get_battery_configs", &HubLink::get_battery_configs),
        none("get_dynamic_e_pricing_configs", &HubLink::get_dynamic_e_pricing_configs),
        {"set_ems_config", [ems](HubLink &l) { return l.set_ems_config(ems); }, ems},
        {"set_charging_session", [session](HubLink &l) { return l.set_charging_session(session); }, session},
        {"set_battery_config", [battery](HubLink &l) { return l.set_battery_config(battery); }, battery},
        {"set_quellis_state", [state](HubLink &l) { return l.set_quellis_state(state); }, state},
    };
}

} // namespace

// Checks that a link adds nothing and loses nothing in either direction, by comparing what the
// handler recorded and what the call returned with the table's rows.
TEST_F(HubLinkTest, EveryOperationRoundTripsMethodParamsAndResultUnchanged) {
    // Results of every shape the callers read: object (member order and 16 vs 16.0 kept), list, text.
    handler.script([](const std::string &method, const Json &) {
        if (method == "get_state_types")
            return normal(Json::array({Json{{"id", "st-1"}, {"name", "currentPower"}}}));
        if (method == "get_grid_support_thing_id")
            return normal(Json("{3f2a}"));
        // "zeta" before "alpha" would show a reader that sorts the members, and 16 beside 16.0 one
        // that mixes up whole and real numbers.
        return normal(Json{{"zeta", 16}, {"alpha", 16.0}, {"method", method}});
    });
    HubLink hub = link();
    hub.handshake();
    for (const auto &op : operations()) {
        SCOPED_TRACE(op.method);
        Json result = op.call(hub);
        // The handler records a call before it answers, so the call just made is in the list by
        // the time its result is here.
        auto calls = handler.calls();
        ASSERT_FALSE(calls.empty());
        EXPECT_EQ(calls.back().method, op.method);
        // The texts are compared, not the values: as JSON values 16 and 16.0 are equal, and only
        // the text shows the difference and the order of the members.
        EXPECT_EQ(calls.back().params.dump(), op.params.dump());
        if (std::string(op.method) == "get_state_types")
            EXPECT_EQ(result.dump(), R"([{"id":"st-1","name":"currentPower"}])");
        else if (std::string(op.method) == "get_grid_support_thing_id")
            EXPECT_EQ(result, Json("{3f2a}"));
        else
            EXPECT_EQ(result.dump(), Json({{"zeta", 16}, {"alpha", 16.0}, {"method", op.method}}).dump());
    }
    EXPECT_EQ(handler.calls().size(), operations().size()); // handshake is the server's own
}

// read() sends its request like the plain operation, but when the answer is the same as last time
// it hands out the value it already holds. Three reads per operation show this: a first one, one
// with the same answer, and one with a changed answer.
TEST_F(HubLinkTest, ReadsSendTheRequestsOfTheirOperationsAndHandOutAnUnchangedAnswerAgain) {
    using hubkit::Read;
    // Captured by reference, so that raising it between two reads changes the hub's next answer.
    int answer_version = 0;
    handler.script([&](const std::string &method, const Json &params) {
        return normal(Json{{"method", method}, {"params", params}, {"version", answer_version}});
    });
    HubLink hub = link();
    const std::vector<Read> reads = {Read::things,
                                     Read::state_types,
                                     Read::state_vals,
                                     Read::hems_use_cases,
                                     Read::root_meter,
                                     Read::phase_limit,
                                     Read::ems_config,
                                     Read::dev_config_pv_surplus,
                                     Read::charging_sessions,
                                     Read::grid_support_thing_id,
                                     Read::heating_configs,
                                     Read::switch_configs,
                                     Read::heating_rod_configs,
                                     Read::charging_configs,
                                     Read::charging_optimization_configs,
                                     Read::pv_configs,
                                     Read::battery_configs,
                                     Read::dynamic_e_pricing_configs};
    std::map<std::string, Json> params_of;
    // execute_action has two rows and the later one stays in the map; that does no harm, as it is
    // not among the reads.
    for (const auto &op : operations())
        params_of[op.method] = op.params;
    for (Read what : reads) {
        const std::string method = hubkit::method_of(what);
        SCOPED_TRACE(method);
        // The id is passed to reads that take none as well. Their expected parameters are an empty
        // object, so the comparison below also shows that the unneeded id is not sent.
        const std::string id = what == Read::state_types ? "class-1" : "thing-1";
        answer_version = 0;
        hubkit::Answer first = hub.read(what, id);
        ASSERT_EQ(handler.calls().back().method, method);
        EXPECT_EQ(handler.calls().back().params.dump(), params_of.at(method).dump());
        EXPECT_EQ(first->dump(), Json({{"method", method}, {"params", params_of.at(method)}, {"version", 0}}).dump());
        hubkit::Answer again = hub.read(what, id);
        // Compares the pointers: an equal but newly built value would not do.
        EXPECT_EQ(again.shared(), first.shared()) << "an unchanged answer is the value read before";
        // One changed number is enough to make the remembered value unfit; the link must then hand
        // out the new answer.
        answer_version = 1;
        hubkit::Answer changed = hub.read(what, id);
        EXPECT_EQ(changed->at("version"), 1);
    }
    // 18 reads, three times over: 54 requests. Reusing a value saves building it, not asking the
    // hub.
    EXPECT_EQ(handler.calls().size(), 3 * reads.size()) << "every read is sent, changed or not";
}

// The counterpart of the table's row without an end time: here `to` is a number, and the whole
// seconds keep their ".0" on the wire.
TEST_F(HubLinkTest, PowerLogsWithAnEndTimeSendIt) {
    HubLink hub = link();
    hub.get_thing_power_logs({"m"}, 10.0, 70.0, "SampleRate1Min");
    EXPECT_EQ(handler.calls().back().params.dump(),
              R"({"thingIds":["m"],"from":10.0,"to":70.0,"sampleRate":"SampleRate1Min"})");
}

TEST(HubLinkConnect, NoServerRaisesConnectionRefused) {
    HubLink hub("127.0.0.1", free_port(), std::nullopt, std::nullopt, 1.0, 1.0);
    auto t0 = Clock::now();
    expect_error<ConnectionRefusedError>([&] { hub.handshake(); }, "refused");
    // An ordinary call connects by itself and must report the refusal in the same way as the
    // handshake.
    expect_error<ConnectionRefusedError>([&] { hub.get_things(); }, "refused");
    // Both attempts together take less than one connect time-out of 1 s, so the refusal was
    // reported when it came and not waited out.
    EXPECT_LT(seconds_since(t0), 1.0);
    EXPECT_FALSE(hub.connected());
}

// A loopback socket that listens but never accepts: the kernel completes TCP, the websocket upgrade is never
// answered. Closed with the object.
struct Silent {
    // Stays or becomes -1 when the set-up fails; the tests check this before they use the port.
    int fd = -1;
    int port = 0;
    Silent() {
        fd = ::socket(AF_INET, SOCK_STREAM, 0);
        sockaddr_in addr{};
        addr.sin_family = AF_INET;
        addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        socklen_t len = sizeof addr;
        // The address still holds port 0 at the bind, so the system picks one, and getsockname
        // reads back which. The order matters: the checks stop at the first step that fails, and a
        // descriptor already opened is closed below.
        if (fd < 0 || ::bind(fd, reinterpret_cast<sockaddr *>(&addr), sizeof addr) != 0 || ::listen(fd, 4) != 0 ||
            ::getsockname(fd, reinterpret_cast<sockaddr *>(&addr), &len) != 0) {
            if (fd >= 0)
                ::close(fd);
            fd = -1;
            return;
        }
        port = ntohs(addr.sin_port);
    }
    ~Silent() {
        if (fd >= 0)
            ::close(fd);
    }
    // Two copies would close the same descriptor twice, the second time perhaps one that belongs
    // to something else by then.
    Silent(const Silent &) = delete;
    Silent &operator=(const Silent &) = delete;
};

TEST(HubLinkConnect, HubThatNeverAnswersTheUpgradeTimesOutOnConnect) {
    // A listening socket nobody accepts from: the kernel completes TCP, the upgrade is never answered.
    const Silent silent;
    ASSERT_GE(silent.fd, 0);

    // The two time-outs are far apart, 5 s for requests and 0.3 s for connecting, so the bounds of
    // 0.25 s and 2 s below show that the connect time-out ended the wait.
    HubLink hub("127.0.0.1", silent.port, std::nullopt, std::nullopt, 5.0, 0.3);
    auto t0 = Clock::now();
    try {
        hub.handshake();
        ADD_FAILURE() << "no error thrown";
    } catch (const ConnectionRefusedError &e) {
        ADD_FAILURE() << "a time-out is no refusal: " << e.what();
    } catch (const HubError &e) {
        EXPECT_NE(std::string(e.what()).find("timed out"), std::string::npos) << e.what();
    }
    EXPECT_GE(seconds_since(t0), 0.25);
    EXPECT_LT(seconds_since(t0), 2.0);
}

TEST_F(HubLinkTest, DroppedConnectionMidRequestFailsAtOnceAndTheNextCallReconnects) {
    handler.script([](const std::string &method, const Json &) {
        return method == "get_things" ? drop_reply() : normal(Json{{"ok", true}});
    });
    // With 5 s allowed for an answer, failing within 1 s can only come from noticing the closed
    // connection.
    HubLink hub = link(5.0);
    hub.handshake();
    auto t0 = Clock::now();
    expect_error<HubError>([&] { hub.get_things(); }, "'get_things'");
    EXPECT_LT(seconds_since(t0), 1.0); // the drop is seen, not waited out
    EXPECT_FALSE(hub.connected());
    // No handshake in between: the call makes its own new connection.
    EXPECT_EQ(hub.get_root_meter(), Json({{"ok", true}}));
    EXPECT_TRUE(hub.connected());
}

TEST_F(HubLinkTest, StalledAnswerTimesOutAndTheNextCallReconnects) {
    handler.script([](const std::string &method, const Json &) {
        return method == "get_ems_config" ? stall(2.0, Json::object()) : normal(Json{{"ok", true}});
    });
    // The hub answers after 2 s and the link waits 0.3 s. An end between 0.25 s and 1.5 s is
    // therefore the time-out and not the late answer.
    HubLink hub = link(0.3);
    auto t0 = Clock::now();
    auto text = expect_error<HubError>([&] { hub.get_ems_config(); }, "'get_ems_config' timed out");
    double elapsed = seconds_since(t0);
    EXPECT_GE(elapsed, 0.25);
    EXPECT_LT(elapsed, 1.5);
    // The late answer to the first call must not be taken for this one's: it is an empty object,
    // while this call expects "ok".
    EXPECT_EQ(hub.get_phase_limit(), Json({{"ok", true}}));
}

// The way out's requests: each waits only as long as told, and one that the hub does not answer in that time is given
// up, not made again over a new connection as a lost one is; the next request goes over a new connection.
TEST_F(HubLinkTest, ARequestPastItsTimeOutIsGivenUpAlsoWhileRetriesOnANewConnectionAreAllowed) {
    // Shared with the script, which runs on the server's side, so the counter lives as long as
    // either of them needs it.
    auto stalled_calls = std::make_shared<std::atomic<int>>(0);
    handler.script([stalled_calls](const std::string &method, const Json &) {
        if (method != "execute_action")
            return normal(Json{{"ok", true}});
        ++*stalled_calls;
        return stall(0.6, Json{{"late", true}});
    });
    HubLink hub = link(5.0);
    hub.handshake();
    // Replaces the 5 s given at construction for the requests that follow.
    hub.set_request_timeout(0.3);
    // Five retries are allowed to show that they are not used here: they are meant for a lost
    // connection, not for a request that ran out of time.
    hub.set_retries_on_new_connection(5);
    auto t0 = Clock::now();
    expect_error<RequestTimedOutError>([&] { hub.execute_action("t", "s", Json(false)); },
                                       "'execute_action' timed out after 0.3 s");
    // A second attempt would add another 0.3 s and reach 0.6 s, as would waiting for the stalled
    // answer; 0.55 s rules out both.
    EXPECT_LT(seconds_since(t0), 0.55);
    EXPECT_EQ(*stalled_calls, 1);
    EXPECT_EQ(hub.requests_timed_out(), 1u);
    EXPECT_FALSE(hub.connected());
    EXPECT_EQ(hub.get_things(), Json({{"ok", true}}));
    // Back to its own time-out: the same stall is waited out.
    hub.set_retries_on_new_connection(0);
    // No value means the time-out from construction again. With 5 s the stall of 0.6 s is waited
    // out and the late answer is returned, and the count of timed-out requests stays at 1.
    hub.set_request_timeout(std::nullopt);
    EXPECT_EQ(hub.execute_action("t", "s", Json(false)), Json({{"late", true}}));
    EXPECT_EQ(hub.requests_timed_out(), 1u);
}

TEST_F(HubLinkTest, StallShorterThanTheTimeOutIsAnsweredLate) {
    handler.script([](const std::string &, const Json &) { return stall(0.2, Json{{"late", 1}}); });
    HubLink hub = link(2.0);
    auto t0 = Clock::now();
    EXPECT_EQ(hub.get_things(), Json({{"late", 1}}));
    // Shows that the answer really was held back, so the test did not pass on a prompt one.
    EXPECT_GE(seconds_since(t0), 0.15);
}

// An answer that cannot be read must fail the call on arrival. Were it skipped in the hope of a
// better one, the call would last until the time-out of 1 s, which the bound of 0.9 s rules out.
// This holds for a well-formed answer with a foreign id too.
TEST_F(HubLinkTest, UnreadableAnswersRaiseHubErrorNamingTheMethod) {
    const std::vector<std::string> raws = {
        "{not json",                                      // not JSON at all
        "[1, 2, 3]",                                      // JSON, but not an envelope
        R"({"jsonrpc": "2.0"})",                          // no id, no result
        R"({"jsonrpc": "2.0", "id": "x", "result": {}})", // an id that is not ours
        "",                                               // empty frame
    };
    HubLink hub = link(1.0);
    for (const auto &raw : raws) {
        SCOPED_TRACE(raw);
        handler.script([raw](const std::string &, const Json &) { return malformed(raw); });
        auto t0 = Clock::now();
        expect_error<HubError>([&] { hub.get_pv_configs(); }, "'get_pv_configs'");
        EXPECT_LT(seconds_since(t0), 0.9);
    }
    // Back to the echo answer: after five failures in a row the same link still works.
    handler.script(nullptr);
    EXPECT_EQ(hub.get_pv_configs(), Json({{"echo", "get_pv_configs"}}));
}

TEST_F(HubLinkTest, AnAnswerNestedFarTooDeeplyIsRefusedUnread) {
    // Copying or writing out such a value recurses once per level and would overflow the stack.
    auto nested = [](int depth, long long id) {
        // Doubled braces print as one. nested(2, 7) gives {"jsonrpc": "2.0", "id": 7, "result":
        // {"pvConfigurations": [[]]}}.
        return fmt::format(R"({{"jsonrpc": "2.0", "id": {}, "result": {{"pvConfigurations": {}{}}}}})", id,
                           std::string(static_cast<std::size_t>(depth), '['),
                           std::string(static_cast<std::size_t>(depth), ']'));
    };
    // The ids below follow from how the link counts its requests. They must match, or the answer
    // would be refused for its id and the depth would not be tested.
    HubLink hub = link(1.0);
    // The handshake is request 1 of a connection's first requests, the call request 2.
    handler.script([&](const std::string &, const Json &) { return malformed(nested(100000, 2)); });
    // 100000 levels are about 200 kB of text, well under the size cap, so the depth alone is the
    // reason for the refusal, and the expected text says so.
    expect_error<HubError>([&] { hub.get_pv_configs(); }, "'get_pv_configs' failed: the answer is nested more than");
    // A new connection (handshake 3, call 4) with an answer nested deeply, but within reason.
    handler.script([&](const std::string &, const Json &) { return malformed(nested(100, 4)); });
    Json answer = hub.get_pv_configs();
    ASSERT_TRUE(answer.contains("pvConfigurations"));
    EXPECT_TRUE(answer["pvConfigurations"].is_array());
}

TEST_F(HubLinkTest, ErrorAnswerRaisesHubErrorWithMethodAndMessageAndKeepsTheConnection) {
    handler.script([](const std::string &method, const Json &) {
        return method == "execute_action" ? error_reply("Thing not found") : normal(Json::object());
    });
    HubLink hub = link();
    auto text = expect_error<HubError>([&] { hub.execute_action("t", "s", true); }, "'execute_action'");
    EXPECT_NE(text.find("Thing not found"), std::string::npos);
    // The hub answered in full and in order, so nothing is left over on the connection and there
    // is no need for a new one, unlike after an unreadable or missing answer.
    EXPECT_TRUE(hub.connected());
    EXPECT_NO_THROW(hub.get_things());
}

TEST_F(HubLinkTest, RefusedConnectionsWhileTheHandlerSaysSoThenServedAgainOnTheSamePort) {
    // Connected before the hub begins to refuse; used below to show that refusing concerns new
    // connections.
    HubLink early = link();
    early.handshake();
    handler.refuse = true;
    std::this_thread::sleep_for(std::chrono::milliseconds(200)); // > the 50 ms poll
    HubLink late = link();
    expect_error<ConnectionRefusedError>([&] { late.handshake(); });
    EXPECT_NO_THROW(early.get_things()); // open connections are not cut

    handler.refuse = false;
    auto t0 = Clock::now();
    bool served = false;
    // Tries again until the server has noticed the change, for at most 2 s, instead of trusting
    // one fixed pause. An error other than a refusal leaves the loop and fails the test.
    while (!served && seconds_since(t0) < 2.0) {
        try {
            late.handshake();
            served = true;
        } catch (const ConnectionRefusedError &) {
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
        }
    }
    EXPECT_TRUE(served);
    EXPECT_NO_THROW(late.get_things());
}

TEST_F(HubLinkTest, HandlerIsCalledOneCallAtATimeAndAStallBlocksNoOtherConnection) {
    // Each call stays in the handler for 2 ms, so that calls let in side by side would be sure to
    // meet there.
    handler.hold_s = 0.002;
    std::vector<std::thread> threads;
    std::atomic<int> failures{0};
    // Four links with 15 calls each, 60 in all, compete for the handler.
    for (int t = 0; t < 4; ++t)
        threads.emplace_back([&] {
            HubLink hub = link();
            for (int i = 0; i < 15; ++i)
                try {
                    hub.get_things();
                } catch (const std::exception &) {
                    // Counted instead of passed on: an exception that leaves a thread's function
                    // ends the whole process.
                    ++failures;
                }
        });
    for (auto &t : threads)
        t.join();
    EXPECT_EQ(failures, 0);
    EXPECT_FALSE(handler.overlapped);

    // Changed after the threads are joined, when no call is in the handler.
    handler.hold_s = 0;
    handler.script([](const std::string &method, const Json &) {
        // This wait is part of the reply and is carried out by the server after the handler has
        // returned; a pause in the handler itself would hold up the other connections.
        return method == "get_things" ? stall(0.5, Json::object()) : normal(Json::object());
    });
    std::thread slow([&] {
        // The time-out of 3 s is well above the stall of 0.5 s, so this call ends normally and
        // throws nothing out of the thread.
        HubLink hub = link(3.0);
        hub.get_things();
    });
    // Gives the slow call time to reach the server and be in its stall when the other link asks.
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    HubLink other = link();
    auto t0 = Clock::now();
    other.get_root_meter();
    // Some 0.4 s of the stall are still to come at the start of this call. Had it queued behind
    // the stall, connecting and answering would come on top of that.
    EXPECT_LT(seconds_since(t0), 0.5);
    slow.join();
}

TEST_F(HubLinkTest, ServerStopEndsAnOpenConnectionWithHubError) {
    HubLink hub = link(2.0);
    hub.handshake();
    // Stopping the server also closes the connections that are open; the call below must notice
    // that before its own time-out of 2 s.
    server.stop();
    auto t0 = Clock::now();
    expect_error<HubError>([&] { hub.get_things(); });
    EXPECT_LT(seconds_since(t0), 1.5);
}

TEST_F(HubLinkTest, ToStringNamesTheAddressOnly) {
    HubLink plain = link();
    EXPECT_EQ(plain.to_string(), "HubLink(ws://127.0.0.1:" + std::to_string(server.port()) + ")");
    // Nothing needs to listen there, as a link does not connect when it is built. The address
    // shows the brackets an IPv6 host needs before the port, and comparing the whole text shows
    // that the password is left out.
    HubLink with_user("::1", 2222, "admin", "pw-secret-42");
    EXPECT_EQ(with_user.to_string(), "HubLink(ws://[::1]:2222, user 'admin')");
}

// Writes frames byte by byte to check how the link puts an answer together: one broken off, one
// replaced by a close frame, one that comes too slowly and one in fragments.
TEST_F(HubLinkTest, AnswersThatBreakOffTrickleOrComeInPiecesOnTheWire) {
    constexpr unsigned TEXT = 0x1, CONTINUATION = 0x0, CLOSE = 0x8, PING = 0x9;
    // A new link's handshake is request 1, its first call request 2.
    const std::string answer =
        R"({"jsonrpc": "2.0", "id": 2, "result": {"ok": 1, "pad": ")" + std::string(900, 'x') + R"("}})";
    const std::string whole = ws_frame(TEXT, answer);
    // A message may be split: the first frame carries the text opcode without the final bit, the
    // rest the continuation opcode with it. Control frames such as a ping may come in between and
    // must not end up in the text. The 959 bytes are cut after 479.
    const std::size_t half = answer.size() / 2;
    struct Case {
        const char *name;
        WireReply reply;
        const char *error; // empty: answered
        double within_s;
    } cases[] = {
        {"the hub closes the connection halfway through an answer", bytes(whole.substr(0, whole.size() / 2), true),
         "connection to the hub lost", 1.0},
        {"the hub sends a close frame instead of the answer", bytes(ws_frame(CLOSE, std::string("\x03\xe8", 2)), false),
         "connection to the hub lost", 1.0},
        // 20 bytes every 50 ms: the whole answer would take 2.4 s, the time-out is 0.4 s for all of it.
        {"an answer that keeps trickling in past the time-out", bytes(whole, false, 20, 0.05), "timed out", 1.0},
        {"an answer in two fragments with a ping between them",
         bytes(ws_frame(TEXT, answer.substr(0, half), false) + ws_frame(PING, "are you there") +
                   ws_frame(CONTINUATION, answer.substr(half)),
               false),
         "", 1.0},
    };
    for (auto &c : cases) {
        SCOPED_TRACE(c.name);
        handler.script([&](const std::string &method, const Json &) {
            // Other methods are answered normally, so the call after the broken one shows whether
            // the link has recovered.
            return method == "get_things" ? c.reply : normal(Json{{"ok", true}});
        });
        // In the trickling case a piece arrives every 0.05 s. A time-out that began anew with each
        // piece would not run out at 0.4 s; it has to cover the answer as a whole.
        HubLink hub = link(0.4);
        // A new link per case, with its handshake made here, gives get_things the request number 2
        // that the prepared answer carries.
        hub.handshake();
        const auto t0 = Clock::now();
        // An empty text stands for a case that must succeed.
        if (*c.error) {
            expect_error<HubError>([&] { hub.get_things(); }, c.error);
            EXPECT_FALSE(hub.connected());
        } else {
            EXPECT_EQ(hub.get_things()["ok"], 1);
            EXPECT_TRUE(hub.connected());
        }
        EXPECT_LT(seconds_since(t0), c.within_s);
        EXPECT_EQ(hub.get_root_meter(), Json({{"ok", true}})); // on the same connection, or on a new one
    }
}

// --- authentication -----------------------------------------------------------------------------

class HubLinkAuthTest : public ::testing::Test {
protected:
    static constexpr const char *PASSWORD = "s3cret-Pw!";
    void SetUp() override { server.start(); }
    HubLink link(std::optional<std::string> user, std::optional<std::string> password) {
        return HubLink("127.0.0.1", server.port(), std::move(user), std::move(password), 1.0, 1.0);
    }
    ScriptedHandler handler;
    // Unlike the server of the other fixture, this one asks for credentials; the handler again
    // comes first so that it outlives the server.
    WsServer server{handler, 0, WireCredentials{"admin", PASSWORD}};
};

TEST_F(HubLinkAuthTest, RightCredentialsAreServed) {
    HubLink hub = link("admin", PASSWORD);
    hub.handshake();
    EXPECT_EQ(hub.get_things(), Json({{"echo", "get_things"}}));
    EXPECT_EQ(handler.calls().size(), 1u); // the handshake never reaches the household
}

TEST_F(HubLinkAuthTest, WrongOrMissingCredentialsAreRefusedWithoutShowingThePassword) {
    struct Case {
        // No value means that this part of the credentials is not given at all, which is different
        // from an empty text.
        std::optional<std::string> user, password;
    };
    const std::vector<Case> cases = {
        {"admin", "wrong-" + std::string(PASSWORD)}, // password containing the real one
        {"root", PASSWORD},
        {"admin", std::nullopt}, // only one of the two: no authentication is tried
        {std::nullopt, std::nullopt},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.user.value_or("-") + "/" + c.password.value_or("-"));
        HubLink hub = link(c.user, c.password);
        // Tried through the handshake itself and through an ordinary call that has to connect
        // first. Both errors must name 'handshake', since that is the step that failed, not the
        // operation asked for.
        for (std::function<void()> f :
             {std::function<void()>([&] { hub.handshake(); }), std::function<void()>([&] { hub.get_things(); })}) {
            auto text = expect_error<HubError>(f, "'handshake'");
            EXPECT_EQ(text.find(PASSWORD), std::string::npos) << text;
            // The password that was tried is looked for as well: in the first row it is not the
            // server's, and it is just as private.
            if (c.password) {
                EXPECT_EQ(text.find(*c.password), std::string::npos) << text;
            }
        }
        // The link's own description ends up in messages too, so it is held to the same rule.
        EXPECT_EQ(hub.to_string().find(PASSWORD), std::string::npos);
        EXPECT_FALSE(hub.connected());
    }
    EXPECT_TRUE(handler.calls().empty()); // nothing got past the server's authentication
}

TEST_F(HubLinkAuthTest, PasswordEchoedByTheHubIsMaskedInErrors) {
    handler.script([](const std::string &, const Json &) {
        return error_reply(std::string("no access with password ") + PASSWORD + " today");
    });
    HubLink hub = link("admin", PASSWORD);
    // The text around the password is kept: the mask replaces the password, not the whole message.
    auto text = expect_error<HubError>([&] { hub.get_things(); }, "no access with password *** today");
    EXPECT_EQ(text.find(PASSWORD), std::string::npos);

    // The same for an answer that is no JSON-RPC at all, whose raw text could be quoted in the
    // error.
    handler.script([](const std::string &, const Json &) { return malformed(std::string("<") + PASSWORD + ">"); });
    text = expect_error<HubError>([&] { hub.get_things(); }, "'get_things'");
    EXPECT_EQ(text.find(PASSWORD), std::string::npos);
}

TEST(HubLinkPasswordMask, APasswordTheHubEchoesInAnyFormNeverReachesAnError) {
    // The hub quotes the request it could not read: the password JSON-escaped, with \u escapes or not.
    const std::string password = "Pw\"with\\back\xc3\xa4slash";
    const Json as_sent = Json{{"password", password}};
    struct Echo {
        const char *name;
        std::function<WireReply()> reply;
    };
    const std::vector<Echo> echoes = {
        {"error text, as it stands", [&] { return error_reply("bad password " + password); }},
        {"error text quoting the request", [&] { return error_reply("cannot read " + as_sent.dump()); }},
        {"error text quoting the request, ASCII only",
         [&] { return error_reply("cannot read " + as_sent.dump(-1, ' ', true)); }},
        {"error message not a text",
         [&] {
             // The message is an object where a text is expected, so the link has to write it out
             // itself to show it. The id is 2, the first call after the handshake of a new link;
             // with another id the answer would be refused for that instead.
             WireReply r =
                 malformed(Json{{"jsonrpc", "2.0"}, {"id", 2}, {"error", {{"code", 1}, {"message", as_sent}}}}.dump(
                     -1, ' ', true));
             return r;
         }},
        {"unreadable answer", [&] { return malformed("<" + as_sent.dump() + ">"); }},
    };
    for (const auto &echo : echoes) {
        SCOPED_TRACE(echo.name);
        // Handler, server and link are new for each form, and the handler is declared first so
        // that it is destroyed last.
        ScriptedHandler handler;
        handler.script([&](const std::string &, const Json &) { return echo.reply(); });
        WsServer server(handler, 0, WireCredentials{"admin", password});
        server.start();
        HubLink hub("127.0.0.1", server.port(), "admin", password, 1.0, 1.0);
        // The mask must be present in the text. Its absence would mean that the hub's words were
        // not quoted, and the checks below would pass without testing anything.
        auto text = expect_error<HubError>([&] { hub.get_things(); }, "***");
        // The last three are pieces of the password. They catch a mask that replaces part of it
        // and leaves the rest standing, for instance when it stops at an escape.
        for (const auto &form : {password, Json(password).dump(), Json(password).dump(-1, ' ', true),
                                 std::string("back"), std::string("\xc3\xa4slash"), std::string("u00e4slash")})
            EXPECT_EQ(text.find(form), std::string::npos) << form << " in: " << text;
    }
}

TEST(HubLinkPasswordMask, PasswordsTheMaskContainsAreMaskedWithoutEnd) {
    // The mask "***" contains each of these passwords. A replacement that searched its own output
    // again would find a new match each time and not come to an end.
    for (const std::string password : {"*", "**", "***"}) {
        SCOPED_TRACE(password);
        ScriptedHandler handler;
        handler.script([&](const std::string &, const Json &) { return error_reply("* and ** and *** refused"); });
        WsServer server(handler, 0, WireCredentials{"admin", password});
        server.start();
        HubLink hub("127.0.0.1", server.port(), "admin", password, 1.0, 1.0);
        auto t0 = Clock::now();
        auto text = expect_error<HubError>([&] { hub.get_things(); }, "refused");
        // Below the request time-out of 1 s, so the text was masked promptly.
        EXPECT_LT(seconds_since(t0), 0.9);
        EXPECT_EQ(hub.to_string(), "HubLink(ws://127.0.0.1:" + std::to_string(server.port()) + ", user 'admin')");
    }
}

TEST_F(HubLinkTest, AHubErrorTextIsCutToAFewHundredCharacters) {
    // 6 characters and 1,000,000 more: the 1000006 that the shortened text must give as its full
    // length.
    const std::string long_text = "start " + std::string(1'000'000, 'x');
    handler.script([&](const std::string &, const Json &) { return error_reply(long_text); });
    HubLink hub = link();
    auto text = expect_error<HubError>([&] { hub.get_things(); }, "failed: error -32000: start xxx");
    // Leaves room for the method, the beginning of the message and the note about the cut, yet is
    // tiny beside the megabyte received.
    EXPECT_LT(text.size(), 500u);
    EXPECT_NE(text.find("... [cut, 1000006 characters in all]"), std::string::npos) << text;
}

TEST_F(HubLinkTest, AnAnswerAboveTheMessageCapIsRefusedAndTheNextCallIsServed) {
    // text_bytes counts the filling alone. The rest of the answer adds a little more, and 1024
    // bytes on either side of the cap of 4194304 keep that from deciding the outcome.
    struct Case {
        std::size_t text_bytes;
        bool served;
    } cases[] = {
        {hubkit::MAX_MESSAGE_BYTES - 1024, true},
        {hubkit::MAX_MESSAGE_BYTES + 1024, false},
        {15'000'000, false},
    };
    // The hub builds the whole 15 MB answer before its header goes out, and a loaded machine under the sanitizers takes
    // seconds for it: the bounds leave room, as what is checked is the reason given, not how soon.
    HubLink hub = link(30.0, 10.0);
    for (const auto &c : cases) {
        SCOPED_TRACE(c.text_bytes);
        handler.script([&](const std::string &method, const Json &) {
            return method == "get_pv_configs" ? normal(Json{{"pvConfigurations", std::string(c.text_bytes, 'p')}})
                                              : normal(Json{{"ok", true}});
        });
        if (c.served) {
            EXPECT_EQ(hub.get_pv_configs()["pvConfigurations"].get<std::string>().size(), c.text_bytes);
        } else {
            expect_error<HubError>([&] { hub.get_pv_configs(); },
                                   "'get_pv_configs' failed: the answer is larger than 4194304 bytes");
            // The rest of a refused answer may still be on its way; closing the connection keeps
            // it from being read as the next answer.
            EXPECT_FALSE(hub.connected());
        }
        EXPECT_EQ(hub.get_root_meter(), Json({{"ok", true}}));
    }
}

// --- giving up a call on an interrupt -------------------------------------------------------------------

namespace {

// Not derived from std::exception, so a handler for ordinary errors does not take it for one of
// them.
struct Interrupted {};

// Installs an interruption point that throws once `after_s` have passed since it was installed.
class ScopedInterruption {
public:
    // The interruption point belongs to the class HubLink and so applies to calls on whichever
    // link. The function stored there refers to this object, which must stay alive until the
    // destructor has removed it.
    explicit ScopedInterruption(double after_s) {
        auto t0 = Clock::now();
        HubLink::set_interruption_point([t0, after_s, this] {
            ++calls;
            // Once the time has passed it throws on each further call, not just once.
            if (seconds_since(t0) >= after_s)
                throw Interrupted{};
        });
    }
    // Without this, later calls would run a function that refers to a destroyed object.
    ~ScopedInterruption() { HubLink::set_interruption_point(nullptr); }
    int calls = 0;
};

} // namespace

TEST_F(HubLinkTest, AnInterruptionPointThatThrowsGivesUpAWaitingCallAtOnce) {
    handler.script([](const std::string &method, const Json &) {
        return method == "get_things" ? stall(5.0, Json::object()) : normal(Json{{"ok", true}});
    });
    // The hub stalls for 5 s and the link would wait 10 s, so an end within 0.5 s comes from the
    // interruption at 0.2 s.
    HubLink hub = link(10.0);
    hub.handshake();
    {
        // The block limits the interruption to this call. If it were still in place, the call
        // after the block would be given up as well.
        ScopedInterruption interruption(0.2);
        auto t0 = Clock::now();
        EXPECT_THROW(hub.get_things(), Interrupted);
        EXPECT_GE(seconds_since(t0), 0.15);
        EXPECT_LT(seconds_since(t0), 0.5);
        EXPECT_FALSE(hub.connected()); // the answer may still come: that connection is gone
    }
    EXPECT_EQ(hub.get_root_meter(), Json({{"ok", true}}));

    // An interruption point that does not throw leaves the calls alone.
    ScopedInterruption never(1e9);
    // 0.3 s of waiting gives the interruption point occasion to be called; the count checked below
    // shows that it was, and that being called does not disturb the answer.
    handler.script([](const std::string &, const Json &) { return stall(0.3, Json{{"late", 1}}); });
    EXPECT_EQ(hub.get_things(), Json({{"late", 1}}));
    EXPECT_GT(never.calls, 0);
}

TEST(HubLinkConnect, AnInterruptionPointGivesUpAConnectionWhoseUpgradeIsNeverAnswered) {
    const Silent silent;
    ASSERT_GE(silent.fd, 0);

    // Both time-outs are 10 s, so neither can be what ends the attempt within 0.5 s: the
    // interruption must also be looked at while connecting.
    HubLink hub("127.0.0.1", silent.port, std::nullopt, std::nullopt, 10.0, 10.0);
    {
        ScopedInterruption interruption(0.2);
        auto t0 = Clock::now();
        EXPECT_THROW(hub.handshake(), Interrupted);
        EXPECT_LT(seconds_since(t0), 0.5);
    }
    EXPECT_FALSE(hub.connected());
}

// --- the real simulator binary ----------------------------------------------------------------------

namespace {

std::string scenario_file(const std::string &name) {
    return std::string(QUELLIS_SCENARIO_DIR) + "/" + name + ".json";
}

// The thing of that scenario key, as the simulator lists it.
Json sim_thing(HubLink &hub, const std::string &key) {
    // Held in a variable because the loop below walks through a part of it. With the call written
    // inside the loop's head, the whole answer could be gone before the first step.
    const Json listed = hub.call("sim.things", Json::object());
    for (const auto &t : listed.at("things"))
        if (t["key"] == key)
            return t;
    // A misspelt key ends the test here instead of sending a null id to the hub.
    throw std::runtime_error("no thing " + key);
}

} // namespace

// The scripted handler accepts whatever it is sent; here the simulator's answers are held against
// what their readers take from them, and writes are checked by reading them back.
TEST(HubLinkAgainstHubsim, EveryOperationAnswersWhatItsCallersRead) {
    if (HubsimProcess::binary().empty())
        GTEST_SKIP() << "quellis-hubsim not built";
    HubsimProcess sim({"--scenario", scenario_file("full_household"), "--report-every", "0"});
    HubLink hub("127.0.0.1", sim.port(), std::nullopt, std::nullopt, 2.0, 1.0);
    hub.handshake();

    // Things, classes, state types and values fit together as the device manager reads them.
    Json classes = hub.get_thing_classes();
    Json things = hub.get_things().at("params").at("things");
    // With an empty list the loop below would check nothing and still pass.
    ASSERT_FALSE(things.empty());
    for (const auto &t : things) {
        SCOPED_TRACE(t.dump());
        ASSERT_TRUE(classes.contains(t.at("thingClassId").get<std::string>()));
        EXPECT_TRUE(classes[t["thingClassId"].get<std::string>()].at("interfaces").is_array());
        // State type id to name, for the class of this thing. A state value whose type its class
        // does not declare could not be assigned to a field.
        std::map<std::string, std::string> names;
        for (const auto &st : hub.get_state_types(t["thingClassId"]))
            names[st.at("id")] = st.at("name");
        for (const auto &v : hub.get_state_vals(t.at("id"))) {
            EXPECT_TRUE(names.count(v.at("stateTypeId").get<std::string>()));
            EXPECT_TRUE(v.contains("value") && v.contains("filter"));
        }
    }

    // An action shows in the next state read.
    Json sw = sim_thing(hub, "switch_1");
    std::string power_type;
    for (const auto &st : hub.get_state_types(sw["thingClassId"]))
        if (st["name"] == "power")
            power_type = st["id"];
    ASSERT_FALSE(power_type.empty());
    // On and then off: whatever the switch's state at the start, at least one of the two actions
    // has to change it.
    for (bool on : {true, false}) {
        hub.execute_action(sw["id"], power_type, on);
        // Stays false when the state is missing from the answer as well as when it has the wrong
        // value.
        bool seen = false;
        for (const auto &v : hub.get_state_vals(sw["id"]))
            if (v["stateTypeId"] == power_type)
                seen = v["value"] == on;
        EXPECT_TRUE(seen) << "power " << on;
    }

    // Configuration reads carry the members their callers take.
    EXPECT_TRUE(hub.get_hems_use_cases().at("availableUseCases").is_array());
    EXPECT_TRUE(hub.get_root_meter().at("rootMeterThingId").is_string());
    EXPECT_TRUE(hub.get_phase_limit().is_object());
    EXPECT_TRUE(hub.get_grid_support_thing_id().is_string());
    EXPECT_TRUE(hub.get_dev_config_pv_surplus().at("devConfigPvSurplus").is_object());
    EXPECT_TRUE(hub.get_datasource_plugins().at("epexdatasource").is_string());
    // Pairs of a read and the member that holds its list. The lambdas refer to the hub, so that
    // the reads happen in the loop below.
    const std::pair<std::function<Json()>, const char *> lists[] = {
        {[&] { return hub.get_heating_configs(); }, "heatingConfigurations"},
        {[&] { return hub.get_switch_configs(); }, "switchConfigurations"},
        {[&] { return hub.get_heating_rod_configs(); }, "heatingRodConfigurations"},
        {[&] { return hub.get_charging_configs(); }, "chargingConfigurations"},
        {[&] { return hub.get_charging_optimization_configs(); }, "chargingOptimizationConfigurations"},
        {[&] { return hub.get_pv_configs(); }, "pvConfigurations"},
        {[&] { return hub.get_battery_configs(); }, "batteryConfigurations"},
        {[&] { return hub.get_dynamic_e_pricing_configs(); }, "dynamicElectricPricingConfigurations"},
        {[&] { return hub.get_charging_sessions(); }, "chargingSessionConfigurations"},
    };
    for (const auto &[read, member] : lists)
        EXPECT_TRUE(read().at(member).is_array()) << member;
    // The start is reckoned from the simulator's clock, since the simulated day need not match the
    // machine's time. 150 s reach back over at least two full minutes of one-minute samples.
    Json logs = hub.get_thing_power_logs({sim_thing(hub, "battery")["id"], sim_thing(hub, "grid")["id"]},
                                         hub.call("sim.time", Json::object())["now"].get<double>() - 150, std::nullopt,
                                         "SampleRate1Min");
    EXPECT_TRUE(logs.at("thingPowerLogEntries").is_array());

    // Writes come back on the next read.
    Json ems = hub.get_ems_config().at("emsConfigurations").at(0);
    // The record is read, changed in one member and sent back whole; comparing the whole record
    // afterwards also shows that the other members survived.
    ems["limitPriolist"] = Json::array({sim_thing(hub, "heatpump")["id"]});
    hub.set_ems_config({{"emsConfiguration", ems}});
    EXPECT_EQ(hub.get_ems_config()["emsConfigurations"][0], ems);
    Json battery = hub.get_battery_configs()["batteryConfigurations"][0];
    // Turned round, a missing member counting as false, so the record written differs from the one
    // read and an ignored write would be noticed.
    battery["chargeOnce"] = !battery.value("chargeOnce", false);
    hub.set_battery_config({{"batteryConfiguration", battery}});
    EXPECT_EQ(hub.get_battery_configs()["batteryConfigurations"][0], battery);
    Json session = {{"batteryLevel", 61}, {"duration", 12.5}, {"finishedAt", "00:00"}, {"startedAt", "14:05"}};
    hub.set_charging_session({{"chargingSessionConfiguration", session}});
    EXPECT_EQ(hub.get_charging_sessions()["chargingSessionConfigurations"][0], session);
    Json state = {{"currentState", R"({"operating_state": 1})"}, {"timestamp", 1718001234567}};
    hub.set_quellis_state({{"quellisState", state}});
    // Asked for through a call of the simulator's own, which gives back the state last published
    // to it.
    EXPECT_EQ(hub.call("sim.published_state", Json::object())["quellisState"], state);
}

TEST(HubLinkAgainstHubsim, FaultsOverTheWireFailOneCallWithinTheTimeOut) {
    if (HubsimProcess::binary().empty())
        GTEST_SKIP() << "quellis-hubsim not built";
    HubsimProcess sim({"--scenario", scenario_file("pv_only"), "--report-every", "0"});
    // 0.5 s per request against a stall of 3 s: the stalled call ends by its time-out, and the
    // bound of 1.5 s holds for the four kinds alike.
    HubLink hub("127.0.0.1", sim.port(), std::nullopt, std::nullopt, 0.5, 1.0);
    struct Case {
        const char *kind;
        const char *expected;
    };
    for (const auto &c : {Case{"drop", "connection to the hub lost"}, Case{"stall", "timed out"},
                          Case{"malformed", "not valid JSON-RPC"}, Case{"error", "Simulated hub failure"}}) {
        SCOPED_TRACE(c.kind);
        // Arms a failure of the next get_things. The order is sent over the link under test, which
        // after a dropped or timed-out call therefore has to connect anew by itself.
        hub.call("sim.fault", {{"method", "get_things"}, {"kind", c.kind}, {"stallSeconds", 3}});
        auto t0 = Clock::now();
        auto text = expect_error<HubError>([&] { hub.get_things(); }, "'get_things'");
        EXPECT_NE(text.find(c.expected), std::string::npos) << text;
        EXPECT_LT(seconds_since(t0), 1.5);
        EXPECT_NO_THROW(hub.get_things()); // one failed call, then served again
    }

    // The open connection goes on being served, and it has to: the order to accept connections
    // again is sent over it.
    hub.call("sim.refuse_connections", Json::object());
    // Gives the server time to notice the change before the new link tries.
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
    HubLink late("127.0.0.1", sim.port(), std::nullopt, std::nullopt, 0.5, 1.0);
    expect_error<ConnectionRefusedError>([&] { late.handshake(); });
    hub.call("sim.accept_connections", Json::object());
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
    EXPECT_NO_THROW(late.handshake());
}

TEST(HubLinkAgainstHubsim, AnAnswerNearTheCapCostsItsValueAndLittleMoreInMemory) {
    if (HubsimProcess::binary().empty())
        GTEST_SKIP() << "quellis-hubsim not built";
    if (!quellis::testing::heap_peak_counted())
        GTEST_SKIP() << "no heap peak under the sanitizer's allocator";
    HubsimProcess sim({"--scenario", scenario_file("pv_only"), "--report-every", "0"});
    // Prepares the states over a link of its own, so that what it holds is not counted for the
    // link being measured. The long time-out allows for building answers of several megabytes.
    HubLink control("127.0.0.1", sim.port(), std::nullopt, std::nullopt, 60.0);
    const std::string pv = sim_thing(control, "pv")["id"];
    // Shapes of about 3.9 MB of JSON text, as a faulty hub or plugin might report one state's value. The value read
    // from a text of many tiny values holds several times the text (16 bytes a value, and an object's room per
    // member): `text_like` shapes hold about their text.
    constexpr std::size_t TEXT = 3'900'000;
    // The value is built by a function, so that one large shape at a time is in memory.
    struct Shape {
        const char *name;
        bool text_like;
        std::function<Json()> make;
    };
    const Shape shapes[] = {
        {"one long text", true, [] { return Json(std::string(TEXT, 'x')); }},
        {"an object of many members", true,
         [] {
             // Long keys, so that the hub's own reader (which looks every key up) is done in time.
             std::string text = "{";
             // A member with its comma takes 615 characters, so this makes about 6340 of them. The
             // last one may pass the limit of the loop by less than the 1000 characters kept free,
             // and the text stays below TEXT.
             for (std::size_t i = 0; text.size() < TEXT - 1000; ++i)
                 text += fmt::format(R"({}"{:06}{}": 1.5)", i ? ", " : "", i, std::string(600, 'k'));
             return *hubkit::parse_json(text + "}");
         }},
        {"a list of small numbers", false, [] { return Json(std::vector<int>(TEXT / 2, 7)); }},
        {"a list of small objects", false,
         [] {
             Json list = Json::array();
             // {"a":1} and its comma are 8 characters, hence TEXT / 8 or 487,500 elements.
             for (std::size_t i = 0; i < TEXT / 8; ++i)
                 list.push_back(Json{{"a", 1}});
             return list;
         }},
    };
    for (const auto &shape : shapes) {
        SCOPED_TRACE(shape.name);
        // Puts the shape in place of one state's value, so that it comes back inside an ordinary
        // answer with the thing's other states.
        control.call("sim.override_state", {{"thingId", pv}, {"state", "currentPower"}, {"value", shape.make()}});
        const std::string text = control.get_state_vals(pv).dump();
        const double frame = static_cast<double>(text.size());
        // Guards the measurement: a shape that came out too small would meet the limits easily,
        // and one above the cap would be refused.
        ASSERT_GT(text.size(), TEXT - 100'000);
        ASSERT_LT(text.size(), hubkit::MAX_MESSAGE_BYTES);
        // What the value read from it holds, as the daemon keeps it.
        double value = 0;
        {
            // Parses the same text once more and takes the growth of the heap while the value is
            // alive. This gives the size of the value itself, without what reading it from the
            // wire needs on the way.
            const std::size_t before = quellis::testing::live_heap_bytes();
            const auto kept = hubkit::share(*hubkit::parse_json(text));
            value = static_cast<double>(quellis::testing::live_heap_bytes() - before);
        }
        // Read as the daemon reads it (remembered, then once more), and as a plain call.
        HubLink link("127.0.0.1", sim.port(), std::nullopt, std::nullopt, 60.0);
        // Connects now, so that the memory for it falls into the baseline and not into the first
        // measurement.
        link.handshake();
        const char *roads[] = {"read", "read again", "call"};
        // The order matters: "read" finds nothing remembered, "read again" has the answer of the
        // first to compare with, and "call" goes past the remembered answers.
        for (const char *road : roads) {
            SCOPED_TRACE(road);
            const std::size_t before = quellis::testing::live_heap_bytes();
            // The peak is started anew after the baseline is taken; otherwise it would still hold
            // that of the road or shape before.
            quellis::testing::reset_heap_peak();
            {
                // Released at the end of the block, before the next road takes its baseline. What
                // the link itself remembers stays.
                hubkit::Answer answer = std::string(road) == "call" ? hubkit::Answer(link.get_state_vals(pv))
                                                                    : link.read(hubkit::Read::state_vals, pv);
                ASSERT_TRUE(answer->is_array());
            }
            const double peak = static_cast<double>(quellis::testing::heap_peak_bytes() - before);
            std::cout << shape.name << ", " << road << ": value " << value / frame << " x the text, peak "
                      << peak / frame << " x\n";
            // The value, the text kept to recognise the next answer by, and at most twice the text on the way.
            EXPECT_LE(peak, value + 3 * frame);
            if (shape.text_like) {
                // A fixed limit that does not depend on the measured value: for these shapes the
                // value is about as large as the text, so value and three texts come to four. The
                // lists of small values hold far more than their text and are left out.
                EXPECT_LE(peak, 4 * frame);
            }
        }
    }
}

} // namespace hublink_test
} // namespace

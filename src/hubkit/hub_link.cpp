// HubLink: JSON-RPC 2.0 over a websocket, made synchronous with a private io_context.
//
// Every blocking step (resolve, connect, websocket upgrade, write, read) is an asynchronous operation
// run on the link's own io_context until it completes or its deadline passes; on the deadline the
// socket is closed, which completes the operation with an error, and the call fails with HubError.
// So no call can hang longer than its time-out, whatever the hub does.
//
// Network time-outs are measured with std::chrono::steady_clock, not with the process clock: they
// bound real waiting on a real socket, which a fast-forwarded test clock must not shorten or stretch.
#include "hubkit/hub_link.hpp"

#include <boost/asio/connect.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/websocket.hpp>
#include <fmt/format.h>

#include <chrono>
#include <functional>
#include <utility>

namespace hubkit {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace websocket = boost::beast::websocket;
using tcp = asio::ip::tcp;
using error_code = boost::system::error_code;
using steady = std::chrono::steady_clock;

namespace {

steady::time_point deadline_after(double seconds) {
    return steady::now() + std::chrono::duration_cast<steady::duration>(std::chrono::duration<double>(seconds));
}

// The start of an unusable answer, for the error message.
std::string snippet(const std::string &text) {
    constexpr std::size_t MAX = 120;
    if (text.size() <= MAX)
        return text;
    return text.substr(0, MAX) + "...";
}

// The hub's answers nest a few levels deep. The JSON library frees nested values recursively, so an answer nested
// many thousand levels deep would overflow the stack once parsed; such a frame is refused before parsing.
constexpr int MAX_ANSWER_NESTING = 256;

bool nested_too_deeply(const std::string &text) {
    int depth = 0;
    bool in_string = false;
    bool escaped = false;
    for (char c : text) {
        if (in_string) {
            if (escaped)
                escaped = false;
            else if (c == '\\')
                escaped = true;
            else if (c == '"')
                in_string = false;
        } else if (c == '"') {
            in_string = true;
        } else if (c == '[' || c == '{') {
            if (++depth > MAX_ANSWER_NESTING)
                return true;
        } else if (c == ']' || c == '}') {
            --depth;
        }
    }
    return false;
}

} // namespace

struct HubLink::Impl {
    std::string host;
    int port;
    std::optional<std::string> user;
    std::optional<std::string> password;
    double request_timeout_s;
    double connect_timeout_s;

    asio::io_context ioc;
    std::unique_ptr<websocket::stream<tcp::socket>> ws;
    long long next_id = 1;

    bool has_credentials() const { return user.has_value() && password.has_value(); }

    std::string address() const {
        bool v6 = host.find(':') != std::string::npos;
        return fmt::format("ws://{}{}{}:{}", v6 ? "[" : "", host, v6 ? "]" : "", port);
    }

    // Whatever the hub or the system tells us may echo the password back: it never leaves this class.
    std::string scrub(std::string text) const {
        if (!password || password->empty())
            return text;
        for (auto pos = text.find(*password); pos != std::string::npos; pos = text.find(*password, pos))
            text.replace(pos, password->size(), "***");
        return text;
    }

    [[noreturn]] void fail(const std::string &text) const { throw HubError(scrub(text)); }

    void drop() {
        if (ws) {
            error_code ec;
            ws->next_layer().close(ec);
            ws.reset();
        }
    }

    // Runs the io_context until `done` or the deadline. On the deadline `abort` is called (it closes
    // the socket or cancels the resolver) and the aborted handlers are run to completion, so nothing
    // is left pending that refers to the caller's locals. Answers false on the deadline.
    bool run_until(const bool &done, steady::time_point deadline, const std::function<void()> &abort) {
        ioc.restart();
        while (!done) {
            if (ioc.run_one_until(deadline) == 0 && !done && (steady::now() >= deadline || ioc.stopped())) {
                abort();
                ioc.restart();
                ioc.run();
                return false;
            }
        }
        return true;
    }

    void close_socket() {
        error_code ec;
        if (ws)
            ws->next_layer().close(ec);
    }

    Json handshake_params() const {
        Json params = Json::object();
        if (has_credentials()) {
            params["user"] = *user;
            params["password"] = *password;
        }
        return params;
    }

    // A new connection: TCP, websocket upgrade (both within the connect time-out), then the handshake.
    void open() {
        drop();
        const auto deadline = deadline_after(connect_timeout_s);
        const std::string where = address();

        tcp::resolver resolver(ioc);
        tcp::resolver::results_type endpoints;
        error_code ec;
        bool done = false;
        resolver.async_resolve(host, std::to_string(port), [&](const error_code &e, tcp::resolver::results_type r) {
            ec = e;
            endpoints = std::move(r);
            done = true;
        });
        if (!run_until(done, deadline, [&] { resolver.cancel(); }))
            fail(fmt::format("Connecting to the hub at {} timed out after {} s (name resolution)", where,
                             connect_timeout_s));
        if (ec)
            fail(fmt::format("Cannot resolve the hub address {}: {}", where, ec.message()));

        ws = std::make_unique<websocket::stream<tcp::socket>>(ioc);
        done = false;
        asio::async_connect(ws->next_layer(), endpoints, [&](const error_code &e, const tcp::endpoint &) {
            ec = e;
            done = true;
        });
        if (!run_until(done, deadline, [&] { close_socket(); })) {
            drop();
            fail(fmt::format("Connecting to the hub at {} timed out after {} s", where, connect_timeout_s));
        }
        if (ec) {
            drop();
            if (ec == asio::error::connection_refused)
                throw ConnectionRefusedError(scrub(fmt::format("Connection to the hub at {} refused", where)));
            fail(fmt::format("Cannot connect to the hub at {}: {}", where, ec.message()));
        }

        // One request, one answer: a request larger than one websocket frame must not wait for the hub's
        // delayed acknowledgement of its first part.
        error_code ignored;
        ws->next_layer().set_option(tcp::no_delay(true), ignored);
        ws->text(true);
        ws->set_option(websocket::stream_base::decorator(
            [](websocket::request_type &req) { req.set(beast::http::field::user_agent, "quellisd-hubkit"); }));
        done = false;
        ws->async_handshake(fmt::format("{}:{}", host, port), "/", [&](const error_code &e) {
            ec = e;
            done = true;
        });
        if (!run_until(done, deadline, [&] { close_socket(); })) {
            drop();
            fail(fmt::format("Websocket upgrade with the hub at {} timed out after {} s", where, connect_timeout_s));
        }
        if (ec) {
            drop();
            fail(fmt::format("Websocket upgrade with the hub at {} failed: {}", where, ec.message()));
        }

        try {
            request("handshake", handshake_params());
        } catch (const HubError &) {
            // Refused credentials or a broken hub: the next call starts over on a new connection.
            drop();
            throw;
        }
    }

    // Sends one request on the open connection and waits for its answer.
    Json request(const std::string &method, const Json &params) {
        const long long id = next_id++;
        Json req = Json::object();
        req["jsonrpc"] = "2.0";
        req["id"] = id;
        req["method"] = method;
        req["params"] = params;
        const std::string text = req.dump();
        const auto deadline = deadline_after(request_timeout_s);

        auto timed_out = [&] {
            drop();
            fail(fmt::format("Hub call '{}' timed out after {} s", method, request_timeout_s));
        };
        auto lost = [&](const error_code &e) {
            drop();
            fail(fmt::format("Hub call '{}' failed: connection to the hub lost ({})", method, e.message()));
        };

        error_code ec;
        bool done = false;
        ws->async_write(asio::buffer(text), [&](const error_code &e, std::size_t) {
            ec = e;
            done = true;
        });
        if (!run_until(done, deadline, [&] { close_socket(); }))
            timed_out();
        if (ec)
            lost(ec);

        for (;;) {
            beast::flat_buffer buffer;
            done = false;
            ws->async_read(buffer, [&](const error_code &e, std::size_t) {
                ec = e;
                done = true;
            });
            if (!run_until(done, deadline, [&] { close_socket(); }))
                timed_out();
            if (ec)
                lost(ec);

            const std::string frame = beast::buffers_to_string(buffer.data());
            if (nested_too_deeply(frame)) {
                drop();
                fail(fmt::format("Hub call '{}' failed: the answer is nested more than {} levels deep: {}", method,
                                 MAX_ANSWER_NESTING, snippet(frame)));
            }
            Json answer = Json::parse(frame, nullptr, false);
            if (answer.is_discarded() || !answer.is_object()) {
                drop();
                fail(fmt::format("Hub call '{}' failed: the answer is not valid JSON-RPC: {}", method, snippet(frame)));
            }
            auto id_it = answer.find("id");
            if (id_it == answer.end() && answer.contains("method"))
                continue; // a notification of the hub, not our answer
            const bool ours = id_it != answer.end() && id_it->is_number_integer() && id_it->get<long long>() == id;
            if (id_it != answer.end() && id_it->is_number_integer() && !ours)
                continue; // the answer to some other request

            if (auto err = answer.find("error"); err != answer.end()) {
                if (!ours)
                    drop(); // an error without our id: the hub could not read the request; start afresh
                std::string detail;
                if (err->is_object()) {
                    auto code = err->find("code");
                    auto message = err->find("message");
                    detail = fmt::format("error {}: {}", code != err->end() ? code->dump() : "?",
                                         message != err->end() && message->is_string() ? message->get<std::string>()
                                         : message != err->end()                       ? message->dump()
                                                                                       : "");
                } else {
                    detail = fmt::format("error {}", err->dump());
                }
                fail(fmt::format("Hub call '{}' failed: {}", method, detail));
            }
            if (!ours) {
                drop();
                fail(
                    fmt::format("Hub call '{}' failed: the answer carries no matching id: {}", method, snippet(frame)));
            }
            auto result = answer.find("result");
            if (result == answer.end()) {
                drop();
                fail(fmt::format("Hub call '{}' failed: the answer has neither result nor error: {}", method,
                                 snippet(frame)));
            }
            return std::move(*result);
        }
    }

    Json call(const std::string &method, const Json &params) {
        if (!ws)
            open();
        return request(method, params);
    }
};

HubLink::HubLink(std::string host, int port, std::optional<std::string> user, std::optional<std::string> password,
                 double request_timeout_s, double connect_timeout_s)
    : _impl(std::make_unique<Impl>()) {
    _impl->host = std::move(host);
    _impl->port = port;
    _impl->user = std::move(user);
    _impl->password = std::move(password);
    _impl->request_timeout_s = request_timeout_s;
    _impl->connect_timeout_s = connect_timeout_s;
}

HubLink::~HubLink() {
    _impl->drop();
}

void HubLink::handshake() {
    if (!_impl->ws) {
        _impl->open();
        return;
    }
    try {
        _impl->request("handshake", _impl->handshake_params());
    } catch (const HubError &) {
        _impl->drop();
        throw;
    }
}

Json HubLink::call(const std::string &method, const Json &params) {
    return _impl->call(method, params);
}

bool HubLink::connected() const {
    return _impl->ws != nullptr;
}

void HubLink::disconnect() {
    _impl->drop();
}

std::string HubLink::to_string() const {
    if (_impl->has_credentials())
        return _impl->scrub(fmt::format("HubLink({}, user '{}')", _impl->address(), *_impl->user));
    return fmt::format("HubLink({})", _impl->address());
}

Json HubLink::get_thing_classes() {
    return call("get_thing_classes", Json::object());
}
Json HubLink::get_things() {
    return call("get_things", Json::object());
}
Json HubLink::get_state_types(const std::string &thing_class_id) {
    return call("get_state_types", Json{{"thingClassId", thing_class_id}});
}
Json HubLink::get_state_vals(const std::string &thing_id) {
    return call("get_state_vals", Json{{"thingId", thing_id}});
}
Json HubLink::execute_action(const std::string &thing_id, const std::string &state_type_id, const Json &value) {
    Json params = Json::object();
    params["thingId"] = thing_id;
    params["stateTypeId"] = state_type_id;
    params["value"] = value;
    return call("execute_action", params);
}
Json HubLink::get_thing_power_logs(const std::vector<std::string> &thing_ids, double from_, std::optional<double> to,
                                   const std::string &sample_rate) {
    Json params = Json::object();
    params["thingIds"] = thing_ids;
    params["from"] = from_;
    params["to"] = to ? Json(*to) : Json(nullptr);
    params["sampleRate"] = sample_rate;
    return call("get_thing_power_logs", params);
}
Json HubLink::get_datasource_plugins() {
    return call("get_datasource_plugins", Json::object());
}

Json HubLink::get_hems_use_cases() {
    return call("get_hems_use_cases", Json::object());
}
Json HubLink::get_root_meter() {
    return call("get_root_meter", Json::object());
}
Json HubLink::get_phase_limit() {
    return call("get_phase_limit", Json::object());
}
Json HubLink::get_ems_config() {
    return call("get_ems_config", Json::object());
}
Json HubLink::get_dev_config_pv_surplus() {
    return call("get_dev_config_pv_surplus", Json::object());
}
Json HubLink::get_charging_sessions() {
    return call("get_charging_sessions", Json::object());
}
Json HubLink::get_grid_support_thing_id() {
    return call("get_grid_support_thing_id", Json::object());
}
Json HubLink::get_heating_configs() {
    return call("get_heating_configs", Json::object());
}
Json HubLink::get_switch_configs() {
    return call("get_switch_configs", Json::object());
}
Json HubLink::get_heating_rod_configs() {
    return call("get_heating_rod_configs", Json::object());
}
Json HubLink::get_charging_configs() {
    return call("get_charging_configs", Json::object());
}
Json HubLink::get_charging_optimization_configs() {
    return call("get_charging_optimization_configs", Json::object());
}
Json HubLink::get_pv_configs() {
    return call("get_pv_configs", Json::object());
}
Json HubLink::get_battery_configs() {
    return call("get_battery_configs", Json::object());
}
Json HubLink::get_dynamic_e_pricing_configs() {
    return call("get_dynamic_e_pricing_configs", Json::object());
}

Json HubLink::set_ems_config(const Json &params) {
    return call("set_ems_config", params);
}
Json HubLink::set_charging_session(const Json &params) {
    return call("set_charging_session", params);
}
Json HubLink::set_battery_config(const Json &params) {
    return call("set_battery_config", params);
}
Json HubLink::set_quellis_state(const Json &params) {
    return call("set_quellis_state", params);
}

} // namespace hubkit

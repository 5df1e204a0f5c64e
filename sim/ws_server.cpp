// The simulator's websocket server (Boost.Beast, kept out of every header).
#include "sim/ws_server.hpp"

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/websocket.hpp>

#include <algorithm>
#include <array>
#include <atomic>
#include <chrono>
#include <exception>
#include <list>
#include <mutex>
#include <thread>
#include <utility>

namespace quellis::sim {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace websocket = boost::beast::websocket;
using tcp = asio::ip::tcp;
using error_code = boost::system::error_code;

namespace {

// JSON-RPC error codes this server answers with (docs/hub-protocol.md).
constexpr int PARSE_ERROR = -32700;
constexpr int INVALID_REQUEST = -32600;
constexpr int INTERNAL_ERROR = -32603;
constexpr int HUB_ERROR = SIM_HUB_ERROR_CODE;
constexpr int AUTH_ERROR = -32001;

WireJson error_answer(const WireJson &id, int code, const std::string &message) {
    WireJson answer = WireJson::object();
    answer["jsonrpc"] = "2.0";
    answer["id"] = id;
    answer["error"] = WireJson{{"code", code}, {"message", message}};
    return answer;
}

WireJson result_answer(const WireJson &id, WireJson result) {
    WireJson answer = WireJson::object();
    answer["jsonrpc"] = "2.0";
    answer["id"] = id;
    answer["result"] = std::move(result);
    return answer;
}

} // namespace

class Session;

// Handlers capture the Impl by plain pointer. Once the serving thread has returned the io_context is
// never run again: handlers still queued are only destroyed with it (the sessions they hold included),
// never invoked, so none outlives the Impl it points to.
struct ServerState {
    WireHandler &handler;
    std::optional<WireCredentials> credentials;
    asio::io_context ioc;
    tcp::acceptor acceptor{ioc};
    asio::steady_timer poll_timer{ioc};
    int port = 0;
    bool accepting = false;
    std::list<std::weak_ptr<Session>> sessions;
    std::thread thread;
    std::mutex run_mutex; // one runner at a time
    std::atomic<bool> stopping{false};

    ServerState(WireHandler &h, std::optional<WireCredentials> c) : handler(h), credentials(std::move(c)) {}

    void open_acceptor() {
        tcp::endpoint endpoint(asio::ip::make_address("127.0.0.1"), static_cast<unsigned short>(port));
        acceptor.open(endpoint.protocol());
        acceptor.set_option(asio::socket_base::reuse_address(true));
        acceptor.bind(endpoint);
        acceptor.listen();
        port = acceptor.local_endpoint().port();
    }

    void do_accept();
    void poll();
    void shutdown();
};

class Session : public std::enable_shared_from_this<Session> {
public:
    Session(tcp::socket socket, ServerState *server)
        : _ws(std::move(socket)), _stall_timer(server->ioc), _server(server) {}

    void start() {
        // Answers larger than one websocket frame go out as several writes; without this the second one waits
        // for the peer's delayed acknowledgement (about 40 ms on Linux).
        error_code ignored;
        _ws.next_layer().set_option(tcp::no_delay(true), ignored);
        _ws.set_option(websocket::stream_base::timeout::suggested(beast::role_type::server));
        _ws.text(true);
        _ws.async_accept([self = shared_from_this()](const error_code &ec) {
            if (!ec)
                self->read();
        });
    }

    // Holds the connection without answering its websocket upgrade: what the peer sends is read and dropped until it
    // closes the connection.
    void hang() {
        _ws.next_layer().async_read_some(asio::buffer(_hung_bytes),
                                         [self = shared_from_this()](const error_code &ec, std::size_t) {
                                             if (!ec)
                                                 self->hang();
                                         });
    }

    // Abrupt close: no websocket close frame, the peer sees the TCP connection end.
    void close() {
        error_code ec;
        _stall_timer.cancel();
        _ws.next_layer().shutdown(tcp::socket::shutdown_both, ec);
        _ws.next_layer().close(ec);
    }

private:
    void read() {
        _buffer.clear();
        _ws.async_read(_buffer, [self = shared_from_this()](const error_code &ec, std::size_t) {
            if (ec)
                return; // closed by the peer or by us: the session ends with its last handler
            self->on_frame(beast::buffers_to_string(self->_buffer.data()));
        });
    }

    void send(const std::string &text) {
        _out = text;
        _ws.async_write(asio::buffer(_out), [self = shared_from_this()](const error_code &ec, std::size_t) {
            if (!ec)
                self->read();
        });
    }

    void on_frame(const std::string &text) {
        WireJson request = WireJson::parse(text, nullptr, false);
        if (request.is_discarded())
            return send(error_answer(nullptr, PARSE_ERROR, "Parse error").dump());
        if (!request.is_object())
            return send(error_answer(nullptr, INVALID_REQUEST, "Invalid request: not a JSON object").dump());
        auto id_it = request.find("id");
        if (id_it == request.end())
            return read(); // a notification: nothing to answer
        const WireJson id = *id_it;
        auto method_it = request.find("method");
        if (request.value("jsonrpc", "") != "2.0" || method_it == request.end() || !method_it->is_string())
            return send(error_answer(id, INVALID_REQUEST, "Invalid request").dump());
        const std::string method = method_it->get<std::string>();
        WireJson params = request.contains("params") ? request["params"] : WireJson::object();
        if (!params.is_object())
            return send(error_answer(id, INVALID_REQUEST, "Invalid request: params must be an object").dump());

        if (method == "handshake")
            return answer_handshake(id, params);
        if (_server->credentials && !_authenticated)
            return send(error_answer(id, AUTH_ERROR, "Not authenticated: call handshake first").dump());

        WireReply reply;
        try {
            reply = _server->handler.handle(method, params);
        } catch (const std::exception &e) {
            return send(error_answer(id, INTERNAL_ERROR, std::string("Internal error: ") + e.what()).dump());
        }
        switch (reply.kind) {
        case WireReply::Kind::Normal:
            return send(result_answer(id, std::move(reply.result)).dump());
        case WireReply::Kind::Error:
            return send(error_answer(id, reply.error_code != 0 ? reply.error_code : HUB_ERROR, reply.error).dump());
        case WireReply::Kind::Malformed:
            return send(reply.raw);
        case WireReply::Kind::Drop:
            return close();
        case WireReply::Kind::Lost:
            return read();
        case WireReply::Kind::Bytes:
            _raw = std::move(reply.raw);
            _piece_bytes = reply.piece_bytes > 0 ? reply.piece_bytes : std::max<std::size_t>(_raw.size(), 1);
            _piece_gap_s = reply.stall_s > 0 ? reply.stall_s : 0;
            _close_after = reply.close_after;
            return send_piece(0);
        case WireReply::Kind::Stall:
            return send_after(result_answer(id, std::move(reply.result)).dump(), reply.stall_s);
        }
    }

    // The bytes of a Bytes reply from `at` on, a piece at a time, past the websocket layer.
    void send_piece(std::size_t at) {
        if (at >= _raw.size()) {
            if (_close_after)
                return close();
            return read();
        }
        const std::size_t n = std::min(_piece_bytes, _raw.size() - at);
        asio::async_write(_ws.next_layer(), asio::buffer(_raw.data() + at, n),
                          [self = shared_from_this(), next = at + n](const error_code &ec, std::size_t) {
                              if (ec)
                                  return;
                              if (self->_piece_gap_s <= 0 || next >= self->_raw.size())
                                  return self->send_piece(next);
                              self->_stall_timer.expires_after(std::chrono::duration_cast<asio::steady_timer::duration>(
                                  std::chrono::duration<double>(self->_piece_gap_s)));
                              self->_stall_timer.async_wait([self, next](const error_code &e) {
                                  if (!e)
                                      self->send_piece(next);
                              });
                          });
    }

    // Sends `text` `seconds` from now (a hub that answers late); reads nothing meanwhile.
    void send_after(std::string text, double seconds) {
        _stall_timer.expires_after(std::chrono::duration_cast<asio::steady_timer::duration>(
            std::chrono::duration<double>(seconds > 0 ? seconds : 0)));
        _stall_timer.async_wait([self = shared_from_this(), text = std::move(text)](const error_code &ec) {
            if (!ec)
                self->send(text);
        });
    }

    // A handshake as the handler has it answered: by the server, or with an error, not at all, or late.
    void answer_handshake(const WireJson &id, const WireJson &params) {
        WireReply reply = _server->handler.handshake_reply();
        switch (reply.kind) {
        case WireReply::Kind::Error:
            // Nothing more can be asked on this connection until a handshake goes through.
            _authenticated = false;
            return send(error_answer(id, reply.error_code != 0 ? reply.error_code : HUB_ERROR, reply.error).dump());
        case WireReply::Kind::Drop:
            return close();
        case WireReply::Kind::Lost:
            return read();
        case WireReply::Kind::Stall:
            return send_after(handshake(id, params).dump(), reply.stall_s);
        default:
            return send(handshake(id, params).dump());
        }
    }

    WireJson handshake(const WireJson &id, const WireJson &params) {
        const auto &creds = _server->credentials;
        if (!creds)
            return result_answer(id, WireJson{{"authenticationRequired", false}, {"authenticated", false}});
        auto user = params.find("user");
        auto password = params.find("password");
        if (user == params.end() || password == params.end() || !user->is_string() || !password->is_string()) {
            _authenticated = false;
            return error_answer(id, AUTH_ERROR, "Authentication required: handshake needs user and password");
        }
        if (user->get<std::string>() != creds->user || password->get<std::string>() != creds->password) {
            _authenticated = false;
            return error_answer(id, AUTH_ERROR, "Authentication failed: wrong user or password");
        }
        _authenticated = true;
        return result_answer(id, WireJson{{"authenticationRequired", true}, {"authenticated", true}});
    }

    websocket::stream<tcp::socket> _ws;
    beast::flat_buffer _buffer;
    std::string _out;
    // A Bytes reply on its way out.
    std::string _raw;
    std::size_t _piece_bytes = 1;
    double _piece_gap_s = 0;
    bool _close_after = false;
    asio::steady_timer _stall_timer;
    std::array<char, 1024> _hung_bytes{};
    ServerState *_server;
    bool _authenticated = false;
};

void ServerState::do_accept() {
    if (accepting || !acceptor.is_open() || stopping)
        return;
    accepting = true;
    acceptor.async_accept([self = this](const error_code &ec, tcp::socket socket) {
        self->accepting = false;
        if (ec || self->stopping)
            return; // closed for refusing or stopping, or a transient error: the poll re-arms
        auto session = std::make_shared<Session>(std::move(socket), self);
        self->sessions.remove_if([](const std::weak_ptr<Session> &w) { return w.expired(); });
        self->sessions.push_back(session);
        bool hang = false;
        try {
            hang = self->handler.hang_upgrades();
        } catch (const std::exception &) {
            hang = false;
        }
        if (hang)
            session->hang();
        else
            session->start();
        self->do_accept();
    });
}

void ServerState::poll() {
    if (stopping)
        return;
    bool refuse = false;
    try {
        refuse = handler.refuse_connections();
    } catch (const std::exception &) {
        refuse = false;
    }
    error_code ec;
    if (refuse && acceptor.is_open()) {
        acceptor.close(ec);
    } else if (!refuse) {
        if (!acceptor.is_open()) {
            try {
                open_acceptor();
            } catch (const std::exception &) {
                acceptor.close(ec); // the port is taken meanwhile: try again at the next poll
            }
        }
        do_accept();
    }
    poll_timer.expires_after(std::chrono::duration_cast<asio::steady_timer::duration>(
        std::chrono::duration<double>(WsServer::REFUSE_POLL_S)));
    poll_timer.async_wait([self = this](const error_code &e) {
        if (!e)
            self->poll();
    });
}

void ServerState::shutdown() {
    error_code ec;
    acceptor.close(ec);
    poll_timer.cancel();
    for (auto &w : sessions)
        if (auto s = w.lock())
            s->close();
    sessions.clear();
    ioc.stop();
}

struct WsServer::Impl : ServerState {
    using ServerState::ServerState;
};

WsServer::WsServer(WireHandler &handler, int port, std::optional<WireCredentials> credentials)
    : _impl(std::make_unique<Impl>(handler, std::move(credentials))) {
    _impl->port = port;
    _impl->open_acceptor();
}

WsServer::~WsServer() {
    stop();
    if (_impl->thread.joinable())
        _impl->thread.join();
    // Waits for a run() on some other thread to return.
    std::lock_guard<std::mutex> lock(_impl->run_mutex);
}

int WsServer::port() const {
    return _impl->port;
}

void WsServer::start() {
    if (_impl->thread.joinable() || _impl->stopping)
        return;
    _impl->thread = std::thread([this] { run(); });
}

void WsServer::run() {
    std::lock_guard<std::mutex> lock(_impl->run_mutex);
    if (_impl->stopping)
        return;
    asio::post(_impl->ioc, [impl = _impl.get()] { impl->poll(); });
    _impl->ioc.run();
}

void WsServer::stop() {
    if (_impl->stopping.exchange(true))
        return;
    // Runs on the serving thread; when nothing serves, the listening socket closes with the server.
    asio::post(_impl->ioc, [impl = _impl.get()] { impl->shutdown(); });
}

} // namespace quellis::sim

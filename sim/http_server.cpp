// The simulator's HTTP server (Boost.Beast, kept out of every header).
#include "sim/http_server.hpp"

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>

#include <algorithm>
#include <atomic>
#include <cctype>
#include <chrono>
#include <exception>
#include <list>
#include <mutex>
#include <thread>

namespace quellis::sim {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = boost::beast::http;
using tcp = asio::ip::tcp;
using error_code = boost::system::error_code;

namespace {

// A body over 8388608 bytes fails the read, so the connection is dropped without an answer and the
// handler never sees the request.
constexpr std::uint64_t BODY_LIMIT = 8 * 1024 * 1024;
constexpr auto READ_TIMEOUT = std::chrono::seconds(30);

// Sizes are compared first because std::equal with three iterators would read past the end of a
// shorter b. The characters go in as unsigned char, since std::tolower is undefined for negative
// values.
bool same_name(const std::string &a, const std::string &b) {
    return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](unsigned char x, unsigned char y) {
               return std::tolower(x) == std::tolower(y);
           });
}

} // namespace

std::optional<std::string> HttpServerRequest::header(const std::string &name) const {
    for (const auto &[n, v] : headers)
        if (same_name(n, name))
            return v;
    return std::nullopt;
}

class HttpSession;

// Handlers capture the state by plain pointer. Once the serving thread has returned the io_context is never run
// again: handlers still queued are destroyed with it, never invoked.
struct HttpServerState {
    HttpHandler handler;
    // Declared before the acceptor, which is constructed from it.
    asio::io_context ioc;
    tcp::acceptor acceptor{ioc};
    int port = 0;
    // Weak, so that the list keeps no finished session alive: a session is owned by the handler of
    // its pending operation. Used only on the serving thread, hence without a lock.
    std::list<std::weak_ptr<HttpSession>> sessions;
    std::thread thread;
    // Held for the whole of run(), which lets the destructor wait for it by taking the lock.
    std::mutex run_mutex;
    // Set once by stop() and never cleared, so a stopped server cannot be started again.
    std::atomic<bool> stopping{false};

    explicit HttpServerState(HttpHandler h) : handler(std::move(h)) {}

    // Uses the throwing overloads, so a port already in use surfaces as an exception from the
    // HttpServer constructor. Port 0 is replaced by the one the system chose.
    void open_acceptor() {
        tcp::endpoint endpoint(asio::ip::make_address("127.0.0.1"), static_cast<unsigned short>(port));
        acceptor.open(endpoint.protocol());
        acceptor.set_option(asio::socket_base::reuse_address(true));
        acceptor.bind(endpoint);
        acceptor.listen();
        port = acceptor.local_endpoint().port();
    }

    void do_accept();
    void shutdown();
};

class HttpSession : public std::enable_shared_from_this<HttpSession> {
public:
    HttpSession(tcp::socket socket, HttpServerState *server)
        : _stream(std::move(socket)), _timer(server->ioc), _server(server) {}

    // Needs the session to be owned by a shared_ptr already, so it cannot be called from the
    // constructor. The one deadline covers header and body together. On an error the handler
    // releases the last reference, which closes the connection.
    void start() {
        _parser.body_limit(BODY_LIMIT);
        _stream.expires_after(READ_TIMEOUT);
        http::async_read(_stream, _buffer, _parser, [self = shared_from_this()](const error_code &ec, std::size_t) {
            if (!ec)
                self->on_request();
        });
    }

    // Errors go to ec and are ignored: the peer may have disconnected already, and the other
    // sessions must still be closed.
    void close() {
        error_code ec;
        _timer.cancel();
        _stream.socket().shutdown(tcp::socket::shutdown_both, ec);
        _stream.socket().close(ec);
    }

private:
    void on_request() {
        const auto &req = _parser.get();
        HttpServerRequest request;
        request.method = std::string(req.method_string());
        request.target = std::string(req.target());
        for (const auto &field : req)
            request.headers.emplace_back(std::string(field.name_string()), std::string(field.value()));
        request.body = req.body();

        HttpServerAnswer answer;
        try {
            answer = _server->handler(request);
        } catch (const std::exception &) {
            // The exception's own text is not sent. The remaining members keep their defaults, so
            // this answer is JSON and goes out without delay.
            answer = HttpServerAnswer{500, std::string("{\"detail\": \"internal error\"}")};
        }
        _response.version(11);
        _response.result(static_cast<unsigned>(answer.status));
        _response.set(http::field::server, "quellis-sim");
        _response.set(http::field::content_type, answer.content_type);
        // set() replaces a field of the same name, so a Content-Type among these headers wins over
        // content_type, and the last of two equal names stays.
        for (const auto &[name, value] : answer.headers)
            _response.set(name, value);
        // After the loop, so that a Connection header from the handler cannot keep the connection
        // open.
        _response.keep_alive(false);
        _response.body() = std::move(answer.body);
        // Derives Content-Length from the body, so it must follow the assignment of the body.
        _response.prepare_payload();

        if (answer.delay_s > 0) {
            // The 30 s for reading must not limit the wait: an answer may be delayed by 45 s.
            // write() sets a fresh deadline.
            _stream.expires_never();
            _timer.expires_after(std::chrono::duration_cast<asio::steady_timer::duration>(
                std::chrono::duration<double>(answer.delay_s)));
            _timer.async_wait([self = shared_from_this()](const error_code &ec) {
                // An error here means that close() cancelled the wait, and then nothing is to be
                // written.
                if (!ec)
                    self->write();
            });
            return;
        }
        write();
    }

    void write() {
        _stream.expires_after(READ_TIMEOUT);
        http::async_write(_stream, _response, [self = shared_from_this()](const error_code &, std::size_t) {
            error_code ignored;
            // Tells the client that the answer is complete. The socket itself closes with the
            // session, once this handler drops its reference.
            self->_stream.socket().shutdown(tcp::socket::shutdown_send, ignored);
        });
    }

    beast::tcp_stream _stream;
    beast::flat_buffer _buffer;
    http::request_parser<http::string_body> _parser;
    // A member because async_write refers to it until the last byte is out.
    http::response<http::string_body> _response;
    asio::steady_timer _timer;
    HttpServerState *_server;
};

// Keeps one accept pending: the handler calls do_accept() again, after a failed accept too, so one
// error does not end the serving. Both checks are needed, as stop() may come while the accept
// waits.
void HttpServerState::do_accept() {
    if (!acceptor.is_open() || stopping)
        return;
    acceptor.async_accept([self = this](const error_code &ec, tcp::socket socket) {
        if (self->stopping || !self->acceptor.is_open())
            return;
        if (!ec) {
            auto session = std::make_shared<HttpSession>(std::move(socket), self);
            // Without this the list would grow by one entry for each connection served.
            self->sessions.remove_if([](const std::weak_ptr<HttpSession> &w) { return w.expired(); });
            self->sessions.push_back(session);
            session->start();
        }
        self->do_accept();
    });
}

// Runs on the serving thread, posted there by stop(), so it never races with the accept handler or
// a session. ioc.stop() makes run() return even with handlers still queued.
void HttpServerState::shutdown() {
    error_code ec;
    acceptor.close(ec);
    for (auto &w : sessions)
        if (auto s = w.lock())
            s->close();
    sessions.clear();
    ioc.stop();
}

struct HttpServer::Impl : HttpServerState {
    using HttpServerState::HttpServerState;
};

HttpServer::HttpServer(HttpHandler handler, int port) : _impl(std::make_unique<Impl>(std::move(handler))) {
    _impl->port = port;
    _impl->open_acceptor();
}

HttpServer::~HttpServer() {
    stop();
    if (_impl->thread.joinable())
        _impl->thread.join();
    // Waits for a run() on some other thread to return.
    std::lock_guard<std::mutex> lock(_impl->run_mutex);
}

int HttpServer::port() const {
    return _impl->port;
}

std::string HttpServer::base_url() const {
    return "http://127.0.0.1:" + std::to_string(_impl->port) + "/";
}

void HttpServer::start() {
    // The thread stays joinable until the destructor joins it, so a second start() does nothing.
    if (_impl->thread.joinable() || _impl->stopping)
        return;
    _impl->thread = std::thread([this] { run(); });
}

void HttpServer::run() {
    std::lock_guard<std::mutex> lock(_impl->run_mutex);
    if (_impl->stopping)
        return;
    // Queued before ioc.run(), which would return at once if it had no work.
    asio::post(_impl->ioc, [impl = _impl.get()] { impl->do_accept(); });
    _impl->ioc.run();
}

void HttpServer::stop() {
    // Only the first call posts the shutdown. It does not wait for it: the destructor does.
    if (_impl->stopping.exchange(true))
        return;
    asio::post(_impl->ioc, [impl = _impl.get()] { impl->shutdown(); });
}

} // namespace quellis::sim

// HubLink: JSON-RPC 2.0 over a websocket.
//
// Resolving the address and connecting are asynchronous operations run on the link's own io_context until they
// complete or their deadline passes (then the socket is closed, which completes the operation with an error). The
// websocket upgrade and every request after it use the connected socket with blocking system calls that wait in
// short slices (BlockingSocket): a request costs one send and, mostly, one receive. Either way every step has a
// deadline, after which the call fails with HubError: no call can hang longer than its time-out, whatever the hub
// does.
//
// Network time-outs are measured with std::chrono::steady_clock, not with the process clock: they
// bound real waiting on a real socket, which a fast-forwarded test clock must not shorten or stretch.
#include "hubkit/hub_link.hpp"

#include "hubkit/json_rpc.hpp"

#include <boost/asio/connect.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/post.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/websocket.hpp>
#include <fmt/format.h>

#include <fcntl.h>
#include <sys/socket.h>
#include <sys/uio.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cctype>
#include <cerrno>
#include <chrono>
#include <cstdint>
#include <exception>
#include <functional>
#include <string>
#include <string_view>
#include <thread>
#include <utility>
#include <vector>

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
constexpr std::size_t SNIPPET_MAX_CHARS = 120;

std::function<void()> &interruption_hook() {
    static std::function<void()> hook;
    return hook;
}

// ---- masking a secret in every form JSON gives it ----------------------------------------------------

// One character of a pattern: a code point, a byte that is not valid UTF-8 (matched as it stands only), or
// a hex digit of an escape, matched in either case.
struct PatternChar {
    char32_t cp;
    bool raw_only = false;
    bool any_case = false;
};
using Pattern = std::vector<PatternChar>;

Pattern decode_utf8(const std::string &text) {
    Pattern out;
    const auto *s = reinterpret_cast<const unsigned char *>(text.data());
    const std::size_t n = text.size();
    for (std::size_t i = 0; i < n;) {
        const unsigned char b = s[i];
        std::size_t len = b < 0x80 ? 1 : (b >> 5) == 0x6 ? 2 : (b >> 4) == 0xE ? 3 : (b >> 3) == 0x1E ? 4 : 0;
        char32_t cp = len == 1 ? b : len == 2 ? (b & 0x1F) : len == 3 ? (b & 0x0F) : (b & 0x07);
        bool valid = len > 0 && i + len <= n;
        for (std::size_t k = 1; valid && k < len; ++k) {
            valid = (s[i + k] & 0xC0) == 0x80;
            cp = (cp << 6) | (s[i + k] & 0x3F);
        }
        if (valid) {
            out.push_back({cp});
            i += len;
        } else {
            out.push_back({b, true});
            ++i;
        }
    }
    return out;
}

void append_utf8(std::string &out, char32_t cp) {
    if (cp < 0x80) {
        out.push_back(static_cast<char>(cp));
    } else if (cp < 0x800) {
        out.push_back(static_cast<char>(0xC0 | (cp >> 6)));
        out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
    } else if (cp < 0x10000) {
        out.push_back(static_cast<char>(0xE0 | (cp >> 12)));
        out.push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3F)));
        out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
    } else {
        out.push_back(static_cast<char>(0xF0 | (cp >> 18)));
        out.push_back(static_cast<char>(0x80 | ((cp >> 12) & 0x3F)));
        out.push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3F)));
        out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
    }
}

// The ends of `c` written as it stands at `pos`.
void match_raw(const std::string &text, std::size_t pos, const PatternChar &c, std::vector<std::size_t> &ends) {
    std::string raw;
    if (c.raw_only)
        raw.push_back(static_cast<char>(c.cp));
    else
        append_utf8(raw, c.cp);
    if (text.size() - pos < raw.size())
        return;
    for (std::size_t k = 0; k < raw.size(); ++k) {
        char t = text[pos + k];
        if (c.any_case)
            t = static_cast<char>(std::tolower(static_cast<unsigned char>(t)));
        if (t != raw[k])
            return;
    }
    ends.push_back(pos + raw.size());
}

void append_hex_escape(Pattern &form, char32_t unit) {
    static const char *const HEX = "0123456789abcdef";
    form.push_back({U'\\'});
    form.push_back({U'u'});
    for (int shift = 12; shift >= 0; shift -= 4)
        form.push_back({static_cast<char32_t>(HEX[(unit >> shift) & 0xF]), false, true});
}

// Every way a JSON writer may put `c` inside a string.
std::vector<Pattern> json_forms(const PatternChar &c) {
    if (c.raw_only || c.any_case)
        return {{c}};
    std::vector<Pattern> forms;
    if (c.cp >= 0x20 && c.cp != U'"' && c.cp != U'\\')
        forms.push_back({c});
    static const std::pair<char32_t, char32_t> SHORT[] = {{U'"', U'"'}, {U'\\', U'\\'}, {U'/', U'/'},  {0x08, U'b'},
                                                          {0x0C, U'f'}, {U'\n', U'n'},  {U'\r', U'r'}, {U'\t', U't'}};
    for (const auto &[cp, letter] : SHORT)
        if (c.cp == cp)
            forms.push_back({{U'\\'}, {letter}});
    Pattern hex;
    if (c.cp < 0x10000) {
        append_hex_escape(hex, c.cp);
    } else {
        append_hex_escape(hex, 0xD800 + ((c.cp - 0x10000) >> 10));
        append_hex_escape(hex, 0xDC00 + ((c.cp - 0x10000) & 0x3FF));
    }
    forms.push_back(std::move(hex));
    return forms;
}

void match_sequence(const std::string &text, std::size_t pos, const Pattern &pattern, int level,
                    std::vector<std::size_t> &ends);

// The ends of `c` at `pos`, written inside `level` JSON strings (0: as it stands).
void match_char(const std::string &text, std::size_t pos, const PatternChar &c, int level,
                std::vector<std::size_t> &ends) {
    if (level == 0) {
        match_raw(text, pos, c, ends);
        return;
    }
    for (const auto &form : json_forms(c))
        match_sequence(text, pos, form, level - 1, ends);
}

void match_sequence(const std::string &text, std::size_t pos, const Pattern &pattern, int level,
                    std::vector<std::size_t> &ends) {
    std::vector<std::size_t> at{pos};
    for (const auto &c : pattern) {
        std::vector<std::size_t> next;
        for (std::size_t p : at)
            match_char(text, p, c, level, next);
        std::sort(next.begin(), next.end());
        next.erase(std::unique(next.begin(), next.end()), next.end());
        if (next.empty())
            return;
        at = std::move(next);
    }
    ends.insert(ends.end(), at.begin(), at.end());
}

// How deep a secret may be escaped: a JSON text quoted inside another JSON text.
constexpr int MAX_ESCAPE_LEVEL = 2;

} // namespace

// The connection's socket (a named namespace: HubLink::Impl holds it).
namespace wire {

// Makes a connected socket blocking, each receive and send waiting at most INTERRUPT_POLL_S.
bool blocking_in_slices(int fd) {
    const int flags = ::fcntl(fd, F_GETFL);
    if (flags < 0 || ::fcntl(fd, F_SETFL, flags & ~O_NONBLOCK) < 0)
        return false;
    const auto slice_us = static_cast<long>(HubLink::INTERRUPT_POLL_S * 1e6);
    const timeval slice{slice_us / 1000000, slice_us % 1000000};
    return ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &slice, sizeof slice) == 0 &&
           ::setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &slice, sizeof slice) == 0;
}

// ---- the connection's socket, read and written with blocking system calls ----------------------------

// One request, one answer: the answer is awaited in a blocking receive, so a request costs a send and, for an
// answer that arrives whole, one receive. A receive and a send wait at most INTERRUPT_POLL_S (SO_RCVTIMEO,
// SO_SNDTIMEO; a signal ends them sooner with EINTR, SA_RESTART or not); then the deadline and the
// interruption point are looked at, and the wait goes on.
//
// The websocket layer asks for small reads (a frame header, the rest of a payload); a receive also fills a buffer
// of this layer's own, which answers the following reads without a system call.
class BlockingSocket {
public:
    using executor_type = asio::io_context::executor_type;

    BlockingSocket(asio::io_context &ioc, int fd) : _executor(ioc.get_executor()), _fd(fd) {}
    ~BlockingSocket() { close(); }
    BlockingSocket(const BlockingSocket &) = delete;
    BlockingSocket &operator=(const BlockingSocket &) = delete;

    executor_type get_executor() const noexcept { return _executor; }

    // Every wait from here on ends with net::error::timed_out at `deadline`. Clears a thrown interruption.
    void set_deadline(steady::time_point deadline) {
        _deadline = deadline;
        _deadline_passed = false;
        _thrown = nullptr;
    }
    // True when the last read or write ended because the deadline had passed.
    bool deadline_passed() const { return _deadline_passed; }
    // What the interruption point threw during the last read or write (they end with operation_aborted then).
    std::exception_ptr thrown() const { return _thrown; }

    void close() {
        if (_fd >= 0) {
            ::close(_fd);
            _fd = -1;
        }
    }

    template <class MutableBuffers> std::size_t read_some(const MutableBuffers &buffers, error_code &ec) {
        ec = {};
        const std::size_t wanted = asio::buffer_size(buffers);
        if (wanted == 0)
            return 0;
        if (_in_first < _in_last) {
            const std::size_t n =
                asio::buffer_copy(buffers, asio::buffer(_in.data() + _in_first, _in_last - _in_first));
            _in_first += n;
            return n;
        }
        std::array<iovec, MAX_IOV + 1> iov{};
        std::size_t count = 0;
        std::size_t offered = 0;
        for (auto it = asio::buffer_sequence_begin(buffers);
             it != asio::buffer_sequence_end(buffers) && count < MAX_IOV; ++it) {
            const asio::mutable_buffer b = *it;
            iov[count++] = iovec{b.data(), b.size()};
            offered += b.size();
        }
        if (_in.empty())
            _in.resize(IN_BUFFER_BYTES);
        iov[count++] = iovec{_in.data(), _in.size()};
        msghdr msg{};
        msg.msg_iov = iov.data();
        msg.msg_iovlen = count;
        for (;;) {
            if (_late(ec))
                return 0;
            const ssize_t got = _fd < 0 ? -1 : ::recvmsg(_fd, &msg, 0);
            if (got > 0) {
                const auto n = static_cast<std::size_t>(got);
                if (n <= offered)
                    return n;
                _in_first = 0;
                _in_last = n - offered;
                return offered;
            }
            if (got == 0) {
                ec = asio::error::eof;
                return 0;
            }
            if (!_waited(ec))
                return 0;
        }
    }

    template <class ConstBuffers> std::size_t write_some(const ConstBuffers &buffers, error_code &ec) {
        ec = {};
        std::array<iovec, MAX_IOV> iov{};
        std::size_t count = 0;
        for (auto it = asio::buffer_sequence_begin(buffers);
             it != asio::buffer_sequence_end(buffers) && count < MAX_IOV; ++it) {
            const asio::const_buffer b = *it;
            if (b.size() > 0)
                iov[count++] = iovec{const_cast<void *>(b.data()), b.size()};
        }
        if (count == 0)
            return 0;
        msghdr msg{};
        msg.msg_iov = iov.data();
        msg.msg_iovlen = count;
        for (;;) {
            if (_late(ec))
                return 0;
            const ssize_t sent = _fd < 0 ? -1 : ::sendmsg(_fd, &msg, MSG_NOSIGNAL);
            if (sent >= 0)
                return static_cast<std::size_t>(sent);
            if (!_waited(ec))
                return 0;
        }
    }

    template <class MutableBuffers> std::size_t read_some(const MutableBuffers &buffers) {
        error_code ec;
        const std::size_t n = read_some(buffers, ec);
        if (ec)
            throw boost::system::system_error(ec);
        return n;
    }
    template <class ConstBuffers> std::size_t write_some(const ConstBuffers &buffers) {
        error_code ec;
        const std::size_t n = write_some(buffers, ec);
        if (ec)
            throw boost::system::system_error(ec);
        return n;
    }

private:
    static constexpr std::size_t MAX_IOV = 16;
    static constexpr std::size_t IN_BUFFER_BYTES = 64 * std::size_t{1024};

    // True with `ec` set once the deadline has passed. Asked before every receive and send, so that an answer that
    // keeps trickling in cannot stretch the call beyond its time-out (a clock read, not a system call).
    bool _late(error_code &ec) {
        if (steady::now() < _deadline)
            return false;
        _deadline_passed = true;
        ec = asio::error::timed_out;
        return true;
    }

    // After a failed receive or send: true when the call is to be tried again (the wait's slice passed, or a signal
    // came, and neither the deadline nor the interruption point ends the call), else false with `ec` set.
    bool _waited(error_code &ec) {
        const int err = _fd < 0 ? EBADF : errno;
        if (err != EAGAIN && err != EWOULDBLOCK && err != EINTR) {
            ec = error_code(err, boost::system::system_category());
            return false;
        }
        if (_late(ec))
            return false;
        if (const auto &hook = interruption_hook()) {
            try {
                hook();
            } catch (...) {
                _thrown = std::current_exception();
                ec = asio::error::operation_aborted;
                return false;
            }
        }
        return true;
    }

    executor_type _executor;
    int _fd;
    steady::time_point _deadline = steady::time_point::max();
    bool _deadline_passed = false;
    std::exception_ptr _thrown;
    std::vector<char> _in;
    std::size_t _in_first = 0;
    std::size_t _in_last = 0;
};

// The websocket's closing handshake ends here with the socket closed (the connection is not used again).
void teardown(beast::role_type, BlockingSocket &socket, error_code &ec) {
    ec = {};
    socket.close();
}

template <class Handler> void async_teardown(beast::role_type, BlockingSocket &socket, Handler &&handler) {
    socket.close();
    asio::post(socket.get_executor(), [h = std::forward<Handler>(handler)]() mutable { h(error_code{}); });
}

} // namespace wire

using wire::blocking_in_slices;
using wire::BlockingSocket;

std::string mask_secret(const std::string &text, const std::string &secret) {
    if (secret.empty())
        return text;
    const Pattern pattern = decode_utf8(secret);
    const char first = secret.front();
    std::string out;
    out.reserve(text.size());
    std::vector<std::size_t> ends;
    for (std::size_t pos = 0; pos < text.size();) {
        // Every form starts with the secret's first byte or with an escape.
        if (text[pos] == first || text[pos] == '\\') {
            ends.clear();
            for (int level = 0; level <= MAX_ESCAPE_LEVEL; ++level)
                match_sequence(text, pos, pattern, level, ends);
            if (!ends.empty()) {
                out += "***";
                // Scanning goes on after the match, never over the mask just written.
                pos = *std::max_element(ends.begin(), ends.end());
                continue;
            }
        }
        out.push_back(text[pos++]);
    }
    return out;
}

namespace {
std::string base64_text(std::string_view bytes, bool url_safe, bool padded) {
    static constexpr char STANDARD[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
    static constexpr char URL_SAFE[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_";
    const char *alphabet = url_safe ? URL_SAFE : STANDARD;
    std::string out;
    for (std::size_t i = 0; i < bytes.size(); i += 3) {
        const std::size_t n = std::min<std::size_t>(3, bytes.size() - i);
        unsigned v = 0;
        for (std::size_t k = 0; k < 3; ++k)
            v = (v << 8) | (k < n ? static_cast<unsigned char>(bytes[i + k]) : 0u);
        for (std::size_t k = 0; k < 4; ++k) {
            if (k <= n)
                out.push_back(alphabet[(v >> (18 - 6 * k)) & 63]);
            else if (padded)
                out.push_back('=');
        }
    }
    return out;
}
} // namespace

std::vector<std::string> password_forms(const std::optional<std::string> &user, const std::string &password) {
    if (password.empty())
        return {};
    std::vector<std::string> out{password};
    std::vector<std::string> encoded;
    if (user)
        encoded.push_back(*user + ":" + password);
    encoded.push_back(password);
    for (const auto &text : encoded)
        for (bool url_safe : {false, true})
            for (bool padded : {true, false}) {
                std::string form = base64_text(text, url_safe, padded);
                if (std::find(out.begin(), out.end(), form) == out.end())
                    out.push_back(std::move(form));
            }
    return out;
}

void HubLink::set_interruption_point(std::function<void()> hook) {
    interruption_hook() = std::move(hook);
}

struct HubLink::Impl {
    std::string host;
    int port;
    std::optional<std::string> user;
    std::optional<std::string> password;
    double request_timeout_s;
    double own_request_timeout_s;
    double connect_timeout_s;
    double own_connect_timeout_s;

    asio::io_context ioc;
    std::unique_ptr<websocket::stream<BlockingSocket>> ws;
    bool reconnect = true;
    int retries_on_new_connection = 0;
    std::uint64_t requests_timed_out = 0;
    long long next_id = 1;
    AnswerReader reader;

    // The texts of a request: its frame, a read's parameters and what tells a repeated request from the others. Kept
    // from one request to the next, so that a cycle's requests write into the same memory instead of allocating
    // their own.
    std::string out_frame;
    std::string read_params;
    std::string read_key;
    std::string write_params;
    // The answer's frame as it arrives, kept as well: the reader copies it only to remember a changed answer. Room
    // grown for an unusually large answer is given back afterwards.
    beast::flat_buffer in_frame;
    static constexpr std::size_t IN_FRAME_KEPT_BYTES = 64 * std::size_t{1024};

    bool has_credentials() const { return user.has_value() && password.has_value(); }

    std::string address() const {
        bool v6 = host.find(':') != std::string::npos;
        return fmt::format("ws://{}{}{}:{}", v6 ? "[" : "", host, v6 ? "]" : "", port);
    }

    // A text of the hub, for an error message: it may echo the password back (in any JSON form), and it may
    // be as long as an answer can be.
    std::string hub_text(const std::string &text, std::size_t max_chars = HUB_TEXT_MAX_CHARS) const {
        std::string masked = text;
        if (password)
            for (const auto &form : password_forms(user, *password))
                masked = mask_secret(masked, form);
        return cut_text(masked, max_chars);
    }

    [[noreturn]] void fail(const std::string &text) const { throw HubError(text); }

    void drop() {
        if (ws) {
            ws->next_layer().close();
            ws.reset();
        }
    }

    // After a failed read or write on the connection: what the interruption point threw passes on, the connection
    // dropped first.
    void pass_on_interruption() {
        if (const auto thrown = ws ? ws->next_layer().thrown() : nullptr) {
            drop();
            std::rethrow_exception(thrown);
        }
    }

    // Runs the io_context until `done` or the deadline. On the deadline `abort` is called (it closes
    // the socket or cancels the resolver) and the aborted handlers are run to completion, so nothing
    // is left pending that refers to the caller's locals. Answers false on the deadline. After each
    // INTERRUPT_POLL_S without a sign of the hub the interruption point is asked; when it throws, the same
    // clean-up runs, the connection is dropped and the exception passes on. A hub that answers at once
    // never meets it, so an interrupt then waits for the caller's own safe point.
    bool run_until(const bool &done, steady::time_point deadline, const std::function<void()> &abort) {
        const auto poll = std::chrono::duration_cast<steady::duration>(std::chrono::duration<double>(INTERRUPT_POLL_S));
        ioc.restart();
        while (!done) {
            if (ioc.run_one_until(std::min(deadline, steady::now() + poll)) > 0 || done)
                continue;
            if (steady::now() >= deadline || ioc.stopped()) {
                abort();
                ioc.restart();
                ioc.run();
                return false;
            }
            if (const auto &hook = interruption_hook()) {
                try {
                    hook();
                } catch (...) {
                    abort();
                    ioc.restart();
                    ioc.run();
                    drop();
                    throw;
                }
            }
        }
        return true;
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

        tcp::socket socket(ioc);
        done = false;
        asio::async_connect(socket, endpoints, [&](const error_code &e, const tcp::endpoint &) {
            ec = e;
            done = true;
        });
        if (!run_until(done, deadline, [&] {
                error_code ignored;
                socket.close(ignored);
            }))
            fail(fmt::format("Connecting to the hub at {} timed out after {} s", where, connect_timeout_s));
        if (ec) {
            if (ec == asio::error::connection_refused)
                throw ConnectionRefusedError(fmt::format("Connection to the hub at {} refused", where));
            fail(fmt::format("Cannot connect to the hub at {}: {}", where, ec.message()));
        }

        // One request, one answer: a request larger than one websocket frame must not wait for the hub's
        // delayed acknowledgement of its first part.
        error_code ignored;
        socket.set_option(tcp::no_delay(true), ignored);
        const int fd = socket.release(ec);
        if (ec || !blocking_in_slices(fd)) {
            if (fd >= 0)
                ::close(fd);
            fail(fmt::format("Cannot connect to the hub at {}: {}", where,
                             ec ? ec.message() : std::string("cannot set up the socket")));
        }
        ws = std::make_unique<websocket::stream<BlockingSocket>>(ioc, fd);
        ws->text(true);
        ws->read_message_max(MAX_MESSAGE_BYTES);
        ws->set_option(websocket::stream_base::decorator(
            [](websocket::request_type &req) { req.set(beast::http::field::user_agent, "quellisd-hubkit"); }));
        ws->next_layer().set_deadline(deadline);
        ws->handshake(fmt::format("{}:{}", host, port), "/", ec);
        if (ec) {
            pass_on_interruption();
            const bool late = ws->next_layer().deadline_passed();
            drop();
            if (late)
                fail(
                    fmt::format("Websocket upgrade with the hub at {} timed out after {} s", where, connect_timeout_s));
            fail(fmt::format("Websocket upgrade with the hub at {} failed: {}", where, ec.message()));
        }

        try {
            shake_hands();
        } catch (const RequestTimedOutError &e) {
            // A new connection whose handshake is not answered failed as a connection: no request of the caller's was
            // given up on it.
            drop();
            throw HubError(e.what());
        } catch (const HubError &) {
            // Refused credentials or a broken hub: the next call starts over on a new connection.
            drop();
            throw;
        }
    }

    // The handshake on the open connection. An error answer refuses the connection, not a request.
    void shake_hands() {
        try {
            request("handshake", handshake_params().dump());
        } catch (const RequestRefusedError &e) {
            throw HandshakeRefusedError(e.what(), e.hub_message(), e.code());
        }
    }

    // Sends one request on the open connection and waits for its answer. With `repeated` (the request's method and
    // parameters), the answer comes as a shared value, the same as last time when its text is the same.
    FrameOutcome request(std::string_view method, const std::string &params_text,
                         const std::string *repeated = nullptr) {
        const long long id = next_id++;
        write_request_frame(out_frame, id, method, params_text);
        const auto deadline = deadline_after(request_timeout_s);

        auto timed_out = [&] {
            drop();
            throw RequestTimedOutError(fmt::format("Hub call '{}' timed out after {} s", method, request_timeout_s));
        };
        auto lost = [&](const error_code &e) {
            drop();
            if (e == websocket::error::message_too_big)
                fail(fmt::format("Hub call '{}' failed: the answer is larger than {} bytes, the most that is read",
                                 method, MAX_MESSAGE_BYTES));
            fail(fmt::format("Hub call '{}' failed: connection to the hub lost ({})", method, e.message()));
        };

        auto failed = [&](const error_code &e) {
            pass_on_interruption();
            if (ws->next_layer().deadline_passed())
                timed_out();
            lost(e);
        };

        error_code ec;
        ws->next_layer().set_deadline(deadline);
        ws->write(asio::buffer(out_frame), ec);
        if (ec)
            failed(ec);

        // An unusually large answer's room is not kept beyond the request.
        struct GiveBackLargeFrame {
            beast::flat_buffer &frame;
            ~GiveBackLargeFrame() {
                if (frame.capacity() > IN_FRAME_KEPT_BYTES) {
                    frame.clear();
                    frame.shrink_to_fit();
                }
            }
        } give_back{in_frame};
        for (;;) {
            // The websocket layer reads straight into the kept buffer: the first piece of an answer, then the rest of
            // each of its frames at once, as the frame's header tells the size. The message cap bounds it
            // (read_message_max), as it bounds every frame's header before the frame is read.
            in_frame.clear();
            ws->read(in_frame, ec);
            if (ec)
                failed(ec);
            std::string_view frame(static_cast<const char *>(in_frame.data().data()), in_frame.size());
            // A large answer leaves the buffer before it is read, so that it is held once while it is read and
            // remembered, not twice.
            std::string large;
            if (frame.size() > IN_FRAME_KEPT_BYTES) {
                large.assign(frame);
                in_frame.clear();
                in_frame.shrink_to_fit();
                frame = large;
            }
            FrameOutcome answer = !repeated       ? reader.read(frame, id)
                                  : large.empty() ? reader.read_shared(frame, id, *repeated)
                                                  : reader.read_shared(std::move(large), id, *repeated);
            using Kind = FrameOutcome::Kind;
            switch (answer.kind) {
            case Kind::Answer:
                return answer;
            case Kind::Skip:
                continue;
            case Kind::TooDeep:
                drop();
                fail(fmt::format("Hub call '{}' failed: the answer is nested more than {} levels deep: {}", method,
                                 MAX_ANSWER_NESTING, hub_text(std::string(frame), SNIPPET_MAX_CHARS)));
            case Kind::NotJsonRpc:
                drop();
                fail(fmt::format("Hub call '{}' failed: the answer is not valid JSON-RPC: {}", method,
                                 hub_text(std::string(frame), SNIPPET_MAX_CHARS)));
            case Kind::Error: {
                if (!answer.ours)
                    drop(); // an error without our id: the hub could not read the request; start afresh
                const Json &err = answer.error;
                std::string detail;
                std::optional<long long> code_value;
                if (err.is_object()) {
                    auto code = err.find("code");
                    if (code != err.end() && code->is_number_integer())
                        code_value = code->get<long long>();
                    auto message = err.find("message");
                    detail =
                        fmt::format("error {}: {}", code != err.end() ? hub_text(code->dump()) : "?",
                                    message != err.end() && message->is_string() ? hub_text(message->get<std::string>())
                                    : message != err.end()                       ? hub_text(message->dump())
                                                                                 : "");
                } else {
                    detail = fmt::format("error {}", hub_text(err.dump()));
                }
                if (!answer.ours)
                    fail(fmt::format("Hub call '{}' failed: {}", method, detail));
                throw RequestRefusedError(fmt::format("Hub call '{}' failed: {}", method, detail), detail, code_value);
            }
            case Kind::NoMatchingId:
                drop();
                fail(fmt::format("Hub call '{}' failed: the answer carries no matching id: {}", method,
                                 hub_text(std::string(frame), SNIPPET_MAX_CHARS)));
            case Kind::NoResult:
                drop();
                fail(fmt::format("Hub call '{}' failed: the answer has neither result nor error: {}", method,
                                 hub_text(std::string(frame), SNIPPET_MAX_CHARS)));
            }
        }
    }

    // The open connection, or a new one when reconnecting is allowed.
    void need_connection(std::string_view method) {
        if (ws)
            return;
        if (!reconnect)
            fail(fmt::format("Hub call '{}' not made: no connection to the hub at {}", method, address()));
        open();
    }

    // Waits `seconds`, asking the interruption point as every wait for the network does.
    void pause(double seconds) {
        const auto until = deadline_after(seconds);
        const auto poll = std::chrono::duration_cast<steady::duration>(std::chrono::duration<double>(INTERRUPT_POLL_S));
        for (auto now = steady::now(); now < until; now = steady::now()) {
            std::this_thread::sleep_for(std::min(poll, until - now));
            if (const auto &hook = interruption_hook())
                hook();
        }
    }

    // Makes the request; after a transport failure (the connection is dropped by then), or without a connection,
    // again over a new connection while retries are left, a pause apart when the new one failed too. A request that
    // timed out is given up: the hub may be stuck on it, and made again it could hold the caller as long once more.
    template <class Request> auto with_retry(std::string_view method, Request &&make) {
        for (bool on_new = false;;) {
            try {
                if (!ws && retries_on_new_connection > 0) {
                    --retries_on_new_connection;
                    on_new = true;
                    open();
                } else {
                    need_connection(method);
                }
                return make();
            } catch (const RequestRefusedError &) {
                throw;
            } catch (const RequestTimedOutError &) {
                ++requests_timed_out;
                throw;
            } catch (const HubError &) {
                if (ws || retries_on_new_connection <= 0)
                    throw;
                if (on_new)
                    pause(NEW_CONNECTION_PAUSE_S);
            }
        }
    }

    Json call(const std::string &method, const Json &params) { return call_text(method, params.dump()); }

    // The same with the parameters' text.
    Json call_text(std::string_view method, const std::string &params_text) {
        return with_retry(method, [&] { return std::move(request(method, params_text).result); });
    }

    Answer call_read(Read what, const std::string &id) {
        const char *method = method_of(what);
        write_read_params_text(read_params, what, id);
        read_key.assign(method).append(read_params);
        return with_retry(method, [&] { return request(method, read_params, &read_key).shared; });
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
    _impl->own_request_timeout_s = request_timeout_s;
    _impl->connect_timeout_s = connect_timeout_s;
    _impl->own_connect_timeout_s = connect_timeout_s;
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
        _impl->shake_hands();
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

void HubLink::set_reconnect(bool allowed) {
    _impl->reconnect = allowed;
}

void HubLink::set_retries_on_new_connection(int n) {
    _impl->retries_on_new_connection = n;
}

void HubLink::set_connect_timeout(std::optional<double> seconds) {
    _impl->connect_timeout_s = seconds ? *seconds : _impl->own_connect_timeout_s;
}

void HubLink::set_request_timeout(std::optional<double> seconds) {
    _impl->request_timeout_s = seconds ? *seconds : _impl->own_request_timeout_s;
}

std::uint64_t HubLink::requests_timed_out() const {
    return _impl->requests_timed_out;
}

void HubLink::disconnect() {
    _impl->drop();
}

std::string HubLink::to_string() const {
    if (_impl->has_credentials())
        return mask_secret(fmt::format("HubLink({}, user '{}')", _impl->address(), cut_text(*_impl->user)),
                           *_impl->password);
    return fmt::format("HubLink({})", _impl->address());
}

Answer HubLink::read(Read what, const std::string &id) {
    return _impl->call_read(what, id);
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
    // {"thingId": ..., "stateTypeId": ..., "value": ...} as the JSON library writes it, written straight into a kept
    // text: the writes of every cycle build no object to write it from.
    std::string &params = _impl->write_params;
    params.assign(R"({"thingId":)");
    append_json_string(params, thing_id);
    params.append(R"(,"stateTypeId":)");
    append_json_string(params, state_type_id);
    params.append(R"(,"value":)");
    params.append(value.dump());
    params.push_back('}');
    return _impl->call_text("execute_action", params);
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

// The floor the hub's protocol sets: a client that makes the daemon's round trips and does nothing else.
//
//   minimal_client --port PORT --requests FILE [--pause S]
//
// FILE holds requests as quellis-hubsim --record-requests writes them down (seconds, method, parameters; a line each,
// tab-separated), taken from a daemon's run. They fall into the daemon's cycles: a request 0.2 s or more after the one
// before opens the next (the simulator counts its bursts the same way); the first and the last cycle of the file are
// left out, as they may be cut. The client connects to the simulator on 127.0.0.1:PORT over TCP, upgrades to the
// websocket and shakes hands as the daemon does, then makes the cycles' requests in turn, over and over: each request
// one masked text frame sent with one system call, its answer read whole (its frames only, the text not looked at),
// then the next; after each cycle one wait of --pause seconds (0.5, the daemon's). Everything is prepared before the
// first cycle: a cycle only sends what is ready and receives into a buffer that is already there. It runs until a
// signal ends it (SIGTERM, SIGINT: the default action) or the connection ends (status 1).
//
// No JSON library, no event loop, no allocation while it runs: its CPU time is what the round trips cost a process,
// which bench/footprint sets beside the daemon's.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <fstream>
#include <string>
#include <vector>

namespace {

// A request this long after the one before opens the next cycle.
constexpr double MINIMAL_CLIENT_CYCLE_GAP_S = 0.2;

[[noreturn]] void minimal_client_fail(const std::string &what) {
    std::fprintf(stderr, "minimal_client: %s\n", what.c_str());
    std::exit(1);
}

struct RecordedRequest {
    double at_s;
    std::string method;
    std::string params;
};

std::vector<RecordedRequest> read_recorded(const std::string &path) {
    std::ifstream in(path);
    if (!in)
        minimal_client_fail("cannot read " + path);
    std::vector<RecordedRequest> out;
    for (std::string line; std::getline(in, line);) {
        const auto tab = line.find('\t');
        const auto tab2 = tab == std::string::npos ? tab : line.find('\t', tab + 1);
        if (tab2 == std::string::npos)
            continue; // a line cut off while the file was written
        out.push_back(
            {std::strtod(line.c_str(), nullptr), line.substr(tab + 1, tab2 - tab - 1), line.substr(tab2 + 1)});
    }
    return out;
}

// A client's text frame: FIN, opcode 1, masked with `key`.
std::string masked_text_frame(const std::string &payload, std::uint32_t key) {
    std::string frame;
    frame.push_back(static_cast<char>(0x81));
    const std::size_t n = payload.size();
    if (n < 126) {
        frame.push_back(static_cast<char>(0x80 | n));
    } else if (n <= 0xFFFF) {
        frame.push_back(static_cast<char>(0x80 | 126));
        frame.push_back(static_cast<char>(n >> 8));
        frame.push_back(static_cast<char>(n & 0xFF));
    } else {
        frame.push_back(static_cast<char>(0x80 | 127));
        for (int shift = 56; shift >= 0; shift -= 8)
            frame.push_back(static_cast<char>((static_cast<std::uint64_t>(n) >> shift) & 0xFF));
    }
    const unsigned char mask[4] = {static_cast<unsigned char>(key >> 24), static_cast<unsigned char>(key >> 16),
                                   static_cast<unsigned char>(key >> 8), static_cast<unsigned char>(key)};
    frame.append(reinterpret_cast<const char *>(mask), 4);
    for (std::size_t i = 0; i < n; ++i)
        frame.push_back(static_cast<char>(static_cast<unsigned char>(payload[i]) ^ mask[i % 4]));
    return frame;
}

std::string request_text(long id, const RecordedRequest &r) {
    return "{\"jsonrpc\":\"2.0\",\"id\":" + std::to_string(id) + ",\"method\":\"" + r.method +
           "\",\"params\":" + r.params + "}";
}

class MinimalConnection {
public:
    explicit MinimalConnection(int port) {
        _fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        if (_fd < 0)
            minimal_client_fail("socket: " + std::string(std::strerror(errno)));
        sockaddr_in addr{};
        addr.sin_family = AF_INET;
        addr.sin_port = htons(static_cast<std::uint16_t>(port));
        addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        if (::connect(_fd, reinterpret_cast<const sockaddr *>(&addr), sizeof addr) != 0)
            minimal_client_fail("connect: " + std::string(std::strerror(errno)));
        const int one = 1;
        ::setsockopt(_fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
        _in.resize(64 * 1024);
        const std::string upgrade = "GET / HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(port) +
                                    "\r\nUpgrade: websocket\r\nConnection: Upgrade\r\n"
                                    "Sec-WebSocket-Key: dGhlIHNhbXBsZSBub25jZQ==\r\nSec-WebSocket-Version: 13\r\n\r\n";
        send_all(upgrade);
        // The answer's head ends with an empty line; the server sends nothing after it unasked.
        std::string head;
        while (head.find("\r\n\r\n") == std::string::npos) {
            const ssize_t got = ::recv(_fd, _in.data(), _in.size(), 0);
            if (got <= 0)
                minimal_client_fail("the websocket upgrade failed");
            head.append(_in.data(), static_cast<std::size_t>(got));
        }
        if (head.rfind("HTTP/1.1 101", 0) != 0)
            minimal_client_fail("the websocket upgrade was refused: " + head.substr(0, head.find('\r')));
    }
    ~MinimalConnection() { ::close(_fd); }
    MinimalConnection(const MinimalConnection &) = delete;
    MinimalConnection &operator=(const MinimalConnection &) = delete;

    void send_all(const std::string &bytes) {
        for (std::size_t at = 0; at < bytes.size();) {
            const ssize_t sent = ::send(_fd, bytes.data() + at, bytes.size() - at, MSG_NOSIGNAL);
            if (sent < 0 && errno == EINTR)
                continue;
            if (sent <= 0)
                minimal_client_fail("the connection ended: " + std::string(std::strerror(errno)));
            at += static_cast<std::size_t>(sent);
        }
    }

    // Reads one whole message (the frames up to one with FIN; control frames skipped), its payload not looked at.
    void receive_message() {
        for (;;) {
            need(2);
            const auto b0 = static_cast<unsigned char>(_in[_first]);
            const auto b1 = static_cast<unsigned char>(_in[_first + 1]);
            std::size_t head = 2;
            std::uint64_t length = b1 & 0x7F;
            if (length == 126) {
                need(4);
                length = (std::uint64_t{static_cast<unsigned char>(_in[_first + 2])} << 8) |
                         static_cast<unsigned char>(_in[_first + 3]);
                head = 4;
            } else if (length == 127) {
                need(10);
                length = 0;
                for (int i = 0; i < 8; ++i)
                    length = (length << 8) | static_cast<unsigned char>(_in[_first + 2 + static_cast<std::size_t>(i)]);
                head = 10;
            }
            if ((b1 & 0x80) != 0)
                head += 4; // a server does not mask, but a frame that is masked is read all the same
            const std::size_t whole = head + static_cast<std::size_t>(length);
            need(whole);
            _first += whole;
            const unsigned opcode = b0 & 0x0F;
            if (opcode == 0x8)
                minimal_client_fail("the server closed the websocket");
            if (opcode < 0x8 && (b0 & 0x80) != 0)
                return;
        }
    }

private:
    // At least `n` unread bytes in the buffer (one receive when they arrive whole).
    void need(std::size_t n) {
        if (_last - _first >= n)
            return;
        if (_first > 0) {
            std::memmove(_in.data(), _in.data() + _first, _last - _first);
            _last -= _first;
            _first = 0;
        }
        if (_in.size() < n)
            _in.resize(n); // an answer larger than any before: the only growth, once
        while (_last < n) {
            const ssize_t got = ::recv(_fd, _in.data() + _last, _in.size() - _last, 0);
            if (got < 0 && errno == EINTR)
                continue;
            if (got <= 0)
                minimal_client_fail("the connection ended");
            _last += static_cast<std::size_t>(got);
        }
    }

    int _fd = -1;
    std::vector<char> _in;
    std::size_t _first = 0;
    std::size_t _last = 0;
};

} // namespace

int main(int argc, char **argv) {
    int port = 0;
    std::string requests_path;
    double pause_s = 0.5;
    for (int i = 1; i + 1 < argc; i += 2) {
        const std::string option = argv[i];
        if (option == "--port")
            port = std::atoi(argv[i + 1]);
        else if (option == "--requests")
            requests_path = argv[i + 1];
        else if (option == "--pause")
            pause_s = std::strtod(argv[i + 1], nullptr);
        else
            minimal_client_fail("unknown option " + option);
    }
    if (port <= 0 || requests_path.empty() || !(pause_s >= 0))
        minimal_client_fail("usage: minimal_client --port PORT --requests FILE [--pause S]");

    // The recorded requests, cut into cycles; the first and the last left out.
    const std::vector<RecordedRequest> recorded = read_recorded(requests_path);
    std::vector<std::size_t> starts;
    for (std::size_t i = 0; i < recorded.size(); ++i)
        if (i == 0 || recorded[i].at_s - recorded[i - 1].at_s >= MINIMAL_CLIENT_CYCLE_GAP_S)
            starts.push_back(i);
    if (starts.size() < 3)
        minimal_client_fail("fewer than three cycles in " + requests_path);
    std::vector<std::vector<std::string>> cycles;
    long id = 1;
    std::uint32_t key = 0x9E3779B9u;
    for (std::size_t c = 1; c + 1 < starts.size(); ++c) {
        std::vector<std::string> frames;
        for (std::size_t i = starts[c]; i < starts[c + 1]; ++i) {
            key = key * 1664525u + 1013904223u;
            frames.push_back(masked_text_frame(request_text(id++, recorded[i]), key));
        }
        cycles.push_back(std::move(frames));
    }

    MinimalConnection connection(port);
    connection.send_all(masked_text_frame(request_text(0, {0, "handshake", "{}"}), 0x2545F491u));
    connection.receive_message();
    const timespec pause{static_cast<time_t>(pause_s), static_cast<long>((pause_s - static_cast<long>(pause_s)) * 1e9)};
    for (std::size_t c = 0;; c = (c + 1) % cycles.size()) {
        for (const std::string &frame : cycles[c]) {
            connection.send_all(frame);
            connection.receive_message();
        }
        timespec left = pause;
        while (::clock_nanosleep(CLOCK_MONOTONIC, 0, &left, &left) == EINTR) {
        }
    }
}

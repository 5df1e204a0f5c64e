#pragma once
// A small HTTP/1.1 server on a loopback port for the simulated outside services. One thread runs all I/O and every
// call into the handler, so the handler is called one request at a time; an answer that is to come late waits on a
// timer, not on that thread, so other requests are served meanwhile. Every answer closes its connection.
//
//   HttpServer server([](const HttpServerRequest &r) { return HttpServerAnswer{200, "{}"}; });
//   server.start();                       // background thread
//   std::string url = server.base_url();  // "http://127.0.0.1:PORT/"
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace quellis::sim {

struct HttpServerRequest {
    std::string method; // "GET", "POST", ...
    std::string target; // the path with any query, as sent ("/api/...")
    std::vector<std::pair<std::string, std::string>> headers;
    std::string body;

    // The first header of that name (compared without case), none when absent.
    std::optional<std::string> header(const std::string &name) const;
};

struct HttpServerAnswer {
    int status = 200;
    std::string body{};
    std::string content_type = "application/json";
    // Seconds to wait before the answer goes out.
    double delay_s = 0;
    // Further header lines ("WWW-Authenticate", ...).
    std::vector<std::pair<std::string, std::string>> headers{};
};

using HttpHandler = std::function<HttpServerAnswer(const HttpServerRequest &)>;

class HttpServer {
public:
    // Binds 127.0.0.1:port at once (0 picks a free port). A handler that throws gives a 500 answer.
    explicit HttpServer(HttpHandler handler, int port = 0);
    ~HttpServer(); // stops and joins
    HttpServer(const HttpServer &) = delete;
    HttpServer &operator=(const HttpServer &) = delete;

    int port() const;
    // "http://127.0.0.1:PORT/"
    std::string base_url() const;

    // Serves on a background thread; returns at once.
    void start();
    // Serves on the calling thread until stop().
    void run();
    // Closes the listening socket and every connection; safe from any thread, idempotent.
    void stop();

private:
    struct Impl;
    std::unique_ptr<Impl> _impl;
};

} // namespace quellis::sim

#pragma once
// HTTP towards the cloud services: GET and POST with a time-out per request, optional HTTP basic authentication
// (RFC 7617) and TLS with the server's certificate and host name verified. The body goes out exactly as given,
// without a content type of its own; redirects are not followed (an answer with a 3xx status is returned as it
// is). Only http and https URLs are accepted.
//
//   auto http = make_http_client();
//   HttpResponse answer = http->send({.method = "POST", .url = url, .body = text, .timeout_s = 20,
//                                     .auth = BasicAuth{user, password}});
//   raise_for_status(answer, url);   // HttpStatusError for a status of 400 or above
//
// A password is never part of an error text or a log line.
#include "quellis/errors.hpp"

#include <memory>
#include <optional>
#include <string>

namespace quellis {

struct BasicAuth {
    std::string user;
    std::string password;
};

struct HttpRequest {
    std::string method = "GET"; // "GET" or "POST"
    std::string url;
    std::optional<std::string> body{};
    double timeout_s = 20; // for the whole exchange, connecting included
    std::optional<BasicAuth> auth{};
};

struct HttpResponse {
    long status = 0;
    std::string body;
};

// No answer arrived: the connection failed, TLS failed, or the time-out passed.
class HttpConnectionError : public Error {
public:
    using Error::Error;
};

// No answer within the request's time-out.
class HttpTimeoutError : public HttpConnectionError {
public:
    using HttpConnectionError::HttpConnectionError;
};

// An answer arrived with a status of 400 or above.
class HttpStatusError : public Error {
public:
    HttpStatusError(long status_, const std::string &url, std::string body_);
    long status;
    std::string body;
};

class HttpClient {
public:
    virtual ~HttpClient() = default;
    // Sends one request and returns the answer whatever its status. HttpConnectionError (or HttpTimeoutError)
    // when no answer arrived; ValueError for a method or URL scheme that is not supported.
    virtual HttpResponse send(const HttpRequest &request) = 0;
};

// The client on libcurl. It keeps one connection handle, so it is used from one thread at a time.
std::shared_ptr<HttpClient> make_http_client();

// Throws HttpStatusError when the answer's status is 400 or above.
void raise_for_status(const HttpResponse &response, const std::string &url);

// The URL with any user information ("user:secret@") replaced by "***@", for log lines and error texts.
std::string redact_url(const std::string &url);

} // namespace quellis

#pragma once
// HTTP towards the cloud services: GET and POST with a time-out per request, optional HTTP basic authentication
// (RFC 7617) and TLS with the server's certificate and host name verified. The body goes out exactly as given,
// without a content type of its own; redirects are not followed (an answer with a 3xx status is returned as it
// is, and raise_for_status takes it for a failure). Only http and https URLs are accepted.
//
//   auto http = make_http_client();
//   HttpResponse answer = http->send({.method = "POST", .url = url, .body = text, .timeout_s = 20,
//                                     .auth = BasicAuth{user, password}});
//   raise_for_status(answer, url);                 // HttpStatusError unless the status is 2xx
//   Json value = read_json_answer(answer.body, url);
//
// An answer is bounded twice before anything is built from it: its body is read up to max_answer_bytes (a larger
// one is refused while it arrives), and read_json_answer refuses a text nested deeper than MAX_ANSWER_NESTING
// before parsing it. The largest real answers are a few kB and a few levels deep.
//
// A request whose stop token is asked to stop ends at once, in whatever phase it is, with HttpTransferStopped.
//
// A password is never part of an error text or a log line.
#include "quellis/errors.hpp"
#include "quellis/platform/json.hpp"

#include <cstddef>
#include <memory>
#include <optional>
#include <stop_token>
#include <string>
#include <string_view>

namespace quellis {

// The largest answer body read, and the deepest nesting of arrays and objects in an answer that is read: the bounds
// of every JSON text from outside (read_json_text).
inline constexpr std::size_t MAX_ANSWER_BYTES = MAX_JSON_TEXT_BYTES;
inline constexpr int MAX_ANSWER_NESTING = MAX_JSON_TEXT_NESTING;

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
    // A longer answer body is refused (HttpAnswerRefused) as soon as it is announced or has arrived that far.
    std::size_t max_answer_bytes = MAX_ANSWER_BYTES;
    // Asked to stop, the request ends at once with HttpTransferStopped.
    std::stop_token stop{};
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

// An answer arrived with a status other than 2xx.
class HttpStatusError : public Error {
public:
    HttpStatusError(long status_, const std::string &url, std::string body_);
    long status;
    std::string body;
};

// An answer arrived but is refused unread: larger than its bound, or nested too deeply.
class HttpAnswerRefused : public Error {
public:
    using Error::Error;
};

// A request ended because its stop token was asked to stop. Not an error: like an interrupt, it passes every
// catch-all for errors, so whatever made the request ends with it.
struct HttpTransferStopped {};

class HttpClient {
public:
    virtual ~HttpClient() = default;
    // Sends one request and returns the answer whatever its status. HttpConnectionError (or HttpTimeoutError)
    // when no answer arrived; HttpAnswerRefused for an answer body beyond the request's bound; HttpTransferStopped
    // when its stop token was asked to stop; ValueError for a method or URL scheme that is not supported.
    virtual HttpResponse send(const HttpRequest &request) = 0;
};

struct HttpClientSettings {
    // A PEM file of the certificates trusted for TLS instead of the system's; empty: the system's.
    std::string ca_file{};
};

// The client on libcurl. It keeps one connection handle, so it is used from one thread at a time.
std::shared_ptr<HttpClient> make_http_client(HttpClientSettings settings = {});

// Throws HttpStatusError unless the answer's status is 2xx: an error status, and also a redirection, which is not
// followed, or any other status that carries no answer.
void raise_for_status(const HttpResponse &response, const std::string &url);

// The answer's body read as JSON by read_json_text: HttpAnswerRefused when it is larger than MAX_ANSWER_BYTES or
// nested deeper than `max_nesting` (not parsed); JsonSyntaxError (a ValueError) for a text that is not JSON, a number
// too large for a real included, saying where it fails but quoting nothing of it. `source` names the answer in the
// errors' texts.
Json read_json_answer(std::string_view body, const std::string &source, int max_nesting = MAX_ANSWER_NESTING);

// The URL with any user information ("user:secret@") replaced by "***@", for log lines and error texts; cut as every
// quoted value is (cut_text).
std::string redact_url(const std::string &url);
// The user information of a URL ("user:secret@host"), percent-escapes decoded; none when it carries none.
std::optional<BasicAuth> url_credentials(const std::string &url);
// "user:password" in base64, as basic authentication sends it.
std::string basic_credentials(const BasicAuth &auth);

} // namespace quellis

// HTTP client on libcurl.
#include "quellis/platform/http_client.hpp"

#include "hubkit/json_rpc.hpp"
#include "quellis/logging_helpers.hpp"

#include <curl/curl.h>
#include <fmt/format.h>

#include <algorithm>
#include <cctype>
#include <cmath>
#include <mutex>

namespace quellis {

namespace {

// Runs libcurl's process-wide set-up once, however many clients are built. When the set-up throws,
// call_once leaves the flag unset, so the next client built tries again.
void global_init() {
    static std::once_flag once;
    std::call_once(once, [] {
        if (curl_global_init(CURL_GLOBAL_DEFAULT) != CURLE_OK)
            throw HttpConnectionError("The HTTP library could not be initialised");
    });
}

// The answer's body as it arrives, up to its bound.
struct Body {
    std::string text;
    std::size_t max_bytes;
    bool too_large = false;
};

// The write callback curl calls for each piece of the body; `user` is the Body that send()
// registers with CURLOPT_WRITEDATA. A piece is taken whole or not at all, so `text` stays within
// `max_bytes`.
std::size_t collect_body(char *data, std::size_t size, std::size_t count, void *user) {
    auto &body = *static_cast<Body *>(user);
    const std::size_t n = size * count;
    // Compares with the room left instead of adding the sizes, so nothing can wrap around. With a
    // bound of 10 and 8 bytes held the room is 2: a piece of 2 is taken, one of 3 ends the
    // transfer.
    if (n > body.max_bytes - std::min(body.max_bytes, body.text.size())) {
        // Returning less than was handed over ends the transfer.
        body.too_large = true;
        return 0;
    }
    body.text.append(data, n);
    return n;
}

struct SlistDeleter {
    void operator()(curl_slist *list) const { curl_slist_free_all(list); }
};
using Slist = std::unique_ptr<curl_slist, SlistDeleter>;

struct EasyDeleter {
    void operator()(CURL *handle) const { curl_easy_cleanup(handle); }
};

struct MultiDeleter {
    void operator()(CURLM *handle) const { curl_multi_cleanup(handle); }
};

// Wakes the transfer's wait when its stop token is asked to stop (curl_multi_wakeup may be called from any thread).
struct WakeUp {
    CURLM *multi;
    // Runs on the thread that asks for the stop, so it only wakes the wait; the thread in
    // _perform() sees the token and throws. It must not throw itself, since an exception leaving a
    // stop callback ends the process.
    void operator()() const noexcept { curl_multi_wakeup(multi); }
};

// Clears what one request left in the kept handle: its credentials, headers and error buffer.
struct Released {
    CURL *easy;
    // curl keeps bare pointers to the header list and the error buffer, which are locals of
    // send(). They are unset here while both still exist, on a normal return and on an exception
    // alike.
    ~Released() {
        curl_easy_setopt(easy, CURLOPT_USERNAME, nullptr);
        curl_easy_setopt(easy, CURLOPT_PASSWORD, nullptr);
        curl_easy_setopt(easy, CURLOPT_HTTPHEADER, nullptr);
        curl_easy_setopt(easy, CURLOPT_ERRORBUFFER, nullptr);
    }
};

// Takes the easy handle out of the multi handle when the transfer ends, however it ends.
struct Attached {
    CURLM *multi;
    CURL *easy;
    // curl refuses to add a handle that is still attached, so without this a request that ended by
    // an exception would make the next one fail at its start.
    ~Attached() { curl_multi_remove_handle(multi, easy); }
};

bool has_scheme(const std::string &url, const char *scheme) {
    const std::string prefix = std::string(scheme) + "://";
    if (url.size() < prefix.size())
        return false;
    for (std::size_t i = 0; i < prefix.size(); ++i)
        if (std::tolower(static_cast<unsigned char>(url[i])) != prefix[i])
            return false;
    return true;
}

// One easy handle describes the request and one multi handle drives it; both live as long as the
// client and serve one request after the other. send() checks the request, sets every option anew,
// lets _perform() run the transfer while collect_body() fills a local Body, and then turns curl's
// result into an answer or an exception. The multi interface is used because its wait can be woken
// from another thread, which is how a stop token cuts a request short.
class CurlHttpClient final : public HttpClient {
public:
    explicit CurlHttpClient(HttpClientSettings settings) : _settings(std::move(settings)) {
        global_init();
        _handle.reset(curl_easy_init());
        _multi.reset(curl_multi_init());
        if (!_handle || !_multi)
            throw HttpConnectionError("The HTTP library could not create a connection handle");
    }

    // The request is checked before the handle is touched. An answer with an error status is
    // returned like any other; callers that want an exception for it use raise_for_status().
    HttpResponse send(const HttpRequest &request) override {
        if (request.method != "GET" && request.method != "POST")
            throw ValueError(fmt::format("HTTP method {} is not supported", request.method));
        if (!has_scheme(request.url, "http") && !has_scheme(request.url, "https"))
            throw ValueError(fmt::format("Only http and https URLs are supported, not {}", redact_url(request.url)));
        // Written as "not greater than 0" so that NaN is refused too, as every comparison with NaN
        // is false.
        if (!(request.timeout_s > 0) || !std::isfinite(request.timeout_s))
            throw ValueError("The time-out of a request must be a positive number of seconds");

        CURL *h = _handle.get();
        // A kept handle reuses its connection; every option of the previous request goes.
        curl_easy_reset(h);
        Body body{{}, request.max_answer_bytes};
        // Starts empty so that, after a failure, a text in it can be told from curl having written
        // none.
        char error_text[CURL_ERROR_SIZE] = "";
        // curl takes 0 as "no time-out of its own" here, so a tiny value must not round down to
        // it: 0.0002 s gives 1 ms, 20 s gives 20000 ms.
        const long timeout_ms = std::max(1L, std::lround(request.timeout_s * 1000.0));
        curl_easy_setopt(h, CURLOPT_URL, request.url.c_str());
        curl_easy_setopt(h, CURLOPT_PROTOCOLS_STR, "http,https");
        curl_easy_setopt(h, CURLOPT_FOLLOWLOCATION, 0L);
        curl_easy_setopt(h, CURLOPT_SSL_VERIFYPEER, 1L);
        // The value 2 makes curl require that the certificate names the host; the peer check above
        // covers only the chain of trust.
        curl_easy_setopt(h, CURLOPT_SSL_VERIFYHOST, 2L);
        if (!_settings.ca_file.empty())
            curl_easy_setopt(h, CURLOPT_CAINFO, _settings.ca_file.c_str());
        // An answer that announces more than its bound is refused before its body comes.
        curl_easy_setopt(h, CURLOPT_MAXFILESIZE_LARGE, static_cast<curl_off_t>(request.max_answer_bytes));
        // Time-outs without signals: the daemon has its own signal handling.
        curl_easy_setopt(h, CURLOPT_NOSIGNAL, 1L);
        curl_easy_setopt(h, CURLOPT_TIMEOUT_MS, timeout_ms);
        curl_easy_setopt(h, CURLOPT_CONNECTTIMEOUT_MS, timeout_ms);
        curl_easy_setopt(h, CURLOPT_WRITEFUNCTION, collect_body);
        curl_easy_setopt(h, CURLOPT_WRITEDATA, &body);
        curl_easy_setopt(h, CURLOPT_ERRORBUFFER, error_text);

        // Declared outside the block that runs the transfer, because curl does not copy the list:
        // it has to outlive the transfer and the clean-up by Released.
        Slist headers;
        if (request.method == "POST") {
            // Binds to the request's own body without a copy. curl keeps only the pointer given as
            // CURLOPT_POSTFIELDS, so the text has to stay in place until the transfer ends.
            const std::string &data = request.body ? *request.body : EMPTY;
            curl_easy_setopt(h, CURLOPT_POST, 1L);
            curl_easy_setopt(h, CURLOPT_POSTFIELDS, data.c_str());
            // With the size given, curl does not look for a terminating zero, so a body containing
            // zero bytes goes out complete.
            curl_easy_setopt(h, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(data.size()));
            // The body goes out as it is: no form content type, and no wait for "100 Continue" before a long one.
            headers.reset(curl_slist_append(headers.release(), "Content-Type:"));
            headers.reset(curl_slist_append(headers.release(), "Expect:"));
            if (!headers)
                throw HttpConnectionError("Out of memory while building the request headers");
            curl_easy_setopt(h, CURLOPT_HTTPHEADER, headers.get());
        } else {
            curl_easy_setopt(h, CURLOPT_HTTPGET, 1L);
        }
        if (request.auth) {
            curl_easy_setopt(h, CURLOPT_HTTPAUTH, static_cast<long>(CURLAUTH_BASIC));
            curl_easy_setopt(h, CURLOPT_USERNAME, request.auth->user.c_str());
            curl_easy_setopt(h, CURLOPT_PASSWORD, request.auth->password.c_str());
        }

        CURLcode code = CURLE_OK;
        {
            // The credentials and this call's buffers stay in the handle only for the request that needed them,
            // however it ends.
            const Released released{h};
            code = _perform(h, request.stop);
        }
        // Must come before the general error check: a transfer ended by collect_body() is reported
        // by curl as a write error, which would otherwise surface as a failed connection.
        if (body.too_large || code == CURLE_FILESIZE_EXCEEDED)
            throw HttpAnswerRefused(fmt::format("The answer to {} {} is larger than {} bytes; it is refused unread",
                                                request.method, redact_url(request.url), request.max_answer_bytes));
        if (code != CURLE_OK) {
            std::string text = curl_easy_strerror(code);
            if (error_text[0] != '\0')
                text += fmt::format(": {}", error_text);
            text += fmt::format(" ({} {})", request.method, redact_url(request.url));
            // HttpTimeoutError derives from HttpConnectionError, so a caller that catches only the
            // latter gets time-outs too.
            if (code == CURLE_OPERATION_TIMEDOUT)
                throw HttpTimeoutError(text);
            throw HttpConnectionError(text);
        }
        long status = 0;
        curl_easy_getinfo(h, CURLINFO_RESPONSE_CODE, &status);
        return HttpResponse{status, std::move(body.text)};
    }

private:
    // Runs the transfer; a stop request wakes its wait and ends it at once with HttpTransferStopped.
    CURLcode _perform(CURL *h, const std::stop_token &stop) {
        CURLM *multi = _multi.get();
        // A token already stopped ends the request before any connection is made.
        if (stop.stop_requested())
            throw HttpTransferStopped{};
        if (curl_multi_add_handle(multi, h) != CURLM_OK)
            throw HttpConnectionError("The HTTP library could not start the request");
        const Attached attached{multi, h};
        // If the stop came just before this line, the callback runs at once in this constructor. A
        // wake-up sent while nobody waits is kept by curl and makes the next poll return
        // immediately, so a stop between the check and the wait is not lost. It is destroyed
        // before `attached`, so no wake-up is running when the handle is detached.
        const std::stop_callback wake(stop, WakeUp{multi});
        for (;;) {
            int running = 0;
            CURLMcode result = curl_multi_perform(multi, &running);
            if (result != CURLM_OK)
                throw HttpConnectionError(fmt::format("The HTTP library failed: {}", curl_multi_strerror(result)));
            // Tested before the token, so a transfer that has just finished keeps its result even
            // when a stop arrives at the same moment.
            if (running == 0)
                break;
            if (stop.stop_requested())
                throw HttpTransferStopped{};
            // curl shortens the wait to its own time-outs.
            result = curl_multi_poll(multi, nullptr, 0, 1000, nullptr);
            if (result != CURLM_OK)
                throw HttpConnectionError(fmt::format("The HTTP library failed: {}", curl_multi_strerror(result)));
            if (stop.stop_requested())
                throw HttpTransferStopped{};
        }
        CURLcode code = CURLE_OK;
        int left = 0;
        // curl_multi_perform() reports only failures of the multi handle; how the transfer itself
        // ended is found in its message here.
        while (CURLMsg *message = curl_multi_info_read(multi, &left))
            if (message->msg == CURLMSG_DONE && message->easy_handle == h)
                code = message->data.result;
        return code;
    }

    // A named object rather than a temporary, so that send() can bind a reference to it for a POST
    // without a body.
    static inline const std::string EMPTY{};
    HttpClientSettings _settings;
    std::unique_ptr<CURL, EasyDeleter> _handle;
    // In the multi interface the pool of open connections belongs to this handle, so keeping it
    // between requests is what allows a connection to be reused.
    std::unique_ptr<CURLM, MultiDeleter> _multi;
};

// Tests from the highest class down, so each test needs only a lower limit: 503 gives "Server",
// 404 "Client", 302 "Redirection", and what is below 300 "Unexpected".
const char *status_kind(long status) {
    if (status >= 500)
        return "Server";
    if (status >= 400)
        return "Client";
    if (status >= 300)
        return "Redirection";
    return "Unexpected";
}

// The value of a hex digit in either case ("F" gives 15), or -1 for another character. The cast to
// unsigned char is needed because tolower() is undefined for negative values.
int hex_value(char c) {
    if (c >= '0' && c <= '9')
        return c - '0';
    c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    return c >= 'a' && c <= 'f' ? c - 'a' + 10 : -1;
}

// Decodes in one pass, so decoded text is not decoded again: "p%40ss" becomes "p@ss" and "%2540"
// becomes "%40". A "%" without two hex digits after it is kept as it stands, and "+" is not turned
// into a space.
std::string percent_decoded(std::string_view text) {
    std::string out;
    for (std::size_t i = 0; i < text.size(); ++i) {
        if (text[i] == '%' && i + 2 < text.size()) {
            const int hi = hex_value(text[i + 1]), lo = hex_value(text[i + 2]);
            if (hi >= 0 && lo >= 0) {
                out.push_back(static_cast<char>(hi * 16 + lo));
                i += 2;
                continue;
            }
        }
        out.push_back(text[i]);
    }
    return out;
}

} // namespace

// The text reads like "404 Client Error for url: ..."; the answer's body is kept in its own field
// and stays out of the text.
HttpStatusError::HttpStatusError(long status_, const std::string &url, std::string body_)
    : Error(fmt::format("{} {} Error for url: {}", status_, status_kind(status_), redact_url(url))), status(status_),
      body(std::move(body_)) {}

std::shared_ptr<HttpClient> make_http_client(HttpClientSettings settings) {
    return std::make_shared<CurlHttpClient>(std::move(settings));
}

void raise_for_status(const HttpResponse &response, const std::string &url) {
    if (response.status < 200 || response.status >= 300)
        throw HttpStatusError(response.status, url, response.body);
}

// Translates only the refusal of a text that is too large or too deep, so callers meet the same
// exception as for a body refused in send(). Other exceptions, such as a syntax error, pass
// through unchanged.
Json read_json_answer(std::string_view body, const std::string &source, int max_nesting) {
    try {
        return read_json_text(body, fmt::format("The answer of {}", source), max_nesting, MAX_ANSWER_BYTES);
    } catch (const JsonTextRefused &e) {
        throw HttpAnswerRefused(e.what());
    }
}

std::string redact_url(const std::string &url) {
    const auto scheme_end = url.find("://");
    if (scheme_end == std::string::npos)
        return cut_text(url);
    const auto authority = scheme_end + 3;
    const auto authority_end = url.find_first_of("/?#", authority);
    const auto at = url.rfind('@', authority_end == std::string::npos ? std::string::npos : authority_end - 1);
    if (at == std::string::npos || at < authority)
        return cut_text(url);
    return cut_text(url.substr(0, authority) + "***" + url.substr(at));
}

// Finds the user information with the same search as redact_url(); the two must agree on where it
// ends.
std::optional<BasicAuth> url_credentials(const std::string &url) {
    const auto scheme_end = url.find("://");
    if (scheme_end == std::string::npos)
        return std::nullopt;
    const auto authority = scheme_end + 3;
    const auto authority_end = url.find_first_of("/?#", authority);
    const auto at = url.rfind('@', authority_end == std::string::npos ? std::string::npos : authority_end - 1);
    if (at == std::string::npos || at < authority)
        return std::nullopt;
    const std::string_view info = std::string_view(url).substr(authority, at - authority);
    // Splits at the first colon and before decoding, so an escaped colon stays in the user name:
    // "a%3Ab:c:d" gives user "a:b" and password "c:d".
    const auto colon = info.find(':');
    if (colon == std::string_view::npos)
        return BasicAuth{percent_decoded(info), ""};
    return BasicAuth{percent_decoded(info.substr(0, colon)), percent_decoded(info.substr(colon + 1))};
}

// Turns each 3 bytes into 24 bits and writes them as four 6-bit indices: "a:b" gives 24, 19, 41
// and 34, which is "YTpi".
std::string basic_credentials(const BasicAuth &auth) {
    static constexpr char ALPHABET[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
    const std::string text = auth.user + ":" + auth.password;
    std::string out;
    std::size_t i = 0;
    for (; i + 2 < text.size(); i += 3) {
        // The casts keep a byte above 127 from being sign-extended over the bits of its
        // neighbours.
        const unsigned v = (static_cast<unsigned char>(text[i]) << 16) |
                           (static_cast<unsigned char>(text[i + 1]) << 8) | static_cast<unsigned char>(text[i + 2]);
        for (int shift : {18, 12, 6, 0})
            out.push_back(ALPHABET[(v >> shift) & 63]);
    }
    // One or two bytes are left over; the missing bits count as zero and "=" fills the group up to
    // four characters. User "a" with an empty password is "a:", which gives "YTo=".
    if (i < text.size()) {
        unsigned v = static_cast<unsigned char>(text[i]) << 16;
        if (i + 1 < text.size())
            v |= static_cast<unsigned char>(text[i + 1]) << 8;
        out.push_back(ALPHABET[(v >> 18) & 63]);
        out.push_back(ALPHABET[(v >> 12) & 63]);
        out.push_back(i + 1 < text.size() ? ALPHABET[(v >> 6) & 63] : '=');
        out.push_back('=');
    }
    return out;
}

} // namespace quellis

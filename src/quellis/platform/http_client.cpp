// HTTP client on libcurl.
#include "quellis/platform/http_client.hpp"

#include <curl/curl.h>
#include <fmt/format.h>

#include <algorithm>
#include <cctype>
#include <cmath>
#include <mutex>

namespace quellis {

namespace {

void global_init() {
    static std::once_flag once;
    std::call_once(once, [] {
        if (curl_global_init(CURL_GLOBAL_DEFAULT) != CURLE_OK)
            throw HttpConnectionError("The HTTP library could not be initialised");
    });
}

std::size_t collect_body(char *data, std::size_t size, std::size_t count, void *user) {
    static_cast<std::string *>(user)->append(data, size * count);
    return size * count;
}

struct SlistDeleter {
    void operator()(curl_slist *list) const { curl_slist_free_all(list); }
};
using Slist = std::unique_ptr<curl_slist, SlistDeleter>;

struct EasyDeleter {
    void operator()(CURL *handle) const { curl_easy_cleanup(handle); }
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

class CurlHttpClient final : public HttpClient {
public:
    CurlHttpClient() {
        global_init();
        _handle.reset(curl_easy_init());
        if (!_handle)
            throw HttpConnectionError("The HTTP library could not create a connection handle");
    }

    HttpResponse send(const HttpRequest &request) override {
        if (request.method != "GET" && request.method != "POST")
            throw ValueError(fmt::format("HTTP method {} is not supported", request.method));
        if (!has_scheme(request.url, "http") && !has_scheme(request.url, "https"))
            throw ValueError(fmt::format("Only http and https URLs are supported, not {}", redact_url(request.url)));
        if (!(request.timeout_s > 0) || !std::isfinite(request.timeout_s))
            throw ValueError("The time-out of a request must be a positive number of seconds");

        CURL *h = _handle.get();
        // A kept handle reuses its connection; every option of the previous request goes.
        curl_easy_reset(h);
        std::string body;
        char error_text[CURL_ERROR_SIZE] = "";
        const long timeout_ms = std::max(1L, std::lround(request.timeout_s * 1000.0));
        curl_easy_setopt(h, CURLOPT_URL, request.url.c_str());
        curl_easy_setopt(h, CURLOPT_PROTOCOLS_STR, "http,https");
        curl_easy_setopt(h, CURLOPT_FOLLOWLOCATION, 0L);
        curl_easy_setopt(h, CURLOPT_SSL_VERIFYPEER, 1L);
        curl_easy_setopt(h, CURLOPT_SSL_VERIFYHOST, 2L);
        // Time-outs without signals: the daemon has its own signal handling.
        curl_easy_setopt(h, CURLOPT_NOSIGNAL, 1L);
        curl_easy_setopt(h, CURLOPT_TIMEOUT_MS, timeout_ms);
        curl_easy_setopt(h, CURLOPT_CONNECTTIMEOUT_MS, timeout_ms);
        curl_easy_setopt(h, CURLOPT_WRITEFUNCTION, collect_body);
        curl_easy_setopt(h, CURLOPT_WRITEDATA, &body);
        curl_easy_setopt(h, CURLOPT_ERRORBUFFER, error_text);

        Slist headers;
        if (request.method == "POST") {
            const std::string &data = request.body ? *request.body : EMPTY;
            curl_easy_setopt(h, CURLOPT_POST, 1L);
            curl_easy_setopt(h, CURLOPT_POSTFIELDS, data.c_str());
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

        const CURLcode code = curl_easy_perform(h);
        // The credentials stay in the handle only for the request that needed them.
        curl_easy_setopt(h, CURLOPT_USERNAME, nullptr);
        curl_easy_setopt(h, CURLOPT_PASSWORD, nullptr);
        curl_easy_setopt(h, CURLOPT_HTTPHEADER, nullptr);
        curl_easy_setopt(h, CURLOPT_ERRORBUFFER, nullptr);
        if (code != CURLE_OK) {
            std::string text = curl_easy_strerror(code);
            if (error_text[0] != '\0')
                text += fmt::format(": {}", error_text);
            text += fmt::format(" ({} {})", request.method, redact_url(request.url));
            if (code == CURLE_OPERATION_TIMEDOUT)
                throw HttpTimeoutError(text);
            throw HttpConnectionError(text);
        }
        long status = 0;
        curl_easy_getinfo(h, CURLINFO_RESPONSE_CODE, &status);
        return HttpResponse{status, std::move(body)};
    }

private:
    static inline const std::string EMPTY{};
    std::unique_ptr<CURL, EasyDeleter> _handle;
};

} // namespace

HttpStatusError::HttpStatusError(long status_, const std::string &url, std::string body_)
    : Error(fmt::format("{} {} Error for url: {}", status_, status_ >= 500 ? "Server" : "Client", redact_url(url))),
      status(status_), body(std::move(body_)) {}

std::shared_ptr<HttpClient> make_http_client() {
    return std::make_shared<CurlHttpClient>();
}

void raise_for_status(const HttpResponse &response, const std::string &url) {
    if (response.status >= 400)
        throw HttpStatusError(response.status, url, response.body);
}

std::string redact_url(const std::string &url) {
    const auto scheme_end = url.find("://");
    if (scheme_end == std::string::npos)
        return url;
    const auto authority = scheme_end + 3;
    const auto authority_end = url.find_first_of("/?#", authority);
    const auto at = url.rfind('@', authority_end == std::string::npos ? std::string::npos : authority_end - 1);
    if (at == std::string::npos || at < authority)
        return url;
    return url.substr(0, authority) + "***" + url.substr(at);
}

} // namespace quellis

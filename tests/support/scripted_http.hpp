#pragma once
// An HTTP client for the optimisation client's unit tests: every request is recorded and answered by the test's
// handler, which may also throw (HttpConnectionError for a service that is down). No socket is opened.
//
//   auto http = std::make_shared<ScriptedHttp>([](const HttpRequest &r) { return HttpResponse{200, "{}"}; });
//   settings.http = http;
//   ... EXPECT_EQ(http->requests.size(), 1u);
#include "quellis/platform/http_client.hpp"

#include <functional>
#include <string>
#include <utility>
#include <vector>

namespace quellis::testing {

class ScriptedHttp : public HttpClient {
public:
    using Handler = std::function<HttpResponse(const HttpRequest &)>;
    explicit ScriptedHttp(Handler handler_ = {}) : handler(std::move(handler_)) {}

    HttpResponse send(const HttpRequest &request) override {
        requests.push_back(request);
        if (!handler)
            throw HttpConnectionError("No service (" + request.url + ")");
        return handler(request);
    }

    // The requests whose URL contains `text`.
    std::vector<HttpRequest> to(const std::string &text) const {
        std::vector<HttpRequest> out;
        for (const auto &r : requests)
            if (r.url.find(text) != std::string::npos)
                out.push_back(r);
        return out;
    }

    Handler handler;
    std::vector<HttpRequest> requests;
};

} // namespace quellis::testing

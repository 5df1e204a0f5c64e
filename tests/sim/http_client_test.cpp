// The HTTP client against a loopback server: what goes out, what comes back, and what it refuses.
#include "quellis/platform/http_client.hpp"

#include "sim/http_server.hpp"
#include "support/tls_server.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <mutex>
#include <thread>

namespace {
namespace http_client_test {

using namespace quellis;

namespace {

// A loopback server that keeps every request and answers with `answer`.
struct Recorder {
    sim::HttpServerAnswer answer{200, "{\"ok\": true}"};
    std::mutex mutex;
    std::vector<sim::HttpServerRequest> requests;
    sim::HttpServer server{[this](const sim::HttpServerRequest &r) {
        std::lock_guard lock(mutex);
        requests.push_back(r);
        return answer;
    }};
    Recorder() { server.start(); }
    std::vector<sim::HttpServerRequest> seen() {
        std::lock_guard lock(mutex);
        return requests;
    }
};

} // namespace

TEST(HttpClient, PostSendsTheBodyAsItIsWithBasicAuthentication) {
    Recorder recorder;
    auto http = make_http_client();
    const std::string body(5000, 'x'); // long enough that a client might wait for "100 Continue"
    const HttpResponse response = http->send({.method = "POST",
                                              .url = recorder.server.base_url() + "api/x",
                                              .body = body,
                                              .timeout_s = 5,
                                              .auth = BasicAuth{"Aladdin", "open sesame"}});
    EXPECT_EQ(response.status, 200);
    EXPECT_EQ(response.body, "{\"ok\": true}");
    const auto seen = recorder.seen();
    ASSERT_EQ(seen.size(), 1u);
    EXPECT_EQ(seen[0].method, "POST");
    EXPECT_EQ(seen[0].target, "/api/x");
    EXPECT_EQ(seen[0].body, body);
    EXPECT_EQ(seen[0].header("Content-Type"), std::nullopt);
    EXPECT_EQ(seen[0].header("Expect"), std::nullopt);
    EXPECT_EQ(seen[0].header("Authorization"), "Basic QWxhZGRpbjpvcGVuIHNlc2FtZQ==");

    // The next request without credentials carries none of the previous one's.
    http->send({.method = "GET", .url = recorder.server.base_url() + "api/y", .timeout_s = 5});
    EXPECT_EQ(recorder.seen().at(1).header("Authorization"), std::nullopt);
}

TEST(HttpClient, AnswersComeBackWhateverTheirStatusAndRedirectsAreNotFollowed) {
    // Only a 2xx answer is one to read: a redirection that is not followed carries none.
    const struct {
        int status;
        bool raises;
    } cases[] = {{200, false}, {299, false}, {301, true}, {302, true},
                 {399, true},  {400, true},  {404, true}, {503, true}};
    for (const auto &c : cases) {
        Recorder recorder;
        recorder.answer = sim::HttpServerAnswer{c.status, "{}", "application/json", 0, {{"Location", "/elsewhere"}}};
        const std::string url = recorder.server.base_url() + "start";
        const HttpResponse response = make_http_client()->send({.method = "POST", .url = url, .body = "{}"});
        EXPECT_EQ(response.status, c.status);
        EXPECT_EQ(recorder.seen().size(), 1u) << c.status;
        if (c.raises) {
            try {
                raise_for_status(response, url);
                ADD_FAILURE() << c.status;
            } catch (const HttpStatusError &e) {
                EXPECT_EQ(e.status, c.status);
                EXPECT_NE(std::string(e.what()).find(url), std::string::npos) << e.what();
            }
        } else {
            EXPECT_NO_THROW(raise_for_status(response, url));
        }
    }
}

TEST(HttpClient, NoAnswerIsAConnectionErrorAndUnsupportedRequestsAreRefused) {
    Recorder slow;
    slow.answer.delay_s = 5;
    auto http = make_http_client();
    EXPECT_THROW(http->send({.url = slow.server.base_url(), .timeout_s = 0.2}), HttpTimeoutError);
    // TLS towards a server that speaks plain HTTP never gets an answer.
    Recorder plain;
    const std::string https = "https://127.0.0.1:" + std::to_string(plain.server.port()) + "/";
    EXPECT_THROW(http->send({.url = https, .timeout_s = 2}), HttpConnectionError);

    for (const char *url : {"ftp://127.0.0.1/x", "file:///etc/passwd", "127.0.0.1/x"})
        EXPECT_THROW(http->send({.url = url, .timeout_s = 1}), ValueError) << url;
    EXPECT_THROW(http->send({.method = "DELETE", .url = plain.server.base_url()}), ValueError);
    EXPECT_THROW(http->send({.url = plain.server.base_url(), .timeout_s = 0}), ValueError);
}

TEST(HttpClient, UrlsInMessagesNeverShowCredentials) {
    const struct {
        const char *url;
        const char *shown;
    } cases[] = {
        {"https://svc.example/api/", "https://svc.example/api/"},
        {"https://user:secret@svc.example/api/", "https://***@svc.example/api/"},
        {"http://user:p@ss@127.0.0.1:8080/x?y=@", "http://***@127.0.0.1:8080/x?y=@"},
        {"https://svc.example/path@not-credentials", "https://svc.example/path@not-credentials"},
        {"no scheme@host", "no scheme@host"},
    };
    for (const auto &c : cases)
        EXPECT_EQ(redact_url(c.url), c.shown);
}

TEST(HttpClient, AnAnswerBeyondItsBoundIsRefusedUnread) {
    Recorder recorder;
    recorder.answer.body = "{\"pad\": \"" + std::string(9 * 1024 * 1024, 'x') + "\"}";
    auto http = make_http_client();
    const std::string url = recorder.server.base_url() + "big";
    try {
        http->send({.url = url, .timeout_s = 10});
        ADD_FAILURE() << "a 9 MiB answer was read";
    } catch (const HttpAnswerRefused &e) {
        EXPECT_NE(std::string(e.what()).find("larger than 4194304 bytes"), std::string::npos) << e.what();
    }
    // The bound is the request's; within it the answer comes whole, and the handle serves the next request.
    recorder.answer.body = std::string(1000, 'x');
    EXPECT_THROW(http->send({.url = url, .timeout_s = 5, .max_answer_bytes = 999}), HttpAnswerRefused);
    EXPECT_EQ(http->send({.url = url, .timeout_s = 5, .max_answer_bytes = 1000}).body.size(), 1000u);
}

TEST(HttpClient, AnAnswerNestedTooDeeplyIsRefusedBeforeItIsParsed) {
    auto nested = [](int levels, char open = '[', char close = ']') {
        return std::string(static_cast<std::size_t>(levels), open) +
               std::string(static_cast<std::size_t>(levels), close);
    };
    const struct {
        const char *name;
        std::string text;
        bool refused;
    } cases[] = {
        {"as deep as allowed", nested(MAX_ANSWER_NESTING), false},
        {"one level deeper", nested(MAX_ANSWER_NESTING + 1), true},
        {"100000 levels", nested(100000), true},
        {"objects", "{\"a\":" + nested(MAX_ANSWER_NESTING, '[', ']') + "}", true},
        {"brackets inside texts do not count", "[\"" + nested(100) + "\"]", false},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        if (c.refused) {
            try {
                read_json_answer(c.text, "the service");
                ADD_FAILURE();
            } catch (const HttpAnswerRefused &e) {
                EXPECT_NE(std::string(e.what()).find("the service is nested more than 32 levels deep"),
                          std::string::npos)
                    << e.what();
            }
        } else {
            EXPECT_NO_THROW(read_json_answer(c.text, "the service"));
        }
    }
}

TEST(HttpClient, AStopRequestEndsAPendingTransferAtOnce) {
    Recorder slow;
    slow.answer.delay_s = 20;
    auto http = make_http_client();
    std::stop_source stop;
    std::thread stopper([&] {
        std::this_thread::sleep_for(std::chrono::milliseconds(300));
        stop.request_stop();
    });
    const auto started = std::chrono::steady_clock::now();
    EXPECT_THROW(http->send({.url = slow.server.base_url(), .timeout_s = 20, .stop = stop.get_token()}),
                 HttpTransferStopped);
    const auto took = std::chrono::steady_clock::now() - started;
    stopper.join();
    EXPECT_LT(took, std::chrono::milliseconds(800));
    // A request whose token asked to stop before it began sends nothing.
    const std::size_t seen = slow.seen().size();
    EXPECT_THROW(http->send({.url = slow.server.base_url(), .timeout_s = 5, .stop = stop.get_token()}),
                 HttpTransferStopped);
    EXPECT_EQ(slow.seen().size(), seen);
    // The handle serves the next request.
    slow.answer.delay_s = 0;
    EXPECT_EQ(http->send({.url = slow.server.base_url(), .timeout_s = 5}).status, 200);
}

TEST(HttpClient, TlsTrustsOnlyTheCertificatesItIsGiven) {
    quellis::testing::TlsServer tls;
    // A self-signed certificate is nobody's: the connection fails.
    try {
        make_http_client()->send({.url = tls.url(), .timeout_s = 5});
        ADD_FAILURE() << "a self-signed certificate was accepted";
    } catch (const HttpConnectionError &e) {
        EXPECT_NE(std::string(e.what()).find("certificate"), std::string::npos) << e.what();
    }
    // Given as the one to trust, the same server answers: the failure above was the verification.
    const HttpResponse answer =
        make_http_client({.ca_file = tls.certificate_file()})->send({.url = tls.url(), .timeout_s = 5});
    EXPECT_EQ(answer.status, 200);
}

} // namespace http_client_test
} // namespace

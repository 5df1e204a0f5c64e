#pragma once
// The two outside services quellisd talks to besides the hub, simulated over real HTTP on 127.0.0.1 and drawn from
// the scenario's household (its sun, base load and prices):
//
//   OptimizationService   the cloud optimisation service, HTTP basic authentication checked when credentials are
//                         set, every body read as JSON whatever its headers:
//                           POST api/hems-pv/v1/sg-pv-optimized/          a charging plan: the charge point at full
//                                                                         power in the sunniest (or cheapest) slots
//                                                                         before its deadline until the energy needed
//                           POST api/forecast/v1/pv/expected-peak         expected PV power per kWp per step (a bell
//                                                                         curve, exactly 0 at night)
//                           POST api/forecast/v1/electric/standard-load-profile   demand per slot, kW
//   PvForecastService     the public PV forecast service, no authentication:
//                           GET estimate/LAT/LON/TILT/AZIMUTH/KWP         watts per 15 minutes from local midnight
//                                                                         today to midnight after tomorrow
//
// Each service starts serving at construction and stops with the object. Tests switch fault modes on and read every
// request the service received (a password is never kept, only the user name it came with): in process through the
// methods below, from another process through controls under "sim/" (neither recorded nor spoiled nor checked for
// authentication):
//   GET  sim/requests         the requests as a JSON list ("method", "path", "body", "user", "authorized", ...)
//   POST sim/clear_requests
//   POST sim/fault            {"fault": "500", "times": 1, "path": "api/forecast/", "delay_s": 30} (names as
//                             service_fault_from_name reads them; "times" -1 until cleared, "path" "" any; for
//                             "raw" also "status" and "body")
//
//   OptimizationService opti(scenario, ServiceCredentials{"user", "secret"});
//   opti.set_fault(ServiceFault::Status500, 1);        // the next request fails
//   ... plenopt pointed at opti.base_url() ...
//   EXPECT_EQ(opti.requests().size(), 2u);
#include "quellis/platform/json.hpp"

#include <cstddef>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

namespace quellis::sim {

class Household;
class HttpServer;
struct HttpServerRequest;
struct HttpServerAnswer;

enum class ServiceFault {
    None,
    Status400, // the answer has status 400 (and so on), with a JSON error body
    Status401,
    Status429,
    Status500,
    Delay,         // the normal answer, but only after the fault's delay
    NotJson,       // status 200 with a body that is not JSON
    MissingMember, // the answer without the member its readers take (the schedule, the watts, a series' first value)
    ShortList,     // the answer's series one entry short
    NotANumber,    // the series' first value is a text
    NotFinite,     // the series' first value is a number too large for a real (1e999)
    Raw,           // the answer given by set_raw_answer instead of the service's own (before authentication)
};

// "none", "400", "401", "429", "500", "delay", "not_json", "missing_member", "short_list", "not_a_number",
// "not_finite", "raw"; std::invalid_argument for any other text.
ServiceFault service_fault_from_name(const std::string &name);

// One request as the service received it.
struct ServiceRequest {
    double time = 0; // process clock, epoch s
    std::string method;
    std::string path; // without the leading "/"
    std::string body;
    bool has_authorization = false;  // an Authorization header came with it
    std::optional<std::string> user; // the basic-authentication user it named
    bool authorized = false;         // it passed the service's authentication (always, without credentials)
    std::optional<std::string> content_type;
};

struct ServiceCredentials {
    std::string user;
    std::string password;
};

// A scenario document by name ("full_household") or path, merged with its base.
Json load_scenario(const std::string &name_or_path);

class SimulatedService {
public:
    virtual ~SimulatedService();
    SimulatedService(const SimulatedService &) = delete;
    SimulatedService &operator=(const SimulatedService &) = delete;

    // "http://127.0.0.1:PORT/"
    std::string base_url() const;
    int port() const;

    // Spoils the next `times` answers (negative: every answer until cleared) to requests whose path begins with
    // `path_prefix` (empty: any path). A request with a fault still counts and is recorded.
    void set_fault(ServiceFault fault, int times = -1, const std::string &path_prefix = "");
    void clear_fault() { set_fault(ServiceFault::None); }
    // How long ServiceFault::Delay holds an answer back (default 30 s).
    void set_delay_s(double seconds);
    // What ServiceFault::Raw answers: any status, body and headers (a redirection, a text nested deep, an echo of
    // the credentials ...).
    void set_raw_answer(int status, std::string body, std::vector<std::pair<std::string, std::string>> headers = {});

    // Every request received so far, oldest first.
    std::vector<ServiceRequest> requests() const;
    std::size_t request_count() const;
    void clear_requests();

    // Runs the sun of the answers `seconds` ahead of the clock (as the household's --sun-hour does).
    void set_sun_offset(double seconds);

protected:
    SimulatedService(const Json &scenario, int port);
    // Starts serving; the derived constructor calls it once it is complete.
    void _start();
    // Stops serving and waits for the request in hand; the derived destructor calls it before anything goes.
    void _stop();
    // Holds the service's state (requests, faults, settings of the derived service) while alive.
    std::unique_lock<std::mutex> _lock() const { return std::unique_lock<std::mutex>(_mutex); }

    struct Context {
        const HttpServerRequest &request;
        std::string path;
        ServiceFault fault; // the fault that shapes this answer's content (MissingMember ... NotFinite), or None
        Household &household;
        double now;
    };
    // The answer to a request that passed authentication, with the content faults applied.
    virtual HttpServerAnswer _serve(const Context &context) = 0;
    // Whether a request with these basic-authentication credentials passes; the default: every request.
    virtual bool _authorize(const std::optional<std::string> & /*user*/,
                            const std::optional<std::string> & /*password*/) const {
        return true;
    }

    Json _scenario;

private:
    HttpServerAnswer _handle(const HttpServerRequest &request);
    HttpServerAnswer _control(const std::string &what, const HttpServerRequest &request);

    mutable std::mutex _mutex;
    std::unique_ptr<Household> _household;
    std::vector<ServiceRequest> _requests;
    ServiceFault _fault = ServiceFault::None;
    int _fault_times = 0;
    std::string _fault_path;
    double _delay_s = 30.0;
    std::unique_ptr<HttpServerAnswer> _raw;
    std::unique_ptr<HttpServer> _server;
};

// How the charging plan chooses its slots.
enum class ChargePlan {
    Sunniest, // the largest PV forecast first (the request's, else the household's sun)
    Cheapest, // the lowest price of the household's tariff first
};

class OptimizationService : public SimulatedService {
public:
    // With credentials every request must carry exactly these (HTTP basic authentication), else 401.
    explicit OptimizationService(const Json &scenario, std::optional<ServiceCredentials> credentials = std::nullopt,
                                 int port = 0);
    ~OptimizationService() override;

    void set_charge_plan(ChargePlan plan);

private:
    HttpServerAnswer _serve(const Context &context) override;
    bool _authorize(const std::optional<std::string> &user, const std::optional<std::string> &password) const override;

    std::optional<ServiceCredentials> _credentials;
    ChargePlan _plan = ChargePlan::Sunniest;
};

class PvForecastService : public SimulatedService {
public:
    explicit PvForecastService(const Json &scenario, int port = 0);
    ~PvForecastService() override;

private:
    HttpServerAnswer _serve(const Context &context) override;
};

} // namespace quellis::sim

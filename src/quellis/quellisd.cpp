#include "quellis/quellisd.hpp"

#include "hubkit/hub_link.hpp"
#include "quellis/errors.hpp"
#include "quellis/logging_helpers.hpp"
#include "quellis/optimizer/plenopt.hpp"
#include "quellis/platform/clock.hpp"
#include "quellis/platform/daemon.hpp"
#include "quellis/platform/fs.hpp"
#include "quellis/platform/interrupt.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <exception>
#include <filesystem>
#include <iostream>
#include <sstream>
#include <string>
#include <vector>

namespace quellis {

std::string version() {
    return QUELLIS_VERSION;
}

void print_version(std::ostream &out) {
    out << version() << "\n" << std::flush;
}

namespace {

// Modules whose classes each log through a logger of their own ("quellis.devices.base_device.Battery"), made
// when an object is built, so after the filters are checked.
const char *const CLASS_LOGGER_MODULES[] = {
    "quellis.devices.base_device",
    "quellis.controllers.base_controller",
    "quellis.power_flow_manager.power_flow_manager",
    "quellis.power_flow_manager.prio_power_flow_manager",
    "quellis.power_flow_manager.power_flow_constrains",
};

bool names_a_class_logger(const std::string &name) {
    return std::any_of(std::begin(CLASS_LOGGER_MODULES), std::end(CLASS_LOGGER_MODULES), [&](const char *module) {
        std::string prefix = std::string(module) + ".";
        return name.size() > prefix.size() && name.compare(0, prefix.size(), prefix) == 0 &&
               name.find('.', prefix.size()) == std::string::npos;
    });
}

// True when some logger of the daemon, known now or made later for a class, can pass the whitelist.
bool whitelist_can_pass_anything(const std::vector<std::string> &names) {
    Whitelist whitelist(names);
    // Only the daemon logger's handler filters, so only loggers at or below "quellis" count.
    auto passes = [&](const std::string &logger) {
        return (logger == "quellis" || logger.rfind("quellis.", 0) == 0) &&
               whitelist.filter(LogRecord{logger, Level::WARNING, std::nullopt, "", 0.0});
    };
    const auto known = known_logger_names();
    return std::any_of(known.begin(), known.end(), passes) ||
           std::any_of(names.begin(), names.end(), names_a_class_logger);
}

// Lines written to standard error before the log is set up, or after it can no longer serve: each ends the process,
// so on the journal's stream each carries the priority of an error.
void write_start_error_lines(const std::string &text) {
    const std::string prefix = is_journal_stream(stderr) ? journal_priority_prefix(Level::ERROR) : "";
    std::istringstream lines(text);
    for (std::string line; std::getline(lines, line);)
        std::fprintf(stderr, "%s%s\n", prefix.c_str(), line.c_str());
    std::fflush(stderr);
}

} // namespace

void prepare_logger(const Args &args, std::FILE *stream, std::ostream &out) {
    if (args.list_log_filters) {
        std::string text;
        for (const auto &name : known_logger_names())
            if (name.rfind("quellis", 0) == 0)
                text += name + "\n";
        out << text << std::flush;
        throw ProcessExit{0};
    }
    auto level = parse_level(args.loglevel);
    Logger &log = get_logger("quellis");
    log.clear_handlers();
    log.set_level(level.value_or(Level::WARNING));
    auto handler = make_stream_handler(level.value_or(Level::WARNING), stream);
    if (!args.log_filters.empty())
        handler->filters.emplace_back(args.log_filters);
    log.add_handler(handler);
    if (!args.log_filters.empty() && !whitelist_can_pass_anything(args.log_filters)) {
        // The whitelist drops every record, errors and this warning included: it is written past it, at any level.
        std::string names;
        for (const auto &name : args.log_filters)
            names += (names.empty() ? "" : " ") + cut_text(name);
        make_stream_handler(Level::DEBUG, stream)
            ->handle(LogRecord{"quellis", Level::WARNING, std::nullopt,
                               fmt::format("No logger matches --log-filters {}; nothing will be logged. "
                                           "quellisd --list-log-filters lists the names.",
                                           names),
                               now()});
    }
    if (!level)
        log.warning("Unknown log level '{}' in QUELLIS_LOGLEVEL. Using WARNING.", cut_text(args.loglevel));
}

int serve(Args &args, const std::function<void(const Args &)> &runner) {
    Logger &log = get_logger("quellis");
    for (const auto &warning : args.startup_warnings)
        log.warning("{}", warning);
    log.info("quellisd {} starting.", version());
    log.debug("Hub host {}, port {}, running {}.", args.host, args.port ? std::to_string(*args.port) : "default",
              args.no_daemon ? "in the foreground" : "as a daemon");
    install_interrupt_handler();
    // A hub call that waits for an answer gives up on an interrupt instead of waiting out its time-out.
    hubkit::HubLink::set_interruption_point(check_interrupt);
    bool detached = false;
    try {
        if (!args.no_daemon) {
            // "/" is the working directory once detached; a relative forecast file means the start directory.
            if (!args.forecast_file.empty() && std::filesystem::path(args.forecast_file).is_relative())
                args.forecast_file = std::filesystem::absolute(args.forecast_file).string();
            detach_process();
            detached = true;
            // Standard error is gone from here on; records go to syslog in the plain format.
            route_logging_to_syslog();
        }
        runner(args);
    } catch (const KeyboardInterrupt &) {
        log.info("Interrupted by user. Exiting gracefully...");
    } catch (const std::exception &e) {
        // Once detached, standard error is gone: the record reaches syslog instead.
        if (detached)
            log.critical("Unhandled error, exiting: {}", e.what());
        throw;
    }
    return 0;
}

int main(int argc, char **argv) {
    // Before the first line is written: a closed standard error must not end the process with SIGPIPE.
    install_interrupt_handler();
    std::vector<std::string> arguments(argv + (argc > 0 ? 1 : 0), argv + argc);
    // Why the command line or a configuration file was refused.
    std::ostringstream refused;
    try {
        Args args = parse_args(arguments, Environment::from_process(), std::cout, refused);
        if (args.print_version) {
            print_version();
            return 0;
        }
        prepare_logger(args);
        // The private state directory: made now (a fresh install has none), refused like an unsafe configuration. The
        // optimiser's files are the only ones the daemon writes there.
        try {
            if (auto warning =
                    prepare_state_dir(args.state_dir.value_or(DEFAULT_STATE_DIR), optimizer::Plenopt::is_state_file))
                get_logger("quellis").warning("{}", *warning);
        } catch (const FileError &e) {
            write_start_error_lines(fmt::format("quellisd: {}", escape_control_characters(e.what())));
            return 2;
        }
        return serve(args, run_main);
    } catch (const ProcessExit &e) {
        write_start_error_lines(refused.str());
        return e.status;
    } catch (const std::exception &e) {
        write_start_error_lines(refused.str());
        // The text may come from the hub, and may echo a password in any form.
        write_start_error_lines(
            fmt::format("quellisd: unhandled error: {}", escape_control_characters(mask_log_secrets(e.what()))));
        return 1;
    }
}

} // namespace quellis

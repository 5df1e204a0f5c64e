/*
 * Lets someone at the daemon's terminal look into the running EMS by typing commands. A loop reads
 * a line with readline and hands it to the command function, which picks a listing by the first
 * word and writes to the stream it was given, so commands can also run without a terminal. The
 * listings read the EMS object directly and keep no copy. A false result ends the loop, while a
 * standard exception from a listing becomes a line of text and the loop goes on. All of this runs
 * on the calling thread, which waits until the shell is left.
 */
#include "quellis/ems/ems_shell.hpp"

#include "quellis/device_manager.hpp"
#include "quellis/devices/base_device.hpp"
#include "quellis/ems/ems.hpp"
#include "quellis/hub_plugin_interface/quellis_state.hpp"
#include "quellis/hub_plugin_interface/tervalon_energy_config_handler.hpp"
#include "quellis/platform/json_convert.hpp"
#include "quellis/schedule.hpp"

#include <cstdio>
#include <cstdlib>
#include <iostream>
#include <sstream>
#include <unistd.h>

#include <readline/history.h>
#include <readline/readline.h>

namespace quellis {

namespace {

// Printed on opening and by help. It is kept in step by hand with the chain of names in
// debug_shell_command, which also takes quit and ? though they are not listed here.
const char *HELP_TEXT = "Commands:\n"
                        "  devices       every registered device with its states\n"
                        "  controllers   every controller and the thing it controls\n"
                        "  config        the household configuration as last read from the hub\n"
                        "  schedules     the current period, its slots and the controllers' schedules\n"
                        "  state         the published operating state and use cases\n"
                        "  help          this text\n"
                        "  exit          leave the shell; the daemon goes on\n";

// The generic lambda is instantiated for each alternative of the variant, so a type added to
// ScheduleValue must be one fmt can format, or this no longer compiles.
std::string schedule_value_text(const ScheduleValue &value) {
    return std::visit([](auto v) { return fmt::format("{}", v); }, value);
}

void list_devices(EMS &ems, std::ostream &out) {
    const auto &devices = ems.device_manager->devices();
    out << devices.size() << " device(s)\n";
    for (const auto &device : devices) {
        out << device->class_name() << " " << device->hub_thing_id;
        if (device->controller)
            out << " (controlled by " << device->controller->class_name() << ")";
        out << "\n";
        // Checked before base_states() is called: a device that has not been read yet gets a note
        // in place of its values, and the listing goes on with the next one.
        if (!device->is_initialized()) {
            out << "    no states yet\n";
            continue;
        }
        auto states = device->base_states();
        for (auto name : states->state_names()) {
            auto value = states->state_value(name);
            // A state without a value is left out, so a name absent from the output has no value
            // at present.
            if (value)
                out << "    " << name << " = " << value->dump() << "\n";
        }
    }
}

// Reads the class and id of the controlled thing through the controller, so each controller has to
// hold a device.
void list_controllers(EMS &ems, std::ostream &out) {
    out << ems.controllers().size() << " controller(s)\n";
    for (const auto &controller : ems.controllers())
        out << controller->class_name() << " -> " << controller->device->class_name() << " "
            << controller->device->hub_thing_id << "\n";
}

// Prints the configuration object the EMS holds and does not ask the hub again, so a change made
// there since the last read does not show.
void list_config(EMS &ems, std::ostream &out) {
    auto &config = *ems.tervalon_config;
    // The hub's use cases and those of this pass are held separately and can differ, hence the two
    // lines.
    out << "use cases (hub):        " << json_convert::repr(config.use_cases) << "\n";
    out << "use cases (this pass):  " << json_convert::repr(ems.use_cases()) << "\n";
    out << "root meter:             " << config.root_meter_id.value_or("None") << "\n";
    out << "grid support:           " << config.grid_support_thing_id.value_or("None") << "\n";
    for (const auto &[id, heating] : config.heating_configs)
        out << "heating " << id << ": " << json_convert::repr(heating) << "\n";
    for (const auto &[id, sw] : config.switch_configs)
        out << "switch " << id << ": " << json_convert::repr(sw) << "\n";
    out << "heating rod:            " << json_convert::repr(config.heating_rod_config()) << "\n";
    out << "charging:               " << json_convert::repr(config.charging_config()) << "\n";
    out << "battery:                " << json_convert::repr(config.battery_config()) << "\n";
    out << "pv:                     " << config.pv_configs.dump() << "\n";
    out << "dynamic pricing:        " << config.dyn_e_pricing_config.dump() << "\n";
    out << "ems:                    " << json_convert::repr(config.ems_config) << "\n";
}

// Prints the slot clock's period first, then each controller's own schedule with its own start and
// end, so a schedule left over from another period can be told by its times.
void list_schedules(EMS &ems, std::ostream &out) {
    const auto &slots = ems.slot_clock();
    out << "period " << slots.period_start().isoformat() << " until " << slots.period_end().isoformat() << ", "
        << slots.slots().size() << " slots\n";
    for (const auto &controller : ems.controllers()) {
        out << controller->class_name() << " " << controller->device->hub_thing_id << ": ";
        const auto &schedule = controller->schedule;
        // A controller that has not been given a schedule yet has a null one; it gets a note and
        // the loop goes on.
        if (!schedule) {
            out << "no schedule\n";
            continue;
        }
        out << schedule->start.isoformat() << " until " << schedule->end.isoformat();
        // The demand belongs to charging: _make_cp_schedule passes a context, _make_hp_schedule
        // does not.
        if (schedule->context)
            out << fmt::format(", demand {} kWh by {} ({})", schedule->context->req_energy,
                               schedule->context->target_time, schedule->context->uuid);
        out << "\n";
        // These are the series names the EMS gives its schedules, sg_ready for heat pumps and
        // max_curr for the charge point. A series under a new name stays out of the listing until
        // it is added here.
        for (const char *name : {"sg_ready", "max_curr"}) {
            if (!schedule->has_series(name))
                continue;
            out << "    " << name << ": default " << schedule_value_text(schedule->series_default(name)) << ", "
                << schedule->series_points(name).size() << " point(s)\n";
            for (const auto &point : schedule->series_points(name))
                out << "        " << point.time.isoformat() << " " << schedule_value_text(point.value) << "\n";
        }
    }
}

void show_state(EMS &ems, std::ostream &out) {
    out << "initialized: " << (ems.initialized() ? "yes" : "no") << "\n";
    // The handler may not exist yet; its line is then left out and the rest still prints.
    if (auto *handler = ems.quellis_state_handler())
        out << "published state: " << handler->get_json_state() << "\n";
    out << "use cases: " << json_convert::repr(ems.use_cases()) << "\n";
}

} // namespace

// Runs one line and returns whether the shell should go on: false for exit and quit, true for
// everything else, including unknown and failed commands. Only the first word counts, so "devices
// abc" lists the devices, and case matters, so "Exit" is unknown.
bool debug_shell_command(EMS &ems, const std::string &line, std::ostream &out) {
    std::istringstream words(line);
    std::string command;
    words >> command;
    try {
        // Also reached by a line of nothing but spaces, since extraction skips them and finds no
        // word.
        if (command.empty())
            return true;
        if (command == "exit" || command == "quit")
            return false;
        if (command == "help" || command == "?")
            out << HELP_TEXT;
        else if (command == "devices")
            list_devices(ems, out);
        else if (command == "controllers")
            list_controllers(ems, out);
        else if (command == "config")
            list_config(ems, out);
        else if (command == "schedules")
            list_schedules(ems, out);
        else if (command == "state")
            show_state(ems, out);
        else
            out << "Unknown command \"" << command << "\"; try help.\n";
    } catch (const std::exception &e) {
        // What the listing wrote before it failed stays in the output, and this line follows it.
        out << "Error: " << e.what() << "\n";
    }
    return true;
}

void run_debug_shell(EMS &ems) {
    Logger &log = get_logger("quellis.ems");
    // With a pipe or a file as standard input, the loop would take its content as commands, so the
    // shell is refused and the caller goes on.
    if (!isatty(STDIN_FILENO)) {
        log.warning("Interactive shell needs a terminal on standard input; not opening it.");
        return;
    }
    log.info("Opening the interactive shell; type help for the commands, exit to go on.");
    std::cout << "quellisd debugging shell. " << HELP_TEXT << std::flush;
    for (;;) {
        char *raw = readline("quellis> ");
        // Null stands for end of input, such as Ctrl-D on an empty line; an empty line itself
        // comes back as an empty string. The prompt is still open then, so a line break is
        // written.
        if (raw == nullptr) { // end of input
            std::cout << "\n";
            break;
        }
        std::string line(raw);
        // The buffer comes from malloc and belongs to the caller. It is freed right after the
        // copy, so nothing that happens later in the round can leak it.
        std::free(raw);
        if (!line.empty())
            add_history(line.c_str());
        if (!debug_shell_command(ems, line, std::cout))
            break;
        // Pushes the answer out before readline draws the next prompt, which does not go through
        // std::cout.
        std::cout << std::flush;
    }
    log.info("Left the interactive shell.");
}

} // namespace quellis

/*
 * Reads typed commands without waiting and answers them with text views of the energy manager's
 * devices, controllers, configuration and schedules. Each poll first drains the input into a
 * buffer kept across calls, then cuts the complete lines out of it and passes them to answer,
 * which splits a line into words and picks a text builder by the first one. The builders only
 * return strings; the printing is left to poll. End of input or a quit command clears the open
 * flag, after which further polls return at once.
 */
#include "solvaned/inspection_shell.hpp"

#include <poll.h>
#include <unistd.h>

#include <cerrno>
#include <sstream>
#include <vector>

#include <fmt/format.h>

#include "solvane/controllers/base_controller.hpp"
#include "solvane/devices/base_device.hpp"
#include "solvane/ems.hpp"
#include "solvane/foundation/pyfmt.hpp"
#include "solvane/foundation/schedule.hpp"
#include "solvane/nymea_integration/device_manager.hpp"
#include "solvane/nymea_integration/nymea_plugin_interface.hpp"
#include "solvaned/use_case_gate.hpp"

namespace solvane::daemon {
namespace {

constexpr const char* kPrompt = "solvane> ";

constexpr const char* kHelp =
    "Commands (read-only; the daemon keeps running):\n"
    "  devices           the registered devices, numbered, with their names in nymea\n"
    "  states N|ID       the state values of a device (by number or thing id)\n"
    "  controllers       the controllers and their PV-surplus targets\n"
    "  config [NAME]     the energy plugin's configuration as the daemon holds it\n"
    "  schedules         the current period, slot and the controllers' schedules\n"
    "  help              this text\n"
    "  quit              close the shell\n";

std::vector<std::string> words(const std::string& line) {
  std::istringstream in(line);
  std::vector<std::string> result;
  for (std::string word; in >> word;) result.push_back(word);
  return result;
}

// Strips one surrounding pair of braces, so that {ab12} and ab12 compare equal; text without both
// braces comes back unchanged.
std::string bare_id(std::string id) {
  if (id.size() >= 2 && id.front() == '{' && id.back() == '}') id = id.substr(1, id.size() - 2);
  return id;
}

// Tries the key as a place in the device list, counted from 1, and then as a thing id. With three
// devices, 2 gives devices[1], while 0 or 7 fits no place and falls through to the id search. Null
// means that neither matched.
std::shared_ptr<BaseDevice> find_device(const EMS& ems, const std::string& key) {
  const auto& devices = ems.device_manager->devices();
  // Only up to five digits count as a place, so stoul sees 99999 at most and cannot overflow; a
  // longer run of digits can only be an id.
  if (!key.empty() && key.find_first_not_of("0123456789") == std::string::npos && key.size() < 6) {
    const auto n = std::stoul(key);
    if (n >= 1 && n <= devices.size()) return devices[n - 1];
  }
  for (const auto& device : devices) {
    if (bare_id(device->nymea_thing_id) == bare_id(key)) return device;
  }
  return nullptr;
}

std::string devices_text(const EMS& ems) {
  std::string text;
  std::size_t n = 0;
  // Numbers follow the list order that find_device indexes, so a printed number fits the states
  // command as long as the list stays unchanged.
  for (const auto& device : ems.device_manager->devices()) {
    text += fmt::format("{:>3}. {:<26} {} controller: {}{}\n", ++n, device->class_name(), device->label(),
                        device->controller ? device->controller->class_name() : "-",
                        device->is_initialized() ? ""
                        : device->reading_came() ? " (no whole reading yet)"
                                                 : " (not polled yet)");
  }
  return text.empty() ? "No devices registered.\n" : text;
}

std::string states_text(const EMS& ems, const std::vector<std::string>& args) {
  // args[0] is the command itself, so two words mean exactly one device key.
  if (args.size() != 2) return "usage: states N|ID\n";
  const auto device = find_device(ems, args[1]);
  if (!device) return fmt::format("No device {}; see 'devices'.\n", args[1]);
  if (!device->is_initialized()) {
    return fmt::format("{} {} has no {} yet.\n", device->class_name(), device->nymea_thing_id,
                       device->reading_came() ? "whole reading" : "state values");
  }
  return device->base_states().repr() + "\n";
}

std::string controllers_text(const EMS& ems) {
  std::string text;
  for (const auto& controller : ems.controllers) {
    text += fmt::format("{} for {} {}: power_device_surplus={} W, enabled={}\n", controller->class_name(),
                        controller->device().class_name(), controller->device().nymea_thing_id,
                        pyfmt::py_repr(controller->power_device_surplus), pyfmt::py_repr(controller->enabled));
  }
  return text.empty() ? "No controllers.\n" : text;
}

std::string config_text(const EMS& ems, const std::vector<std::string>& args) {
  std::string text;
  for (const auto& [name, value] : tarvell_config_attributes(*ems.tarvell_config)) {
    // The size test must come first: a plain config has no args[1], and then every attribute is
    // listed.
    if (args.size() < 2 || args[1] == name) text += name + ": " + value + "\n";
  }
  return text.empty() ? fmt::format("No configuration attribute {}; 'config' lists them all.\n", args[1]) : text;
}

std::string schedule_text(Schedule& schedule, double now) {
  std::string text;
  for (const char* name : {"max_curr", "sg_ready"}) {
    if (!schedule.has_raw(name)) continue;
    text += fmt::format("    {}: default {}, {} points, now {}\n", name, pyfmt::py_repr(schedule.get_default(name)),
                        schedule.get_raw(name).size(), pyfmt::py_repr(schedule.get_schedule_val(name, now)));
  }
  if (schedule.context) {
    text += fmt::format("    context: uuid {}, req_energy {} kWh, target_time {}\n", pyfmt::py_repr(schedule.context->uuid),
                        pyfmt::py_repr(schedule.context->req_energy), pyfmt::py_repr(schedule.context->target_time));
  }
  return text;
}

std::string schedules_text(EMS& ems) {
  std::string text = fmt::format("Period {} to {}, {} slots, current slot {}\n", ems.current_period_start,
                                 ems.current_period_end, ems.slots.size(),
                                 ems._current_slot ? ems._current_slot->isoformat(' ') : std::string("none"));
  // Taken once, so that the current values of all controllers belong to the same moment.
  const double now = ems.now();
  for (const auto& controller : ems.controllers) {
    text += fmt::format("  {} {}: ", controller->class_name(), controller->device().nymea_thing_id);
    if (controller->schedule) {
      text += '\n';
      text += schedule_text(*controller->schedule, now);
    } else {
      text += "no schedule\n";
    }
  }
  return text;
}

}  // namespace

InspectionShell::InspectionShell(int input_fd, std::FILE* output) : input_fd_(input_fd), output_(output) {}

void InspectionShell::write(const std::string& text) {
  std::fputs(text.c_str(), output_);
  // The prompt has no line end, so a line-buffered terminal could hold it back without this flush.
  std::fflush(output_);
}

void InspectionShell::poll(EMS& ems) {
  if (!open_) return;
  if (!greeted_) {
    greeted_ = true;
    write(std::string("Inspection shell: type 'help' for the commands.\n") + kPrompt);
  }
  for (;;) {
    pollfd ready{input_fd_, POLLIN, 0};
    // The timeout of 0 only looks and never waits. POLLHUP counts as readable because a closed
    // pipe may report nothing else, and read has to return 0 for the shell to notice the end.
    if (::poll(&ready, 1, 0) <= 0 || (ready.revents & (POLLIN | POLLHUP)) == 0) break;
    char buffer[512];
    const auto got = ::read(input_fd_, buffer, sizeof buffer);
    // Neither error means the input has ended: the shell stays open and the next call tries again.
    if (got < 0 && (errno == EINTR || errno == EAGAIN)) break;
    if (got <= 0) {
      open_ = false;
      write("\nInspection shell closed; solvaned keeps running.\n");
      return;
    }
    // A read may stop in mid-line: "sta" now and "tes 2" with its line end at the next call still
    // make one command.
    pending_.append(buffer, static_cast<std::size_t>(got));
  }
  // Searches from the start each round, since the erase shifts the rest forward. Testing open_ as
  // well leaves lines typed after quit unanswered.
  for (auto end = pending_.find('\n'); open_ && end != std::string::npos; end = pending_.find('\n')) {
    const auto line = pending_.substr(0, end);
    pending_.erase(0, end + 1);
    const auto text = answer(ems, line);
    // The prompt is chosen after answer has run, because quit clears open_ there; a blank line
    // yields just a new prompt.
    write(text + (open_ ? kPrompt : ""));
  }
}

std::string InspectionShell::answer(EMS& ems, const std::string& line) {
  const auto args = words(line);
  if (args.empty()) return "";
  const auto& command = args[0];
  try {
    // Commands match whole and in lower case only; a word that matches none leaves the try block
    // for the reply at the end.
    if (command == "help" || command == "?") return kHelp;
    if (command == "devices") return devices_text(ems);
    if (command == "states") return states_text(ems, args);
    if (command == "controllers") return controllers_text(ems);
    if (command == "config") return config_text(ems, args);
    if (command == "schedules") return schedules_text(ems);
    if (command == "quit" || command == "exit") {
      open_ = false;
      return "Inspection shell closed; solvaned keeps running.\n";
    }
  } catch (const std::exception& e) {
    // A view that cannot be shown now must not disturb the loop.
    return fmt::format("{}: {}\n", command, e.what());
  }
  return fmt::format("Unknown command '{}'; type 'help'.\n", command);
}

}  // namespace solvane::daemon

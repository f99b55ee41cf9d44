#pragma once
// The library's umbrella header: everything a user of solvane reaches from the
// top, in load order (device kinds, registry, schedules, helpers, the nymea
// integration, signals, logging).
#include "solvane/devices/devices.hpp"
#include "solvane/device_manager.hpp"
#include "solvane/errors.hpp"
#include "solvane/schedule.hpp"
#include "solvane/helpers.hpp"
#include "solvane/nymea_plugin_interface.hpp"
#include "solvane/signals.hpp"
#include "solvane/logging_helpers.hpp"

#pragma once
// The library's umbrella header: everything a user of solvane reaches from the
// top, in load order (device kinds, registry, schedules, helpers, the nymea
// integration, signals, logging).
#include "solvane/devices/devices.hpp"
#include "solvane/nymea_integration/device_manager.hpp"
#include "solvane/foundation/errors.hpp"
#include "solvane/foundation/schedule.hpp"
#include "solvane/foundation/date_time.hpp"
#include "solvane/foundation/mean_aggregator.hpp"
#include "solvane/foundation/type_order.hpp"
#include "solvane/nymea_integration/nymea_plugin_interface.hpp"
#include "solvane/foundation/signals.hpp"
#include "solvane/foundation/logging_helpers.hpp"

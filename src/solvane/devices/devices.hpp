#pragma once
// Every device kind.
#include "solvane/devices/base_device.hpp"
#include "solvane/devices/battery.hpp"
#include "solvane/devices/car.hpp"
#include "solvane/devices/charge_point.hpp"
#include "solvane/devices/dyn_electricity_pricing.hpp"
#include "solvane/devices/energy_meter.hpp"
#include "solvane/devices/epex_data_source.hpp"
#include "solvane/devices/grid_support.hpp"
#include "solvane/devices/heat_pump.hpp"
#include "solvane/devices/heating_rod.hpp"
#include "solvane/devices/pv.hpp"
#include "solvane/devices/switch.hpp"

/*
 * Defines the kind order that PrioPowerFlowManager hands to sort_by_type_order; kept in a source
 * file, it spares the header the device headers.
 */
#include "solvane/power_flow_manager/prio_power_flow_manager_base.hpp"

#include "solvane/devices/battery.hpp"
#include "solvane/devices/charge_point.hpp"
#include "solvane/devices/heat_pump.hpp"
#include "solvane/devices/heating_rod.hpp"
#include "solvane/devices/switch.hpp"

namespace solvane {

// Position is rank: moving an entry reorders the default list.
const std::vector<KindOf<BaseDevice>> DEFAULT_PV_SURPLUS_TYPE_ORDER{
    KindOf<BaseDevice>::of<ChargePoint>(), KindOf<BaseDevice>::of<Switch>(),   KindOf<BaseDevice>::of<HeatPump>(),
    KindOf<BaseDevice>::of<Battery>(),     KindOf<BaseDevice>::of<HeatingRod>(),
};

}  // namespace solvane

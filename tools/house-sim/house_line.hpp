#pragma once
// The simulator's line of the house: one compact line of what the house does,
// printed every simulated quarter hour so that the daemon's effect shows.
#include <string>

#include "simulator.hpp"

namespace house_sim {

// What the line's fields mean, printed once before the first line.
std::string house_line_legend();

// One line from Simulator::overview(), e.g.
// "06:15  PV 3.2  house 0.5  grid -1.2  battery +1.5 62%  rod 1.0  heat pump SG3 Standard 1.8
//  charger 16A x3 11.0  price 21.0 ct  limit consumption 4.2" (powers in kW).
std::string house_line(const Json& overview);

}  // namespace house_sim

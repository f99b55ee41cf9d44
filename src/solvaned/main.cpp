// solvaned: the home energy management daemon beside a nymea server.
#include "solvaned/daemon.hpp"

int main(int argc, char** argv) { return solvane::daemon::daemon_main(argc, argv); }

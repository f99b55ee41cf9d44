#pragma once

namespace solvane::daemon {

// The whole daemon: options, logging, detaching, the runner and the stop
// signals. Returns the process's exit status; password arguments are wiped
// from argv.
int daemon_main(int argc, char** argv);

}  // namespace solvane::daemon

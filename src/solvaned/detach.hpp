#pragma once
#include <string>

namespace solvane::daemon {

// Detaches from the terminal as a Unix daemon: two forks around setsid (the
// parents leave with status 0), umask 027, working directory /, inherited
// descriptors closed, standard streams on /dev/null. Returns in the detached process. Start no thread
// before it: threads do not survive a fork.
void detach();

// The path made absolute against the current directory, for paths used
// after detaching.
std::string absolute_path(const std::string& path);

}  // namespace solvane::daemon

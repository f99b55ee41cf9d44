#!/bin/sh
# What the README's service steps use, installed as they install it (into a
# scratch DESTDIR): the daemon, the unit that starts it, the sample
# configuration; systemd-analyze checks the unit where it is installed.
#   install_test.sh BUILD_DIR SOURCE_DIR BINDIR UNITDIR DATADIR   (absolute paths)
set -eu
build=$1 source=$2 bindir=$3 unitdir=$4 datadir=$5
root=$(mktemp -d)
trap 'rm -rf "$root"' EXIT
# To the test's own stderr, also from a step whose output goes to a file.
exec 3>&2
fail() {
  echo "install_test: $*" >&3
  exit 1
}
# Each step has a bound of its own, far below ctest's TIMEOUT, and ends then
# (SIGTERM, SIGKILL 10 s later): a hang names its step.
LIMIT=30
step() {
  name=$1
  shift
  status=0
  timeout -k 10 "$LIMIT" "$@" || status=$?
  [ "$status" -ne 124 ] && [ "$status" -ne 137 ] || fail "step '$name' did not end within $LIMIT s"
  return "$status"
}

step install env DESTDIR="$root" cmake --install "$build" >/dev/null
daemon=$root$bindir/solvaned
unit=$root$unitdir/solvaned.service
sample=$root$datadir/solvane/solvane.conf.sample
[ -x "$daemon" ] || fail "no executable $bindir/solvaned"
step version "$daemon" --version >/dev/null || fail "the installed solvaned does not run"
[ -f "$unit" ] || fail "no $unitdir/solvaned.service"
grep -qx "ExecStart=$bindir/solvaned -n" "$unit" || fail "the unit does not start $bindir/solvaned -n"
grep -qx "After=network-online.target nymead.service" "$unit" || fail "the unit does not start after nymead"
grep -qx "User=solvane" "$unit" || fail "the unit does not run as the user solvane"
grep -qx "RestartPreventExitStatus=2" "$unit" || fail "the unit restarts after a wrong configuration"
cmp -s "$sample" "$source/examples/solvane.conf" || fail "no sample configuration $datadir/solvane/solvane.conf.sample"
# The sample is a configuration the daemon takes: it starts and keeps trying
# to reach a nymea that is not there until it is stopped (status 2 would be
# the refusal, at once); stopped after 3 s, it ends within the step's bound.
status=0
HOME=$root XDG_STATE_HOME=$root/state timeout -k "$LIMIT" 3 "$daemon" -c "$sample" -n -H ws://127.0.0.1:1 \
  >/dev/null 2>&1 || status=$?
[ "$status" -ne 137 ] || fail "step 'daemon' did not end within $LIMIT s of its SIGTERM"
[ "$status" -ne 2 ] || fail "solvaned refuses the sample configuration"
# Never the configuration itself: the administrator's stays as it is.
[ ! -e "$root/etc/solvane/solvane.conf" ] || fail "the install wrote /etc/solvane/solvane.conf"

# The unit's keys and its command, checked in the installed tree (the
# scratch tree has no systemd units of its own to check against).
if command -v systemd-analyze >/dev/null 2>&1; then
  step verify systemd-analyze verify --root="$root" --recursive-errors=no "$unitdir/solvaned.service" ||
    fail "systemd-analyze verify finds faults in the unit"
  # The sandbox: an exposure of 4.0 at the most (40 on this scale).
  step security systemd-analyze security --offline=true --threshold=40 "$unit" >"$root/security" 2>&1 ||
    fail "the unit is exposed more than 4.0: $(tail -n 1 "$root/security")"
fi

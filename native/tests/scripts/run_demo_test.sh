#!/usr/bin/env bash
# scripts/run-demo with the real stand-in program and a recording program in place
# of the window: it must say ready, and start the window, only when its own
# stand-in serves, never because another server answers on the demo port; and it
# must start nothing on a port the build was not made for.
set -euo pipefail

run_demo=${1:?usage: run_demo_test.sh RUN_DEMO STAND_IN}
stand_in=${2:?usage: run_demo_test.sh RUN_DEMO STAND_IN}

work=$(mktemp -d -t qv-run-demo-test-XXXXXX)
other_pid=""
cleanup() {
  if [[ -n $other_pid ]]; then kill "$other_pid" 2>/dev/null; wait "$other_pid" 2>/dev/null; fi
  rm -rf "$work"
}
trap cleanup EXIT

failed=0
case_failed=0
check() {
  local what=$1
  shift
  if ! "$@"; then
    echo "FAIL ($case): $what"
    case_failed=1
  fi
}
not() { ! "$@"; }
end_case() {
  if [[ $case_failed != 0 ]]; then
    echo "--- run-demo said ($case):"
    cat "$work/out"
    failed=1
  fi
  case_failed=0
}

# Another server, the stand-in program itself, on a free port the system chooses;
# sets other_pid and, once it serves, other_port. Its line arrives through a pipe,
# so waiting for it is reading it.
start_other_server() {
  exec 3< <(exec "$stand_in" --port 0 2>&1)
  other_pid=$!
  local line=""
  read -r line <&3 || true
  if [[ ! $line =~ ^stand-in\ serving\ http://127\.0\.0\.1:([0-9]+)\  ]]; then
    echo "FAIL: the other server did not start: $line"
    exit 1
  fi
  other_port=${BASH_REMATCH[1]}
}
stop_other_server() {
  kill "$other_pid"
  wait "$other_pid" || true
  other_pid=""
  exec 3<&-
}

# The build the script runs: the real stand-in, behind a program that records that
# it was started, and, as the window, a program that records that it ran and what
# the service on the build's port answered meanwhile, as the real window would ask.
mkdir "$work/build"
cat >"$work/stand-in" <<STAND_IN
#!/usr/bin/env bash
touch "$work/stand-in-started"
exec "$stand_in" "\$@"
STAND_IN
cat >"$work/app" <<APP
#!/usr/bin/env bash
touch "$work/app-started"
port=\$(sed -n 's/^port=//p' "$work/build/demo-programs")
curl -fsS --noproxy '*' "http://127.0.0.1:\$port/geo" >"$work/app-geo"
APP
chmod +x "$work/stand-in" "$work/app"
# Writes the build's list as the build does, for a client built for the port given
# ("" for one built for another service).
build_for() {
  printf 'stand-in=%s\napp=%s\nport=%s\n' "$work/stand-in" "$work/app" "$1" >"$work/build/demo-programs"
}

# Runs the script with `env` arguments (DEMO_PORT=N, or -u DEMO_PORT); sets status
# and leaves its output in $work/out.
run_demo() {
  rm -f "$work/stand-in-started" "$work/app-started" "$work/app-geo"
  status=0
  env "$@" "$run_demo" "$work/build" >"$work/out" 2>&1 || status=$?
}
run_demo_on() { run_demo DEMO_PORT="$1"; }
# Runs only the check `make run` makes before it builds, with `env` arguments.
run_check() {
  status=0
  env "$@" "$run_demo" --check-port >"$work/out" 2>&1 || status=$?
}
output_has() { grep -qF -- "$1" "$work/out"; }
output_is() { [[ $(cat "$work/out") == "$1" ]]; }
answers_geo() { curl -fsS -o /dev/null --noproxy '*' "http://127.0.0.1:$1/geo" 2>/dev/null; }

# A port the system has just handed out to a server that has stopped since; sets port.
choose_free_port() {
  start_other_server
  port=$other_port
  stop_other_server
}

# The build's own port, named again or left to the script.
for how in "DEMO_PORT names it" "DEMO_PORT unset"; do
  case="the build's port is free, $how"
  choose_free_port
  build_for "$port"
  if [[ $how == "DEMO_PORT unset" ]]; then run_demo -u DEMO_PORT; else run_demo_on "$port"; fi
  check "exits as the window did (status $status)" test "$status" -eq 0
  check "names its service" output_has "stand-in serving http://127.0.0.1:$port "
  check "offers the demo account" output_has "Sign in with user name \"demo\""
  check "starts the window" test -e "$work/app-started"
  check "the service answered while the window was open" test -s "$work/app-geo"
  check "stops the service once the window has closed" not answers_geo "$port"
  end_case
done

case="port held by another server"
start_other_server
build_for "$other_port"
run_demo_on "$other_port"
check "exits with a failure (status $status)" test "$status" -ne 0
check "reports the stand-in's own error" output_has "stand-in: cannot listen on 127.0.0.1:$other_port"
check "says how to choose another port" output_has "set DEMO_PORT to a free port"
check "does not offer the demo account" not output_has "Sign in"
check "does not start the window" test ! -e "$work/app-started"
stop_other_server
end_case

case="another port than the build's"
# Nothing needs to listen on either: the script must not get as far as trying.
build_for 8787
run_demo_on 8790
check "exits with a failure (status $status)" test "$status" -ne 0
check "names the build's port" output_has "built for the stand-in on port 8787, not DEMO_PORT=8790"
check "says how to build for the other port" output_has "make run DEMO_PORT=8790"
check "does not start the stand-in" test ! -e "$work/stand-in-started"
check "does not start the window" test ! -e "$work/app-started"
end_case

# Lists the demo cannot run: a client built for another service, and a list
# written before the build named its port.
while IFS='|' read -r what list expected; do
  case="build $what"
  printf '%b' "$list" >"$work/build/demo-programs"
  run_demo -u DEMO_PORT
  check "exits with a failure (status $status)" test "$status" -ne 0
  check "says why" output_is "run-demo: ${expected//BUILD/$work/build}"
  check "does not start the stand-in" test ! -e "$work/stand-in-started"
  check "does not start the window" test ! -e "$work/app-started"
  end_case
done <<CASES
for another service|stand-in=$work/stand-in\napp=$work/app\nport=\n|BUILD was built for an API origin other than http://127.0.0.1:PORT, so it cannot run the demo; make run builds a client that can
without a port|stand-in=$work/stand-in\napp=$work/app\n|BUILD/demo-programs does not name the client's port: configure BUILD again (make run does)
CASES

# Anything but plain digits from 1 to 65535 is refused before anything starts, in
# one line naming the variable, both by the run and by the check `make run` makes
# before it builds. Set but empty is refused too: make passes it on as written.
build_for 8787
for value in 0 70000 65536 abc "" 08787 +8787 -1 " 8787" "8787 " 87.87; do
  case="DEMO_PORT=\"$value\""
  expected="run-demo: DEMO_PORT must be a port number from 1 to 65535, not \"$value\""
  run_demo_on "$value"
  check "exits with a failure (status $status)" test "$status" -ne 0
  check "says only that DEMO_PORT is not a port" output_is "$expected"
  check "does not start the stand-in" test ! -e "$work/stand-in-started"
  check "does not start the window" test ! -e "$work/app-started"
  run_check DEMO_PORT="$value"
  check "the check fails (status $status)" test "$status" -ne 0
  check "the check says only that DEMO_PORT is not a port" output_is "$expected"
  end_case
done
for value in 1 8787 65535 unset; do
  case="check of DEMO_PORT $value"
  if [[ $value == unset ]]; then run_check -u DEMO_PORT; else run_check DEMO_PORT="$value"; fi
  check "passes (status $status)" test "$status" -eq 0
  check "says nothing" output_is ""
  end_case
done

# `make run` itself, on a copy of the Makefile beside the real script, with an
# install step and a cmake that only record that they ran (cmake then fails, so
# nothing is built). Make may start prerequisites side by side, so a port that is
# refused must be refused before anything is installed, however many jobs it runs.
# Inherited make variables are dropped: the copy must run as if typed in a shell.
mkdir -p "$work/make/scripts" "$work/bin"
cp "$(dirname "$(dirname "$run_demo")")/Makefile" "$work/make/Makefile"
cp "$run_demo" "$work/make/scripts/run-demo"
cat >"$work/make/scripts/install-deps" <<INSTALL_DEPS
#!/usr/bin/env bash
echo install-deps >>"$work/make-ran"
INSTALL_DEPS
cat >"$work/bin/cmake" <<CMAKE
#!/usr/bin/env bash
echo cmake >>"$work/make-ran"
exit 1
CMAKE
chmod +x "$work/make/scripts/install-deps" "$work/bin/cmake"
# Runs `make run` with the port given, serially, with -j4, or with -j4 from
# MAKEFLAGS; sets status and leaves make's output in $work/out.
make_run() {
  local how=$1 port=$2
  local -a jobs=() flags=()
  case $how in
    -j4) jobs=(-j4) ;;
    MAKEFLAGS=-j4) flags=(MAKEFLAGS=-j4) ;;
  esac
  rm -f "$work/make-ran"
  status=0
  env -u MAKEFLAGS -u MFLAGS -u MAKELEVEL -u DEMO_PORT "${flags[@]}" PATH="$work/bin:$PATH" \
    make -C "$work/make" "${jobs[@]}" run DEMO_PORT="$port" >"$work/out" 2>&1 || status=$?
}
ran() { [[ $(cat "$work/make-ran" 2>/dev/null) == "$1" ]]; }
for how in serial -j4 MAKEFLAGS=-j4; do
  # The second would run the install step if the value reached the shell line.
  for value in abc "8787; scripts/install-deps"; do
    case="make run, $how, DEMO_PORT=\"$value\""
    make_run "$how" "$value"
    check "fails (status $status)" test "$status" -ne 0
    check "says DEMO_PORT is not a port" \
      output_has "run-demo: DEMO_PORT must be a port number from 1 to 65535, not \"$value\""
    check "installs and builds nothing" test ! -e "$work/make-ran"
    end_case
  done
  # Without this the case above would pass for a copy that never installs.
  case="make run, $how, DEMO_PORT=8787"
  make_run "$how" 8787
  check "stops where the recording cmake fails (status $status)" test "$status" -ne 0
  check "installs, then configures" ran $'install-deps\ncmake'
  check "does not refuse the port" not output_has "DEMO_PORT must be"
  end_case
done

case="configured but not built"
# The build has named its programs but made neither yet.
mkdir "$work/unbuilt"
printf 'stand-in=%s\napp=%s\nport=8787\n' "$work/unbuilt/stand-in" "$work/unbuilt/quorbit-vpn" >"$work/unbuilt/demo-programs"
status=0
DEMO_PORT=8787 "$run_demo" "$work/unbuilt" >"$work/out" 2>&1 || status=$?
check "exits with a failure (status $status)" test "$status" -ne 0
check "names the missing program" output_has "the stand-in program $work/unbuilt/stand-in is missing"
check "says to build first" output_has "build $work/unbuilt first"
check "does not blame the port" not output_has "DEMO_PORT"
check "says nothing the shell would" not output_has "No such file or directory"
end_case

exit "$failed"

#!/usr/bin/env bash
# scripts/run-demo with the real stand-in program and a recording program in place
# of the window: it must say ready, and start the window, only when its own
# stand-in serves, never because another server answers on the demo port.
set -euo pipefail

run_demo=${1:?usage: run_demo_test.sh RUN_DEMO STAND_IN}
stand_in=${2:?usage: run_demo_test.sh RUN_DEMO STAND_IN}

work=$(mktemp -d /tmp/qv-run-demo-test-XXXXXX)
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

# The build the script runs: the real stand-in and, as the window, a program that
# records that it ran and what the service on the demo port answered meanwhile.
mkdir "$work/build"
printf 'stand-in=%s\napp=%s\n' "$stand_in" "$work/app" >"$work/build/demo-programs"
cat >"$work/app" <<APP
#!/usr/bin/env bash
touch "$work/app-started"
curl -fsS --noproxy '*' "http://127.0.0.1:\$DEMO_PORT/geo" >"$work/app-geo"
APP
chmod +x "$work/app"

# Runs the script on a port; sets status and leaves its output in $work/out.
run_demo_on() {
  rm -f "$work/app-started" "$work/app-geo"
  status=0
  DEMO_PORT=$1 "$run_demo" "$work/build" >"$work/out" 2>&1 || status=$?
}
output_has() { grep -qF -- "$1" "$work/out"; }
answers_geo() { curl -fsS -o /dev/null --noproxy '*' "http://127.0.0.1:$1/geo" 2>/dev/null; }

case="free port"
# A port the system has just handed out to a server that has stopped since.
start_other_server
port=$other_port
stop_other_server
run_demo_on "$port"
check "exits as the window did (status $status)" test "$status" -eq 0
check "names its service" output_has "stand-in serving http://127.0.0.1:$port "
check "offers the demo account" output_has "Sign in with user name \"demo\""
check "starts the window" test -e "$work/app-started"
check "the service answered while the window was open" test -s "$work/app-geo"
check "stops the service once the window has closed" not answers_geo "$port"
end_case

case="port held by another server"
start_other_server
run_demo_on "$other_port"
check "exits with a failure (status $status)" test "$status" -ne 0
check "reports the stand-in's own error" output_has "stand-in: cannot listen on 127.0.0.1:$other_port"
check "says how to choose another port" output_has "set DEMO_PORT to a free port"
check "does not offer the demo account" not output_has "Sign in"
check "does not start the window" test ! -e "$work/app-started"
stop_other_server
end_case

case="configured but not built"
# The build has named its programs but made neither yet.
mkdir "$work/unbuilt"
printf 'stand-in=%s\napp=%s\n' "$work/unbuilt/stand-in" "$work/unbuilt/quorbit-vpn" >"$work/unbuilt/demo-programs"
status=0
DEMO_PORT=8787 "$run_demo" "$work/unbuilt" >"$work/out" 2>&1 || status=$?
check "exits with a failure (status $status)" test "$status" -ne 0
check "names the missing program" output_has "the stand-in program $work/unbuilt/stand-in is missing"
check "says to build first" output_has "build $work/unbuilt first"
check "does not blame the port" not output_has "DEMO_PORT"
check "says nothing the shell would" not output_has "No such file or directory"
end_case

exit "$failed"

#!/usr/bin/env bash
# A real tunnel, end to end, between two network namespaces of its own:
#
#   client namespace                         server namespace
#   veth 10.213.1.2/24  <---------------->   veth 10.213.1.1/24: stand-in API :18080
#   quorbit-vpn 10.214.0.2/24 (wg-quick)     wireguard-go 10.214.0.1/24 :51820
#                                            stand-in geolocation on 10.214.0.1:18081
#
# The client signs in, connects through the real pkexec and wg-quick, reaches the
# geolocation endpoint only through the tunnel, and disconnects. Every address lives
# inside the two namespaces. Skips (status 77) where the machine does not allow it.
set -euo pipefail

driver=${1:?usage: tunnel_e2e.sh DRIVER}
skip() { echo "SKIP: $*"; exit 77; }

# Runs a check until it holds. A loaded machine can take long over any of these
# steps, so the deadline is no estimate: it only ends a run that is stuck.
wait_until() {
  local end=$((SECONDS + 120))
  until "$@"; do
    ((SECONDS < end)) || return 1
    sleep 0.05
  done
}

# Whether a process that is not our child has ended: gone, or a zombie its parent
# has yet to reap.
ended() {
  local state
  state=$(ps -o stat= -p "$1" 2>/dev/null) || return 0
  [[ $state == Z* ]]
}

[[ $(id -u) == 0 ]] || skip "needs root for network namespaces and pkexec"
[[ -c /dev/net/tun ]] || skip "no /dev/net/tun"
for tool in ip wg wg-quick wireguard-go pkexec dbus-daemon dbus-send flock; do
  command -v "$tool" >/dev/null || skip "$tool is not installed"
done
polkitd=/usr/lib/polkit-1/polkitd
[[ -x $polkitd ]] || skip "polkitd is not installed"
# One run at a time: runs share the system bus and the interfaces' control sockets.
exec 9>/run/lock/qv-tunnel-e2e.lock
flock -w 300 9 || skip "another run of this test holds the lock"

# The client's interface is always quorbit-vpn, and wireguard-go's control socket
# for it is shared by every namespace: never disturb one the machine already has.
# Checked under the lock, where another run of this test cannot be the one.
[[ ! -e /var/run/wireguard/quorbit-vpn.sock ]] || skip "a quorbit-vpn WireGuard interface already runs on this machine"

tag=$$
srv=qv-e2e-srv-$tag
cli=qv-e2e-cli-$tag
work=$(mktemp -d -t qv-tunnel-e2e-XXXXXX)
pids=()
started_dbus=""

cleanup() {
  local status=$?
  set +e
  # Tunnel processes started inside our namespaces (wireguard-go daemons, the
  # server) first, then what we started outside them.
  for ns in "$cli" "$srv"; do
    for pid in $(ip netns pids "$ns" 2>/dev/null); do kill "$pid" 2>/dev/null; done
  done
  for pid in "${pids[@]}"; do kill "$pid" 2>/dev/null; wait "$pid" 2>/dev/null; done
  if [[ -n $started_dbus ]]; then
    kill "$started_dbus" 2>/dev/null
    wait_until ended "$started_dbus"
    # The system bus runs as its own user, which may not remove its socket from
    # root's /run/dbus: left there, it would pass for a bus that no longer answers.
    rm -f /run/dbus/pid /run/dbus/system_bus_socket
  fi
  ip netns del "$cli" 2>/dev/null
  ip netns del "$srv" 2>/dev/null
  rm -rf "$work"
  exit "$status"
}
trap cleanup EXIT
trap 'exit 1' INT TERM

ip netns add "$srv" 2>/dev/null || skip "ip netns is not usable here"
ip netns add "$cli"
ip link add "qvs$tag" netns "$srv" type veth peer name "qvc$tag" netns "$cli"
ip -n "$srv" link set lo up
ip -n "$cli" link set lo up
ip -n "$srv" addr add 10.213.1.1/24 dev "qvs$tag"
ip -n "$cli" addr add 10.213.1.2/24 dev "qvc$tag"
ip -n "$srv" link set "qvs$tag" up
ip -n "$cli" link set "qvc$tag" up

# The server's WireGuard end, with a key pair made for this run.
umask 077
wg genkey >"$work/server.key"
wg pubkey <"$work/server.key" >"$work/server.pub"
wg genkey >"$work/client.key"
wg pubkey <"$work/client.key" >"$work/client.pub"
# A socket left by a run that was killed would pass for the new one.
rm -f /var/run/wireguard/qvwg0.sock
ip netns exec "$srv" env WG_PROCESS_FOREGROUND=1 wireguard-go -f qvwg0 >"$work/wireguard-go.log" 2>&1 &
wg_pid=$!
pids+=("$wg_pid")
# The interface, and even the control socket, appear before wireguard-go answers
# on that socket; wg, finding no socket, would try the kernel's WireGuard, which
# this machine may not have. So wait until wg gets an answer, or wireguard-go ends.
wireguard_go_answers() { ip netns exec "$srv" wg show qvwg0 >/dev/null 2>&1; }
wireguard_go_settled() { wireguard_go_answers || ! kill -0 "$wg_pid" 2>/dev/null; }
wait_until wireguard_go_settled || true
if ! wireguard_go_answers; then
  cat "$work/wireguard-go.log"
  if grep -q "too many open files" "$work/wireguard-go.log"; then
    echo "(wireguard-go watches its socket through inotify: every inotify instance this user may have" \
      "(fs.inotify.max_user_instances) is in use by other processes)"
  fi
  echo "FAIL: wireguard-go made no control socket for qvwg0"
  exit 1
fi
ip netns exec "$srv" wg set qvwg0 private-key "$work/server.key" listen-port 51820 \
  peer "$(cat "$work/client.pub")" allowed-ips 10.214.0.2/32
ip -n "$srv" addr add 10.214.0.1/24 dev qvwg0
ip -n "$srv" link set qvwg0 up

cat >"$work/client.conf" <<EOF
[Interface]
PrivateKey = $(cat "$work/client.key")
Address = 10.214.0.2/24

[Peer]
PublicKey = $(cat "$work/server.pub")
Endpoint = 10.213.1.1:51820
AllowedIPs = 10.214.0.0/24
EOF

ip netns exec "$srv" "$driver" serve 10.213.1.1 18080 10.214.0.1 18081 "$work/client.conf" >"$work/serve.out" 2>"$work/serve.err" &
pids+=($!)
wait_until grep -q ready "$work/serve.out" || { cat "$work/serve.err"; echo "FAIL: the stand-in did not start"; exit 1; }

# pkexec asks polkit over the system bus; start both when they are not running.
if ! dbus-send --system --print-reply --dest=org.freedesktop.DBus / org.freedesktop.DBus.GetId >/dev/null 2>&1; then
  mkdir -p /run/dbus
  rm -f /run/dbus/pid
  started_dbus=$(dbus-daemon --system --fork --print-pid)
fi
if ! dbus-send --system --print-reply --dest=org.freedesktop.DBus / org.freedesktop.DBus.NameHasOwner \
    string:org.freedesktop.PolicyKit1 2>/dev/null | grep -q 'boolean true'; then
  "$polkitd" --no-debug >"$work/polkitd.log" 2>&1 &
  pids+=($!)
  polkit_on_bus() {
    [[ $(dbus-send --system --print-reply --dest=org.freedesktop.DBus / org.freedesktop.DBus.NameHasOwner \
      string:org.freedesktop.PolicyKit1 2>/dev/null) == *"boolean true"* ]]
  }
  wait_until polkit_on_bus || { cat "$work/polkitd.log"; echo "FAIL: polkitd did not come onto the system bus"; exit 1; }
fi

# The client: a home of its own, no proxy, the real pkexec and wg-quick.
mkdir -p "$work/home"
status=0
ip netns exec "$cli" env -u http_proxy -u HTTP_PROXY -u https_proxy -u HTTPS_PROXY -u all_proxy -u ALL_PROXY \
  HOME="$work/home" XDG_CONFIG_HOME="$work/home/.config" XDG_DATA_HOME="$work/home/.local/share" \
  "$driver" client http://10.213.1.1:18080 http://10.214.0.1:18081/geo 10.214.0.2 || status=$?
if [[ $status != 0 ]]; then
  echo "--- server stderr"; cat "$work/serve.err"
  echo "--- wireguard-go"; cat "$work/wireguard-go.log"
  exit "$status"
fi
echo "PASS: real tunnel up, geolocation through it, and down again"

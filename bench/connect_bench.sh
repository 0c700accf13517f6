#!/usr/bin/env bash
# The same connect as the client's, done by hand with curl: ask the service to
# connect, download the profile's configuration, make it private, point the link
# at it and run the tool. Repeated COUNT times so the shell's own start-up is
# spread thin.
#   connect_bench.sh BASE TOKEN CITY KIND DIR COUNT
set -euo pipefail
base=$1 token=$2 city=$3 kind=$4 dir=$5 count=$6
for ((i = 0; i < count; i++)); do
  reply=$(curl -sS -f -X POST -H "Authorization: Bearer $token" -H 'Content-Type: application/json' \
    --data "{\"city\":\"$city\",\"kind\":\"$kind\"}" "$base/api/connect")
  profile=$(printf '%s' "$reply" | sed -n 's/.*"profile":"\([^"]*\)".*/\1/p')
  [[ -n $profile ]] || { echo "no profile in: $reply" >&2; exit 1; }
  conf="$dir/quorbit-$profile.conf"
  (umask 077 && curl -sS -f -H "Authorization: Bearer $token" -o "$conf" "$base/api/my/devices/$profile/wireguard")
  chmod 600 "$conf"
  ln -sfn "$conf" "$dir/quorbit-vpn.conf"
  pkexec wg-quick up "$dir/quorbit-vpn.conf" >/dev/null
done

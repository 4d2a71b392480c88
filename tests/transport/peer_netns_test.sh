#!/usr/bin/env bash
# Direct connections across network namespaces: a data server in its own namespace routes to
# a presenter and a viewer in two others. With forwarding off the direct path is blocked: the
# attempt fails, "fail" is sent and the data keeps flowing through the data server. With
# forwarding on the two connect directly; the link is then cut (its sockets destroyed in the
# viewer's namespace): "lost" is reported, the viewer subscribes again and the presenter
# dials again.
#
#   peer_netns_test.sh DATASERVER PROBE
# Exits 77 (skipped) where namespaces cannot be made (not root, no iproute2).
set -uo pipefail
dataserver=$1
probe=$2
ns=plx$$
work=$(mktemp -d)

skip() { echo "SKIPPED: $*"; exit 77; }
[[ $(id -u) == 0 ]] || skip "network namespaces need root"
command -v ip >/dev/null || skip "iproute2 (ip) is not installed"
ip netns add "${ns}d" 2>/dev/null || skip "this machine does not allow network namespaces"

cleanup() {
  for pid in $(jobs -p); do kill "$pid" 2>/dev/null; done
  wait 2>/dev/null
  for n in d a b; do ip netns del "${ns}$n" 2>/dev/null; done
  rm -rf "$work"
}
trap cleanup EXIT

set -e
ip netns add "${ns}a"
ip netns add "${ns}b"
ip link add "${ns}da" type veth peer name "${ns}ad"
ip link add "${ns}db" type veth peer name "${ns}bd"
ip link set "${ns}da" netns "${ns}d"
ip link set "${ns}db" netns "${ns}d"
ip link set "${ns}ad" netns "${ns}a"
ip link set "${ns}bd" netns "${ns}b"
ip -n "${ns}d" addr add 10.201.1.1/24 dev "${ns}da"
ip -n "${ns}d" addr add 10.201.2.1/24 dev "${ns}db"
ip -n "${ns}a" addr add 10.201.1.2/24 dev "${ns}ad"
ip -n "${ns}b" addr add 10.201.2.2/24 dev "${ns}bd"
for n in d a b; do ip -n "${ns}$n" link set lo up; done
ip -n "${ns}d" link set "${ns}da" up
ip -n "${ns}d" link set "${ns}db" up
ip -n "${ns}a" link set "${ns}ad" up
ip -n "${ns}b" link set "${ns}bd" up
ip -n "${ns}a" route add default via 10.201.1.1
ip -n "${ns}b" route add default via 10.201.2.1
set +e

forwarding() { ip netns exec "${ns}d" sysctl -qw net.ipv4.ip_forward="$1"; }

ip netns exec "${ns}d" "$dataserver" --listen 0.0.0.0:8080 --poll-hold-seconds 2 \
  >"$work/ds.out" 2>&1 &
for _ in $(seq 100); do grep -q "listening on" "$work/ds.out" && break; sleep 0.1; done
grep -q "listening on" "$work/ds.out" || { echo "FAIL: the data server did not start"; exit 1; }

fails=0
check() {  # check DESCRIPTION COMMAND...
  if "${@:2}"; then echo "ok: $1"; else echo "FAIL: $1"; fails=$((fails + 1)); fi
}

# 1. Direct path blocked.
forwarding 0
ip netns exec "${ns}a" "$probe" presenter http://10.201.1.1:8080/dataserver/ds.dll 1 14 \
  >"$work/p1.out" 2>"$work/p1.log" &
p=$!
sleep 0.5
ip netns exec "${ns}b" "$probe" viewer http://10.201.2.1:8080/dataserver/ds.dll 1 12 \
  >"$work/v1.out" 2>"$work/v1.log"
wait $p
cat "$work/p1.out" "$work/v1.out"
blocks=$(sed -n 's/.*RESULT viewer .*blocks=\([0-9]*\).*/\1/p' "$work/v1.out")
check "blocked: the presenter's attempt failed and it said so" \
  grep -q "p2p\*qid=[0-9]*\*fail=0\*" "$work/p1.log"
check "blocked: the viewer never received directly" grep -q "everDirect=0" "$work/v1.out"
check "blocked: blocks kept flowing through the data server" test "${blocks:-0}" -gt 50
check "blocked: every block intact" grep -q "bad=0" "$work/v1.out"

# 2. Direct path open, then cut.
forwarding 1
ip netns exec "${ns}a" "$probe" presenter http://10.201.1.1:8080/dataserver/ds.dll 2 20 \
  >"$work/p2.out" 2>"$work/p2.log" &
p=$!
sleep 0.5
ip netns exec "${ns}b" "$probe" viewer http://10.201.2.1:8080/dataserver/ds.dll 2 18 \
  >"$work/v2.out" 2>"$work/v2.log" &
v=$!
for _ in $(seq 100); do grep -q "STATE direct=1 subscribed=0" "$work/v2.out" && break; sleep 0.1; done
check "open: the viewer receives directly" grep -q "STATE direct=1 subscribed=0" "$work/v2.out"
sleep 1
ip netns exec "${ns}b" ss -K "( dport != :8080 and sport != :8080 )" >/dev/null 2>&1
wait $v
wait $p
cat "$work/p2.out" "$work/v2.out"
check "cut: the viewer reported the lost link" grep -q "p2p\*qid=[0-9]*\*lost\*" "$work/v2.log"
check "cut: the viewer subscribed again" grep -q "Subscribing to DS Send Data" \
  <(sed -n '/Lost direct connection/,$p' "$work/v2.log")
check "cut: the presenter dialled again" \
  test "$(grep -c "Trying to communicate with other Participant" "$work/p2.log")" -ge 2
check "cut: every block intact" grep -q "bad=0" "$work/v2.out"
echo "$((4 + 5 - fails)) passed, $fails failed"
[[ $fails == 0 ]]

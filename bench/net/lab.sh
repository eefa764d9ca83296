# shellcheck shell=bash disable=SC2154
# The network lab, sourced by bench/net/run and tests/net/case: two network namespaces, the
# client's and the servers', joined through a third, the wire's, in which wirefilter (Debian's
# vde2) delays, drops and caps the traffic. Everything runs inside namespaces the lab made,
# with addresses of its own:
#
#   client (10.77.0.1) -- veth -- [wire: bridge, tap, hub - wirefilter - hub, tap, bridge]
#                      -- veth -- servers (10.77.0.2 the centre, 10.77.1.1..6 the result machines)
#
# The caller sets lab (a short unique name) and lab_dir (a folder of its own), then calls
# lab_up; lab_down removes exactly what lab_up recorded (its processes by PID, its namespaces
# by name, and what was left running inside them) and runs on exit, followed by the caller's
# lab_down_more when it defines one. Faults: lab_blackhole on|off drops everything on the wire (no
# reset), lab_reset_client injects a TCP reset into the client's own connections to a port,
# and lab_syns counts the connections the client opened to a port.

lab_centre=10.77.0.2
lab_client=10.77.0.1
lab_nodes=(10.77.1.1 10.77.1.2 10.77.1.3 10.77.1.4 10.77.1.5 10.77.1.6)
lab_pids=()
lab_namespaces=()

lab_say() { printf 'lab %s: %s\n' "$lab" "$*" >&2; }

# vde2 and nftables, installed with apt when missing.
lab_packages() {
  local need=() sudo=""
  command -v wirefilter >/dev/null 2>&1 || need+=(vde2)
  command -v nft >/dev/null 2>&1 || [ -x /usr/sbin/nft ] || need+=(nftables)
  command -v ip >/dev/null 2>&1 || [ -x /usr/sbin/ip ] || need+=(iproute2)
  [ ${#need[@]} -eq 0 ] && return 0
  [ "$(id -u)" -eq 0 ] || sudo=sudo
  lab_say "installing ${need[*]}"
  DEBIAN_FRONTEND=noninteractive $sudo apt-get install -y -qq --no-install-recommends "${need[@]}" ||
    { $sudo apt-get update -qq &&
      DEBIAN_FRONTEND=noninteractive $sudo apt-get install -y -qq --no-install-recommends "${need[@]}"; }
}

lab_in() {  # SIDE COMMAND...: run in the client's (c), the servers' (s) or the wire's (w) namespace
  local side=$1
  shift
  ip netns exec "$lab-$side" "$@"
}

lab_netns() {  # SIDE
  ip netns add "$lab-$1"
  lab_namespaces+=("$lab-$1")
  lab_in "$1" ip link set lo up
}

# Starts a long-running command in a namespace, its PID recorded for lab_down. Its standard
# input is a pipe that stays open and silent: vde_switch and wirefilter read commands there and
# end at its end.
lab_spawn() {  # SIDE LOG COMMAND...
  local side=$1 log=$2
  shift 2
  if [ ! -p "$lab_dir/quiet" ]; then
    mkfifo "$lab_dir/quiet"
    # shellcheck disable=SC2034  # held open for as long as the lab runs
    exec {lab_quiet_fd}<>"$lab_dir/quiet"
  fi
  ip netns exec "$lab-$side" "$@" <"$lab_dir/quiet" >"$log" 2>&1 &
  lab_pids+=($!)
}

# A wire with the given one-way delay (ms), loss (percent, each direction) and rate cap
# (Mbit/s, 0 for none); the queue holds at most a quarter of a second at the cap.
lab_up() {  # DELAY_MS LOSS_PERCENT RATE_MBIT
  local delay=$1 loss=$2 rate=$3 side k
  mkdir -p "$lab_dir"
  trap lab_exit EXIT
  trap 'exit 130' INT TERM
  for side in c s w; do lab_netns "$side"; done
  ip link add "$lab-c0" netns "$lab-c" type veth peer name wc netns "$lab-w"
  ip link add "$lab-s0" netns "$lab-s" type veth peer name ws netns "$lab-w"
  lab_in c ip link set "$lab-c0" name eth0
  lab_in s ip link set "$lab-s0" name eth0
  lab_in w ip tuntap add dev ta mode tap
  lab_in w ip tuntap add dev tb mode tap
  lab_in w ip link add bc type bridge
  lab_in w ip link add bs type bridge
  lab_in w ip link set wc master bc
  lab_in w ip link set ta master bc
  lab_in w ip link set ws master bs
  lab_in w ip link set tb master bs
  for k in wc ws ta tb bc bs; do lab_in w ip link set "$k" up; done
  lab_in c ip addr add "$lab_client/16" dev eth0
  lab_in s ip addr add "$lab_centre/16" dev eth0
  for k in "${lab_nodes[@]}"; do lab_in s ip addr add "$k/16" dev eth0; done
  lab_in c ip link set eth0 up
  lab_in s ip link set eth0 up
  lab_wire "$delay" "$loss" "$rate"
  lab_ready
}

lab_wire() {  # DELAY_MS LOSS_PERCENT RATE_MBIT
  local args=(-d "$1")
  [ "$2" = 0 ] || args+=(-l "$2")
  if [ "$3" != 0 ]; then
    args+=(-b "$(($3 * 125000))" -c "$(($3 * 125000 / 4))")
  fi
  # One hub on each tap, and the filter between the hubs.
  local side k
  for side in a b; do
    lab_spawn w "$lab_dir/hub-$side.log" vde_switch --hub --tap "t$side" --sock "$lab_dir/hub-$side"
  done
  for k in $(seq 1 100); do
    [ -S "$lab_dir/hub-a/ctl" ] && [ -S "$lab_dir/hub-b/ctl" ] && break
    sleep 0.05
  done
  lab_spawn w "$lab_dir/wire.log" wirefilter -v "$lab_dir/hub-a:$lab_dir/hub-b" "${args[@]}"
}

# Waits until the two sides reach each other: a connection to a closed port of the servers'
# side is refused at once once the wire carries packets, and waits while it does not.
lab_ready() {
  local k rc
  for k in $(seq 1 20); do
    rc=0
    lab_in c timeout 1 bash -c "exec 3<>/dev/tcp/$lab_centre/9" 2>/dev/null || rc=$?
    [ "$rc" = 124 ] || return 0
  done
  lab_say "the wire did not come up"
  cat "$lab_dir"/*.log >&2
  return 1
}

# Every packet on the wire dropped, silently, or let through again.
lab_blackhole() {  # on|off
  if [ "$1" = on ]; then
    lab_in w nft -f - <<'NFT'
table bridge blackhole {
  chain forward {
    type filter hook forward priority 0; policy drop;
  }
}
NFT
  else
    lab_in w nft delete table bridge blackhole
  fi
}

# The client's own packets to PORT answered with a reset for SECONDS: its connections there
# break as a reset from the far side would break them.
lab_reset_client() {  # PORT SECONDS
  lab_in c nft -f - <<NFT
table inet tcp_reset {
  chain output {
    type filter hook output priority 0;
    tcp dport $1 reject with tcp reset
  }
}
NFT
  sleep "$2"
  lab_in c nft delete table inet tcp_reset
}

# A counter of the client's connection attempts (SYNs) to each of the given ports.
lab_count_syns() {  # PORT...
  local rules="" p
  for p in "$@"; do rules+="tcp dport $p tcp flags & (syn | ack) == syn counter comment \"$p\""$'\n'; done
  lab_in c nft -f - <<NFT
table inet syns {
  chain output {
    type filter hook output priority 0;
$rules  }
}
NFT
}
lab_syns() {  # PORT
  lab_in c nft list table inet syns |
    sed -nE "s/.*packets ([0-9]+) bytes.*comment \"$1\".*/\1/p"
}

lab_down() {
  local p ns
  for p in "${lab_pids[@]}"; do kill "$p" 2>/dev/null || true; done
  for p in "${lab_pids[@]}"; do wait "$p" 2>/dev/null || true; done
  lab_pids=()
  # What the lab's processes started there in turn (a driver's tool, a fault's commands).
  for ns in "${lab_namespaces[@]}"; do
    for p in $(ip netns pids "$ns" 2>/dev/null); do kill -KILL "$p" 2>/dev/null || true; done
  done
  for ns in "${lab_namespaces[@]}"; do ip netns delete "$ns" 2>/dev/null || true; done
  lab_namespaces=()
}

# On exit: the lab, then what the caller adds (lab_down_more).
lab_exit() {
  lab_down
  if declare -F lab_down_more >/dev/null; then lab_down_more; fi
}

#!/bin/bash
# UDP load on the DNS listeners beside NSD with one server process and beside
# the bare batched loop of udp_ceiling.cpp, all serving the same 1000 names in
# one private network namespace (127.83.72.1, .2, .3 on its lo), measured with
# dnsperf in the same run: queries per second at saturation, then latency at a
# fixed 20000 queries per second. Needs root and a build (default: build/).
#   tunnel/tests/bench/dns_load.sh [BUILD-DIR] [SECONDS] [ROUNDS]
set -euo pipefail
here=$(cd "$(dirname "$0")" && pwd)
top=$(cd "$here/../../.." && pwd)
build=$(cd "${1:-$top/build}" && pwd)
seconds=${2:-10}
rounds=${3:-2}

if [ "${CORVANE_LOAD_TOOLS:-}" = "" ]; then
    tools=$(mktemp -d)
    trap 'rm -rf "$tools"' EXIT
    g++ -std=c++23 -O2 -I "$top/tunnel/src" "$here/dns_serve.cpp" "$build/tunnel/libtunnel.a" -lfmt -pthread \
        -o "$tools/dns_serve"
    g++ -std=c++23 -O2 "$here/udp_ceiling.cpp" -o "$tools/udp_ceiling"
    cd /
    CORVANE_LOAD_TOOLS=$tools "$top/tunnel/tests/support/nsrun" "$here/dns_load.sh" "$build" "$seconds" "$rounds"
    exit
fi

# Inside the namespaces from here on.
tools=$CORVANE_LOAD_TOOLS
work=$(mktemp -d)
names=1000
for n in 1 2 3; do ip addr add 127.83.72.$n/32 dev lo; done

for ((i = 0; i < names; i++)); do echo "host$i.load.corvane A"; done >"$work/queries"
{
    echo '$ORIGIN corvane.'
    echo '$TTL 5'
    echo '@ IN SOA ns.corvane. hostmaster.corvane. 1 3600 600 86400 5'
    echo '@ IN NS ns.corvane.'
    echo 'ns IN A 198.19.255.1'
    for ((i = 0; i < names; i++)); do echo "host$i.load IN A 198.18.$((i >> 8)).$((i & 255))"; done
} >"$work/corvane.zone"
cat >"$work/nsd.conf" <<CONF
server:
    ip-address: 127.83.72.3
    port: 53
    server-count: 1
    username: ""
    chroot: ""
    zonesdir: "$work"
    database: ""
    zonelistfile: "$work/zone.list"
    xfrdfile: "$work/xfrd.state"
    xfrdir: "$work"
    pidfile: "$work/nsd.pid"
    logfile: "$work/nsd.log"
    do-ip6: no
    verbosity: 0
remote-control:
    control-enable: no
zone:
    name: corvane
    zonefile: "$work/corvane.zone"
CONF

"$tools/dns_serve" 127.83.72.1 53 "$names" &
"$tools/udp_ceiling" 127.83.72.2 53 &
nsd -d -c "$work/nsd.conf" &
for n in 1 2 3; do
    for _ in $(seq 50); do
        dig @127.83.72.$n +short +time=1 +tries=1 host7.load.corvane A >/dev/null 2>&1 && break
        sleep 0.1
    done
    answer=$(dig @127.83.72.$n +short +time=1 +tries=1 host7.load.corvane A || true)
    [ -n "$answer" ] || { echo "127.83.72.$n does not answer" >&2; exit 1; }
done

declare -A label=([1]="listeners" [2]="batched loop" [3]="nsd, 1 process")
summary() {  # dnsperf output -> one line
    awk '/Queries sent:/ {sent=$3} /Queries completed:/ {done=$3} /Queries lost:/ {lost=$3}
         /Queries per second:/ {qps=$4}
         /Average Latency/ {avg=$4; min=$6; max=$8}
         /Latency StdDev/ {sd=$4}
         END {gsub(/[(),]/, "", min); gsub(/[(),]/, "", max);
              printf "%10.0f q/s  lost %-7s avg %7.1f us  sd %7.1f us  min %6.1f us  max %8.1f us\n",
                     qps, lost, avg * 1e6, sd * 1e6, min * 1e6, max * 1e6}'
}
for ((round = 1; round <= rounds; round++)); do
    echo "== round $round: saturation (dnsperf -c 8 -T 4 -q 500, ${seconds}s)"
    for n in 1 3 2; do
        printf '%-16s' "${label[$n]}"
        dnsperf -s 127.83.72.$n -d "$work/queries" -l "$seconds" -c 8 -T 4 -q 500 2>&1 | summary
    done
    echo "== round $round: fixed rate (dnsperf -Q 20000 -c 4 -T 2, ${seconds}s)"
    for n in 1 3 2; do
        printf '%-16s' "${label[$n]}"
        dnsperf -s 127.83.72.$n -d "$work/queries" -l "$seconds" -Q 20000 -c 4 -T 2 2>&1 | summary
    done
done

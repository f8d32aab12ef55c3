#!/usr/bin/env bash
# Streams one file (1 GiB by default) over TLS on loopback, both ways round, against references
# run in the same invocation, in paired rounds (the ratios' median is printed):
#
#   server route: our SyncHttpServer's download route to a client that only counts the bytes,
#     against `openssl s_server -WWW` with the same certificate to `curl -k -o /dev/null`, and to
#     `curl -k | openssl dgst -sha256` (which, like our route, also computes the SHA-256);
#   receiver: SyncHttpClient::downloadFile into a file (it hashes what it writes) from our server
#     and from s_server, against `curl -k -o file` from the same servers.
#
# While our side streams, a pinger process sends control-channel requests to the process that
# streams (the server, then the receiver), one after another 1 ms apart, and the round trips'
# p50 and p99 are printed: the event loop must stay responsive. Peak RSS of our server and our
# receiver is printed too: it must not grow with the file.
#
# Usage: bench/peer_download.sh [size-in-MiB] [rounds]   (builds a release driver into
# build-bench/; rounds default to 3, 1 below 64 MiB)
set -euo pipefail
root=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
size_mib=${1:-1024}
rounds=${2:-$((size_mib < 64 ? 1 : 3))}

# shellcheck source=bench/bench_build.sh
source "$root/bench/bench_build.sh"
bench_driver bench_peer_download

work=$(mktemp -d)
pids=()
cleanup() {
    for pid in "${pids[@]}"; do kill "$pid" 2>/dev/null || true; done
    rm -rf "$work"
}
trap cleanup EXIT

expected=$((size_mib * 1024 * 1024))
head -c "$expected" /dev/urandom >"$work/file.bin"
expected_sha=$(openssl dgst -sha256 -r "$work/file.bin" | cut -d' ' -f1)
# s_server -WWW serves paths under its working directory: the same path as our route.
mkdir -p "$work/www/file/download"
ln "$work/file.bin" "$work/www/file/download/bench"

peak_kib() { awk '/^VmHWM:/ {print $2}' "/proc/$1/status"; }
free_port() { python3 -c 'import socket; s=socket.socket(); s.bind(("127.0.0.1",0)); print(s.getsockname()[1])'; }
wait_for() { for _ in $(seq 300); do eval "$1" && return 0; sleep 0.1; done; echo "timed out: $1" >&2; cat "$work"/*.log >&2 2>/dev/null; return 1; }
now() { date +%s.%N; }
median() { sort -g | awk '{v[NR]=$1} END {print (NR % 2) ? v[(NR+1)/2] : (v[NR/2]+v[NR/2+1])/2}'; }
mibps() { awk -v b="$1" -v s="$2" 'BEGIN {printf "%.1f", b / s / 1048576}'; }

"$driver" serve "$work" "$work/file.bin" >/dev/null 2>&1 &
server_pid=$!
pids+=("$server_pid")
wait_for "[[ -s '$work/port' && -s '$work/serve.control' ]]"
port=$(cat "$work/port")
pin=$(cat "$work/pin")

reference_port=$(free_port)
(cd "$work/www" && exec openssl s_server -WWW -quiet -accept "$reference_port" \
    -cert ../cert.pem -key ../key.pem) >"$work/s_server.log" 2>&1 &
reference_pid=$!
pids+=("$reference_pid")
wait_for "curl -sk -o /dev/null --max-time 1 https://127.0.0.1:$reference_port/cert.pem"
reference_url="https://127.0.0.1:$reference_port/file/download/bench"
ours_url="https://127.0.0.1:$port/file/download/bench"
ours_headers=(-H "x-paxlume-protocol: 2" -H "x-paxlume-device-id: bench-reader"
    -H "x-paxlume-token: bench-token")

# ping_start <name>: a pinger on the control channel of <name>, linked before it returns.
ping_start() {
    rm -f "$work/stop-ping" "$work/$1.linked"
    "$driver" ping "$work" "$1" >"$work/ping.out" 2>"$work/ping.err" &
    ping_pid=$!
    wait_for "[[ -e '$work/$1.linked' ]]"
}
# ping_stop: sets ping_result to "<requests> <p50 us> <p99 us>".
ping_stop() {
    touch "$work/stop-ping"
    wait "$ping_pid" || { cat "$work/ping.err" >&2; exit 1; }
    ping_result=$(cat "$work/ping.out")
}

check_bytes() {
    if [[ $2 -ne $expected ]]; then
        echo "peer_download: $1 moved $2 bytes, expected $expected" >&2
        exit 1
    fi
}

# One receive by our client: "<bytes> <seconds> <peak KiB> <sha256>", pinged while it runs.
receive_ours() {
    rm -f "$work/received.bin" "$work/receive.control"
    "$driver" receive "$work" "$1" "$work/received.bin" >"$work/receive.out" 2>"$work/receive.err" &
    local receive_pid=$!
    wait_for "[[ -s '$work/receive.control' ]]"
    ping_start receive
    wait "$receive_pid" || { cat "$work/receive.err" >&2; exit 1; }
    ping_stop
    receive_ping=$ping_result
    read -r r_bytes r_seconds r_peak r_sha <"$work/receive.out"
    check_bytes "our receiver" "$r_bytes"
    if [[ $r_sha != "$expected_sha" ]]; then
        echo "peer_download: our receiver returned SHA-256 $r_sha, expected $expected_sha" >&2
        exit 1
    fi
}

curl_to_file() {
    rm -f "$work/curl.bin"
    curl -sk -o "$work/curl.bin" -w '%{size_download} %{time_total}\n' "$@"
}

: >"$work/ratios"
for round in $(seq "$rounds"); do
    # Server route.
    ping_start serve
    read -r o_bytes o_seconds < <("$driver" fetch "$port" "$pin")
    ping_stop
    serve_ping=$ping_result
    check_bytes "our server" "$o_bytes"
    read -r c_bytes c_seconds < <(curl -sk -o /dev/null -w '%{size_download} %{time_total}\n' \
        "$reference_url")
    check_bytes "curl from s_server" "$c_bytes"
    start=$(now)
    d_sha=$(curl -sk "$reference_url" | openssl dgst -sha256 -r | cut -d' ' -f1)
    d_seconds=$(awk -v a="$start" -v b="$(now)" 'BEGIN {print b - a}')
    [[ $d_sha == "$expected_sha" ]] || { echo "peer_download: curl | openssl dgst differs" >&2; exit 1; }

    # Receiver, from our server and from s_server.
    receive_ours "$port"
    ro_seconds=$r_seconds ro_peak=$r_peak
    read -r co_bytes co_seconds < <(curl_to_file "${ours_headers[@]}" "$ours_url")
    check_bytes "curl from our server" "$co_bytes"
    receive_ours "$reference_port"
    rr_seconds=$r_seconds rr_peak=$r_peak
    read -r cr_bytes cr_seconds < <(curl_to_file "$reference_url")
    check_bytes "curl -o file from s_server" "$cr_bytes"

    read -r _ serve_p50 serve_p99 <<<"$serve_ping"
    read -r _ receive_p50 receive_p99 <<<"$receive_ping"
    echo "$o_seconds $c_seconds $d_seconds $ro_seconds $co_seconds $rr_seconds $cr_seconds" \
        "$serve_p50 $serve_p99 $receive_p50 $receive_p99 $ro_peak $rr_peak" >>"$work/ratios"
    printf 'round %d: server %s MiB/s (curl %s, curl|dgst %s); receiver from ours %s MiB/s (curl %s), from s_server %s MiB/s (curl %s)\n' \
        "$round" "$(mibps "$expected" "$o_seconds")" "$(mibps "$expected" "$c_seconds")" \
        "$(mibps "$expected" "$d_seconds")" "$(mibps "$expected" "$ro_seconds")" \
        "$(mibps "$expected" "$co_seconds")" "$(mibps "$expected" "$rr_seconds")" \
        "$(mibps "$expected" "$cr_seconds")"
done
server_peak=$(peak_kib "$server_pid")
reference_peak=$(peak_kib "$reference_pid")

column() { awk -v c="$1" '{print $c}' "$work/ratios" | median; }
ratio() { awk -v a="$1" -v b="$2" '{print $b / $a}' "$work/ratios" | median; }
echo "file: $size_mib MiB, $rounds round(s), medians"
printf 'server route / curl -k -o /dev/null from s_server:             ratio %.2f\n' "$(ratio 1 2)"
printf 'server route / curl -k | openssl dgst -sha256 from s_server:   ratio %.2f\n' "$(ratio 1 3)"
printf 'receiver (hashing) / curl -k -o file, from our server:         ratio %.2f\n' "$(ratio 4 5)"
printf 'receiver (hashing) / curl -k -o file, from s_server:           ratio %.2f\n' "$(ratio 6 7)"
printf 'control round trip during the download, server:    p50 %6.0f us  p99 %6.0f us\n' \
    "$(column 8)" "$(column 9)"
printf 'control round trip during the download, receiver:  p50 %6.0f us  p99 %6.0f us\n' \
    "$(column 10)" "$(column 11)"
printf 'peak RSS: our server %d KiB, our receiver %d KiB (from our server) and %d KiB (from s_server), s_server %d KiB\n' \
    "$server_peak" "$(column 12)" "$(column 13)" "$reference_peak"

#!/usr/bin/env bash
# Streams one file (1 GiB by default) through the peer API's download route over pinned TLS on
# loopback to our own client, and the same file through `openssl s_server -WWW` to `curl -k`, in
# one run; prints both throughputs, their ratio and the peak memory of each server. The goal:
# at least the reference's throughput with memory that does not grow with the file.
#
# Usage: bench/peer_download.sh [size-in-MiB]   (builds a release driver into build-bench/)
set -euo pipefail
root=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
size_mib=${1:-1024}

driver_target=bench_peer_download
# shellcheck source=bench/download_bench_setup.sh
source "$root/bench/download_bench_setup.sh"


# Ours: SyncHttpServer's download route to our pinned client.
"$driver" serve "$work" "$work/file.bin" &
server_pid=$!
wait_for "[[ -s '$work/port' ]]"
read -r ours_bytes ours_seconds < <("$driver" fetch "$(cat "$work/port")" "$(cat "$work/pin")")
ours_peak=$(peak_kib "$server_pid")
kill "$server_pid"
server_pid=""

# Reference: openssl s_server -WWW with the same certificate, curl -k as the client.
port=$(free_port)
(cd "$work" && exec openssl s_server -WWW -quiet -accept "$port" -cert cert.pem -key key.pem) \
    >/dev/null 2>&1 &
reference_pid=$!
wait_for "curl -sk -o /dev/null --max-time 1 https://127.0.0.1:$port/pin"
read -r reference_bytes reference_seconds < <(curl -sk -o /dev/null \
    -w '%{size_download} %{time_total}\n' "https://127.0.0.1:$port/file.bin")
reference_peak=$(peak_kib "$reference_pid")

expected=$((size_mib * 1024 * 1024))
if [[ ${ours_bytes:-0} -ne $expected || ${reference_bytes:-0} -ne $expected ]]; then
    echo "peer_download: expected $expected bytes from each side, got ${ours_bytes:-none} and ${reference_bytes:-none}" >&2
    exit 1
fi

awk -v ob="$ours_bytes" -v os="$ours_seconds" -v rb="$reference_bytes" -v rs="$reference_seconds" \
    -v op="$ours_peak" -v rp="$reference_peak" -v size="$size_mib" 'BEGIN {
    ours = ob / os / 1048576; reference = rb / rs / 1048576;
    printf "file: %d MiB\n", size;
    printf "peer API download (ours):   %8.1f MiB/s  (%d bytes in %.2f s)  server peak RSS %d KiB\n", ours, ob, os, op;
    printf "openssl s_server + curl -k: %8.1f MiB/s  (%d bytes in %.2f s)  server peak RSS %d KiB\n", reference, rb, rs, rp;
    printf "ratio ours / reference: %.2f\n", ours / reference;
}'

#!/usr/bin/env bash
# Streams one file (1 GiB by default) from the host's direct-transfer server to the host's native
# download client, driven by the library's file-ingress bridge over a channel link (server and
# client in two processes), and the same file from `openssl s_server -WWW` to `curl -k`, in one
# run; prints both throughputs, their ratio and the peak memory of each process. Run it at two
# sizes (say 256 and 1024) to see memory stay flat. The goal: at least the reference's
# throughput with memory that does not grow with the file.
#
# Usage: bench/direct_transfer.sh [size-in-MiB]   (builds a release driver into build-bench/)
set -euo pipefail
root=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
size_mib=${1:-1024}

driver_target=bench_direct_transfer
# shellcheck source=bench/download_bench_setup.sh
source "$root/bench/download_bench_setup.sh"
mkdir -p "$work/in"

# Runs a client, printing its own output and then its peak RSS in KiB.
with_peak() { /usr/bin/env python3 - "$@" <<'PY'
import resource, subprocess, sys
out = subprocess.run(sys.argv[1:], check=True, capture_output=True, text=True).stdout.strip()
print(out, resource.getrusage(resource.RUSAGE_CHILDREN).ru_maxrss)
PY
}

# Ours: the host's server, and the host's client under the library's bridge.
"$driver" serve "$work" "$work/file.bin" &
server_pid=$!
wait_for "[[ -s '$work/port' && -s '$work/token' ]]"
read -r ours_bytes ours_seconds ours_client_peak < <(with_peak "$driver" fetch \
    "$(cat "$work/port")" "$(cat "$work/token")" "$work/in/ours.bin")
ours_server_peak=$(peak_kib "$server_pid")
kill "$server_pid"
server_pid=""
cmp -s "$work/file.bin" "$work/in/ours.bin" || { echo "direct_transfer: file differs" >&2; exit 1; }
rm -f "$work/in/ours.bin"

# Reference: openssl s_server -WWW, curl -k writing the file to the same disk.
openssl req -x509 -newkey rsa:2048 -nodes -subj /CN=bench -days 1 \
    -keyout "$work/key.pem" -out "$work/cert.pem" 2>/dev/null
port=$(free_port)
(cd "$work" && exec openssl s_server -WWW -quiet -accept "$port" -cert cert.pem -key key.pem) \
    >/dev/null 2>&1 &
reference_pid=$!
wait_for "curl -sk -o /dev/null --max-time 1 https://127.0.0.1:$port/cert.pem"
read -r reference_bytes reference_seconds reference_client_peak < <(with_peak curl -sk \
    -o "$work/in/reference.bin" -w '%{size_download} %{time_total}' \
    "https://127.0.0.1:$port/file.bin")
reference_server_peak=$(peak_kib "$reference_pid")

expected=$((size_mib * 1024 * 1024))
if [[ ${ours_bytes:-0} -ne $expected || ${reference_bytes:-0} -ne $expected ]]; then
    echo "direct_transfer: expected $expected bytes from each side, got ${ours_bytes:-none} and ${reference_bytes:-none}" >&2
    exit 1
fi

awk -v ob="$ours_bytes" -v os="$ours_seconds" -v rb="$reference_bytes" -v rs="$reference_seconds" \
    -v osp="$ours_server_peak" -v ocp="$ours_client_peak" \
    -v rsp="$reference_server_peak" -v rcp="$reference_client_peak" -v size="$size_mib" 'BEGIN {
    ours = ob / os / 1048576; reference = rb / rs / 1048576;
    printf "file: %d MiB\n", size;
    printf "direct route (ours):        %8.1f MiB/s  (%.2f s)  peak RSS server %d KiB, client %d KiB\n", ours, os, osp, ocp;
    printf "openssl s_server + curl -k: %8.1f MiB/s  (%.2f s)  peak RSS server %d KiB, client %d KiB\n", reference, rs, rsp, rcp;
    printf "ratio ours / reference: %.2f\n", ours / reference;
}'

#!/usr/bin/env bash
# Files from one sync engine to another, end to end (offer, acceptance, download, verification,
# saving), each engine in its own process, against references run in the same invocation:
#
#   one large file (1 GiB by default): engine to engine against `curl -k` fetching it from
#     `openssl s_server -WWW` piped to `openssl dgst -sha256` (coreutils sha256sum has no hardware
#     SHA-256 on some machines and is no yardstick); both throughputs, their ratio (goal >= 1.0)
#     and each engine's peak RSS (goal: flat, under 64 MB) are printed;
#   1,000 small files of 100 KiB against one file of their total size, engine to engine: the
#     ratio of their times (goal: at most 2).
#
# Usage: bench/engine_transfer.sh [size-in-MiB] [small-files]   (defaults 1024 and 1000; builds
# a release driver into build-bench/)
set -euo pipefail
root=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
size_mib=${1:-1024}
files=${2:-1000}

# shellcheck source=bench/bench_build.sh
source "$root/bench/bench_build.sh"
bench_driver bench_engine_transfer

work=$(mktemp -d)
pids=()
cleanup() {
    for pid in "${pids[@]}"; do kill "$pid" 2>/dev/null || true; done
    rm -rf "$work"
}
trap cleanup EXIT

free_port() { python3 -c 'import socket; s=socket.socket(); s.bind(("127.0.0.1",0)); print(s.getsockname()[1])'; }
wait_for() { for _ in $(seq 300); do eval "$1" && return 0; sleep 0.1; done; echo "timed out: $1" >&2; return 1; }
now() { date +%s.%N; }
mibps() { awk -v b="$1" -v s="$2" 'BEGIN {printf "%.1f", b / s / 1048576}'; }

# engines <run-name> <count> <path>...: sets e_seconds (the sender's, offer to last report),
# e_send_peak and e_receive_peak (KiB).
engines() {
    local dir="$work/$1" count=$2
    shift 2
    mkdir -p "$dir"
    "$driver" receive "$dir" "$count" >"$dir/receive.out" 2>"$dir/receive.err" &
    local receiver=$!
    pids+=("$receiver")
    wait_for "[[ -s '$dir/receiver.info' ]]"
    "$driver" send "$dir" "$@" >"$dir/send.out" 2>"$dir/send.err" || { cat "$dir/send.err" >&2; exit 1; }
    wait "$receiver" || { cat "$dir/receive.err" >&2; exit 1; }
    read -r e_seconds e_send_peak <"$dir/send.out"
    read -r _ e_receive_peak <"$dir/receive.out"
}

bytes=$((size_mib * 1024 * 1024))
mkdir -p "$work/src" "$work/www"
head -c "$bytes" /dev/urandom >"$work/src/large.bin"
expected_sha=$(openssl dgst -sha256 -r "$work/src/large.bin" | cut -d' ' -f1)

# The reference: s_server with a throw-away certificate serving the same file.
openssl req -x509 -newkey rsa:2048 -nodes -subj /CN=bench -days 1 \
    -keyout "$work/key.pem" -out "$work/cert.pem" >/dev/null 2>&1
ln "$work/src/large.bin" "$work/www/large.bin"
reference_port=$(free_port)
(cd "$work/www" && exec openssl s_server -WWW -quiet -accept "$reference_port" \
    -cert ../cert.pem -key ../key.pem) >"$work/s_server.log" 2>&1 &
pids+=("$!")
wait_for "curl -sk -o /dev/null --max-time 1 https://127.0.0.1:$reference_port/cert.pem"
start=$(now)
reference_sha=$(curl -sk "https://127.0.0.1:$reference_port/large.bin" | openssl dgst -sha256 -r | cut -d' ' -f1)
reference_seconds=$(awk -v a="$start" -v b="$(now)" 'BEGIN {print b - a}')
[[ $reference_sha == "$expected_sha" ]] || { echo "engine_transfer: curl | openssl dgst differs" >&2; exit 1; }

engines large 1 "$work/src/large.bin"
saved_sha=$(openssl dgst -sha256 -r "$work/large/receiver/downloads/Paxlume/large.bin" | cut -d' ' -f1)
[[ $saved_sha == "$expected_sha" ]] || { echo "engine_transfer: the saved file differs" >&2; exit 1; }
printf 'one %d MiB file: engine to engine %s MiB/s, curl -k | openssl dgst -sha256 from s_server %s MiB/s: ratio %.2f (goal >= 1.0)\n' \
    "$size_mib" "$(mibps "$bytes" "$e_seconds")" "$(mibps "$bytes" "$reference_seconds")" \
    "$(awk -v a="$e_seconds" -v b="$reference_seconds" 'BEGIN {print b / a}')"
printf 'peak RSS: sender %d KiB, receiver %d KiB (goal: under 65536)\n' "$e_send_peak" "$e_receive_peak"
rm -rf "$work/large" "$work/www/large.bin" "$work/src/large.bin"

# Many files of 100 KiB against one file of their total size.
mkdir -p "$work/src/many"
for i in $(seq -w 1 "$files"); do head -c 102400 /dev/urandom >"$work/src/many/f$i.bin"; done
head -c $((files * 102400)) /dev/urandom >"$work/src/whole.bin"
engines one 1 "$work/src/whole.bin"
one_seconds=$e_seconds
engines many "$files" "$work/src/many"
many_seconds=$e_seconds
printf '%d files of 100 KiB %.2f s, one file of their size %.2f s: ratio %.2f (goal <= 2)\n' \
    "$files" "$many_seconds" "$one_seconds" \
    "$(awk -v a="$one_seconds" -v b="$many_seconds" 'BEGIN {print b / a}')"
printf 'peak RSS with %d files: sender %d KiB, receiver %d KiB\n' "$files" "$e_send_peak" "$e_receive_peak"

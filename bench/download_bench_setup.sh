# Sourced by the download benchmarks, after setting `root`, `size_mib` and `driver_target`:
# builds that driver (bench/bench_build.sh: $driver), makes a work folder ($work) holding
# $work/file.bin of size_mib MiB, ends $server_pid and $reference_pid on exit, and defines the
# helpers below.
# shellcheck source=bench/bench_build.sh
source "$root/bench/bench_build.sh"
bench_driver "$driver_target"

work=$(mktemp -d)
server_pid=""
reference_pid=""
cleanup() {
    [[ -n $server_pid ]] && kill "$server_pid" 2>/dev/null || true
    [[ -n $reference_pid ]] && kill "$reference_pid" 2>/dev/null || true
    rm -rf "$work"
}
trap cleanup EXIT

head -c "$((size_mib * 1024 * 1024))" /dev/urandom >"$work/file.bin"

# The peak resident memory of a running process, in KiB.
peak_kib() { awk '/^VmHWM:/ {print $2}' "/proc/$1/status"; }
free_port() { python3 -c 'import socket; s=socket.socket(); s.bind(("127.0.0.1",0)); print(s.getsockname()[1])'; }
wait_for() { for _ in $(seq 100); do eval "$1" && return 0; sleep 0.1; done; return 1; }

# Sourced by the benchmark scripts after setting `root`. `bench_driver <target>` builds one
# benchmark driver and sets $driver to it.
#
# The drivers come from the build tree in PAXLUME_BENCH_BUILD when it is set: a tree configured
# with -DPAXLUME_BUILD_BENCH=ON, which scripts/test's small runs point at its test build (there
# the figures only show that each benchmark still works). Otherwise from a Release build in
# build-bench/, the one whose figures mean something.
if [[ -n ${PAXLUME_BENCH_BUILD:-} ]]; then
    bench_build=$PAXLUME_BENCH_BUILD
else
    bench_build="$root/build-bench"
    cmake -S "$root" -B "$bench_build" -G Ninja -DCMAKE_BUILD_TYPE=Release \
        -DPAXLUME_BUILD_BENCH=ON -DPAXLUME_BUILD_TESTS=OFF >/dev/null
fi

bench_driver() {
    cmake --build "$bench_build" --target "$1" --parallel "${PAXLUME_BENCH_JOBS:-$(nproc)}" >/dev/null
    driver="$bench_build/bench/$1"
}

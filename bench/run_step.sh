#!/usr/bin/env bash
# Page steps: bench_run_step (browser::run_step from a worker thread into a child webview of the real
# window) beside bench_run_step_reference (the same steps straight on WebKit's main thread), on one
# virtual display, with fresh XDG folders. The two take turns, ROUNDS times (3 unless set), so that both
# see the same machine. Prints each round, the median of the rounds' ratios, the memory of one idle child
# view, the CPU time of the app while idle, and what the two thread hops of a step cost without WebKit.
# Usage: [ROUNDS=n] [WRAP="perf record -g -o FILE"] bench/run_step.sh BUILD_DIR   (after building
# bench_run_step and bench_run_step_reference; WRAP runs our side, not the reference, under a profiler)
set -euo pipefail
build=$(readlink -f "${1:?usage: bench/run_step.sh BUILD_DIR}")
rounds=${ROUNDS:-3}
root=$(mktemp -d)
trap 'rm -rf "$root"' EXIT
mkdir -p "$root/run" && chmod 700 "$root/run"
export HOME=$root/home XDG_DATA_HOME=$root/data XDG_STATE_HOME=$root/state XDG_CACHE_HOME=$root/cache
export XDG_CONFIG_HOME=$root/config XDG_RUNTIME_DIR=$root/run VELMORAN_FLAVOUR=test
export WEBKIT_DISABLE_SANDBOX_THIS_IS_DANGEROUS=1 LIBGL_ALWAYS_SOFTWARE=1 MESA_SHADER_CACHE_DISABLE=true
cat >"$root/both.sh" <<SH
#!/usr/bin/env bash
set -e
for round in \$(seq 1 $rounds); do
  "$build/bench/bench_run_step_reference" >>"$root/reference.json"
  ${WRAP:-} "$build/bench/bench_run_step" >>"$root/ours.json"
done
SH
chmod +x "$root/both.sh"
xvfb-run -a -s "-screen 0 1600x1200x24 -nolisten tcp" dbus-run-session -- "$root/both.sh" 2>"$root/stderr" ||
  { cat "$root/stderr"; exit 1; }
/usr/bin/python3 - "$root/ours.json" "$root/reference.json" <<'PY'
import json, statistics, sys
def runs(path):
    return [json.loads(line) for line in open(path).read().splitlines() if line.startswith("{")]
ours, ref = runs(sys.argv[1]), runs(sys.argv[2])
ratios = []
for i, (o, r) in enumerate(zip(ours, ref), 1):
    ratios.append(o["p50_us"] / r["p50_us"])
    print(f"round {i}: run_step p50 {o['p50_us']:.1f} us, p99 {o['p99_us']:.1f} us; reference p50 {r['p50_us']:.1f} us, "
          f"p99 {r['p99_us']:.1f} us; p50 ratio {ratios[-1]:.2f}; the reference's loop on our child view, "
          f"taking turns with run_step, p50 {o['loop_p50_us']:.1f} us (run_step / that loop {o['p50_us'] / o['loop_p50_us']:.2f})")
print(f"p50 ratio, median of {len(ratios)} rounds: {statistics.median(ratios):.2f} (target <= 1.20); "
      f"{ours[0]['steps']} steps a round")
last = ours[-1]
print(f"the two thread hops alone (task to main thread and back, no WebKit): p50 {last['hops_p50_us']:.1f} us; "
      f"waited for within the step's time limit: p50 {last['limited_hops_p50_us']:.1f} us")
print(f"one idle child view: {last['idle_view_pss_kib'] / 1024:.1f} MiB PSS (the app's process tree, before and after)")
print(f"idle app with the view open: {last['idle_cpu_ms']:.1f} ms of CPU in {last['idle_ms']:.0f} ms")
PY

#!/usr/bin/env bash
# Page steps: bench_run_step (browser::run_step from a worker thread into a child webview of the real
# window) beside bench_run_step_reference (the same steps straight on WebKit's main thread), on one
# virtual display in the same run, with fresh XDG folders. Prints both, the ratio of their medians, and
# the memory of one idle child view, and what the two thread hops of a step cost without WebKit.
# Usage: bench/run_step.sh BUILD_DIR   (after building bench_run_step and bench_run_step_reference)
set -euo pipefail
build=$(readlink -f "${1:?usage: bench/run_step.sh BUILD_DIR}")
root=$(mktemp -d)
trap 'rm -rf "$root"' EXIT
mkdir -p "$root/run" && chmod 700 "$root/run"
export HOME=$root/home XDG_DATA_HOME=$root/data XDG_STATE_HOME=$root/state XDG_CACHE_HOME=$root/cache
export XDG_CONFIG_HOME=$root/config XDG_RUNTIME_DIR=$root/run VELMORAN_FLAVOUR=test
export WEBKIT_DISABLE_SANDBOX_THIS_IS_DANGEROUS=1 LIBGL_ALWAYS_SOFTWARE=1 MESA_SHADER_CACHE_DISABLE=true
cat >"$root/both.sh" <<SH
#!/usr/bin/env bash
set -e
"$build/bench/bench_run_step_reference" >"$root/reference.json"
"$build/bench/bench_run_step" >"$root/ours.json"
SH
chmod +x "$root/both.sh"
xvfb-run -a -s "-screen 0 1600x1200x24 -nolisten tcp" dbus-run-session -- "$root/both.sh" 2>"$root/stderr" ||
  { cat "$root/stderr"; exit 1; }
/usr/bin/python3 - "$root/ours.json" "$root/reference.json" <<'PY'
import json, sys
ours, ref = (json.loads(open(p).read().strip().splitlines()[-1]) for p in sys.argv[1:3])
print(f"run_step:  p50 {ours['p50_us']:.1f} us  p99 {ours['p99_us']:.1f} us  ({ours['steps']} steps)")
print(f"reference: p50 {ref['p50_us']:.1f} us  p99 {ref['p99_us']:.1f} us  ({ref['steps']} steps)")
print(f"p50 ratio {ours['p50_us'] / ref['p50_us']:.2f} (target <= 1.20)")
print(f"the reference's loop on the main thread against our child view, taking turns with run_step: p50 {ours['loop_p50_us']:.1f} us, "
      f"run_step / that loop {ours['p50_us'] / ours['loop_p50_us']:.2f}")
print(f"the two thread hops alone (task to main thread and back, no WebKit): p50 {ours['hops_p50_us']:.1f} us")
print(f"one idle child view: {ours['idle_view_pss_kib'] / 1024:.1f} MiB PSS (the app's process tree, before and after)")
PY

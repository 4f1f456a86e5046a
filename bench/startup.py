#!/usr/bin/python3
"""Start-up benchmark: from process start to the frontend's first paint, for the product and for
bench_startup_reference (the least WebKitGTK program that shows the same built frontend from plain
files, with the page script but no core behind it), each started 9 times, alternating, on a virtual
display; and the main loop's iterations during each load. So that the reference draws the product's
first screen, it answers the page's calls from a file: before the timed runs the reference is started
once to note the calls its page makes, the real core (velmoran-cli batch, in a data folder as fresh as
the product's first start) answers them, and this is done again with those answers until the page asks
for nothing new. The target: the product's median within 50 ms
of the reference's, and no iteration of its main loop over 16 ms while the page loads.

    bench/startup.py BUILD_DIR [RUNS]

Both programs carry the same load probe (VELMORAN_LOAD_REPORT). It reports, as wall-clock times from
the page itself, the start of the first frame drawn once the page has text, and WebKit's first
contentful paint (PerformanceObserver) where WebKit records one: it records none for a page whose text
is all inside buttons and fields, so the comparison is made on the first of the two, which every load
has.
Not a test: it prints figures and always exits 0 once it has them.
"""
import json
import os
import re
import shutil
import statistics
import subprocess
import sys
import tempfile
import time

SOURCE = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
TARGET_MS = 50
FRAME_MS = 16
# Only a program that never paints makes a run wait this long.
RUN_LIMIT_S = 60
# While the calls are noted, the page is given this long after its first frame with text, for the calls
# it makes as it settles.
SETTLE_S = 1.5
# Rounds of noting calls and answering them; each answers what the answers before it led the page to ask.
ROUNDS = 5
# The core's answers to the calls of one start, all told.
CORE_LIMIT_S = 30
CHANNEL = re.compile(r'"__CHANNEL__:(\d+)"')


def on_display(argv):
    """Re-runs this script on a virtual display of its own, inside one session bus, as the window tests do."""
    if os.environ.get("VELMORAN_BENCH_DISPLAY") == "1":
        return
    if not shutil.which("xvfb-run"):
        sys.exit("startup.py: xvfb-run is missing (scripts/setup installs xvfb)")
    env = dict(os.environ, VELMORAN_BENCH_DISPLAY="1")
    bus = ["dbus-run-session", "--"] if shutil.which("dbus-run-session") else []
    command = ["xvfb-run", "-a", "-s", "-screen 0 1600x1200x24 -nolisten tcp", *bus, sys.executable, *argv]
    sys.exit(subprocess.run(command, env=env).returncode)


def environment(root):
    """A clean HOME and XDG tree per program, kept across its runs like a user's."""
    for name in ("home", "run"):
        os.makedirs(os.path.join(root, name), mode=0o700, exist_ok=True)
    env = dict(os.environ)
    env.update(
        HOME=os.path.join(root, "home"),
        XDG_DATA_HOME=os.path.join(root, "data"),
        XDG_STATE_HOME=os.path.join(root, "state"),
        XDG_CACHE_HOME=os.path.join(root, "cache"),
        XDG_CONFIG_HOME=os.path.join(root, "config"),
        XDG_RUNTIME_DIR=os.path.join(root, "run"),
        VELMORAN_FLAVOUR="test",
        VELMORAN_LOAD_REPORT=os.path.join(root, "load.json"),
        # As in the window tests: no sandbox as root in a container, no GPU on the virtual display.
        WEBKIT_DISABLE_SANDBOX_THIS_IS_DANGEROUS="1",
        LIBGL_ALWAYS_SOFTWARE="1",
        MESA_SHADER_CACHE_DISABLE="true",
    )
    return env


def run_once(command, env, settle_s=0):
    """Starts the program, waits for its load report, ends it; gives (ms to the first frame with text,
    ms to the first contentful paint or None, report)."""
    report = env["VELMORAN_LOAD_REPORT"]
    if os.path.exists(report):
        os.remove(report)
    start_ms = time.time_ns() / 1e6
    process = subprocess.Popen(command, env=env, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
    try:
        deadline = time.monotonic() + RUN_LIMIT_S
        while not os.path.exists(report):
            if process.poll() is not None:
                raise RuntimeError(f"{command[0]} ended with {process.returncode} before it painted")
            if time.monotonic() > deadline:
                raise RuntimeError(f"{command[0]} did not paint within {RUN_LIMIT_S} s")
            time.sleep(0.002)
        with open(report) as f:
            record = json.load(f)
        time.sleep(settle_s)
    finally:
        process.terminate()
        process.wait(30)
    paint = record["contentful_paint_epoch_ms"]
    return record["text_frame_epoch_ms"] - start_ms, None if paint is None else paint - start_ms, record


def core_answers(cli, calls, env):
    """The real core's answers to the calls, in order, as the lines of the reference's answers file."""
    batch = "".join(f"{name} {args}\n" for name, args in calls)
    process = subprocess.Popen([cli, "batch"], env=env, stdin=subprocess.PIPE, stdout=subprocess.PIPE,
                               stderr=subprocess.DEVNULL)
    try:
        out, _ = process.communicate(batch.encode(), timeout=CORE_LIMIT_S)
    except subprocess.TimeoutExpired:
        # A call that waits on something the page never does holds up the rest: they stay unanswered.
        process.kill()
        out, _ = process.communicate()
    compact = dict(separators=(",", ":"), ensure_ascii=False)
    messages = {}  # call's number: [(channel's place in the call, message)]
    replies = {}  # call's number: (status, body)
    # A channel's messages come before its call's reply, and the calls are made one after another: a
    # message goes to the earliest call not yet answered that names its channel.
    pending = {}
    for number, (_, args) in enumerate(calls, 1):
        for place, channel in enumerate(CHANNEL.findall(args)):
            pending.setdefault(int(channel), []).append((number, place))
    for text in out.decode("utf-8", "replace").splitlines():
        try:
            line = json.loads(text)
        except ValueError:
            continue
        if "channel" in line:
            owners = [o for o in pending.get(line["channel"], []) if o[0] not in replies]
            if owners:
                number, place = owners[0]
                messages.setdefault(number, []).append((place, json.dumps(line["message"], **compact)))
        elif "reply" in line:
            replies[line["line"]] = (200, json.dumps(line["reply"], **compact))
        elif "error" in line:
            replies[line["line"]] = (400, json.dumps(line["error"], **compact))
    lines = []
    for number, (name, args) in enumerate(calls, 1):
        if number not in replies:
            continue  # an answer in bytes, or none: the reference refuses it
        lines.append(f"C\t{name}\t{args}")
        lines += [f"M\t{place}\t{message}" for place, message in messages.get(number, [])]
        lines.append("R\t%d\t%s" % replies[number])
    return lines, len(replies)


def answer_file(build, command, root):
    """Notes the reference page's calls and has the core answer them, round after round, until the page
    asks for nothing new; gives the answers file's path and (calls answered, calls made)."""
    os.makedirs(root, exist_ok=True)
    path = os.path.join(root, "answers.tsv")
    record = os.path.join(root, "calls.tsv")
    open(path, "w").close()
    calls, answered = [], 0
    for round in range(ROUNDS):
        if os.path.exists(record):
            os.remove(record)
        run_once([*command, "--answers", path, "--record", record],
                 environment(os.path.join(root, f"noting-{round}")), SETTLE_S)
        now = []
        if os.path.exists(record):
            with open(record, encoding="utf-8") as f:
                now = [tuple(line.rstrip("\n").split("\t", 1)) for line in f if "\t" in line]
        # The channels' ids are the page's count of them, which the answers may change.
        if [(n, CHANNEL.sub("", a)) for n, a in now] == [(n, CHANNEL.sub("", a)) for n, a in calls]:
            break
        calls = now
        lines, answered = core_answers(os.path.join(build, "velmoran-cli"), calls,
                                       environment(os.path.join(root, f"core-{round}")))
        with open(path, "w", encoding="utf-8") as f:
            f.write("".join(line + "\n" for line in lines))
    return path, (answered, len(calls))


def main():
    on_display(sys.argv)
    if len(sys.argv) not in (2, 3):
        sys.exit(__doc__)
    build = os.path.abspath(sys.argv[1])
    runs = int(sys.argv[2]) if len(sys.argv) == 3 else 9
    programs = {
        "velmoran": [os.path.join(build, "velmoran")],
        "reference": [os.path.join(build, "bench", "bench_startup_reference"), os.path.join(build, "frontend", "dist"),
                      os.path.join(SOURCE, "src", "framework", "gtk", "bridge.js")],
    }
    root = tempfile.mkdtemp(prefix="velmoran-startup-")
    try:
        answers, (answered, asked) = answer_file(build, programs["reference"], os.path.join(root, "answers"))
        print(f"startup.py: the reference answers {answered} of the {asked} calls its page made, "
              f"as the core answered them", file=sys.stderr)
        programs["reference"] += ["--answers", answers]
        envs = {name: environment(os.path.join(root, name)) for name in programs}
        # The first start of each builds its store, font and web caches; it is not what users wait for.
        for name, command in programs.items():
            run_once(command, envs[name])
        results = {name: [] for name in programs}
        for i in range(runs):
            order = list(programs) if i % 2 == 0 else list(reversed(programs))
            for name in order:
                results[name].append(run_once(programs[name], envs[name]))
    finally:
        shutil.rmtree(root, ignore_errors=True)

    load = ", ".join(f"{x:.1f}" for x in os.getloadavg())
    print(f"from process start, {runs} runs each, alternating (ms); load average {load} on {os.cpu_count()} cores")
    print(f"{'program':<10} {'first frame with text':>30} {'first contentful paint':>30}")
    print(f"{'':<10} {'median':>10}{'min':>10}{'max':>10} {'median':>10}{'runs with one':>20}")
    medians = {}
    for name, samples in results.items():
        frames = [f for f, _, _ in samples]
        paints = [p for _, p, _ in samples if p is not None]
        medians[name] = statistics.median(frames)
        paint = f"{statistics.median(paints):10.1f}" if paints else f"{'none':>10}"
        print(f"{name:<10} {medians[name]:10.1f}{min(frames):10.1f}{max(frames):10.1f} {paint}{len(paints):>20}")
    gap = medians["velmoran"] - medians["reference"]
    verdict = "met" if gap <= TARGET_MS else "NOT met"
    print(f"velmoran - reference, first frame with text: {gap:+.1f} ms (target <= +{TARGET_MS} ms: {verdict})")

    print(f"main loop until the page had loaded and drawn text")
    print(f"{'program':<10} {'longest iteration median / max (ms)':>38} {f'over {FRAME_MS} ms':>14} "
          f"{'before the loop, median (ms)':>30}")
    for name, samples in results.items():
        longest = [r["longest_iteration_ms"] for _, _, r in samples]
        over = sum(r["iterations_over_16ms"] for _, _, r in samples)
        before = [r["before_loop_ms"] for _, _, r in samples]
        print(f"{name:<10} {statistics.median(longest):28.1f} / {max(longest):7.1f} {over:>8} in {runs} "
              f"{statistics.median(before):30.1f}")
    print(f"iterations over {FRAME_MS} ms, per load: [ms after the loop's first iteration: length in ms]")
    for name, samples in results.items():
        loads = ["[" + ", ".join(f"{start:.0f}: {length:.0f}" for start, length in r["long_iterations"]) + "]"
                 for _, _, r in samples]
        print(f"{name:<10} {' '.join(loads)}")


if __name__ == "__main__":
    main()

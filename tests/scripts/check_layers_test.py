#!/usr/bin/python3
"""The layer check on a copy of src/: it passes as the tree is, and each planted include either fails
with the file, the line and the rule, or (the allowed ones) still passes."""
import os
import shutil
import subprocess
import sys
import tempfile

CHECK = sys.argv[1]
SRC = os.path.join(os.path.dirname(os.path.abspath(CHECK)), "..", "src")

# (name, file to plant in, include, the words the failure must carry, or None when it is allowed)
CASES = [
    ("domain reaches into commands", "cloud/chat.cpp", "commands/cloud.h",
     "never includes commands/"),
    ("base includes ours", "base/hex.cpp", "json/value.h", "base/ includes nothing of ours"),
    ("domain takes the whole app", "store/store.cpp", "framework/app.h", "never framework/app.h"),
    ("commands reach the window host", "commands/cloud.cpp", "framework/gtk/window_host.h",
     "never includes the window host"),
    ("commands reach the shell", "commands/local.cpp", "lib/setup.h", "never lib/"),
    ("framework reaches the domain", "framework/app.cpp", "store/store.h", "framework/ includes only"),
    ("a foundation reaches up", "http/client.cpp", "cloud/connections.h", "http/ includes only"),
    ("no such header", "runtime/server.cpp", "runtime/gone.h", "names no file of src/"),
    ("the framework face is open to the domain", "cloud/chat.cpp", "framework/clock.h", None),
    ("the shell may include anything", "lib/drops.cpp", "framework/gtk/window_host.h", None),
    ("a folder includes its own", "runtime/server.cpp", "runtime/runtime.h", None),
]


def run(src):
    return subprocess.run([CHECK, src], capture_output=True, text=True)


def main():
    failures = []
    with tempfile.TemporaryDirectory() as tmp:
        clean = os.path.join(tmp, "src")
        shutil.copytree(SRC, clean)
        out = run(clean)
        if out.returncode != 0:
            failures.append(f"the tree as it is: exit {out.returncode}\n{out.stdout}{out.stderr}")
        for name, file, include, words in CASES:
            work = os.path.join(tmp, "case")
            shutil.rmtree(work, ignore_errors=True)
            shutil.copytree(SRC, work)
            path = os.path.join(work, file)
            with open(path, encoding="utf-8") as f:
                lines = f.read().split("\n")
            lines.insert(1, f'#include "{include}"')  # line 2, after the file's own header
            with open(path, "w", encoding="utf-8") as f:
                f.write("\n".join(lines))
            out = run(work)
            if words is None:
                if out.returncode != 0:
                    failures.append(f"{name}: refused an allowed include\n{out.stdout}")
                continue
            expected_start = f'{file}:2: '
            if out.returncode != 1:
                failures.append(f"{name}: exit {out.returncode}, not 1\n{out.stdout}")
            elif not any(l.startswith(expected_start) and words in l for l in out.stdout.splitlines()):
                failures.append(f"{name}: no line starting {expected_start!r} with {words!r}\n{out.stdout}")
    for f in failures:
        print("FAIL:", f)
    print(f"{len(CASES) + 1 - len(failures)} of {len(CASES) + 1} cases passed")
    return 1 if failures else 0


if __name__ == "__main__":
    sys.exit(main())

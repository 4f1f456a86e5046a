#!/usr/bin/python3
"""velmoran-cli itself, on fresh data folders, for the hardware probe, the storage usage and the MLX gate.

    local_tool.py probe|storage|mlx|models|image VELMORAN_CLI

probe    hardware_probe's keys in order, freeDiskBytes beside os.statvfs, the models folder made, the
         stub graphics tools found first on PATH (the machine's own are never reached).
storage  storage_usage over generated data folders beside a model of its rules built on os.lstat.
mlx      mlx_supported, and mlx_ensure's one event, its exit and the refusals of kinds that are none.
models   the refusals a tool that pins no hosts can show: model_download of another host's address,
         model_delete of an id with "/", model_cancel of an unknown id, hf_gguf_header's naming rule.
image    the image engine as shipped: image_engine_ensure refuses the committed catalogue's unpinned
         archive with one "failed" event, and image_server_start finds no engine installed.

Prints "N passed, N failed" and exits non-zero when a check failed.
"""
import json
import os
import shutil
import stat
import subprocess
import sys
import tempfile

from tally import check, summary

APP_ID = "com.velmoran.app"
GATE = "MLX models need a Mac with Apple Silicon and macOS 14 (Sonoma) or newer."
# freeDiskBytes is read a moment before os.statvfs: other writers on the disk may move it meanwhile.
DISK_SLACK = 64 << 20

class Folders:
    """A fresh HOME and XDG folders, as on a machine where the tool never ran."""

    def __init__(self, root, path_first=None):
        self.root = root
        self.env = {k: v for k, v in os.environ.items()
                    if k not in ("DBUS_SESSION_BUS_ADDRESS", "DISPLAY", "WAYLAND_DISPLAY")}
        for name, sub in (("HOME", "home"), ("XDG_DATA_HOME", "data"), ("XDG_CONFIG_HOME", "config"),
                          ("XDG_CACHE_HOME", "cache"), ("XDG_STATE_HOME", "state"),
                          ("XDG_RUNTIME_DIR", "run")):
            os.makedirs(os.path.join(root, sub), exist_ok=True)
            self.env[name] = os.path.join(root, sub)
        os.chmod(os.path.join(root, "run"), 0o700)
        if path_first:
            self.env["PATH"] = path_first + ":" + self.env.get("PATH", "/usr/bin:/bin")

    @property
    def data(self):
        return os.path.join(self.root, "data", APP_ID)


def invoke(cli, folders, name, payload=None, events=False):
    args = [cli, "invoke", name]
    if payload is not None:
        args.append(payload)
    if events:
        args.append("--events")
    done = subprocess.run(args, env=folders.env, stdin=subprocess.DEVNULL, capture_output=True, timeout=120)
    return done.returncode, done.stdout.decode(), done.stderr.decode()


def storage_with_model(cli, folders):
    """storage_usage through `velmoran-cli batch`, and the model taken while the tool still runs, so the
    store's own files are measured in the same state by both."""
    tool = subprocess.Popen([cli, "batch"], env=folders.env, stdin=subprocess.PIPE, stdout=subprocess.PIPE,
                            stderr=subprocess.PIPE)
    try:
        tool.stdin.write(b"storage_usage {}\n")
        tool.stdin.flush()
        line = tool.stdout.readline().decode()
        expected = measure(folders.data)
    finally:
        tool.stdin.close()
        tool.wait(timeout=120)
    answer = json.loads(line) if line.startswith("{") else {}
    return answer.get("reply"), expected, answer.get("error", line)


def ordered(text):
    return json.loads(text, object_pairs_hook=lambda pairs: pairs)


# ---- probe ------------------------------------------------------------------------------------------

STUBS = {
    "nvidia-smi": '#!/bin/sh\nif [ $# -eq 0 ]; then printf "  NVIDIA-SMI 550.54\\n\\n"; '
                  'else printf "NVIDIA L4, 23034, 8.9\\n"; fi\n',
    "vulkaninfo": '#!/bin/sh\nprintf "\\nVulkan Instance Version: 1.3.239\\n"\n',
}


def first_model_name():
    try:
        with open("/proc/cpuinfo", encoding="utf-8", errors="replace") as f:
            block = f.read().strip().split("\n\n")[0]
    except OSError:
        return None
    for line in block.splitlines():
        key, _, value = line.partition(":")
        if key.strip() == "model name":
            return value.strip() or None
    return None


def probe_suite(cli, root):
    stubs = os.path.join(root, "stubs")
    os.makedirs(stubs)
    for name, body in STUBS.items():
        path = os.path.join(stubs, name)
        with open(path, "w") as f:
            f.write(body)
        os.chmod(path, 0o755)
    folders = Folders(os.path.join(root, "home"), path_first=stubs)
    models = os.path.join(folders.data, "models")
    check(not os.path.exists(models), "no models folder before the probe")

    code, out, err = invoke(cli, folders, "hardware_probe")
    check(code == 0, "hardware_probe replied: %r" % err)
    if code != 0:
        return
    probe = ordered(out)
    keys = [k for k, _ in probe]
    check(keys == ["platform", "arch", "threads", "totalMemoryBytes", "freeDiskBytes", "cpuBrand", "linux"],
          "keys in order: %r" % keys)
    values = dict(probe)
    check(values["platform"] == "linux", "platform linux")
    check(values["arch"] == {"x86_64": "x64", "aarch64": "arm64"}.get(os.uname().machine), "arch")
    check(values["threads"] == os.sysconf("SC_NPROCESSORS_ONLN"), "threads %r" % values["threads"])
    physical = os.sysconf("SC_PHYS_PAGES") * os.sysconf("SC_PAGE_SIZE")
    check(abs(values["totalMemoryBytes"] - physical) < os.sysconf("SC_PAGE_SIZE") * 2,
          "totalMemoryBytes %r beside %r" % (values["totalMemoryBytes"], physical))
    check(os.path.isdir(models), "the models folder exists afterwards")
    st = os.statvfs(models)
    free = st.f_bavail * st.f_frsize
    check(isinstance(values["freeDiskBytes"], int) and abs(values["freeDiskBytes"] - free) <= DISK_SLACK,
          "freeDiskBytes %r beside os.statvfs %r" % (values["freeDiskBytes"], free))
    check(values["cpuBrand"] == first_model_name(), "cpuBrand %r" % values["cpuBrand"])
    found = values["linux"]
    check([k for k, _ in found] == ["cpuinfo", "nvidiaList", "nvidiaHeader", "drm", "vulkan"],
          "linux keys in order: %r" % found)
    found = dict(found)
    check(found["nvidiaList"] == "NVIDIA L4, 23034, 8.9", "nvidiaList %r" % found["nvidiaList"])
    check(found["nvidiaHeader"] == "NVIDIA-SMI 550.54", "nvidiaHeader %r" % found["nvidiaHeader"])
    check(found["vulkan"] == "Vulkan Instance Version: 1.3.239", "vulkan %r" % found["vulkan"])
    check("windows" not in values and "gpuWorkingSetBytes" not in values, "no other platform's members")


# ---- storage ----------------------------------------------------------------------------------------

def path_size(path):
    """The walk's rules on os.lstat: links never followed, folders summed without their own size."""
    try:
        st = os.lstat(path)
    except OSError:
        return 0
    if not stat.S_ISDIR(st.st_mode):
        return st.st_size
    try:
        names = os.listdir(path)
    except OSError:
        return 0
    return sum(path_size(os.path.join(path, name)) for name in names)


def measure(folder):
    folder = os.fsencode(folder)
    try:
        names = os.listdir(folder)
    except OSError:
        return []
    pairs = []
    for name in names:
        path = os.path.join(folder, name)
        if name == b"models" and stat.S_ISDIR(os.lstat(path).st_mode):
            try:
                inside = os.listdir(path)
            except OSError:
                continue
            for model in inside:
                pairs.append(["models/" + model.decode("utf-8", "replace"), path_size(os.path.join(path, model))])
        else:
            pairs.append([name.decode("utf-8", "replace"), path_size(path)])
    return pairs


def write(path, size):
    os.makedirs(os.path.dirname(path), exist_ok=True)
    with open(path, "wb") as f:
        f.write(b"v" * size)


def example(data, outside):
    write(os.path.join(data, "models", "qwen2.5-7b", "qwen2.5-7b-q4_k_m.gguf"), 4096)
    write(os.path.join(data, "models", "qwen2.5-7b", "model.json"), 70)
    write(os.path.join(data, "models", "phi-4", "sub", "phi-4.gguf"), 3000)
    write(os.path.join(data, "logs", "chat-server.log"), 1234)
    write(os.path.join(data, "logs", "old.log"), 99)
    write(os.path.join(data, "config.json"), 17)


def empty_models(data, outside):
    os.makedirs(os.path.join(data, "models"))
    write(os.path.join(data, "notes.txt"), 5)


def file_named_models(data, outside):
    write(os.path.join(data, "models"), 321)


def capital_models(data, outside):
    write(os.path.join(data, "Models", "a", "a.gguf"), 600)
    write(os.path.join(data, "Models", "b.gguf"), 50)


def link_to_large(data, outside):
    large = os.path.join(outside, "large")
    for i in range(4):
        write(os.path.join(large, "part-%d.bin" % i), 1 << 20)
    os.makedirs(os.path.join(data, "models", "real"))
    write(os.path.join(data, "models", "real", "r.gguf"), 10)
    os.symlink(large, os.path.join(data, "models", "linked"))
    os.symlink(large, os.path.join(data, "large-link"))
    write(os.path.join(data, b"\xffodd".decode("utf-8", "surrogateescape")), 3)


CASES = [("example", example), ("empty models", empty_models), ("file named models", file_named_models),
         ("Models folder", capital_models), ("link to a large folder", link_to_large)]


def storage_suite(cli, root):
    for number, (name, make) in enumerate(CASES):
        folders = Folders(os.path.join(root, "case-%d" % number))
        outside = os.path.join(root, "outside-%d" % number)
        os.makedirs(folders.data)
        os.makedirs(outside)
        make(folders.data, outside)
        got, expected, err = storage_with_model(cli, folders)
        check(got is not None, "%s: storage_usage replied: %r" % (name, err))
        if got is None:
            continue
        check(got == expected, "%s: %r beside the model's %r" % (name, got, expected))
        names = [n for n, _ in got]
        if name == "example":
            ours = [n for n in names if n in ("models/qwen2.5-7b", "models/phi-4", "logs", "config.json")]
            check(len(ours) == 4 and "models" not in names, "%s: the four pairs %r" % (name, names))
        if name == "empty models":
            check(not any(n.startswith("models") for n in names), "%s: no models pair %r" % (name, names))
        if name == "file named models":
            check(["models", 321] in got, "%s: %r" % (name, got))
        if name == "Models folder":
            check(["Models", 650] in got, "%s: %r" % (name, got))
        if name == "link to a large folder":
            link = len(os.path.join(outside, "large").encode())
            check(["models/linked", link] in got and ["large-link", link] in got, "%s: %r" % (name, got))
            check("\ufffdodd" in names, "%s: the name that is not UTF-8 is repaired: %r" % (name, names))

    folders = Folders(os.path.join(root, "fresh"))
    got, expected, err = storage_with_model(cli, folders)
    check(got is not None and got == expected, "a fresh data folder: %r beside %r (%r)" % (got, expected, err))


# ---- mlx --------------------------------------------------------------------------------------------

def mlx_suite(cli, root):
    folders = Folders(os.path.join(root, "home"))
    code, out, err = invoke(cli, folders, "mlx_supported")
    check((code, out) == (0, "false\n"), "mlx_supported: %r %r %r" % (code, out, err))
    event = {"event": "runtime-progress",
             "payload": {"backend": "mlx", "phase": "failed", "receivedBytes": 0, "totalBytes": None,
                         "error": GATE}}
    for payload in ('{"kind":"text"}', '{"kind":{"vision":null}}'):
        code, out, err = invoke(cli, folders, "mlx_ensure", payload, events=True)
        lines = out.splitlines()
        check(code == 1, "%s: exit code %r" % (payload, code))
        check(len(lines) == 1 and ordered(lines[0]) == ordered(json.dumps(event)),
              "%s: one event %r" % (payload, lines))
        check(err == GATE + "\n", "%s: the gate sentence %r" % (payload, err))
        check(not os.path.exists(os.path.join(folders.data, "runtime")), "%s: no runtime folder" % payload)
    refusals = {
        '{"kind":"Text"}': "unknown variant `Text`, expected `text` or `vision`",
        '{"kind":{}}': "invalid value: map, expected map with a single key",
    }
    for payload, cause in refusals.items():
        code, out, err = invoke(cli, folders, "mlx_ensure", payload, events=True)
        check((code, out) == (1, ""), "%s: refused without an event: %r %r" % (payload, code, out))
        check(err == "invalid args `kind` for command `mlx_ensure`: %s\n" % cause, "%s: %r" % (payload, err))


def models_suite(cli, root):
    folders = Folders(os.path.join(root, "home"))
    url = "https://huggingface.co.example/org/repo/resolve/main/a.gguf"
    download = json.dumps({"request": {"modelId": "m", "files": [{"name": "a.gguf", "url": url,
                                                                   "sizeBytes": 1}]}})
    cases = [
        ("model_download", download, 1, "", "downloads are only allowed from huggingface.co: %s\n" % url),
        ("model_delete", '{"modelId":"a/b"}', 1, "", "invalid model id\n"),
        ("model_cancel", '{"modelId":"unknown"}', 0, "null\n", ""),
        ("hf_gguf_header", '{"repo":"org","path":"m.gguf"}', 1, "", "invalid model file\n"),
    ]
    for name, payload, want_code, want_out, want_err in cases:
        code, out, err = invoke(cli, folders, name, payload)
        check((code, out, err) == (want_code, want_out, want_err), "%s: %r %r %r" % (name, code, out, err))
    check(not os.path.exists(os.path.join(folders.data, "models", "m")), "no model folder made")


def image_suite(cli, root):
    folders = Folders(os.path.join(root, "home"))
    name = "sd-master-a1ded76-bin-linux-cpu-x64.zip"
    sentence = "The image engine file %s isn't one this version knows; update the app." % name
    event = {"event": "image-engine-progress",
             "payload": {"backend": "cpu", "phase": "failed", "receivedBytes": 0, "totalBytes": None,
                         "error": sentence}}
    code, out, err = invoke(cli, folders, "image_engine_ensure", '{"backend":"cpu"}', events=True)
    lines = out.splitlines()
    check(code == 1, "image_engine_ensure: exit code %r" % code)
    check(len(lines) == 1 and ordered(lines[0]) == ordered(json.dumps(event)), "one event %r" % lines)
    check(err == sentence + "\n", "the unknown-archive sentence %r" % err)
    start = json.dumps({"request": {"modelId": "m", "backend": "cpu",
                                    "files": [{"role": "diffusion", "name": "m.gguf"}]}})
    code, out, err = invoke(cli, folders, "image_server_start", start)
    check((code, out, err) == (1, "", "The image engine isn't installed yet\n"),
          "image_server_start: %r %r %r" % (code, out, err))
    code, out, err = invoke(cli, folders, "image_server_running")
    check((code, out) == (0, "null\n"), "image_server_running: %r %r %r" % (code, out, err))


def main():
    suite, cli = sys.argv[1], sys.argv[2]
    root = tempfile.mkdtemp(prefix="velmoran-local-tool-")
    try:
        suites = {"probe": probe_suite, "storage": storage_suite, "mlx": mlx_suite, "models": models_suite,
                  "image": image_suite}
        suites[suite](cli, root)
    finally:
        shutil.rmtree(root, ignore_errors=True)
    return summary()


if __name__ == "__main__":
    sys.exit(main())

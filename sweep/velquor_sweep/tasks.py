"""What a Dask worker runs: one task is velquor-replay's batch mode over one
recorded day for a batch of variants.

This module uses nothing but the standard library and is sent to the workers
with the task (pickled by value), so a worker needs only Debian's Dask
packages, the replay program and the recordings (on shared storage, or sent
by the sweep once per worker).
"""

import ctypes
import hashlib
import json
import os
import socket
import subprocess
import sys
import tempfile
import time
import types


def _worker_state():
    """What lasts for the worker process's life: the replay programs whose build
    was checked, and the recordings whose digest was checked (by path, size and
    change time). A function sent by value gets fresh globals with every task,
    so this is kept in a module of its own in sys.modules."""
    state = sys.modules.get("velquor_sweep_worker_state")
    if state is None:
        state = types.ModuleType("velquor_sweep_worker_state")
        state.builds, state.digests = {}, {}
        sys.modules[state.__name__] = state
    return state


def file_digest(path):
    """The sha256 of a file's bytes, as hex."""
    h = hashlib.sha256()
    with open(path, "rb") as f:
        while True:
            block = f.read(1 << 20)
            if not block:
                return h.hexdigest()
            h.update(block)


def replay_version(replay):
    """The first line `velquor-replay --version` prints ("velquor-replay build N")."""
    try:
        done = subprocess.run([replay, "--version"], capture_output=True, text=True, timeout=60)
    except OSError as e:
        raise RuntimeError("%s cannot be started: %s" % (replay, e.strerror or e))
    line = done.stdout.strip().splitlines()[0] if done.stdout.strip() else ""
    if done.returncode != 0 or not line.startswith("velquor-replay build "):
        raise RuntimeError("%s --version did not name its build (exit %d): %s"
                           % (replay, done.returncode, (done.stderr or done.stdout).strip()[:300]))
    return line


def _die_with_parent():
    """A function for the replay's child process to call before it starts: the
    replay gets SIGKILL when the worker that started it dies (a killed worker's
    task runs again elsewhere; its replay must not go on in the background).
    libc is loaded here, in the worker, not in the child after the fork."""
    try:
        prctl = ctypes.CDLL(None, use_errno=True).prctl
    except (OSError, AttributeError):
        return None
    return lambda: prctl(1, 9)  # PR_SET_PDEATHSIG, SIGKILL


def _local_copy(digest, data):
    """A recording sent by the sweep, kept once per machine under the temp folder."""
    folder = os.path.join(tempfile.gettempdir(), "velquor-sweep-%d" % os.getuid())
    os.makedirs(folder, mode=0o700, exist_ok=True)
    path = os.path.join(folder, digest + ".jsonl.zst")
    if not os.path.exists(path):
        fd, tmp = tempfile.mkstemp(dir=folder, suffix=".part")
        with os.fdopen(fd, "wb") as f:
            f.write(data)
        os.replace(tmp, path)
    return path


def _shared_path(path, digest):
    """The recording at its path on shared storage, once checked to be the sweep's."""
    try:
        st = os.stat(path)
    except OSError:
        raise RuntimeError("recording %s is not readable on %s (put the recordings on shared storage "
                           "at the same path, or give --send-recordings)" % (path, socket.gethostname()))
    key = (path, st.st_size, st.st_mtime_ns)
    state = _worker_state()
    if key not in state.digests:
        state.digests[key] = file_digest(path)
    if state.digests[key] != digest:
        raise RuntimeError("recording %s on %s is not the file the sweep read (its sha256 differs)"
                           % (path, socket.gethostname()))
    return path


def run_batch(replay, build, recording, digest, data, base_rules, variants):
    """Runs velquor-replay's batch mode over one recording for `variants` (a list
    of variant objects, each with its "id"). `recording` is the path on shared
    storage, or None when `data` holds the recording's bytes. Returns
    {"host", "seconds", "lines"}: one summary line (text) per variant, in order.
    Raises RuntimeError with the reason when the replay cannot run."""
    started = time.monotonic()
    state = _worker_state()
    if replay not in state.builds:
        state.builds[replay] = replay_version(replay)
    if state.builds[replay] != build:
        raise RuntimeError("%s on %s is \"%s\", the sweep's is \"%s\": run the same build everywhere"
                           % (replay, socket.gethostname(), state.builds[replay], build))
    path = _local_copy(digest, data) if recording is None else _shared_path(recording, digest)
    with tempfile.TemporaryDirectory(prefix="velquor-sweep-task-") as work:
        args = [replay, path]
        if base_rules is not None:
            rules_file = os.path.join(work, "rules.json")
            with open(rules_file, "w", encoding="utf-8") as f:
                f.write(base_rules)
            args += ["--rules", rules_file]
        variants_file = os.path.join(work, "variants.jsonl")
        with open(variants_file, "w", encoding="utf-8") as f:
            for v in variants:
                f.write(json.dumps(v, sort_keys=True, separators=(",", ":"), ensure_ascii=False) + "\n")
        args += ["--variants", variants_file, "--jobs", "1"]
        done = subprocess.run(args, capture_output=True, text=True, cwd=work,
                              preexec_fn=_die_with_parent())
    if done.returncode != 0:
        raise RuntimeError("velquor-replay on %s exited with %d: %s"
                           % (os.path.basename(recording or digest), done.returncode, done.stderr.strip()[-2000:]))
    lines = [line for line in done.stdout.splitlines() if line.strip()]
    ids = []
    for line in lines:
        try:
            ids.append(json.loads(line).get("id"))
        except (ValueError, AttributeError):
            raise RuntimeError("velquor-replay printed a line that is not a summary: %s" % line[:300])
    if ids != [v["id"] for v in variants]:
        raise RuntimeError("velquor-replay answered variants %s for %s" % (ids, [v["id"] for v in variants]))
    return {"host": socket.gethostname(), "seconds": time.monotonic() - started, "lines": lines}

"""velquor-sweep end to end: the real sweep program, velquor-replay's batch
mode, velquor-vendor and Dask (a local cluster, and dask-scheduler with
dask-worker processes on loopback) over days exported from the sandbox.

VELQUOR_BINARY_DIR names the build folder holding velquor-replay,
velquor-sandbox and velquor-vendor (default: build/normal of the source tree).
"""

import csv
import io
import json
import os
import re
import shutil
import signal
import subprocess
import sys
import tempfile
import threading
import time
import unittest
import warnings

SWEEP_DIR = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
SOURCE_DIR = os.path.dirname(SWEEP_DIR)
BINARY_DIR = os.environ.get("VELQUOR_BINARY_DIR", os.path.join(SOURCE_DIR, "build", "normal"))
SWEEP = os.path.join(SWEEP_DIR, "velquor-sweep")
REPLAY = os.path.join(BINARY_DIR, "velquor-replay")
SANDBOX = os.path.join(BINARY_DIR, "velquor-sandbox")
VENDOR = os.path.join(BINARY_DIR, "velquor-vendor")
RULES = os.path.join(SOURCE_DIR, "maker", "rules", "sandbox_rules.json")
DASK_BIN = os.path.dirname(os.path.realpath(sys.executable))  # Debian's dask-scheduler and dask-worker

# Three days of the sandbox's world, half an hour each, a day apart.
DAY_STARTS = (1780000000, 1780086400, 1780172800)

TMP = None
DAYS = None


def setUpModule():
    global TMP, DAYS
    # Debian's tornado warns about its own use by Dask's client.
    warnings.filterwarnings("ignore", category=DeprecationWarning, module="tornado")
    TMP = tempfile.mkdtemp(prefix="velquor-sweep-test-")
    DAYS = os.path.join(TMP, "days")
    os.makedirs(DAYS)
    exports = [subprocess.Popen([SANDBOX, "--export-recording", os.path.join(DAYS, "day%d.jsonl.zst" % (i + 1)),
                                 "--hours", "0.5", "--start", str(start)], stdout=subprocess.DEVNULL)
               for i, start in enumerate(DAY_STARTS)]
    for p in exports:
        if p.wait() != 0:
            raise RuntimeError("velquor-sandbox --export-recording failed")


def tearDownModule():
    shutil.rmtree(TMP, ignore_errors=True)


GRID = """
rules = "{rules}"
recordings = ["{days}/*.jsonl.zst"]

[search]
method = "grid"
batch = 2

[objective]
figure = "TOTAL.pnl"
goal = "maximise"

[split]
held_out = 1

[parameters]
bet = [5, 20]

[parameters.rules]
"crypto.lo" = [0.6, 0.8]
"""


def write_sweep(name, text):
    path = os.path.join(TMP, name)
    with open(path, "w") as f:
        f.write(text.format(rules=RULES, days=DAYS))
    return path


def sweep_args(sweep_file, out, *more):
    return [SWEEP, sweep_file, "--out", out, "--replay", REPLAY, "--vendor", VENDOR] + list(more)


class Run:
    """velquor-sweep running, its standard error read line by line as it comes."""

    def __init__(self, args):
        self.proc = subprocess.Popen(args, stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True,
                                     start_new_session=True)
        self.err_lines = []
        self.out = ""
        self.lock = threading.Condition()
        self.reader = threading.Thread(target=self._read, daemon=True)
        self.reader.start()

    def _read(self):
        for line in self.proc.stderr:
            with self.lock:
                self.err_lines.append(line)
                self.lock.notify_all()

    def wait_for(self, pattern, timeout=300):
        """The first match of `pattern` in standard error, waiting for it."""
        deadline = time.monotonic() + timeout
        with self.lock:
            while True:
                for line in self.err_lines:
                    m = re.search(pattern, line)
                    if m:
                        return m
                if self.proc.poll() is not None and not self.reader.is_alive():
                    raise AssertionError("the sweep ended without printing %r:\n%s" % (pattern, "".join(self.err_lines)))
                left = deadline - time.monotonic()
                if left <= 0:
                    raise AssertionError("no %r in %d s:\n%s" % (pattern, timeout, "".join(self.err_lines)))
                self.lock.wait(min(left, 1))

    def finish(self, timeout=600):
        self.out = self.proc.stdout.read()
        self.proc.stdout.close()
        code = self.proc.wait(timeout)
        self.reader.join(10)
        self.proc.stderr.close()
        return code

    @property
    def err(self):
        return "".join(self.err_lines)


def run_sweep(args, timeout=600):
    r = Run(args)
    code = r.finish(timeout)
    return code, r.out, r.err


def read(path):
    with open(path, "rb") as f:
        return f.read()


class DaskCluster:
    """dask-scheduler and two dask-worker processes on loopback, each in its
    own process group (a worker's group killed is a machine lost)."""

    def __init__(self, folder, workers=2):
        self.folder = folder
        self.scheduler_file = os.path.join(folder, "scheduler.json")
        self.log = log = open(os.path.join(folder, "dask.log"), "w")
        self.scheduler = subprocess.Popen(
            [os.path.join(DASK_BIN, "dask-scheduler"), "--host", "127.0.0.1", "--port", "0", "--no-dashboard",
             "--scheduler-file", self.scheduler_file], stdout=log, stderr=log, start_new_session=True)
        deadline = time.monotonic() + 60
        while not os.path.exists(self.scheduler_file):
            if time.monotonic() > deadline or self.scheduler.poll() is not None:
                raise RuntimeError("dask-scheduler did not start")
            time.sleep(0.2)
        time.sleep(0.2)
        with open(self.scheduler_file) as f:
            self.address = json.load(f)["address"]
        self.workers = [subprocess.Popen(
            [os.path.join(DASK_BIN, "dask-worker"), self.address, "--host", "127.0.0.1", "--nthreads", "1",
             "--no-dashboard", "--name", "w%d" % i, "--local-directory", os.path.join(folder, "w%d" % i)],
            stdout=log, stderr=log, start_new_session=True) for i in range(workers)]
        from distributed import Client
        with Client(self.address, timeout="30s") as c:
            c.wait_for_workers(workers, timeout=60)

    def processing(self):
        """Worker name -> the number of tasks it is running."""
        from distributed import Client
        with Client(self.address, timeout="30s") as c:
            info = c.scheduler_info()["workers"]
            busy = c.processing()
        return {info[addr]["name"]: len(keys) for addr, keys in busy.items() if addr in info}

    def kill_worker(self, name):
        i = int(name[1:])
        os.killpg(self.workers[i].pid, signal.SIGKILL)
        self.workers[i].wait()

    def close(self):
        for p in self.workers + [self.scheduler]:
            if p.poll() is None:
                os.killpg(p.pid, signal.SIGTERM)
        for p in self.workers + [self.scheduler]:
            try:
                p.wait(20)
            except subprocess.TimeoutExpired:
                os.killpg(p.pid, signal.SIGKILL)
                p.wait()
        self.log.close()


def rows(csv_bytes):
    return list(csv.DictReader(io.StringIO(csv_bytes.decode())))


class GridSweep(unittest.TestCase):
    """One grid sweep run several ways; every way gives the same results.csv."""

    reference = None  # results.csv of the sweep on a local cluster

    @classmethod
    def setUpClass(cls):
        cls.sweep_file = write_sweep("grid.toml", GRID)
        out = os.path.join(TMP, "grid-local")
        code, stdout, err = run_sweep(sweep_args(cls.sweep_file, out, "--workers", "2"))
        if code != 0:
            raise AssertionError("the local sweep failed (%d):\n%s\n%s" % (code, stdout, err))
        cls.local_out, cls.local_stdout, cls.local_err = out, stdout, err
        cls.reference = read(os.path.join(out, "results.csv"))

    def test_results_hold_every_point_and_split_and_match_a_separate_replay(self):
        table = rows(self.reference)
        # 4 points, each over the search days (day1, day2) and the held-out day (day3).
        self.assertEqual(len(table), 8)
        self.assertEqual([(r["part"], r["days"]) for r in table[:2]], [("search", "day1 day2"), ("test", "day3")])
        self.assertEqual(sorted({(r["bet"], r["rules.crypto.lo"]) for r in table}),
                         [("20", "0.6"), ("20", "0.8"), ("5", "0.6"), ("5", "0.8")])
        self.assertTrue(all(r["ok"] == "true" for r in table), self.reference)
        # Ranked by the search days' objective, best first.
        search = [r for r in table if r["part"] == "search"]
        self.assertEqual([r["rank"] for r in search], ["1", "2", "3", "4"])
        pnl = [float(r["TOTAL.pnl"]) for r in search]
        self.assertEqual(pnl, sorted(pnl, reverse=True))
        self.assertTrue(all(r["objective"] == r["TOTAL.pnl"] for r in table))
        self.assertIn("6 tasks: 0 from the cache, 6 run", self.local_err)

        # best_rules.json: the base rules with the best point's crypto.lo, and the
        # held-out row's figures are those of a separate replay of day3 with them.
        best = search[0]
        with open(os.path.join(self.local_out, "best_rules.json")) as f:
            best_rules = json.load(f)
        with open(RULES) as f:
            base = json.load(f)
        base["crypto"]["lo"] = float(best["rules.crypto.lo"])
        self.assertEqual(best_rules, base)
        self.assertEqual(subprocess.run([VENDOR, "check-rules", os.path.join(self.local_out, "best_rules.json")],
                                        capture_output=True).returncode, 0)
        summary = os.path.join(TMP, "separate-summary.json")
        done = subprocess.run([REPLAY, os.path.join(DAYS, "day3.jsonl.zst"), "--rules",
                               os.path.join(self.local_out, "best_rules.json"), "--bet", best["bet"],
                               "--out", os.path.join(TMP, "separate"), "--force", "--summary", summary],
                              capture_output=True, text=True)
        self.assertEqual(done.returncode, 0, done.stderr)
        with open(summary) as f:
            separate = json.loads(f.readline())
        held = [r for r in table if r["part"] == "test" and r["point"] == best["point"]][0]
        for group, figures in separate["figures"].items():
            for name in ("bets", "wins", "losses", "staked", "fees", "pnl"):
                self.assertEqual(float(held["%s.%s" % (group, name)]), float(figures[name]), (group, name))

        # The report: one file, nothing fetched from a network.
        with open(os.path.join(self.local_out, "sweep.html")) as f:
            page = f.read()
        self.assertNotRegex(page, r"(src|href)=\"?(https?:)?//")
        for text in ("Rank correlation", "Heat map", "<svg", "optimistic", best["point"]):
            self.assertIn(text, page)

    def test_a_scheduler_with_two_workers_gives_the_same_bytes(self):
        folder = tempfile.mkdtemp(dir=TMP)
        cluster = DaskCluster(folder)
        try:
            out = os.path.join(folder, "out")
            code, stdout, err = run_sweep(sweep_args(self.sweep_file, out, "--scheduler", cluster.address))
            self.assertEqual(code, 0, stdout + err)
            self.assertIn("2 workers on %s" % cluster.address, err)
            self.assertEqual(read(os.path.join(out, "results.csv")), self.reference)
        finally:
            cluster.close()

    def test_a_worker_killed_mid_task_loses_nothing(self):
        # The recordings sent to the workers (not read on shared storage): the
        # worker lost takes no day with it.
        folder = tempfile.mkdtemp(dir=TMP)
        cluster = DaskCluster(folder)
        try:
            out = os.path.join(folder, "out")
            run = Run(sweep_args(self.sweep_file, out, "--scheduler", cluster.address, "--send-recordings"))
            run.wait_for(r"1/6 tasks done")
            deadline = time.monotonic() + 60
            while True:
                busy = [name for name, n in sorted(cluster.processing().items()) if n]
                if busy or time.monotonic() > deadline:
                    break
                time.sleep(0.1)
            self.assertTrue(busy, "no worker was running a task")
            cluster.kill_worker(busy[0])
            code = run.finish()
            self.assertEqual(code, 0, run.out + run.err)
            self.assertIn("6 tasks: 0 from the cache, 6 run", run.err)
            self.assertEqual(read(os.path.join(out, "results.csv")), self.reference)
        finally:
            cluster.close()

    def test_an_interrupted_sweep_resumes_without_redoing_finished_tasks(self):
        out = os.path.join(tempfile.mkdtemp(dir=TMP), "out")
        args = sweep_args(self.sweep_file, out, "--workers", "2")
        run = Run(args)
        run.wait_for(r"2/6 tasks done")
        os.kill(run.proc.pid, signal.SIGINT)
        code = run.finish()
        self.assertEqual(code, 130, run.out + run.err)
        kept = int(run.wait_for(r"interrupted: (\d+) tasks done are kept").group(1))
        self.assertGreaterEqual(kept, 2)
        # Nothing of the sweep is left running: no worker, no replay.
        deadline = time.monotonic() + 30
        while True:
            try:
                os.killpg(run.proc.pid, 0)
            except ProcessLookupError:
                break
            self.assertLess(time.monotonic(), deadline, "processes of the interrupted sweep are still running")
            time.sleep(0.2)

        code, stdout, err = run_sweep(args)
        self.assertEqual(code, 0, stdout + err)
        m = re.search(r"6 tasks: (\d+) from the cache, (\d+) run", err)
        self.assertTrue(m, err)
        cached, ran = int(m.group(1)), int(m.group(2))
        self.assertGreaterEqual(cached, kept)
        self.assertEqual(cached + ran, 6)
        self.assertLess(ran, 6)
        self.assertEqual(read(os.path.join(out, "results.csv")), self.reference)

        # Once more: everything from the cache, nothing run, the same bytes.
        code, stdout, err = run_sweep(args)
        self.assertEqual(code, 0, stdout + err)
        self.assertIn("6 tasks: 6 from the cache, 0 run", err)
        self.assertEqual(read(os.path.join(out, "results.csv")), self.reference)


GUIDED = """
rules = "{rules}"
recordings = ["{days}/day*.jsonl.zst"]

[search]
method = "guided"
points = 4
seed = 5
parallel = 2
batch = 2

[objective]
figure = "TOTAL.pnl"

[split]
walk_forward = 1

[parameters]
bet = {{ from = 5, to = 50, step = 5 }}

[parameters.rules]
"closer.lo" = {{ from = 0.85, to = 0.95 }}
"""


class GuidedWalkForward(unittest.TestCase):
    def test_guided_walk_forward_is_seeded_and_resumes_from_the_cache(self):
        sweep_file = write_sweep("guided.toml", GUIDED)
        out = os.path.join(TMP, "guided")
        code, stdout, err = run_sweep(sweep_args(sweep_file, out, "--workers", "2"))
        self.assertEqual(code, 0, stdout + err)
        # Two folds (search day1, test day2; search day1 day2, test day3), each
        # with its own 4 points in 2 rounds of 2: per round 1 task per day.
        self.assertIn("10 tasks: 0 from the cache, 10 run", err)
        table = rows(read(os.path.join(out, "results.csv")))
        self.assertEqual([(r["fold"], r["part"], r["days"]) for r in table[:2]],
                         [("fold 1", "search", "day1"), ("fold 1", "test", "day2")])
        self.assertEqual(sorted({(r["fold"], r["part"], r["days"]) for r in table}),
                         [("fold 1", "search", "day1"), ("fold 1", "test", "day2"),
                          ("fold 2", "search", "day1 day2"), ("fold 2", "test", "day3")])
        self.assertEqual(len(table), 16)
        for r in table:
            self.assertIn(int(r["bet"]), range(5, 51, 5))
            self.assertTrue(0.85 <= float(r["rules.closer.lo"]) <= 0.95)
        with open(os.path.join(out, "sweep.html")) as f:
            page = f.read()
        self.assertIn("Walk-forward", page)
        self.assertIn("<polyline", page)  # the walk-forward equity curve

        # The same seed and the same results told in the same order: the same
        # points again, every result from the cache.
        first = read(os.path.join(out, "results.csv"))
        code, stdout, err = run_sweep(sweep_args(sweep_file, out, "--workers", "1"))
        self.assertEqual(code, 0, stdout + err)
        self.assertIn("10 tasks: 10 from the cache, 0 run", err)
        self.assertEqual(read(os.path.join(out, "results.csv")), first)


class Refused(unittest.TestCase):
    """A sweep file that cannot be used is refused with its reasons, exit 2,
    before anything runs: no output folder, no cluster."""

    CASES = [
        ("unknown rules path", GRID.replace('"crypto.lo"', '"crypto.zz"'),
         r"parameters\.rules\.crypto\.zz: not a rules path: crypto\.zz: no such member"),
        ("array element the base rules lack", GRID.replace('"crypto.lo"', '"fav.7.lo"'),
         r"parameters\.rules\.fav\.7\.lo: not a rules path: fav\.7: no such element in the base rules \(they have 4\)"),
        ("wrong type", GRID.replace('[0.6, 0.8]', '["high"]'),
         r'parameters\.rules\.crypto\.lo: must be a number, not "high"'),
        ("out of the schema's range", GRID.replace('"crypto.lo" = [0.6, 0.8]', '"closer.hi" = [0.9, 1.5]'),
         r"parameters\.rules\.closer\.hi: must be at most 1, not 1\.5"),
        ("whole number", GRID.replace('"crypto.lo" = [0.6, 0.8]', '"closer.max_open" = [2.5]'),
         r"parameters\.rules\.closer\.max_open: must be a whole number, not 2\.5"),
        ("unknown amount", GRID.replace("bet = [5, 20]", "bets = [5, 20]"),
         r"unknown key parameters\.bets"),
        ("bet out of range", GRID.replace("bet = [5, 20]", "bet = [5, 2000]"),
         r"parameters\.bet: must be from 1 to 1000 dollars, not 2000"),
        ("no recordings", GRID.replace('recordings = ["{days}/*.jsonl.zst"]', "recordings = []"),
         r"no recordings: the list is empty"),
        ("recordings matching nothing", GRID.replace("*.jsonl.zst", "*.nothing"),
         r"recordings: .*\*\.nothing matches no file"),
        ("no held-out day left", GRID.replace("held_out = 1", "held_out = 3"),
         r"split\.held_out holds out every day \(3\): no day is left to search on"),
        ("held out none", GRID.replace("held_out = 1", "held_out = 0"),
         r"split\.held_out = 0 leaves no held-out day"),
        ("walk-forward without a test day", GRID.replace("held_out = 1", "walk_forward = 3"),
         r"split\.walk_forward = 3 leaves no day to test on: there are 3 days"),
        ("unknown objective", GRID.replace('"TOTAL.pnl"', '"TOTAL.profit"'),
         r'objective\.figure must be ENGINE\.FIGURE .* not "TOTAL\.profit"'),
        ("grid range without a step", GRID.replace("[0.6, 0.8]", "{{ from = 0.6, to = 0.8 }}"),
         r"parameters\.rules\.crypto\.lo: a grid needs a step for the range"),
    ]

    def test_bad_sweep_files(self):
        for name, text, reason in self.CASES:
            with self.subTest(name):
                sweep_file = write_sweep("bad.toml", text)
                out = os.path.join(TMP, "refused-out")
                code, stdout, err = run_sweep(sweep_args(sweep_file, out), timeout=60)
                self.assertEqual(code, 2, stdout + err)
                self.assertRegex(err, r"velquor-sweep: bad\.toml: " + reason)
                self.assertIn("bad.toml refused: nothing was run", err)
                self.assertFalse(os.path.exists(out))
                self.assertNotIn("worker", err)

    def test_every_reason_at_once(self):
        text = GRID.replace('"crypto.lo"', '"crypto.zz"').replace("bet = [5, 20]", "bet = [0]") \
            .replace("held_out = 1", "walk_forward = 5")
        code, _, err = run_sweep(sweep_args(write_sweep("bad.toml", text), os.path.join(TMP, "refused-out")))
        self.assertEqual(code, 2)
        self.assertEqual(len(re.findall(r"^velquor-sweep: bad\.toml: ", err, re.M)), 3, err)


if __name__ == "__main__":
    unittest.main()

"""velquor-sweep SWEEP.toml [--scheduler tcp://HOST:8786] [--out DIR] [--workers N]
                           [--replay PATH] [--vendor PATH] [--cache DIR] [--send-recordings]

Searches rules and amounts over recorded days with velquor-replay's batch
mode on Dask, and writes the results (results.csv, sweep.html,
best_rules.json) into the output folder. Exit codes: 0 done, 1 the sweep
could not run (a program missing, a task that failed), 2 a usage error or a
sweep file that cannot be used (nothing was run), 130 interrupted (what was
done is kept; the same command resumes).
"""

import argparse
import glob
import json
import os
import shutil
import signal
import subprocess
import sys
import tempfile

from . import config, report, search, tasks
from .cache import Cache

HERE = os.path.dirname(os.path.dirname(os.path.realpath(__file__)))  # the sweep folder


class Refused(Exception):
    """The sweep cannot run; exit code and message."""

    def __init__(self, code, message):
        super().__init__(message)
        self.code = code


def say(text, stream=sys.stderr):
    stream.write("velquor-sweep: %s\n" % text)
    stream.flush()


def find_program(name, given):
    """--replay / --vendor, else beside this program, else in the build
    folders of the source tree (release first), else on the PATH."""
    if given:
        if not (os.path.isfile(given) and os.access(given, os.X_OK)):
            raise Refused(2, "%s: no such program" % given)
        return os.path.abspath(given)
    root = os.path.dirname(HERE)
    candidates = [os.path.join(HERE, name), os.path.join(root, "build", "release", name),
                  os.path.join(root, "build", "normal", name)]
    candidates += sorted(glob.glob(os.path.join(root, "build", "*", name)))
    for c in candidates:
        if os.path.isfile(c) and os.access(c, os.X_OK):
            return c
    found = shutil.which(name)
    if found:
        return found
    raise Refused(1, "%s not found beside velquor-sweep, in build/ or on the PATH: build it "
                     "(cmake --build build/release --target %s) or give --%s PATH"
                  % (name, name, name.split("-")[1]))


def rules_schema(vendor_path):
    """The rules schema from `velquor-vendor rules-schema` (raises OSError)."""
    vendor = vendor_path()
    try:
        done = subprocess.run([vendor, "rules-schema"], capture_output=True, text=True, timeout=60)
    except OSError as e:
        raise OSError("%s cannot be started: %s" % (vendor, e.strerror or e))
    if done.returncode != 0:
        raise OSError("%s rules-schema failed (exit %d): %s; a velquor-vendor with the rules-schema command "
                      "is needed to check rules paths" % (vendor, done.returncode, done.stderr.strip()[:300]))
    try:
        return json.loads(done.stdout)
    except ValueError:
        raise OSError("%s rules-schema did not print JSON" % vendor)


def check_rules(vendor, path):
    """velquor-vendor check-rules: None when valid, else its errors."""
    done = subprocess.run([vendor, "check-rules", path], capture_output=True, text=True, timeout=60)
    if done.returncode == 0:
        return None
    return (done.stderr.strip() or done.stdout.strip() or "exit %d" % done.returncode).splitlines()


def write_file(path, text):
    fd, tmp = tempfile.mkstemp(dir=os.path.dirname(path), suffix=".part")
    with os.fdopen(fd, "w", encoding="utf-8") as f:
        f.write(text)
    os.replace(tmp, path)


def parse_args(argv):
    ap = argparse.ArgumentParser(
        prog="velquor-sweep",
        description="Search rules and amounts over recorded days with velquor-replay on Dask.")
    ap.add_argument("sweep", metavar="SWEEP.toml", help="the sweep file")
    ap.add_argument("--scheduler", metavar="tcp://HOST:8786",
                    help="a running dask-scheduler (default: a local cluster, one worker process per core)")
    ap.add_argument("--workers", type=int, metavar="N", help="worker processes of the local cluster")
    ap.add_argument("--out", default="sweep-out", metavar="DIR",
                    help="where results.csv, sweep.html and best_rules.json go (sweep-out)")
    ap.add_argument("--cache", metavar="DIR", help="the finished results, kept to resume (DIR/cache)")
    ap.add_argument("--replay", metavar="PATH", help="velquor-replay (default: beside this program or in build/); "
                                                     "the same path on every worker")
    ap.add_argument("--vendor", metavar="PATH", help="velquor-vendor, for the rules schema and check-rules")
    ap.add_argument("--send-recordings", action="store_true",
                    help="send the recordings to the workers (once each) instead of reading them on shared storage")
    args = ap.parse_args(argv)
    if args.workers is not None and args.workers < 1:
        ap.error("--workers must be at least 1")
    if args.workers is not None and args.scheduler:
        ap.error("--workers sets the local cluster's size; a --scheduler cluster has the workers started for it")
    return args


def run_points(sweep, runner):
    """Runs the search; returns each fold's points."""
    if sweep.method != "guided":
        points = search.grid_points(sweep) if sweep.method == "grid" else search.random_points(sweep)
        days = sorted({d for f in sweep.folds for d in f.search_days + f.test_days})
        runner.run([(d, p) for p in points for d in days])
        return [points] * len(sweep.folds)

    # Guided: a study per fold, told only the fold's search days; every
    # point is also run on the fold's test days, for the over-fitting check.
    studies = [search.Guided(sweep, sweep.seed + i) for i in range(len(sweep.folds))]
    fold_points = [[] for _ in sweep.folds]
    total = 0
    for f in sweep.folds:
        for start in range(0, sweep.points, sweep.parallel):
            n = min(sweep.parallel, sweep.points - start)
            total += runner.count_tasks(sweep, [n] * len(f.search_days + f.test_days))
    runner.progress.expect(total)
    index = 0
    for start in range(0, sweep.points, sweep.parallel):
        asked = []
        for i, f in enumerate(sweep.folds):
            for _ in range(min(sweep.parallel, sweep.points - start)):
                trial, point = studies[i].ask(index)
                index += 1
                asked.append((i, trial, point))
                fold_points[i].append(point)
        runner.run([(d, p) for i, _, p in asked for d in sweep.folds[i].search_days + sweep.folds[i].test_days])
        for i, trial, p in asked:
            summaries = [report.parse(runner.lines[(d, p.digest)]) for d in sweep.folds[i].search_days]
            studies[i].tell(trial, report.combine(summaries).get(sweep.objective))
    return fold_points


def _interrupt(signum, frame):
    raise KeyboardInterrupt


def main(argv=None):
    args = parse_args(sys.argv[1:] if argv is None else argv)
    # Ctrl-C and a plain kill both stop the sweep the same way.
    signal.signal(signal.SIGTERM, _interrupt)
    try:
        return sweep_main(args)
    except Refused as e:
        say(str(e))
        return e.code


def sweep_main(args):
    vendor = []

    def vendor_path():
        if not vendor:
            vendor.append(find_program("velquor-vendor", args.vendor))
        return vendor[0]

    name = os.path.basename(args.sweep)
    try:
        sweep = config.load(args.sweep, lambda: rules_schema(vendor_path))
    except config.SweepFileError as e:
        for reason in e.reasons:
            say("%s: %s" % (name, reason))
        say("%s refused: nothing was run" % name)
        return 2
    except OSError as e:
        raise Refused(1, str(e))
    if sweep.rules_path and any(p.is_rules for p in sweep.params):
        errors = check_rules(vendor_path(), sweep.rules_path)
        if errors:
            for line in errors:
                say("%s: the base rules: %s" % (name, line))
            say("%s refused: nothing was run" % name)
            return 2

    replay = find_program("velquor-replay", args.replay)
    try:
        build = tasks.replay_version(replay)
    except RuntimeError as e:
        raise Refused(1, str(e))

    out = os.path.abspath(args.out)
    os.makedirs(out, exist_ok=True)
    cache = Cache(os.path.abspath(args.cache) if args.cache else os.path.join(out, "cache"), build)

    from .cluster import Runner
    runner = Runner(sweep, replay, build, cache, scheduler=args.scheduler, workers=args.workers,
                    send_recordings=args.send_recordings)
    try:
        runner.start()
        fold_points = run_points(sweep, runner)
    except KeyboardInterrupt:
        signal.signal(signal.SIGINT, signal.SIG_IGN)  # a second Ctrl-C does not cut the clean-up short
        runner.progress.end()
        say("interrupted: %d tasks done are kept in %s; the same command resumes"
            % (runner.progress.done, cache.root))
        runner.close()
        return 130
    except Exception as e:  # a task's error, as the worker raised it
        runner.progress.end()
        say("the sweep stopped: %s" % (str(e) or type(e).__name__))
        runner.close()
        return 1
    runner.progress.end()
    runner.close()
    p = runner.progress
    tasks_line = "%d tasks: %d from the cache, %d run" % (p.done, p.cached, p.run)
    say(tasks_line)

    folds = report.results(sweep, fold_points, runner.lines)
    write_file(os.path.join(out, "results.csv"), report.results_csv(sweep, folds))
    write_file(os.path.join(out, "sweep.html"), report.sweep_html(sweep, folds, runner.lines, build))
    written = ["results.csv", "sweep.html"]

    last = folds[-1]
    best = last.best
    print("Best points of %s by %s (%s), searched on %s, tested on %s:" % (
        last.fold.name, sweep.objective_name, "maximise" if sweep.maximise else "minimise",
        " ".join(sweep.days[d].name for d in last.fold.search_days),
        " ".join(sweep.days[d].name for d in last.fold.test_days)))
    print(report.terminal_table(sweep, last))
    for f in folds:
        print("Rank correlation of search and test days (%s): %s" % (
            f.fold.name, "%.2f" % f.rho if f.rho is not None else "too few points"))
    code = 0
    best_path = os.path.join(out, "best_rules.json")
    if best is None:
        failed = all(not r.search.ok for r in last.rows)
        say("no point ran on the search days: there is no best point" if failed else
            "no point has a %s on the search days: there is no best point" % sweep.objective_name)
        code = 1
    elif sweep.rules is not None and any(p.is_rules for p in sweep.params):
        doc = search.apply_point(sweep.rules, sweep.params, best.point.values)
        text = report.rules_json(doc) + "\n"
        fd, tmp = tempfile.mkstemp(dir=out, suffix=".json")
        with os.fdopen(fd, "w", encoding="utf-8") as f:
            f.write(text)
        errors = check_rules(vendor_path(), tmp)
        if errors:
            os.unlink(tmp)
            for line in errors:
                say("best_rules.json: %s" % line)
            say("the best point's rules do not pass velquor-vendor check-rules: best_rules.json not written")
            code = 1
        else:
            os.replace(tmp, best_path)
            written.append("best_rules.json")
    if "best_rules.json" not in written and os.path.exists(best_path):
        os.unlink(best_path)  # an earlier sweep's, into this folder: not this sweep's best
    if best is not None:
        print("Best point: %s (%s)" % (best.point.label, ", ".join(
            "%s %s" % (p.name, report.value_text(p, v)) for p, v in zip(sweep.params, best.point.values))))
    print("Wrote %s in %s" % (", ".join(written), args.out))
    return code

"""Running the sweep's tasks on Dask: a task is one recorded day and a batch
of variants, run by velquor-replay's batch mode on a worker. Results already
in the cache are not run again; each finished task's results are written to
the cache as it comes back, so an interrupted sweep loses nothing done.
"""

import hashlib
import logging
import math
import os
import sys
import time

from . import tasks


def _duration(seconds):
    seconds = int(round(seconds))
    if seconds < 60:
        return "%d s" % seconds
    if seconds < 3600:
        return "%d min %02d s" % (seconds // 60, seconds % 60)
    return "%d h %02d min" % (seconds // 3600, seconds % 3600 // 60)


class Progress:
    """Tasks done, the time per task and the time left, on the terminal (one
    line rewritten on a terminal; a line per finished task otherwise)."""

    def __init__(self, stream):
        self.stream = stream
        self.tty = stream.isatty()
        self.total = 0          # tasks expected in all
        self.done = 0           # tasks finished, run or taken from the cache
        self.cached = 0         # ... of which from the cache
        self.run = 0            # ... of which run in this sweep
        self.task_seconds = 0.0  # the workers' time of the tasks run
        self.started = None
        self.line_open = False  # a terminal line written without its end

    def expect(self, total):
        self.total = max(self.total, total)

    def from_cache(self, n):
        self.cached += n
        self.done += n

    def finished(self, seconds):
        if self.started is None:
            self.started = time.monotonic()
        self.run += 1
        self.done += 1
        self.task_seconds += seconds
        elapsed = time.monotonic() - self.started
        left = max(self.total - self.done, 0)
        text = "velquor-sweep: %d/%d tasks done (%d from the cache), %.1f s per task" % (
            self.done, self.total, self.cached, self.task_seconds / self.run)
        if left:
            # Tasks run in parallel: the pace so far, not the time of one task.
            text += ", about %s left" % _duration(elapsed / self.run * left)
        self.show(text)

    def started_now(self):
        if self.started is None:
            self.started = time.monotonic()

    def show(self, text):
        if self.tty:
            self.stream.write("\r\033[K" + text)
            self.line_open = True
        else:
            self.stream.write(text + "\n")
        self.stream.flush()

    def end(self):
        if self.line_open:
            self.stream.write("\n")
            self.stream.flush()
            self.line_open = False


class WorkerLost(Exception):
    """A task lost with its worker more often than it is tried."""


class Runner:
    """The Dask client and cluster, and the results kept: lines[(day index,
    variant digest)] is the summary line of that variant on that day."""

    def __init__(self, sweep, replay, build, cache, scheduler=None, workers=None, send_recordings=False,
                 stream=sys.stderr):
        self.sweep = sweep
        self.replay = replay
        self.build = build
        self.cache = cache
        self.scheduler = scheduler
        self.workers = workers
        self.send_recordings = send_recordings
        self.stream = stream
        self.progress = Progress(stream)
        self.digests = [None] * len(sweep.days)   # the recordings' sha256
        self.lines = {}
        self.client = None
        self.cluster = None
        self.sent = {}          # day index -> the Dask future of its bytes

    def start(self):
        """Connects to the cluster given, or starts a local one: one worker
        process of one thread per core (or --workers)."""
        import cloudpickle
        from distributed import Client, LocalCluster
        # The task's code goes to the workers with each task: they need
        # Debian's Dask packages, not this folder.
        cloudpickle.register_pickle_by_value(tasks)
        if self.scheduler:
            self.client = Client(self.scheduler, timeout="30s")
            where = self.scheduler
        else:
            n = self.workers or len(os.sched_getaffinity(0)) or 1
            self.cluster = LocalCluster(n_workers=n, threads_per_worker=1, processes=True,
                                        dashboard_address=None, silence_logs=logging.ERROR)
            self.client = Client(self.cluster)
            where = "this machine"
        count = len(self.client.scheduler_info().get("workers", {}))
        if count:
            self.stream.write("velquor-sweep: %d worker%s on %s\n" % (count, "" if count == 1 else "s", where))
        else:
            self.stream.write("velquor-sweep: no worker has joined %s yet: the tasks wait for one\n" % where)
        self.stream.flush()

    def close(self):
        if self.client is not None:
            try:
                self.client.close(timeout=10)
            except Exception:
                pass
        if self.cluster is not None:
            try:
                self.cluster.close(timeout=10)
            except Exception:
                pass
        self.client = self.cluster = None

    def digest(self, day):
        if self.digests[day] is None:
            self.digests[day] = self.cache.recording_digest(self.sweep.days[day].path)
        return self.digests[day]

    def plan(self, pairs):
        """The tasks for (day index, point) pairs: per day, the points in order
        (each variant once), in batches of the sweep's batch size."""
        by_day = {}
        for day, point in pairs:
            todo = by_day.setdefault(day, {})
            todo.setdefault(point.digest, point)
        out = []
        for day in sorted(by_day):
            points = list(by_day[day].values())
            for i in range(0, len(points), self.sweep.batch):
                out.append((day, points[i:i + self.sweep.batch]))
        return out

    @staticmethod
    def count_tasks(sweep, points_per_day):
        """How many tasks a plan makes, from the number of points on each day."""
        return sum(math.ceil(n / sweep.batch) for n in points_per_day if n)

    # Tries of one task whose worker was lost before the sweep gives up.
    ATTEMPTS = 3

    def submit(self, day, points, attempt):
        """One task: the day's recording (sent to every worker first with
        --send-recordings) and a batch of points."""
        digest = self.digest(day)
        data = None
        path = self.sweep.days[day].path
        if self.send_recordings:
            if day not in self.sent:
                # To every worker at once: a worker lost takes no day with it.
                with open(path, "rb") as f:
                    self.sent[day] = self.client.scatter(f.read(), hash=False, broadcast=True)
            data, path = self.sent[day], None
        key = "velquor-replay-%s-%s" % (digest[:12], hashlib.sha256(
            "".join(p.digest for p in points).encode()).hexdigest()[:16])
        if attempt > 1:
            key += "-try%d" % attempt
        return self.client.submit(tasks.run_batch, self.replay, self.build, path, digest, data,
                                  self.sweep.rules_text, [p.request() for p in points], key=key, pure=False)

    def run(self, pairs):
        """Runs what is not in the cache yet; every result ends in self.lines."""
        from concurrent.futures import CancelledError
        from distributed import KilledWorker, as_completed
        plan = self.plan(pairs)
        self.progress.expect(self.progress.done + len(plan))
        futures = {}
        for day, points in plan:
            digest = self.digest(day)
            missing = []
            for p in points:
                line = self.cache.get(digest, p.digest)
                if line is None:
                    missing.append(p)
                else:
                    self.lines[(day, p.digest)] = line
            if not missing:
                self.progress.from_cache(1)
                continue
            futures[self.submit(day, missing, 1)] = (day, missing, 1)
        if self.progress.cached and not self.progress.run and not futures:
            self.progress.show("velquor-sweep: %d/%d tasks done (%d from the cache)"
                               % (self.progress.done, self.progress.total, self.progress.cached))
        self.progress.started_now()
        done = as_completed(list(futures))
        for future in done:
            day, points, attempt = futures.pop(future)
            try:
                result = future.result()  # a task's own error ends the sweep with it
            except (CancelledError, KilledWorker) as e:
                # The task, or the recording sent for it, went with a lost worker:
                # it runs again on the workers left, a few times at most.
                if attempt >= self.ATTEMPTS:
                    raise WorkerLost("a task of %s was lost with its worker %d times (%s); "
                                     "the tasks done are kept" % (self.sweep.days[day].name, attempt,
                                                                  type(e).__name__)) from e
                self.progress.end()
                self.stream.write("velquor-sweep: a worker was lost with a task of %s; it runs again (try %d of %d)\n"
                                  % (self.sweep.days[day].name, attempt + 1, self.ATTEMPTS))
                self.stream.flush()
                self.sent.pop(day, None)
                again = self.submit(day, points, attempt + 1)
                futures[again] = (day, points, attempt + 1)
                done.add(again)
                continue
            for p, line in zip(points, result["lines"]):
                self.cache.put(self.digest(day), p.digest, line)
                self.lines[(day, p.digest)] = line
            self.progress.finished(result["seconds"])

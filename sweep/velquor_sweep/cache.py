"""Every finished variant's summary on disk, so a sweep that stops (Ctrl-C, a
lost machine) resumes where it stopped and nothing is run twice.

    CACHE/<build>/<recording sha256>/<variant sha256>.json

holds the summary line velquor-replay printed for that variant on that day.
The build ("velquor-replay build N", from --version) is part of the key: a
result of another build is never taken. Entries are written whole (a
temporary file renamed into place); one that cannot be read is run again.
"""

import json
import os
import re
import tempfile

from .tasks import file_digest


class Cache:
    def __init__(self, root, build):
        self.root = root
        self.folder = os.path.join(root, re.sub(r"[^A-Za-z0-9._-]+", "-", build))

    def _path(self, recording_digest, variant_digest):
        return os.path.join(self.folder, recording_digest, variant_digest + ".json")

    def get(self, recording_digest, variant_digest):
        """The summary line, or None when it is not kept (or is damaged)."""
        try:
            with open(self._path(recording_digest, variant_digest), encoding="utf-8") as f:
                line = f.read().strip()
            json.loads(line)
            return line
        except (OSError, ValueError):
            return None

    def put(self, recording_digest, variant_digest, line):
        path = self._path(recording_digest, variant_digest)
        os.makedirs(os.path.dirname(path), exist_ok=True)
        fd, tmp = tempfile.mkstemp(dir=os.path.dirname(path), suffix=".part")
        with os.fdopen(fd, "w", encoding="utf-8") as f:
            f.write(line + "\n")
        os.replace(tmp, path)

    def recording_digest(self, path):
        """The sha256 of a recording, remembered by its path, size and change
        time so a month of days is read once, not on every run."""
        st = os.stat(path)
        key = "%s %d %d" % (os.path.realpath(path), st.st_size, st.st_mtime_ns)
        known_file = os.path.join(self.root, "digests.json")
        try:
            with open(known_file, encoding="utf-8") as f:
                known = json.load(f)
        except (OSError, ValueError):
            known = {}
        if key not in known:
            known[key] = file_digest(path)
            os.makedirs(self.root, exist_ok=True)
            fd, tmp = tempfile.mkstemp(dir=self.root, suffix=".part")
            with os.fdopen(fd, "w", encoding="utf-8") as f:
                json.dump(known, f, indent=0, sort_keys=True)
            os.replace(tmp, known_file)
        return known[key]

"""The sweep file: reading it and checking everything in it before any work
starts. Every mistake found is collected, so one run names them all.

    rules = "base_rules.json"              # the rules every variant starts from
    recordings = ["days/*.jsonl.zst"]      # files or globs, one file per day

    [search]
    method = "grid"                        # grid, random or guided
    points = 40                            # random and guided: how many points
    seed = 1                               # random and guided
    batch = 8                              # variants per task
    parallel = 8                           # guided: points tried at once

    [objective]
    figure = "TOTAL.pnl"                   # ENGINE.FIGURE of the summaries, or counts.NAME
    goal = "maximise"                      # or "minimise"

    [split]
    held_out = 1                           # the last N days, or a list of day names
    # walk_forward = 2                     # or: search on days 1..k, test day k+1, k from 2

    [parameters]
    bet = [5, 10]                          # bet, day_stop, engines, fills, latency_ms, start_cash
    [parameters.rules]
    "crypto.z" = [1.4, 1.6]                # paths into the rules document
    "closer.lo" = { from = 0.88, to = 0.94, step = 0.02 }

Paths in the file are relative to the file's folder.
"""

import fnmatch
import glob
import json
import math
import os
import tomllib
from dataclasses import dataclass, field
from decimal import Decimal

ENGINES = ("crypto", "favorites", "closer")
FIGURE_GROUPS = ("TOTAL", "CRYPTO", "FAVORITES", "CLOSER")
# The figures of each engine in a summary line, in the order results.csv shows them.
FIGURES = ("bets", "wins", "losses", "voids", "open", "staked", "fees", "pnl", "return", "drawdown",
           "max_drawdown_s", "sharpe", "sortino", "profit_factor", "expectancy", "exposure", "at_risk",
           "open_cost", "open_value", "days")
COUNTS = ("engine_errors", "passes", "skipped", "unanswered", "unsettled")
METHODS = ("grid", "random", "guided")
MAX_GRID_POINTS = 100000
RECORDING_SUFFIX = ".jsonl.zst"


class SweepFileError(Exception):
    """The sweep file cannot be used; `reasons` says why, one line each."""

    def __init__(self, reasons):
        super().__init__("; ".join(reasons))
        self.reasons = reasons


@dataclass
class Param:
    name: str                 # the column name: "bet", or "rules.crypto.z" for a rules path
    path: tuple = ()          # for a rules parameter: the path's parts
    values: list = None       # the values to take, or None for a range
    low: float = None         # a range: from, to and an optional step
    high: float = None
    step: float = None
    whole: bool = False       # whole numbers only

    @property
    def is_rules(self):
        return bool(self.path)

    def count(self):
        """How many values a grid takes."""
        if self.values is not None:
            return len(self.values)
        lo, hi, step = Decimal(repr(self.low)), Decimal(repr(self.high)), Decimal(repr(self.step))
        return int((hi - lo) / step) + 1

    def value_at(self, i):
        """The grid's i-th value: the list's, or the range's by its step."""
        if self.values is not None:
            return self.values[i]
        v = Decimal(repr(self.low)) + Decimal(repr(self.step)) * i
        return int(v) if self.whole else float(v)

    def grid(self):
        return [self.value_at(i) for i in range(self.count())]


@dataclass
class Day:
    name: str     # the file name without .jsonl.zst
    path: str     # absolute


@dataclass
class Fold:
    name: str         # "held-out" or "fold 1", "fold 2", ...
    search_days: list  # indices into Sweep.days
    test_days: list


@dataclass
class Sweep:
    path: str
    rules_path: str = None
    rules_text: str = None      # the base rules document as read
    rules: dict = None          # ... and parsed
    days: list = field(default_factory=list)
    params: list = field(default_factory=list)
    method: str = "grid"
    points: int = 0
    seed: int = 1
    batch: int = 8
    parallel: int = 8
    objective: tuple = ("TOTAL", "pnl")
    maximise: bool = True
    split: str = "held_out"     # or "walk_forward"
    folds: list = field(default_factory=list)

    @property
    def objective_name(self):
        return ".".join(self.objective)


def _is_number(v):
    return isinstance(v, (int, float)) and not isinstance(v, bool) and math.isfinite(v)


def _shown(v):
    return json.dumps(v, ensure_ascii=False) if not isinstance(v, str) else '"%s"' % v


# ---------------------------------------------------------------------------
# The rules schema (velquor-vendor rules-schema): finding a path and checking
# a value against the node it leads to.
# ---------------------------------------------------------------------------

def _names(doc, names_from):
    """The names a map's members or a text value must come from, per the base rules."""
    if names_from == "sports labels":
        return sorted({p[1] for p in doc.get("sports", []) if isinstance(p, list) and len(p) == 2})
    if names_from == "crypto.coins":
        return sorted(doc.get("crypto", {}).get("coins", {}).keys())
    return None


def schema_node(schema, doc, parts):
    """The schema node at a rules path, or raises ValueError with the reason.
    Array elements must exist in the base document `doc`."""
    node, value, where = schema, doc, []
    for part in parts:
        where.append(part)
        here = ".".join(where)
        kind = node.get("type")
        if kind == "object":
            if part not in node.get("members", {}):
                raise ValueError("%s: no such member in the rules (members here: %s)"
                                 % (here, ", ".join(sorted(node.get("members", {})))))
            node = node["members"][part]
        elif kind == "map":
            names = _names(doc, node.get("names_from"))
            if names is not None and part not in names:
                raise ValueError("%s: \"%s\" is not one of %s (%s)"
                                 % (here, part, node["names_from"], ", ".join(names) or "none"))
            node = node["element"]
        elif kind in ("array", "tuple"):
            if not part.isdigit():
                raise ValueError("%s: an element of %s is named by its index (0, 1, ...)" % (here, kind))
            index = int(part)
            if kind == "tuple":
                if index >= len(node["elements"]):
                    raise ValueError("%s: no such element (this array has %d)" % (here, len(node["elements"])))
                node = node["elements"][index]
            else:
                count = len(value) if isinstance(value, list) else 0
                if index >= count:
                    raise ValueError("%s: no such element in the base rules (they have %d)" % (here, count))
                node = node["element"]
        else:
            raise ValueError("%s: %s has no members" % (here, ".".join(where[:-1])))
        if isinstance(value, dict):
            value = value.get(part)
        elif isinstance(value, list) and part.isdigit() and int(part) < len(value):
            value = value[int(part)]
        else:
            value = None
    return node


def check_value(node, value, doc):
    """None when `value` fits the schema node, else the reason."""
    kind = node.get("type")
    if kind == "number":
        if not _is_number(value):
            return "must be a number, not %s" % _shown(value)
        if node.get("whole") and value != int(value):
            return "must be a whole number, not %s" % _shown(value)
        if "min" in node and value < node["min"]:
            return "must be at least %s, not %s" % (_plain(node["min"]), _shown(value))
        if "above" in node and value <= node["above"]:
            return "must be greater than %s, not %s" % (_plain(node["above"]), _shown(value))
        if "max" in node and value > node["max"]:
            return "must be at most %s, not %s" % (_plain(node["max"]), _shown(value))
        return None
    if kind == "text":
        if not isinstance(value, str):
            return "must be text, not %s" % _shown(value)
        if node.get("not_empty") and not value:
            return "must not be empty"
        names = _names(doc, node.get("value_from"))
        if names is not None and value not in names:
            return "must be one of %s (%s), not %s" % (node["value_from"], ", ".join(names), _shown(value))
        return None
    if kind in ("array", "tuple"):
        if not isinstance(value, list):
            return "must be an array, not %s" % _shown(value)
        elements = node["elements"] if kind == "tuple" else [node["element"]] * len(value)
        if len(elements) != len(value):
            return "must be an array of %d elements, not %s" % (len(elements), _shown(value))
        for i, (e, v) in enumerate(zip(elements, value)):
            why = check_value(e, v, doc)
            if why:
                return "element %d %s" % (i, why)
        return None
    if kind in ("object", "map"):
        if not isinstance(value, dict):
            return "must be an object, not %s" % _shown(value)
        for k, v in value.items():
            if kind == "object" and k not in node.get("members", {}):
                return "has an unknown member \"%s\"" % k
            why = check_value(node["members"][k] if kind == "object" else node["element"], v, doc)
            if why:
                return "member \"%s\" %s" % (k, why)
        return None
    return "cannot be varied (its type is %s)" % kind


def _plain(x):
    return str(int(x)) if float(x).is_integer() else repr(float(x))


# ---------------------------------------------------------------------------
# The amounts and settings a variant takes beside its rules.
# ---------------------------------------------------------------------------

def _check_amount(name, v):
    """(value, None) normalised, or (None, reason)."""
    if name == "engines":
        names = v.split(",") if isinstance(v, str) else v
        if not isinstance(names, list) or not names or not all(isinstance(n, str) for n in names):
            return None, "an engines value must be a list of engine names or \"a,b\" text, not %s" % _shown(v)
        names = [n.strip() for n in names]
        for n in names:
            if n not in ENGINES:
                return None, "unknown engine \"%s\" (crypto, favorites, closer)" % n
        if len(set(names)) != len(names):
            return None, "names an engine twice: %s" % _shown(v)
        return [e for e in ENGINES if e in names], None
    if name == "fills":
        if v not in ("best", "book"):
            return None, "must be \"best\" or \"book\", not %s" % _shown(v)
        return v, None
    if not _is_number(v):
        return None, "must be a number, not %s" % _shown(v)
    if name == "bet" and not 1 <= v <= 1000:
        return None, "must be from 1 to 1000 dollars, not %s" % _shown(v)
    if name == "day_stop" and v < 1:
        return None, "must be at least 1 dollar, not %s" % _shown(v)
    if name == "start_cash" and v <= 0:
        return None, "must be more than 0 dollars, not %s" % _shown(v)
    if name == "latency_ms" and (v != int(v) or not 0 <= v <= 60000):
        return None, "must be a whole number from 0 to 60000, not %s" % _shown(v)
    return (int(v) if name == "latency_ms" else v), None


AMOUNTS = {"bet": "number", "day_stop": "number", "engines": "list", "fills": "text",
           "latency_ms": "whole", "start_cash": "number"}


def _param(name, given, check, numeric, whole, method, errors):
    """A parameter from what the file gives: a list of values, one value, or a range
    {from, to, step}. `check(value)` gives (normalised value, reason)."""
    p = Param(name=name, whole=whole)
    where = "parameters." + name
    if isinstance(given, dict):
        unknown = sorted(set(given) - {"from", "to", "step"})
        if unknown:
            errors.append("%s: unknown key %s in its range (from, to, step)" % (where, unknown[0]))
            return None
        if not numeric:
            errors.append("%s: a range {from, to, step} needs a number; give a list of values" % where)
            return None
        if "from" not in given or "to" not in given:
            errors.append("%s: a range needs from and to" % where)
            return None
        bad = False
        for key in ("from", "to"):
            _, why = check(given[key])
            if why:
                errors.append("%s: %s %s" % (where, key, why))
                bad = True
        step = given.get("step")
        if step is not None and (not _is_number(step) or step <= 0 or (whole and step != int(step))):
            errors.append("%s: step must be a%s number above 0, not %s"
                          % (where, " whole" if whole else "", _shown(step)))
            bad = True
        if bad:
            return None
        if given["from"] > given["to"]:
            errors.append("%s: from (%s) is above to (%s)" % (where, _shown(given["from"]), _shown(given["to"])))
            return None
        if step is None and whole:
            step = 1
        if step is None and method == "grid":
            errors.append("%s: a grid needs a step for the range" % where)
            return None
        p.low, p.high, p.step = given["from"], given["to"], step
        return p
    # A list is always a list of values (an array member's values are arrays).
    values = given if isinstance(given, list) else [given]
    if not values:
        errors.append("%s: no values" % where)
        return None
    p.values = []
    for v in values:
        norm, why = check(v)
        if why:
            errors.append("%s: %s" % (where, why))
            return None
        if norm in p.values:
            errors.append("%s: the value %s is given twice" % (where, _shown(v)))
            return None
        p.values.append(norm)
    return p


# ---------------------------------------------------------------------------
# Reading the file
# ---------------------------------------------------------------------------

def _take(table, where, allowed, errors):
    """The table's keys, refusing those not in `allowed`."""
    if not isinstance(table, dict):
        errors.append("%s must be a table" % where)
        return {}
    for k in table:
        if k not in allowed:
            errors.append("unknown key %s%s (%s)" % (where + "." if where else "", k, ", ".join(allowed)))
    return table


def _whole(table, key, where, low, default, errors):
    v = table.get(key, default)
    if isinstance(v, bool) or not isinstance(v, int) or v < low:
        errors.append("%s.%s must be a whole number of at least %d, not %s" % (where, key, low, _shown(v)))
        return default
    return v


def _read_recordings(given, base, errors):
    if given is None:
        errors.append("no recordings: give recordings = [\"FILE or GLOB\", ...]")
        return []
    patterns = [given] if isinstance(given, str) else given
    if not isinstance(patterns, list) or not all(isinstance(p, str) for p in patterns):
        errors.append("recordings must be a list of file names or globs")
        return []
    if not patterns:
        errors.append("no recordings: the list is empty")
    found = {}
    for pattern in patterns:
        full = os.path.join(base, os.path.expanduser(pattern))
        matches = sorted(glob.glob(full)) if glob.has_magic(full) else [full]
        matches = [m for m in matches if os.path.isfile(m)]
        if not matches:
            errors.append("recordings: %s %s" % (pattern, "matches no file" if glob.has_magic(full)
                                                 else "is not a file"))
        for m in matches:
            found.setdefault(os.path.realpath(m), os.path.abspath(m))
    days = []
    names = {}
    for real, path in found.items():
        name = os.path.basename(path)
        if name.endswith(RECORDING_SUFFIX):
            name = name[:-len(RECORDING_SUFFIX)]
        if name in names:
            errors.append("recordings: %s and %s have the same day name \"%s\" (days are named by their "
                          "file names)" % (names[name], path, name))
            continue
        names[name] = path
        days.append(Day(name=name, path=path))
    # Days in the order of their names: velquor --record names its files by date.
    days.sort(key=lambda d: (d.name, d.path))
    return days


def _read_split(table, days, errors):
    """The folds: each a set of days to search on and a set to test on."""
    _take(table, "split", ("held_out", "walk_forward"), errors)
    held, walk = table.get("held_out"), table.get("walk_forward")
    n = len(days)
    if (held is None) == (walk is None):
        errors.append("[split] needs one of held_out (the last N days, or day names) or walk_forward (N: "
                      "search on days 1..k, test on day k+1, k from N)")
        return "held_out", []
    if not days:
        return ("held_out" if walk is None else "walk_forward"), []
    if walk is not None:
        if isinstance(walk, bool) or not isinstance(walk, int) or walk < 1:
            errors.append("split.walk_forward must be a whole number of days of at least 1, not %s" % _shown(walk))
            return "walk_forward", []
        if walk >= n:
            errors.append("split.walk_forward = %d leaves no day to test on: there %s %d day%s"
                          % (walk, "is" if n == 1 else "are", n, "" if n == 1 else "s"))
            return "walk_forward", []
        return "walk_forward", [Fold("fold %d" % (k - walk + 1), list(range(k)), [k]) for k in range(walk, n)]
    if isinstance(held, int) and not isinstance(held, bool):
        if held < 1:
            errors.append("split.held_out = %d leaves no held-out day" % held)
            return "held_out", []
        test = list(range(max(n - held, 0), n))
    elif isinstance(held, list) and all(isinstance(h, str) for h in held):
        test = []
        for h in held:
            hits = [i for i, d in enumerate(days) if fnmatch.fnmatchcase(d.name, h) or
                    fnmatch.fnmatchcase(os.path.basename(d.path), h)]
            if not hits:
                errors.append("split.held_out: no recorded day is named %s (days: %s)"
                              % (h, ", ".join(d.name for d in days)))
            test += [i for i in hits if i not in test]
        if not held:
            errors.append("split.held_out is empty: it leaves no held-out day")
            return "held_out", []
        test.sort()
    else:
        errors.append("split.held_out must be a number of days or a list of day names, not %s" % _shown(held))
        return "held_out", []
    search = [i for i in range(n) if i not in test]
    if not search:
        errors.append("split.held_out holds out every day (%d): no day is left to search on" % n)
        return "held_out", []
    if not test:
        return "held_out", []
    return "held_out", [Fold("held-out", search, test)]


def load(path, schema=None):
    """Reads and checks the sweep file. `schema` is called (at most once) for the
    rules schema when a rules path is to be checked; it raises OSError when the
    schema cannot be had. Raises SweepFileError with every reason found."""
    errors = []
    try:
        with open(path, "rb") as f:
            doc = tomllib.load(f)
    except OSError as e:
        raise SweepFileError(["cannot read it: %s" % (e.strerror or e)])
    except tomllib.TOMLDecodeError as e:
        raise SweepFileError(["not TOML: %s" % e])
    base = os.path.dirname(os.path.abspath(path))
    sweep = Sweep(path=os.path.abspath(path))
    _take(doc, "", ("rules", "recordings", "search", "objective", "split", "parameters"), errors)

    # The base rules.
    if "rules" in doc:
        if not isinstance(doc["rules"], str):
            errors.append("rules must be the path of a rules document")
        else:
            sweep.rules_path = os.path.join(base, os.path.expanduser(doc["rules"]))
            try:
                with open(sweep.rules_path, encoding="utf-8") as f:
                    sweep.rules_text = f.read()
                sweep.rules = json.loads(sweep.rules_text)
                if not isinstance(sweep.rules, dict):
                    errors.append("rules: %s is not a JSON object" % doc["rules"])
                    sweep.rules = None
            except OSError as e:
                errors.append("rules: cannot read %s: %s" % (doc["rules"], e.strerror or e))
            except ValueError as e:
                errors.append("rules: %s is not JSON: %s" % (doc["rules"], e))

    sweep.days = _read_recordings(doc.get("recordings"), base, errors)

    # The search.
    search = _take(doc.get("search", {}), "search", ("method", "points", "seed", "batch", "parallel"), errors)
    sweep.method = search.get("method", "grid")
    if sweep.method not in METHODS:
        errors.append("search.method must be grid, random or guided, not %s" % _shown(sweep.method))
    elif sweep.method == "grid":
        if "points" in search:
            errors.append("search.points is for random and guided searches: a grid takes every point")
    elif "points" not in search:
        errors.append("search.points: a %s search needs the number of points to try" % sweep.method)
    else:
        sweep.points = _whole(search, "points", "search", 1, 1, errors)
    sweep.seed = _whole(search, "seed", "search", 0, 1, errors)
    sweep.batch = _whole(search, "batch", "search", 1, 8, errors)
    sweep.parallel = _whole(search, "parallel", "search", 1, 8, errors)

    # The objective.
    objective = _take(doc.get("objective", {}), "objective", ("figure", "goal"), errors)
    figure = objective.get("figure", "TOTAL.pnl")
    parts = figure.split(".") if isinstance(figure, str) else []
    if len(parts) == 2 and ((parts[0] in FIGURE_GROUPS and parts[1] in FIGURES) or
                            (parts[0] == "counts" and parts[1] in COUNTS)):
        sweep.objective = tuple(parts)
    else:
        errors.append("objective.figure must be ENGINE.FIGURE (engines %s; figures %s) or counts.NAME (%s), "
                      "not %s" % (", ".join(FIGURE_GROUPS), ", ".join(FIGURES), ", ".join(COUNTS), _shown(figure)))
    goal = objective.get("goal", "maximise")
    if goal not in ("maximise", "maximize", "max", "minimise", "minimize", "min"):
        errors.append("objective.goal must be maximise or minimise, not %s" % _shown(goal))
    sweep.maximise = goal in ("maximise", "maximize", "max")

    sweep.split, sweep.folds = _read_split(doc.get("split", {}), sweep.days, errors)

    # The parameters.
    params = doc.get("parameters", {})
    _take(params, "parameters", tuple(AMOUNTS) + ("rules",), errors)
    for name, kind in AMOUNTS.items():
        if name in params:
            p = _param(name, params[name], lambda v, n=name: _check_amount(n, v),
                       kind in ("number", "whole"), kind == "whole", sweep.method, errors)
            if p:
                sweep.params.append(p)
    rules_params = params.get("rules", {}) if isinstance(params, dict) else {}
    if not isinstance(rules_params, dict):
        errors.append("parameters.rules must be a table of rules paths")
        rules_params = {}
    if rules_params and "rules" not in doc:
        errors.append("parameters.rules varies the rules: give the base rules document (rules = \"FILE\")")
    if rules_params and sweep.rules is not None:
        try:
            tree = schema()
        except OSError:
            if errors:
                raise SweepFileError(errors)
            raise
        for path, given in rules_params.items():
            name = "rules." + path
            inside = [q for q in rules_params if q != path and path.startswith(q + ".")]
            if inside:
                errors.append("parameters.%s: it is inside %s, which is varied too" % (name, inside[0]))
                continue
            try:
                node = schema_node(tree, sweep.rules, path.split("."))
            except ValueError as e:
                errors.append("parameters.%s: not a rules path: %s" % (name, e))
                continue
            numeric = node.get("type") == "number"
            p = _param(name, given, lambda v, n=node: (v, check_value(n, v, sweep.rules)), numeric,
                       numeric and bool(node.get("whole")), sweep.method, errors)
            if p:
                p.path = tuple(path.split("."))
                sweep.params.append(p)
    if not sweep.params and not errors:
        errors.append("[parameters] varies nothing: name at least one parameter")
    if sweep.method == "grid" and not errors:
        size = 1
        for p in sweep.params:
            size *= p.count()
        if size > MAX_GRID_POINTS:
            errors.append("the grid has %d points, more than %d: use a random or guided search" % (size, MAX_GRID_POINTS))
    if errors:
        raise SweepFileError(errors)
    return sweep

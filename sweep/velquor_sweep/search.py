"""The points of a search and the variants they make.

A point is a tuple of values, one per parameter of the sweep file in its
order. A point becomes a variant for velquor-replay's batch mode: a JSON
merge patch of the base rules plus the amounts, and the variant's digest
(sha256 of the base rules and the variant, both as canonical JSON) keys its
results in the cache.
"""

import copy
import hashlib
import itertools
import json
import random
from decimal import Decimal


def canonical(value):
    """Compact JSON with keys in byte order: the text digests are taken of."""
    return json.dumps(value, sort_keys=True, separators=(",", ":"), ensure_ascii=False)


def apply_point(rules, params, point):
    """The base rules with the point's rules values set (a new document; the
    base's member order kept, new members last)."""
    doc = copy.deepcopy(rules)
    for p, value in zip(params, point):
        if not p.is_rules:
            continue
        here = doc
        for part in p.path[:-1]:
            here = here[int(part)] if isinstance(here, list) else here.setdefault(part, {})
        last = p.path[-1]
        if isinstance(here, list):
            here[int(last)] = copy.deepcopy(value)
        else:
            here[last] = copy.deepcopy(value)
    return doc


def merge_patch(base, new):
    """The JSON merge patch (RFC 7386) that turns `base` into `new`, where `new`
    only sets members: objects are patched member by member, arrays and
    values replaced whole."""
    patch = {}
    for key, value in new.items():
        if key not in base:
            patch[key] = value
        elif isinstance(value, dict) and isinstance(base[key], dict):
            inner = merge_patch(base[key], value)
            if inner:
                patch[key] = inner
        elif value != base[key] or type(value) is not type(base[key]):
            patch[key] = value
    return patch


class Point:
    """One point of the search, with the variant it makes."""

    def __init__(self, sweep, index, values):
        self.index = index              # order of the point in the sweep (0, 1, ...)
        self.values = tuple(values)
        self.label = "p%04d" % (index + 1)
        self.variant = {}
        rules_params = [p for p in sweep.params if p.is_rules]
        if rules_params:
            patch = merge_patch(sweep.rules, apply_point(sweep.rules, sweep.params, values))
            if patch:
                self.variant["rules"] = patch
        for p, v in zip(sweep.params, values):
            if not p.is_rules:
                self.variant[p.name] = v
        self.digest = hashlib.sha256(
            canonical({"base_rules": sweep.rules, "variant": self.variant}).encode()).hexdigest()

    def request(self):
        """The variant's line for the variants file (the id is the digest's start)."""
        return dict(self.variant, id=self.digest[:16])


def grid_points(sweep):
    """Every combination, the last parameter changing fastest."""
    return [Point(sweep, i, values) for i, values in enumerate(itertools.product(*[p.grid() for p in sweep.params]))]


def _snap(p, v):
    """A drawn number on the range's step (or to 6 decimals without one)."""
    if p.step is None:
        return round(v, 6)
    lo, step = Decimal(repr(p.low)), Decimal(repr(p.step))
    k = int(((Decimal(repr(v)) - lo) / step).to_integral_value())
    out = min(lo + step * k, Decimal(repr(p.high)))
    return int(out) if p.whole else float(out)


def random_points(sweep):
    """sweep.points distinct points drawn with the sweep's seed (fewer when the
    space holds fewer)."""
    rng = random.Random(sweep.seed)
    space = 1
    for p in sweep.params:
        if p.values is None and p.step is None:
            space = None  # a range without a step: no end of distinct points
            break
        space *= p.count()
    wanted = sweep.points if space is None else min(sweep.points, space)
    seen, out = set(), []
    tries = 0
    while len(out) < wanted and tries < 100 * sweep.points:
        tries += 1
        values = []
        for p in sweep.params:
            if p.values is not None or p.step is not None:
                values.append(p.value_at(rng.randrange(p.count())))
            else:
                values.append(_snap(p, rng.uniform(p.low, p.high)))
        key = canonical(values)
        if key not in seen:
            seen.add(key)
            out.append(Point(sweep, len(out), values))
    return out


class Guided:
    """Optuna's TPE sampler over the parameters, seeded: the points it proposes
    depend only on the seed and the results it is told, in order."""

    def __init__(self, sweep, seed):
        import optuna
        optuna.logging.set_verbosity(optuna.logging.WARNING)
        self.optuna = optuna
        self.sweep = sweep
        self.study = optuna.create_study(direction="maximize" if sweep.maximise else "minimize",
                                         sampler=optuna.samplers.TPESampler(seed=seed))

    def ask(self, index):
        trial = self.study.ask()
        values = []
        for p in self.sweep.params:
            if p.values is not None or p.step is not None:
                # Values by their index: a list as choices, a stepped range in order.
                if p.values is not None:
                    i = trial.suggest_categorical(p.name, list(range(p.count())))
                else:
                    i = trial.suggest_int(p.name, 0, p.count() - 1)
                values.append(p.value_at(i))
            else:
                values.append(_snap(p, trial.suggest_float(p.name, p.low, p.high)))
        return trial, Point(self.sweep, index, values)

    def tell(self, trial, value):
        """The point's in-sample objective, or None when it could not be had."""
        if value is None:
            self.study.tell(trial, state=self.optuna.trial.TrialState.FAIL)
        else:
            self.study.tell(trial, float(value))

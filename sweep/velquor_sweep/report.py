"""From the summaries of every variant and day to the sweep's results: the
figures of each point over each fold's search days and test days, its rank,
results.csv, sweep.html and best_rules.json.

Figures over several days: counts, money and returns are summed (each day
is replayed from the same starting cash), the drawdowns are the worst day's,
the P&L per settled bet is that of all the days' settled bets, the Sharpe
and Sortino ratios are those of the days' returns (as the replay computes
them over the days of one run), and the other statistics (profit factor,
exposure, money at risk) are the mean of the days that have one. Numbers are kept as decimals from the summaries' text, so the
files are the same bytes whatever order the tasks finished in.
"""

import csv
import html
import io
import json
import math
from dataclasses import dataclass, field
from datetime import datetime, timezone
from decimal import Decimal, ROUND_HALF_UP

from .config import COUNTS, FIGURE_GROUPS, FIGURES

SUMMED = {"bets", "wins", "losses", "voids", "open", "staked", "fees", "pnl", "return", "open_cost", "open_value",
          "days"}
WORST = {"drawdown", "max_drawdown_s"}
SIX_PLACES = Decimal("0.000001")


def _six(x):
    return Decimal(x).quantize(SIX_PLACES, rounding=ROUND_HALF_UP)


def _ratios(returns):
    """(Sharpe, Sortino) of daily returns as the replay computes them: the mean
    over the sample standard deviation, and over the root mean square of the
    losing days; None where there is none."""
    r = [float(v) for v in returns]
    if len(r) < 2:
        return None, None
    mean = sum(r) / len(r)
    var = sum((v - mean) ** 2 for v in r) / (len(r) - 1)
    down = sum(min(v, 0.0) ** 2 for v in r) / len(r)
    return (_six(repr(mean / math.sqrt(var))) if var > 1e-18 else None,
            _six(repr(mean / math.sqrt(down))) if down > 1e-18 else None)


def parse(line):
    return json.loads(line, parse_float=Decimal)


def number(v):
    """A figure as results.csv writes it: plain decimal notation, no trailing
    zeros, empty when there is none."""
    if v is None:
        return ""
    if isinstance(v, bool):
        return "true" if v else "false"
    if isinstance(v, int):
        return str(v)
    if isinstance(v, float):
        v = Decimal(repr(v))
    s = format(v, "f")
    if "." in s:
        s = s.rstrip("0").rstrip(".")
    return "0" if s in ("-0", "") else s


def value_text(p, v):
    """A parameter's value as shown: numbers plainly, engines as a list."""
    if p.name == "engines":
        return ",".join(v)
    if isinstance(v, (int, float)) and not isinstance(v, bool):
        return number(v)
    if isinstance(v, str):
        return v
    return json.dumps(v, separators=(",", ":"), ensure_ascii=False)


@dataclass
class Figures:
    """A point's results over a set of days."""
    ok: bool = True
    error: str = ""
    groups: dict = field(default_factory=dict)   # "TOTAL" -> {"pnl": Decimal, ...}
    counts: dict = field(default_factory=dict)
    warnings: int = 0

    def get(self, objective):
        if not self.ok:
            return None
        section, name = objective
        table = self.counts if section == "counts" else self.groups.get(section, {})
        return table.get(name)


def combine(summaries):
    """The figures of one point over several days (a summary per day)."""
    for s in summaries:
        if not s.get("ok"):
            return Figures(ok=False, error=str(s.get("error", "the variant did not run")))
    out = Figures()
    for s in summaries:
        out.warnings += len(s.get("warnings") or [])
        for name, v in (s.get("counts") or {}).items():
            out.counts[name] = out.counts.get(name, 0) + (v or 0)
    for group in sorted({g for s in summaries for g in (s.get("figures") or {})}):
        names = []
        for s in summaries:
            for name in (s.get("figures") or {}).get(group, {}):
                if name not in names:
                    names.append(name)
        table = {}
        days = [s["figures"].get(group, {}) for s in summaries]
        for name in names:
            present = [d[name] for d in days if d.get(name) is not None]
            if not present:
                table[name] = None
            elif len(days) == 1:
                table[name] = present[0]
            elif name in SUMMED:
                table[name] = sum(present[1:], present[0])
            elif name in WORST:
                table[name] = max(present)
            elif name == "expectancy":
                settled = sum(d.get("wins", 0) + d.get("losses", 0) + d.get("voids", 0) for d in days)
                pnl = sum(Decimal(d.get("pnl") or 0) for d in days)
                table[name] = _six(pnl / settled) if settled else None
            elif name in ("sharpe", "sortino"):
                table[name] = None
            else:
                table[name] = _six(sum(Decimal(v) for v in present) / len(present))
        if len(days) > 1 and all(d.get("return") is not None for d in days):
            sharpe, sortino = _ratios(d["return"] for d in days)
            for name, v in (("sharpe", sharpe), ("sortino", sortino)):
                if name in table:
                    table[name] = v
        out.groups[group] = table
    return out


def spearman(xs, ys):
    """The rank correlation of two series (ties share their mean rank); None
    with fewer than three pairs or when one side has a single value."""
    if len(xs) < 3:
        return None

    def ranks(values):
        order = sorted(range(len(values)), key=lambda i: values[i])
        r = [0.0] * len(values)
        i = 0
        while i < len(order):
            j = i
            while j + 1 < len(order) and values[order[j + 1]] == values[order[i]]:
                j += 1
            for k in range(i, j + 1):
                r[order[k]] = (i + j) / 2 + 1
            i = j + 1
        return r

    rx, ry = ranks([float(x) for x in xs]), ranks([float(y) for y in ys])
    mx, my = sum(rx) / len(rx), sum(ry) / len(ry)
    sxy = sum((a - mx) * (b - my) for a, b in zip(rx, ry))
    sxx = sum((a - mx) ** 2 for a in rx)
    syy = sum((b - my) ** 2 for b in ry)
    if sxx == 0 or syy == 0:
        return None
    return sxy / math.sqrt(sxx * syy)


@dataclass
class Row:
    point: object
    search: Figures
    test: Figures
    rank: int = 0


@dataclass
class FoldResult:
    fold: object
    rows: list            # by rank
    objective: tuple
    rho: float = None     # Spearman of the objective, search days against test days

    @property
    def best(self):
        """The point the search chose: the first, when it has a result."""
        first = self.rows[0] if self.rows else None
        return first if first is not None and first.search.get(self.objective) is not None else None


def results(sweep, fold_points, lines):
    """The FoldResults: fold_points[i] is the points of fold i, lines[(day,
    digest)] the summary line of a point's variant on a day."""
    parsed = {}

    def summaries(point, days):
        out = []
        for d in days:
            key = (d, point.digest)
            if key not in parsed:
                parsed[key] = parse(lines[key])
            out.append(parsed[key])
        return out

    folds = []
    for fold, points in zip(sweep.folds, fold_points):
        rows = []
        for p in points:
            rows.append(Row(p, combine(summaries(p, fold.search_days)), combine(summaries(p, fold.test_days))))

        def order(row):
            v = row.search.get(sweep.objective)
            if v is None:
                return (1, Decimal(0), row.point.index)
            return (0, -v if sweep.maximise else v, row.point.index)

        rows.sort(key=order)
        for i, row in enumerate(rows):
            row.rank = i + 1
        both = [(r.search.get(sweep.objective), r.test.get(sweep.objective)) for r in rows]
        both = [(a, b) for a, b in both if a is not None and b is not None]
        rho = spearman([a for a, _ in both], [b for _, b in both])
        folds.append(FoldResult(fold, rows, sweep.objective, rho))
    return folds


def _columns(names, known):
    return [n for n in known] + sorted(n for n in names if n not in known)


def results_csv(sweep, folds):
    """results.csv: a row per point and fold part (its search days, its test
    days), every figure; rows by fold, then rank."""
    figure_names, count_names = set(), set()
    for f in folds:
        for r in f.rows:
            for fig in (r.search, r.test):
                count_names.update(fig.counts)
                for table in fig.groups.values():
                    figure_names.update(table)
    figures = _columns(figure_names, FIGURES)
    counts = _columns(count_names, COUNTS)
    groups = _columns({g for f in folds for r in f.rows for fig in (r.search, r.test) for g in fig.groups},
                      FIGURE_GROUPS)
    header = ["fold", "part", "days", "rank", "point"] + [p.name for p in sweep.params] + \
        ["ok", "error", "objective", "warnings"] + ["counts." + c for c in counts] + \
        ["%s.%s" % (g, n) for g in groups for n in figures]
    buf = io.StringIO()
    w = csv.writer(buf, lineterminator="\n")
    w.writerow(header)
    for f in folds:
        for r in f.rows:
            for part, fig, days in (("search", r.search, f.fold.search_days), ("test", r.test, f.fold.test_days)):
                row = [f.fold.name, part, " ".join(sweep.days[d].name for d in days), r.rank, r.point.label]
                row += [value_text(p, v) for p, v in zip(sweep.params, r.point.values)]
                row += ["true" if fig.ok else "false", fig.error, number(fig.get(sweep.objective)),
                        fig.warnings if fig.ok else ""]
                row += [number(fig.counts.get(c)) for c in counts]
                row += [number(fig.groups.get(g, {}).get(n)) for g in groups for n in figures]
                w.writerow(row)
    return buf.getvalue()


# ---------------------------------------------------------------------------
# sweep.html
# ---------------------------------------------------------------------------

STYLE = """
body{font:14px/1.45 system-ui,sans-serif;margin:24px auto;max-width:1100px;color:#1d2330;padding:0 16px}
h1{font-size:22px;margin:0 0 4px}h2{font-size:17px;margin:28px 0 8px;border-bottom:1px solid #dde1e8}
table{border-collapse:collapse;margin:8px 0}td,th{padding:3px 9px;border-bottom:1px solid #eceff3;text-align:right}
th{background:#f4f6f9;font-weight:600}td.l,th.l{text-align:left}.muted{color:#6b7385}
.warn{background:#fff6e0;border:1px solid #f0d48a;padding:10px 14px;border-radius:6px;margin:12px 0}
.bad{background:#fde8e8;border-color:#f1a9a9}.good{background:#e9f7ee;border-color:#9ed4b1}
.pos{color:#17803d}.neg{color:#b42318}svg text{font:11px system-ui,sans-serif;fill:#3b4252}
select{font:inherit;padding:2px 6px;margin:4px 0}
"""


def esc(x):
    return html.escape(str(x), quote=True)


def _signed(v):
    if v is None:
        return '<span class="muted">-</span>'
    cls = "pos" if v > 0 else "neg" if v < 0 else ""
    return '<span class="%s">%s</span>' % (cls, esc(number(v)))


def _day_label(sweep, lines_by_day, d):
    start = lines_by_day.get(d)
    if start is None:
        return sweep.days[d].name
    when = datetime.fromtimestamp(float(start), tz=timezone.utc).strftime("%Y-%m-%d")
    return "%s (%s)" % (sweep.days[d].name, when)


def _rho_note(f):
    if f.rho is None:
        return ("warn", "Too few points with results on both sides to tell how far the search days' ranking "
                        "carries over to the test days.")
    rho = "%.2f" % f.rho
    if f.rho >= 0.5:
        return ("warn good", "Rank correlation %s: points that did well on the search days mostly did well on "
                             "the test days too." % rho)
    if f.rho >= 0.2:
        return ("warn", "Rank correlation %s: the search days' ranking carries over only weakly to the test days; "
                        "treat small differences between points as noise." % rho)
    return ("warn bad", "Rank correlation %s: the search days' ranking says little or nothing about the test days. "
                        "The search is fitting the past (over-fitting): do not trust its best point." % rho)


def _params_cells(sweep, point):
    return "".join('<td class="l">%s</td>' % esc(value_text(p, v)) for p, v in zip(sweep.params, point.values))


def _ranking_table(sweep, f, limit):
    """The best points: their objective and main figures on the search days
    beside the test days."""
    columns = [("objective", sweep.objective_name)]
    for name in ("pnl", "bets", "drawdown"):
        if ("TOTAL", name) != sweep.objective:
            columns.append((name, "TOTAL." + name))
    head = "".join('<th class="l">%s</th>' % esc(p.name) for p in sweep.params)
    head += "".join("<th>search %s</th><th>test %s</th>" % (esc(label), esc(label)) for _, label in columns)
    out = ['<div style="overflow-x:auto"><table><tr><th>rank</th><th class="l">point</th>%s</tr>' % head]
    for r in f.rows[:limit]:
        cells = '<td>%d</td><td class="l">%s</td>%s' % (r.rank, esc(r.point.label), _params_cells(sweep, r.point))
        if not r.search.ok:
            out.append('<tr>%s<td class="l" colspan="%d">did not run: %s</td></tr>'
                       % (cells, 2 * len(columns), esc(r.search.error)))
            continue
        for name, _ in columns:
            for fig in (r.search, r.test):
                v = fig.get(sweep.objective) if name == "objective" else fig.groups.get("TOTAL", {}).get(name)
                cells += "<td>%s</td>" % (_signed(v) if name in ("objective", "pnl") else esc(number(v)))
        out.append("<tr>%s</tr>" % cells)
    out.append("</table></div>")
    if len(f.rows) > limit:
        out.append('<p class="muted">%d more points in results.csv.</p>' % (len(f.rows) - limit))
    return "\n".join(out)


def _colour(t):
    """0 (worst) .. 1 (best): red through pale yellow to green."""
    lo, mid, hi = (214, 96, 77), (250, 244, 214), (64, 160, 98)
    a, b, u = (lo, mid, t * 2) if t < 0.5 else (mid, hi, t * 2 - 1)
    return "rgb(%d,%d,%d)" % tuple(round(x + (y - x) * u) for x, y in zip(a, b))


def _levels(p, values):
    """The distinct values of a parameter among the points, in order; a range
    without a step in up to 6 bins. Returns (labels, value -> level index)."""
    distinct = []
    for v in values:
        if v not in distinct:
            distinct.append(v)
    if p.values is not None:
        distinct = [v for v in p.values if v in distinct]
        return [value_text(p, v) for v in distinct], lambda v: distinct.index(v)
    if p.step is not None or len(distinct) <= 6:
        distinct.sort()
        return [value_text(p, v) for v in distinct], lambda v: distinct.index(v)
    lo, hi = p.low, p.high
    width = (hi - lo) / 6

    def level(v):
        return min(int((v - lo) / width), 5)
    return ["%s-%s" % (number(round(lo + width * i, 4)), number(round(lo + width * (i + 1), 4))) for i in range(6)], level


def _heat_map(sweep, f, a, b, side):
    """A heat map of the mean objective over the points at each pair of values
    of parameters a and b (the other parameters averaged over)."""
    pa, pb = sweep.params[a], sweep.params[b]
    la, level_a = _levels(pa, [r.point.values[a] for r in f.rows])
    lb, level_b = _levels(pb, [r.point.values[b] for r in f.rows])
    cells = {}
    for r in f.rows:
        v = (r.search if side == "search" else r.test).get(sweep.objective)
        if v is None:
            continue
        cells.setdefault((level_a(r.point.values[a]), level_b(r.point.values[b])), []).append(Decimal(v))
    means = {k: sum(v) / len(v) for k, v in cells.items()}
    if means:
        lo, hi = min(means.values()), max(means.values())
    cw, ch, left, top = 72, 26, 120, 58
    width, height = left + cw * len(lb) + 10, top + ch * len(la) + 10
    out = ['<svg width="%d" height="%d" role="img"><text x="0" y="14" font-weight="600">%s days</text>'
           % (width, height, "search" if side == "search" else "test"),
           '<text x="%d" y="32">%s &#8594;</text>' % (left, esc(pb.name)),
           '<text x="%d" y="%d" text-anchor="end">%s &#8595;</text>' % (left - 6, top - 6, esc(pa.name))]
    for j, label in enumerate(lb):
        out.append('<text x="%d" y="%d" text-anchor="middle">%s</text>' % (left + cw * j + cw // 2, top - 6, esc(label)))
    for i, label in enumerate(la):
        y = top + ch * i
        out.append('<text x="%d" y="%d" text-anchor="end">%s</text>' % (left - 6, y + ch // 2 + 4, esc(label)))
        for j in range(len(lb)):
            m = means.get((i, j))
            x = left + cw * j
            if m is None:
                out.append('<rect x="%d" y="%d" width="%d" height="%d" fill="#eef0f3"/>' % (x, y, cw - 2, ch - 2))
                continue
            t = Decimal("0.5") if hi == lo else (m - lo) / (hi - lo)
            if not sweep.maximise:
                t = 1 - t
            out.append('<rect x="%d" y="%d" width="%d" height="%d" fill="%s"><title>%s %s, %s %s: %s</title></rect>'
                       '<text x="%d" y="%d" text-anchor="middle">%s</text>' % (
                           x, y, cw - 2, ch - 2, _colour(float(t)), esc(pa.name), esc(la[i]), esc(pb.name),
                           esc(lb[j]), esc(number(m.quantize(Decimal("0.01")))), x + cw // 2 - 1, y + ch // 2 + 3,
                           esc(number(m.quantize(Decimal("0.01"))))))
    out.append("</svg>")
    return "".join(out)


def _heat_maps(sweep, f):
    varied = [i for i, p in enumerate(sweep.params) if len({json.dumps(r.point.values[i]) for r in f.rows}) > 1]
    if len(varied) < 2:
        return '<p class="muted">A heat map needs two parameters that take more than one value.</p>'
    pairs = [(a, b) for n, a in enumerate(varied) for b in varied[n + 1:]]
    out = ['<p>The mean %s of the points at each pair of values (the other parameters averaged over), '
           'on the search days and on the test days of %s.</p>' % (esc(sweep.objective_name), esc(f.fold.name))]
    out.append('<select onchange="for(const d of document.querySelectorAll(\'.hm\'))d.style.display='
               '(d.id==this.value)?\'block\':\'none\'">')
    for n, (a, b) in enumerate(pairs):
        out.append('<option value="hm%d">%s &#215; %s</option>' % (n, esc(sweep.params[a].name), esc(sweep.params[b].name)))
    out.append("</select>")
    for n, (a, b) in enumerate(pairs):
        out.append('<div class="hm" id="hm%d" style="display:%s">%s %s</div>' % (
            n, "block" if n == 0 else "none", _heat_map(sweep, f, a, b, "search"), _heat_map(sweep, f, a, b, "test")))
    return "\n".join(out)


def _equity_points(sweep, folds, lines):
    """The curve: day by day, the TOTAL.pnl of the point the search chose,
    added up. Walk-forward: each fold's best point on its test day. Held-out:
    the best point on every day, test days marked."""
    out = []  # (day index, pnl, is test day, point label)
    if sweep.split == "walk_forward":
        for f in folds:
            best = f.best
            if best is None:
                continue
            d = f.fold.test_days[0]
            s = parse(lines[(d, best.point.digest)])
            out.append((d, s["figures"]["TOTAL"]["pnl"] if s.get("ok") else None, True, best.point.label))
    elif folds and folds[0].best is not None:
        f, best = folds[0], folds[0].best
        for d in range(len(sweep.days)):
            s = parse(lines[(d, best.point.digest)])
            out.append((d, s["figures"]["TOTAL"]["pnl"] if s.get("ok") else None, d in f.fold.test_days,
                        best.point.label))
    return out


def _equity_svg(sweep, points, starts):
    if not points:
        return '<p class="muted">No chosen point ran: no curve.</p>'
    total, curve = Decimal(0), [Decimal(0)]
    for _, pnl, _, _ in points:
        total += pnl or 0
        curve.append(total)
    lo, hi = min(curve), max(curve)
    if hi == lo:
        hi = lo + 1
    w, h, left, top, bottom = 760, 260, 70, 16, 54
    step = (w - left - 20) / max(len(points), 1)

    def y(v):
        return top + float((hi - v) / (hi - lo)) * (h - top - bottom)

    out = ['<svg width="%d" height="%d" role="img">' % (w, h)]
    for i, (d, _, test, _) in enumerate(points):
        if test and sweep.split != "walk_forward":
            out.append('<rect x="%.1f" y="%d" width="%.1f" height="%d" fill="#fff1cc"/>'
                       % (left + step * i, top, step, h - top - bottom))
    zero = y(Decimal(0)) if lo <= 0 <= hi else None
    if zero is not None:
        out.append('<line x1="%d" x2="%d" y1="%.1f" y2="%.1f" stroke="#b9c0cc" stroke-dasharray="4 3"/>'
                   % (left, w - 20, zero, zero))
    for v in (lo, hi):
        out.append('<text x="%d" y="%.1f" text-anchor="end">%s</text>' % (left - 6, y(v) + 4, esc(number(v.quantize(Decimal("0.01"))))))
    xy = ["%.1f,%.1f" % (left + step * i, y(v)) for i, v in enumerate(curve)]
    out.append('<polyline fill="none" stroke="#2f6fd6" stroke-width="2" points="%s"/>' % " ".join(xy))
    for i, (d, pnl, test, label) in enumerate(points):
        x = left + step * (i + 1)
        out.append('<circle cx="%.1f" cy="%.1f" r="3.5" fill="%s"><title>%s: %s, day %s</title></circle>' % (
            x, y(curve[i + 1]), "#d08700" if test else "#2f6fd6", esc(sweep.days[d].name), esc(label),
            esc(number(pnl)) if pnl is not None else "did not run"))
        out.append('<text x="%.1f" y="%d" text-anchor="end" transform="rotate(-30 %.1f %d)">%s</text>'
                   % (x, h - bottom + 16, x, h - bottom + 16, esc(sweep.days[d].name)))
    out.append("</svg>")
    return "".join(out)


def sweep_html(sweep, folds, lines, build):
    starts = {}
    for (d, _), line in sorted(lines.items()):
        if d not in starts:
            s = parse(line)
            if s.get("ok") and s.get("start_s") is not None:
                starts[d] = s["start_s"]
    o = sweep.objective_name
    goal = "highest" if sweep.maximise else "lowest"
    parts = ["<!DOCTYPE html><html lang=\"en\"><head><meta charset=\"utf-8\"><title>Sweep: %s</title>"
             "<style>%s</style></head><body>" % (esc(sweep.path.rsplit("/", 1)[-1]), STYLE)]
    parts.append("<h1>Sweep: %s</h1>" % esc(sweep.path.rsplit("/", 1)[-1]))
    n_points = len({r.point.digest for f in folds for r in f.rows})
    split = ("walk-forward: search on days 1..k, test on day k+1 (%d folds)" % len(folds)
             if sweep.split == "walk_forward" else "held-out days: %s" %
             ", ".join(sweep.days[d].name for d in sweep.folds[0].test_days))
    parts.append('<p class="muted">%s &#183; %s search, %d points &#183; %d days &#183; %s &#183; objective: %s, '
                 "the %s is best</p>" % (esc(build), esc(sweep.method), n_points, len(sweep.days), esc(split),
                                         esc(o), goal))
    parts.append('<div class="warn">The best point of a search over past days is optimistic: it was picked because '
                 "it did well on those very days, and part of that was luck. Judge it by its result on the test "
                 "days, which the search never saw.</div>")

    last = folds[-1]
    if sweep.split == "walk_forward":
        parts.append("<h2>Walk-forward</h2><p>Each fold searches on the days before its test day and takes its best "
                     "point to the test day.</p><table><tr><th class=\"l\">fold</th><th class=\"l\">search days</th>"
                     "<th class=\"l\">test day</th><th class=\"l\">best point</th>%s<th>search %s</th><th>test %s</th>"
                     "<th>rank correlation</th></tr>" % (
                         "".join('<th class="l">%s</th>' % esc(p.name) for p in sweep.params), esc(o), esc(o)))
        for f in folds:
            b = f.best
            cells = (_params_cells(sweep, b.point) + "<td>%s</td><td>%s</td>" % (
                _signed(b.search.get(sweep.objective)), _signed(b.test.get(sweep.objective)))) if b else \
                '<td colspan="%d" class="l">no point ran</td>' % (len(sweep.params) + 2)
            parts.append('<tr><td class="l">%s</td><td class="l">%s</td><td class="l">%s</td><td class="l">%s</td>%s'
                         "<td>%s</td></tr>" % (
                             esc(f.fold.name), esc(" ".join(sweep.days[d].name for d in f.fold.search_days)),
                             esc(_day_label(sweep, starts, f.fold.test_days[0])), esc(b.point.label) if b else "",
                             cells, "%.2f" % f.rho if f.rho is not None else "-"))
        parts.append("</table>")

    parts.append("<h2>Over-fitting check</h2>")
    for f in folds:
        cls, text = _rho_note(f)
        prefix = "%s: " % f.fold.name if len(folds) > 1 else ""
        parts.append('<div class="%s">%s%s</div>' % (cls, esc(prefix), esc(text)))
    parts.append('<p class="muted">The rank correlation (Spearman) between the points\' %s on the search days and on '
                 "the test days: 1 when the order is kept, 0 when the test days shuffle it.</p>" % esc(o))

    parts.append("<h2>Ranking (%s)</h2>" % esc(last.fold.name))
    parts.append("<p>Points by their %s on the search days (%s), beside their result on the test days (%s).</p>" % (
        esc(o), esc(", ".join(sweep.days[d].name for d in last.fold.search_days)),
        esc(", ".join(_day_label(sweep, starts, d) for d in last.fold.test_days))))
    parts.append(_ranking_table(sweep, last, 50))

    parts.append("<h2>Heat map</h2>")
    parts.append(_heat_maps(sweep, last))

    parts.append("<h2>Equity of the chosen points</h2>")
    if sweep.split == "walk_forward":
        parts.append("<p>TOTAL.pnl added up over the test days, each day traded with the point its fold chose on the "
                     "days before it: the result the search would have given, had it been run day by day.</p>")
    else:
        parts.append("<p>TOTAL.pnl of the best point added up day by day; the test days are shaded.</p>")
    parts.append(_equity_svg(sweep, _equity_points(sweep, folds, lines), starts))

    failed = [r for f in folds for r in f.rows if not r.search.ok or not r.test.ok]
    if failed:
        parts.append("<h2>Points that did not run</h2><table><tr><th class=\"l\">fold</th><th class=\"l\">point</th>"
                     "<th class=\"l\">error</th></tr>")
        for f in folds:
            for r in f.rows:
                if not r.search.ok or not r.test.ok:
                    parts.append('<tr><td class="l">%s</td><td class="l">%s</td><td class="l">%s</td></tr>' % (
                        esc(f.fold.name), esc(r.point.label), esc(r.search.error or r.test.error)))
        parts.append("</table>")
    parts.append("</body></html>\n")
    return "\n".join(parts)


def rules_json(value, indent=0):
    """JSON laid out as a person writes a rules document: a value that fits on
    its line stays on one line, larger ones take a line per member."""
    flat = json.dumps(value, ensure_ascii=False)
    if not isinstance(value, (dict, list)) or not value or indent + len(flat) <= 100:
        return flat
    pad = " " * (indent + 2)
    if isinstance(value, dict):
        inner = [pad + json.dumps(k, ensure_ascii=False) + ": " + rules_json(v, indent + 2) for k, v in value.items()]
        return "{\n" + ",\n".join(inner) + "\n" + " " * indent + "}"
    inner = [pad + rules_json(v, indent + 2) for v in value]
    return "[\n" + ",\n".join(inner) + "\n" + " " * indent + "]"


def terminal_table(sweep, f, limit=10):
    """The best points of a fold, as printed at the end of a sweep."""
    head = ["RANK", "POINT"] + [p.name for p in sweep.params] + ["SEARCH", "TEST"]
    rows = [head]
    for r in f.rows[:limit]:
        rows.append([str(r.rank), r.point.label] + [value_text(p, v) for p, v in zip(sweep.params, r.point.values)] +
                    [number(r.search.get(sweep.objective)) or "-", number(r.test.get(sweep.objective)) or "-"])
    widths = [max(len(row[i]) for row in rows) for i in range(len(head))]
    return "\n".join("  ".join(c.ljust(w) for c, w in zip(row, widths)).rstrip() for row in rows)

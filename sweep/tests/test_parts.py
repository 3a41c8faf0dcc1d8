"""The sweep's own arithmetic, without programs: the values a grid takes, the
merge patch a point makes, the figures of several days, the rank correlation."""

import os
import sys
import unittest
from decimal import Decimal

sys.path.insert(0, os.path.dirname(os.path.dirname(os.path.abspath(__file__))))

from velquor_sweep import config, report, search  # noqa: E402


class Parts(unittest.TestCase):
    def test_range_values_are_exact_decimals(self):
        # 0.88 + 3 * 0.02 in binary floating point is 0.9400000000000001.
        p = config.Param(name="rules.closer.lo", low=0.88, high=0.94, step=0.02)
        self.assertEqual(p.grid(), [0.88, 0.9, 0.92, 0.94])
        self.assertEqual(config.Param(name="bet", low=5, high=22, step=5, whole=True).grid(), [5, 10, 15, 20])

    def test_a_point_patches_objects_member_by_member_and_arrays_whole(self):
        base = {"fav": [{"lo": 0.78, "hi": 0.88}, {"lo": 0.82, "hi": 0.91}], "crypto": {"z": 1.5, "lo": 0.6}}
        params = [config.Param(name="rules.fav.1.lo", path=("fav", "1", "lo")),
                  config.Param(name="rules.crypto.z", path=("crypto", "z")), config.Param(name="bet")]
        doc = search.apply_point(base, params, (0.8, 1.5, 10))
        self.assertEqual(base["fav"][1]["lo"], 0.82)  # the base is left as it was
        self.assertEqual(search.merge_patch(base, doc),
                         {"fav": [{"lo": 0.78, "hi": 0.88}, {"lo": 0.8, "hi": 0.91}]})
        # A value of another type is a change (1 and 1.0 are different JSON).
        self.assertEqual(search.merge_patch({"a": {"b": 1}}, {"a": {"b": 1.0}}), {"a": {"b": 1.0}})

    def test_figures_over_several_days(self):
        day = '{"counts":{"unsettled":%d},"figures":{"TOTAL":{"bets":%d,"wins":%d,"losses":1,"voids":0,"pnl":%s,' \
              '"return":%s,"drawdown":%s,"sharpe":null,"sortino":null,"profit_factor":%s,"expectancy":0.5}},"ok":true,"warnings":%s}'
        days = [report.parse(day % (1, 3, 2, "0.1", "0.0002", "5.5", "1.2", '["w"]')),
                report.parse(day % (0, 4, 3, "0.2", "0.0004", "7.25", "null", "[]")),
                report.parse(day % (2, 1, 0, "-1.05", "-0.0021", "1", "0.5", "[]"))]
        f = report.combine(days)
        self.assertEqual(f.counts, {"unsettled": 3})
        self.assertEqual(f.warnings, 1)
        total = f.groups["TOTAL"]
        self.assertEqual(total["bets"], 8)
        self.assertEqual(report.number(total["pnl"]), "-0.75")  # summed as decimals: no 0.30000000000000004
        self.assertEqual(report.number(total["drawdown"]), "7.25")  # the worst day
        self.assertEqual(report.number(total["profit_factor"]), "0.85")  # the mean of the days that have one
        self.assertEqual(report.number(total["expectancy"]), "-0.09375")  # -0.75 over 8 settled bets
        # The days' returns: mean -0.0005, sample deviation 0.0013892, losing days' root mean square 0.0012124.
        self.assertEqual(report.number(total["sharpe"]), "-0.359908")
        self.assertEqual(report.number(total["sortino"]), "-0.412393")
        # One day: its own figures as the replay gave them.
        self.assertIsNone(report.combine(days[:1]).groups["TOTAL"]["sharpe"])
        self.assertEqual(report.combine(days[1:2]).groups["TOTAL"]["expectancy"], Decimal("0.5"))
        failed = report.combine(days + [{"ok": False, "error": "crypto.z: must be at least 0"}])
        self.assertFalse(failed.ok)
        self.assertIsNone(failed.get(("TOTAL", "pnl")))
        self.assertEqual([report.number(Decimal(x)) for x in ("-0.00", "12.50", "3", "1748822400.0")],
                         ["0", "12.5", "3", "1748822400"])

    def test_random_points_are_seeded_and_distinct(self):
        sweep = config.Sweep(path="s.toml", rules={"crypto": {"lo": 0.6}}, method="random", points=6, seed=3)
        sweep.params = [config.Param(name="bet", values=[5, 10]),
                        config.Param(name="rules.crypto.lo", path=("crypto", "lo"), low=0.5, high=0.9)]
        first = [p.values for p in search.random_points(sweep)]
        self.assertEqual(first, [p.values for p in search.random_points(sweep)])  # resuming draws the same
        self.assertEqual(len(set(first)), 6)
        self.assertTrue(all(0.5 <= lo <= 0.9 and lo == round(lo, 6) for _, lo in first))
        sweep.seed = 4
        self.assertNotEqual(first, [p.values for p in search.random_points(sweep)])
        # A space of 4 points: all 4, once each.
        sweep.params[1] = config.Param(name="rules.crypto.lo", path=("crypto", "lo"), low=0.6, high=0.7, step=0.1)
        self.assertEqual(sorted(p.values for p in search.random_points(sweep)),
                         [(5, 0.6), (5, 0.7), (10, 0.6), (10, 0.7)])

    def test_rank_correlation(self):
        self.assertAlmostEqual(report.spearman([1, 2, 3, 4], [10, 20, 30, 40]), 1.0)
        self.assertAlmostEqual(report.spearman([1, 2, 3, 4], [4, 3, 2, 1]), -1.0)
        self.assertAlmostEqual(report.spearman([1, 2, 3, 4], [1, 3, 2, 4]), 0.8)
        self.assertAlmostEqual(report.spearman([1, 2, 2, 3], [1, 2, 3, 4]), 0.9486832980505138)  # shared ranks
        self.assertIsNone(report.spearman([1, 2], [2, 1]))
        self.assertIsNone(report.spearman([1, 1, 1], [1, 2, 3]))


if __name__ == "__main__":
    unittest.main()

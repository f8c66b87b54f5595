#!/usr/bin/env python3
"""The power-cut judge: which states after a boot pass, and what a failure says."""

import os
import sys
import unittest

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from powercut import judge  # noqa: E402


def state(first, ring="quiet"):
    return {"alarms": [{"time": first, "days": "mon-sun", "on": True}], "ring": ring}


BEFORE = state("06:00")
# A: an alarm set at this minute (ringing or not, left open), B: it
# acknowledged, C: another change.
A, B, C = state("07:00", None), state("07:00"), state("08:00")


class Judge(unittest.TestCase):
    def test_cases(self):
        # (observed, acks, in flight, passes, which, words the failure must hold)
        cases = [
            (C, [A, B, C], None, True, "last", None),
            (B, [A, B, C], None, True, "one before", None),
            (state("07:00", "ringing"), [A, B, C], None, False, "",
             "change 1 of 3, acknowledged 3.00 s before the cut"),
            (BEFORE, [A, B, C], None, False, "", "the state before the round's 3 changes"),
            (state("09:00"), [A, B, C], None, False, "", "none of the round's changes"),
            (BEFORE, [A], None, True, "one before", None),
            (state("07:00", "ringing"), [A], None, True, "last", None),
            (state("07:00", "quiet"), [A], None, True, "last", None),
            (state("07:00", "ringing"), [A, B], None, True, "one before", None),
            (state("07:00", "ringing"), [B, C], None, False, "", "none of the round's changes"),
            (BEFORE, [], None, True, "last", None),
            # Sent after the last acknowledged, never answered: either way.
            (C, [A, B], C, True, "change in flight", None),
            (C, [A, B], None, False, "", "none of the round's changes"),
            (A, [A, B], C, True, "one before", None),
            (state("07:00", "ringing"), [A, B, C], C, False, "", "change 1 of 3"),
            (C, [], None, False, "", "none of the round's changes"),
        ]
        for observed, states, in_flight, passes, which, words in cases:
            with self.subTest(observed=observed, acks=len(states)):
                acks = [(float(i + 1), s) for i, s in enumerate(states)]
                why, said = judge(observed, BEFORE, acks, 4.0, in_flight)
                self.assertEqual(why is None, passes, why)
                self.assertEqual(said, which)
                if words:
                    self.assertIn(words, why)


if __name__ == "__main__":
    unittest.main()

#!/usr/bin/python3
"""Reads the output of a benchmark run on standard input, passes every line through unchanged, and
at the end prints one table of the rows the benchmarks reported:

  road, host, floor, unit, ratio (median of the per-pair ratios, min-max), goal, goal holds

A row is a line "BENCH-ROW {json}" (bench_support.h / bench_client.py `report_row`). bench/run-all
marks each benchmark's start with "BENCH-START {json}" and a failure with "BENCH-FAILED {json}";
a failed benchmark, or one that ended without a row, shows in the table as such. Exits 1 when a
benchmark failed, else 0.

    bench/run-all ... | bench/table.py
"""
import json
import sys

ROW = "BENCH-ROW "
START = "BENCH-START "
FAILED = "BENCH-FAILED "
HEADERS = ("road", "host", "floor", "unit", "ratio (min-max)", "goal", "holds")


def number(value):
    """A figure in at most four significant digits, without an exponent for ordinary sizes."""
    if value == 0:
        return "0"
    magnitude = abs(value)
    if magnitude >= 1e7 or magnitude < 1e-3:
        return f"{value:.3g}"
    if magnitude >= 1000:
        return f"{value:.0f}"
    return f"{value:.4g}"


def ratio(value):
    return f"{value:.2f}"


def holds(row):
    goal = row.get("goal") or 0
    if goal <= 0:
        return "-"
    return "yes" if row["ratio"] <= goal else "no"


def table_line(row):
    """The cells of one reported row."""
    goal = row.get("goal") or 0
    return (str(row["road"]), number(row["host"]), number(row["floor"]), str(row["unit"]),
            f"{ratio(row['ratio'])} ({ratio(row['min'])}-{ratio(row['max'])})",
            f"<= {ratio(goal)}" if goal > 0 else "-", holds(row))


def parse(prefix, line):
    try:
        value = json.loads(line[len(prefix):])
    except ValueError:
        return None
    return value if isinstance(value, dict) else None


class Collector:
    """The rows and failures of a run, per benchmark in the order they ran."""

    def __init__(self):
        self.lines = []  # cells of the table, in order
        self.failed = 0
        self.current = None  # the running benchmark's name
        self.current_rows = 0

    def _close_current(self):
        if self.current is not None and self.current_rows == 0:
            self.lines.append((self.current, "", "", "", "no rows reported", "", "-"))
        self.current = None
        self.current_rows = 0

    def feed(self, line):
        if line.startswith(START):
            self._close_current()
            start = parse(START, line) or {}
            self.current = str(start.get("bench", "?"))
        elif line.startswith(ROW):
            row = parse(ROW, line)
            try:
                cells = table_line(row)
            except (AttributeError, KeyError, TypeError, ValueError):
                cells = (line[len(ROW):][:40], "", "", "", "unreadable row", "", "-")
            self.lines.append(cells)
            self.current_rows += 1
        elif line.startswith(FAILED):
            failed = parse(FAILED, line) or {}
            name = str(failed.get("bench", self.current or "?"))
            status = failed.get("status", "?")
            # bench/run-all's time limit ends a benchmark with timeout's status 124 (137 when it
            # had to be killed).
            what = "TIMED OUT" if status in (124, 137) else f"FAILED (exit {status})"
            self.lines.append((name, "", "", "", what, "", "-"))
            self.failed += 1
            if name == self.current:
                self.current = None
                self.current_rows = 0

    def finish(self):
        self._close_current()

    def render(self):
        if not self.lines:
            return "no benchmark rows\n"
        widths = [max(len(h), *(len(cells[i]) for cells in self.lines)) for i, h in enumerate(HEADERS)]
        # Figures right-aligned, words left-aligned.
        right = {1, 2}

        def fmt(cells):
            out = []
            for i, cell in enumerate(cells):
                out.append(cell.rjust(widths[i]) if i in right else cell.ljust(widths[i]))
            return "  ".join(out).rstrip()

        rule = "  ".join("-" * w for w in widths)
        return "\n".join([fmt(HEADERS), rule, *(fmt(cells) for cells in self.lines)]) + "\n"


def main():
    collector = Collector()
    for raw in sys.stdin.buffer:
        sys.stdout.buffer.write(raw)
        sys.stdout.buffer.flush()
        collector.feed(raw.decode("utf-8", "replace").rstrip("\r\n"))
    collector.finish()
    sys.stdout.write("\n" + collector.render())
    if collector.failed:
        sys.stdout.write(f"{collector.failed} benchmark(s) failed\n")
    sys.stdout.flush()
    return 1 if collector.failed else 0


if __name__ == "__main__":
    sys.exit(main())

#!/usr/bin/env python3
"""Writes the benchmark plant (kelvane_tools.benchplant) as a CSV that train and the historian
read: the whole normal record, or the fault window with one fault injected.

    PYTHONPATH=python python3 scripts/make_bench_plant.py --out bench-plant.csv [--fault NAME]
        [--seed S]
"""

import argparse
import sys
from pathlib import Path

sys.path.insert(0, str(Path(__file__).resolve().parent.parent / "python"))

from kelvane_tools import benchplant


def main(argv=None):
    parser = argparse.ArgumentParser(description="Write the benchmark plant's data (CSV).")
    parser.add_argument("--out", required=True, help="CSV to write")
    parser.add_argument("--seed", type=int, default=benchplant.SEED)
    parser.add_argument(
        "--fault",
        choices=[f.name for f in benchplant.FAULTS],
        help="write the fault window with this fault instead of the normal record",
    )
    args = parser.parse_args(argv)
    plant = benchplant.generate(args.seed)
    values = benchplant.inject(plant, args.fault)[0] if args.fault else None
    benchplant.write_csv(args.out, benchplant.frame(plant, values))
    print(args.out)


if __name__ == "__main__":
    main()

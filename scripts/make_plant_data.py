#!/usr/bin/env python3
"""Generates the recorded plant data the historian server ships with.

A coal-fired unit recorded every 60 s from 2021-01-10 00:00:00 to 2021-01-15 00:00:00 (both
included, 7201 rows), 27 measurement points in the historian's tag form
(PX_K1_10DCS01A:HAD10CT101.PNT). Every point is a fixed linear mix of four latent process
drivers plus its own white measurement noise, so the points are strongly correlated the way a
real unit's are:

- unit load: a day/night cycle with slow random wandering of the dispatch;
- cooling water temperature: a daily swing, lagging the load, with a slow drift;
- fuel quality: a slow random process (calorific value of the coal);
- firing balance: a fast random process (burner tilt, air/fuel trim, spray control).

Each point follows mainly one driver (its share of the point's signal variance is listed in
POINTS), so a PCA model of the normal period keeps four components (they explain about 99 %
of the standardised variance, three of them only about 83 %).

Up to 2021-01-13 00:00:00 the unit runs normally (the training period). Two sensor faults are
injected inside the monitoring window 2021-01-13 12:52:40 - 2021-01-14 12:52:40:

- PX_K1_10DCS01A:HAD10CT102.PNT (main steam temperature, side B) reads a bias that drifts
  linearly from 0 at 2021-01-13 18:00:00 to +20 degC at 2021-01-14 06:00:00; at that instant
  the sensor is replaced and the bias is gone.
- PX_K1_10DCS01A:HBK10CQ101.PNT (flue gas oxygen) drifts in the same way from 0 at
  2021-01-13 20:00:00 to +2.0 % (absolute) at 2021-01-14 06:00:00 (a fouling analyser cell,
  cleaned at the same time).

Neither bias follows the drivers, so the samples leave the model's principal subspace and the
squared prediction error rises over the fault and falls back when it ends.

The generator is seeded: running it again writes the same file.

    python3 scripts/make_plant_data.py [--out python/kelvane_tools/data/plant.csv]
"""

import argparse
import datetime as dt
import os

import numpy as np

SEED = 20210113
START = dt.datetime(2021, 1, 10, 0, 0, 0)
END = dt.datetime(2021, 1, 15, 0, 0, 0)
STEP_S = 60

# tag, base value, signal sd (units of the tag), share of the signal's variance owed to each
# driver (load, cooling, fuel, trim; the sign gives the direction), measurement noise sd.
POINTS = [
    (
        "PX_K1_10DCS01A:HAD10CT101.PNT",
        538.0,
        4.0,
        (0.04, 0.00, -0.01, 0.95),
        0.5,
    ),  # main steam temp A, degC
    (
        "PX_K1_10DCS01A:HAD10CT102.PNT",
        537.0,
        4.0,
        (0.04, 0.00, -0.01, 0.95),
        0.5,
    ),  # main steam temp B, degC
    (
        "PX_K1_10DCS01A:HAD10CP101.PNT",
        16.5,
        1.4,
        (0.96, 0.00, -0.03, 0.01),
        0.04,
    ),  # main steam pressure, MPa
    (
        "PX_K1_10DCS01A:HAD10CF101.PNT",
        980.0,
        80.0,
        (0.96, 0.03, -0.01, 0.00),
        3.0,
    ),  # main steam flow, t/h
    (
        "PX_K1_10DCS01A:HAH10CT101.PNT",
        536.0,
        5.0,
        (0.03, 0.00, -0.03, 0.94),
        0.6,
    ),  # reheat temp, degC
    (
        "PX_K1_10DCS01A:LAE10CF101.PNT",
        42.0,
        6.0,
        (0.03, 0.00, 0.01, 0.96),
        0.6,
    ),  # spray water flow, t/h
    (
        "PX_K1_10DCS01A:LAB10CF101.PNT",
        1000.0,
        82.0,
        (0.96, 0.03, -0.01, 0.00),
        3.5,
    ),  # feedwater flow, t/h
    (
        "PX_K1_10DCS01A:LAB10CT101.PNT",
        272.0,
        5.0,
        (0.09, 0.91, 0.00, 0.00),
        0.4,
    ),  # feedwater temp, degC
    (
        "PX_K1_10DCS01A:HFC20CT101.PNT",
        76.0,
        2.2,
        (0.00, 0.03, -0.94, 0.03),
        0.25,
    ),  # mill B outlet temp, degC
    (
        "PX_K1_10DCS01A:HBK10CT101.PNT",
        365.0,
        9.0,
        (0.03, 0.00, 0.93, -0.04),
        0.8,
    ),  # economiser gas out, degC
    ("PX_K1_10DCS01A:HBK10CQ101.PNT", 3.6, 0.45, (-0.03, 0.00, 0.03, 0.94), 0.03),  # flue gas O2, %
    (
        "PX_K1_10DCS01A:HLA10CF101.PNT",
        2650.0,
        180.0,
        (0.06, 0.00, 0.91, 0.03),
        10.0,
    ),  # total air, t/h
    ("PX_K1_10DCS01A:HFB10CF101.PNT", 310.0, 30.0, (0.06, 0.00, 0.94, 0.00), 1.2),  # coal feed, t/h
    (
        "PX_K1_10DCS01A:HFC10CT101.PNT",
        78.0,
        2.0,
        (0.00, 0.03, -0.94, 0.03),
        0.2,
    ),  # mill outlet temp, degC
    (
        "PX_K1_10DCS02A:MAA10CP101.PNT",
        16.2,
        1.35,
        (0.96, 0.00, -0.03, 0.01),
        0.04,
    ),  # turbine inlet pressure, MPa
    (
        "PX_K1_10DCS02A:MAA10CT101.PNT",
        535.0,
        4.0,
        (0.04, 0.00, -0.01, 0.95),
        0.5,
    ),  # turbine inlet temp, degC
    (
        "PX_K1_10DCS02A:MKA10CE101.PNT",
        520.0,
        42.0,
        (0.96, -0.04, 0.00, 0.00),
        1.2,
    ),  # active power, MW
    (
        "PX_K1_10DCS02A:MKA10CE102.PNT",
        95.0,
        7.0,
        (0.94, 0.00, 0.00, 0.06),
        1.0,
    ),  # reactive power, Mvar
    (
        "PX_K1_10DCS02A:MAG10CP101.PNT",
        6.2,
        0.9,
        (0.04, 0.96, 0.00, 0.00),
        0.04,
    ),  # condenser pressure, kPa
    (
        "PX_K1_10DCS02A:MAG10CT101.PNT",
        36.5,
        2.7,
        (0.04, 0.96, 0.00, 0.00),
        0.15,
    ),  # hotwell temp, degC
    (
        "PX_K1_10DCS02A:PAB10CT101.PNT",
        18.0,
        2.0,
        (0.00, 1.00, 0.00, 0.00),
        0.12,
    ),  # cooling water in, degC
    (
        "PX_K1_10DCS02A:PAB10CT102.PNT",
        27.5,
        3.1,
        (0.06, 0.94, 0.00, 0.00),
        0.15,
    ),  # cooling water out, degC
    (
        "PX_K1_10DCS02A:LCA10CF101.PNT",
        760.0,
        62.0,
        (0.96, 0.03, -0.01, 0.00),
        3.0,
    ),  # condensate flow, t/h
    (
        "PX_K1_10DCS02A:LCA10CT101.PNT",
        36.0,
        2.7,
        (0.04, 0.96, 0.00, 0.00),
        0.2,
    ),  # condensate temp, degC
    (
        "PX_K1_10DCS02A:MAV10CT101.PNT",
        45.0,
        1.2,
        (0.03, 0.97, 0.00, 0.00),
        0.1,
    ),  # lube oil temp, degC
    (
        "PX_K1_10DCS03B:LAA10CL101.PNT",
        2300.0,
        20.0,
        (-0.06, 0.00, 0.00, 0.94),
        3.0,
    ),  # deaerator level, mm
    (
        "PX_K1_10DCS03B:LAA10CT101.PNT",
        176.0,
        5.0,
        (0.09, 0.91, 0.00, 0.00),
        0.3,
    ),  # deaerator temp, degC
]

# tag, start, end, bias reached at the end (the bias drifts linearly and vanishes at the end).
FAULTS = [
    (
        "PX_K1_10DCS01A:HAD10CT102.PNT",
        dt.datetime(2021, 1, 13, 18),
        dt.datetime(2021, 1, 14, 6),
        20.0,
    ),
    (
        "PX_K1_10DCS01A:HBK10CQ101.PNT",
        dt.datetime(2021, 1, 13, 20),
        dt.datetime(2021, 1, 14, 6),
        2.0,
    ),
]


def ornstein_uhlenbeck(rng, n, tau_steps, sd):
    """A stationary AR(1) series with correlation time tau_steps and standard deviation sd."""
    a = np.exp(-1.0 / tau_steps)
    shocks = rng.normal(0.0, sd * np.sqrt(1 - a * a), n)
    x = np.empty(n)
    x[0] = rng.normal(0.0, sd)
    for i in range(1, n):
        x[i] = a * x[i - 1] + shocks[i]
    return x


def drivers(rng, n):
    hours = np.arange(n) * STEP_S / 3600.0
    day = 2 * np.pi * hours / 24.0
    # Load peaks in the afternoon and dips before dawn, with slow dispatch wandering.
    load = 0.9 * np.sin(day - 2 * np.pi * 9 / 24) + ornstein_uhlenbeck(rng, n, 180, 0.7)
    # Cooling water lags the afternoon air temperature; its own drift is slow (river, weather).
    cooling = 0.5 * np.sin(day - 2 * np.pi * 15 / 24) + ornstein_uhlenbeck(rng, n, 900, 0.8)
    fuel = ornstein_uhlenbeck(rng, n, 360, 1.0)
    trim = ornstein_uhlenbeck(rng, n, 20, 1.0)
    return np.column_stack([load, cooling, fuel, trim])


def bias(times, start, end, size):
    """A linear drift from 0 at start to size just before end; zero outside [start, end)."""
    t = np.array([(x - start).total_seconds() for x in times])
    span = (end - start).total_seconds()
    return np.where((t >= 0) & (t < span), size * t / span, 0.0)


def generate(seed=SEED):
    rng = np.random.default_rng(seed)
    n = int((END - START).total_seconds() // STEP_S) + 1
    times = [START + dt.timedelta(seconds=STEP_S * i) for i in range(n)]
    z = drivers(rng, n)
    z = (z - z.mean(axis=0)) / z.std(axis=0)
    base = np.array([p[1] for p in POINTS])
    shares = np.array([p[3] for p in POINTS])
    gains = np.array([p[2] for p in POINTS])[:, None] * np.sign(shares) * np.sqrt(np.abs(shares))
    noise = np.array([p[4] for p in POINTS])
    values = base + z @ gains.T + rng.normal(size=(n, len(POINTS))) * noise
    tags = [p[0] for p in POINTS]
    for tag, start, end, size in FAULTS:
        values[:, tags.index(tag)] += bias(times, start, end, size)
    return times, tags, values


def write_csv(path, times, tags, values):
    with open(path, "w", newline="\n") as f:
        f.write(",".join(["time"] + tags) + "\n")
        for t, row in zip(times, values):
            f.write(
                t.strftime("%Y-%m-%d %H:%M:%S") + "," + ",".join(f"{v:.3f}" for v in row) + "\n"
            )


def main(argv=None):
    here = os.path.dirname(os.path.abspath(__file__))
    default = os.path.join(here, "..", "python", "kelvane_tools", "data", "plant.csv")
    parser = argparse.ArgumentParser(description="Write the recorded plant data set (CSV).")
    parser.add_argument("--out", default=os.path.normpath(default), help="output file")
    parser.add_argument("--seed", type=int, default=SEED, help="random seed")
    args = parser.parse_args(argv)
    assert len(POINTS) == 27
    write_csv(args.out, *generate(args.seed))
    print(args.out)


if __name__ == "__main__":
    main()

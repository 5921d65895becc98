"""A benchmark plant: autocorrelated normal operation, a later normal period, injected faults.

    python3 scripts/make_bench_plant.py --out bench-plant.csv [--fault NAME] [--seed S]

A process unit sampled every minute, 16 measurement points driven by four latent processes
(throughput with a daily cycle, ambient temperature, feed quality, a fast control loop) through
first-order dynamics of their own (time constants of one to twenty minutes), plus measurement
noise that is itself autocorrelated and a slow drift per point (fouling, calibration wander)
that no model of a few days can know in advance. Seeded: the same seed gives the same data.

Periods (one continuous record from START):

- training: the first five days;
- later normal: the following 48 hours, never used for training;
- fault base: the 24 hours after that; each fault is injected into a copy of it from
  FAULT_ONSET hours on, so every fault has the same normal history before it.

Faults (`FAULTS`): a sensor bias, a sensor drift, a stuck sensor (sensor faults: the tag is
known), a process step entering at one point and spreading downstream, and a slow change of
the correlation of one point with the throughput.
"""

import dataclasses
import datetime as dt

import numpy as np

SEED = 20240607
START = dt.datetime(2022, 3, 1)
STEP_S = 60
TRAIN_H, NORMAL_H, FAULT_H = 120, 48, 24
FAULT_ONSET = 4  # hours into the fault base
BIAS, DRIFT = 1.0, 2.0  # in the tag's standard deviation over the training period

# tag, base value, gains on (throughput, ambient, quality, fast loop), time constant (min),
# noise sd, drift sd (all in the tag's units).
POINTS = [
    ("PX_B2_30DCS01A:FEED10CF101.PNT", 120.0, (9.0, 0.0, 0.0, 1.5), 1, 0.6, 0.3),
    ("PX_B2_30DCS01A:FEED10CT101.PNT", 45.0, (0.4, 2.5, 0.0, 0.0), 5, 0.15, 0.08),
    ("PX_B2_30DCS01A:FEED10CQ101.PNT", 8.0, (0.0, 0.0, 0.9, 0.0), 2, 0.05, 0.03),
    ("PX_B2_30DCS01A:HEAT10CT101.PNT", 180.0, (3.0, 1.0, -2.0, 0.4), 6, 0.3, 0.15),
    ("PX_B2_30DCS01A:HEAT10CT102.PNT", 178.0, (3.0, 1.0, -2.0, 0.4), 7, 0.3, 0.15),
    ("PX_B2_30DCS01A:HEAT10CP101.PNT", 12.0, (0.8, 0.0, 0.0, 0.4), 2, 0.04, 0.02),
    ("PX_B2_30DCS01A:REAC10CT101.PNT", 240.0, (2.5, 0.5, -3.0, 0.3), 12, 0.4, 0.2),
    ("PX_B2_30DCS01A:REAC10CP101.PNT", 18.0, (1.0, 0.0, -0.4, 0.3), 4, 0.05, 0.025),
    ("PX_B2_30DCS01A:REAC10CL101.PNT", 62.0, (0.0, 0.0, 0.0, 3.0), 2, 0.4, 0.2),
    ("PX_B2_30DCS02A:COOL10CT101.PNT", 28.0, (0.5, 3.0, 0.0, 0.0), 15, 0.1, 0.05),
    ("PX_B2_30DCS02A:COOL10CT102.PNT", 36.0, (1.5, 3.0, 0.0, 0.0), 18, 0.12, 0.06),
    ("PX_B2_30DCS02A:COOL10CF101.PNT", 400.0, (25.0, 10.0, 0.0, 0.0), 8, 2.0, 1.0),
    ("PX_B2_30DCS02A:PROD10CF101.PNT", 95.0, (8.0, 0.0, -1.0, 0.0), 10, 0.5, 0.25),
    ("PX_B2_30DCS02A:PROD10CQ101.PNT", 97.5, (-0.2, 0.0, 0.6, 0.0), 20, 0.04, 0.02),
    ("PX_B2_30DCS02A:PROD10CT101.PNT", 60.0, (1.0, 1.5, -0.5, 0.0), 12, 0.2, 0.1),
    ("PX_B2_30DCS03B:POWR10CE101.PNT", 3.2, (0.25, 0.05, 0.0, 0.05), 1, 0.01, 0.005),
]
TAGS = [p[0] for p in POINTS]


@dataclasses.dataclass(frozen=True)
class Fault:
    name: str
    kind: str  # "sensor" (the tag is known) or "process"
    tag: str  # where it enters
    describe: str


FAULTS = [
    Fault("bias", "sensor", TAGS[4], "a bias of one training sd on the second heater temperature"),
    Fault(
        "drift",
        "sensor",
        TAGS[11],
        "a drift from 0 to two training sd over 20 h on the cooling water flow",
    ),
    Fault("stuck", "sensor", TAGS[7], "the reactor pressure transmitter frozen at its value"),
    Fault(
        "step",
        "process",
        TAGS[1],
        "a feed temperature step of 1.5 degC, spreading through the heater and the reactor",
    ),
    Fault(
        "correlation",
        "process",
        TAGS[12],
        "the product flow's gain on throughput falling to 40 % over 20 h",
    ),
]


def _ou(rng, n, tau, sd):
    """A stationary AR(1) series with correlation time tau (samples) and standard deviation sd."""
    a = np.exp(-1.0 / tau)
    shocks = rng.normal(0.0, sd * np.sqrt(1.0 - a * a), n)
    x = np.empty(n)
    x[0] = rng.normal(0.0, sd)
    for i in range(1, n):
        x[i] = a * x[i - 1] + shocks[i]
    return x


def _lag(x, tau):
    """First-order lag with time constant tau (samples) of the columns of x."""
    if tau <= 1:
        return x
    a = np.exp(-1.0 / tau)
    y = np.empty_like(x)
    y[0] = x[0]
    for i in range(1, len(x)):
        y[i] = a * y[i - 1] + (1.0 - a) * x[i]
    return y


def _drivers(rng, n):
    hours = np.arange(n) * STEP_S / 3600.0
    day = 2 * np.pi * hours / 24.0
    throughput = 0.8 * np.sin(day - 2 * np.pi * 10 / 24) + _ou(rng, n, 240, 0.6)
    ambient = 0.6 * np.sin(day - 2 * np.pi * 15 / 24) + _ou(rng, n, 600, 0.5)
    quality = _ou(rng, n, 400, 1.0)
    fast = _ou(rng, n, 8, 1.0)
    return np.column_stack([throughput, ambient, quality, fast])


@dataclasses.dataclass
class Plant:
    times: list  # datetimes of the whole record
    tags: list
    values: np.ndarray  # samples × tags, normal operation throughout
    parts: dict  # name -> (first, stop) rows: "training", "normal", "fault"
    drivers: np.ndarray  # samples × the four latent processes

    def period(self, name):
        first, stop = self.parts[name]
        return self.values[first:stop]

    def instants(self, name):
        first, stop = self.parts[name]
        return self.times[first:stop]


def generate(seed=SEED):
    """The plant's normal record (a Plant); faults come from `inject`."""
    rng = np.random.default_rng(seed)
    n = (TRAIN_H + NORMAL_H + FAULT_H) * 3600 // STEP_S
    times = [START + dt.timedelta(seconds=STEP_S * i) for i in range(n)]
    z = _drivers(rng, n)
    values = np.empty((n, len(POINTS)))
    for j, (_, base, gains, tau, noise, drift) in enumerate(POINTS):
        values[:, j] = (
            base
            + _lag(z @ np.asarray(gains, float), tau)
            + _ou(rng, n, 2, noise)
            + _ou(rng, n, 2 * 1440, drift)
        )
    per_hour = 3600 // STEP_S
    edges = np.cumsum([0, TRAIN_H, NORMAL_H, FAULT_H]) * per_hour
    parts = {
        name: (int(a), int(b))
        for name, a, b in zip(("training", "normal", "fault"), edges[:-1], edges[1:])
    }
    return Plant(times, list(TAGS), values, parts, z)


def inject(plant, name):
    """(values of the fault base with fault `name` injected, first faulty row in it)."""
    fault = next(f for f in FAULTS if f.name == name)
    X = plant.period("fault").copy()
    first, stop = plant.parts["fault"]
    onset = FAULT_ONSET * 3600 // STEP_S
    n = len(X)
    ramp = np.clip((np.arange(n) - onset) / (20 * 60), 0.0, 1.0)
    on = np.arange(n) >= onset
    j = plant.tags.index(fault.tag)
    sd = float(plant.period("training")[:, j].std())
    if name == "bias":
        X[on, j] += BIAS * sd
    elif name == "drift":
        X[:, j] += DRIFT * sd * ramp
    elif name == "stuck":
        X[on, j] = X[onset, j]
    elif name == "step":
        step = np.where(on, 1.5, 0.0)
        X[:, j] += step
        heater, reactor = plant.tags.index(TAGS[3]), plant.tags.index(TAGS[6])
        X[:, heater] += _lag(step * 1.2, 15)
        X[:, heater + 1] += _lag(step * 1.2, 18)
        X[:, reactor] += _lag(step * 0.8, 40)
    elif name == "correlation":
        throughput = _lag(plant.drivers[:, 0] * POINTS[j][2][0], POINTS[j][3])[first:stop]
        X[:, j] -= 0.6 * ramp * throughput
    return X, onset


def frame(plant, values=None, name="all"):
    """A time-indexed frame (the tools' CSV reading) of the record, a period, or a fault."""
    import pandas as pd

    if values is None:
        values = plant.values if name == "all" else plant.period(name)
        times = plant.times if name == "all" else plant.instants(name)
    else:
        times = plant.instants("fault")
    index = pd.DatetimeIndex(times, name="time")
    return pd.DataFrame(values, index=index, columns=plant.tags)


def write_csv(path, frame_):
    with open(path, "w", newline="\n") as f:
        f.write(",".join(["time"] + list(frame_.columns)) + "\n")
        for t, row in zip(frame_.index, frame_.to_numpy()):
            f.write(
                t.strftime("%Y-%m-%d %H:%M:%S") + "," + ",".join(f"{v:.4f}" for v in row) + "\n"
            )

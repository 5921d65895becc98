"""Model records for the tests, all trained by kelvane_tools.train, as a user's would be."""

import functools
import json
from pathlib import Path

import numpy as np

from kelvane_tools import train

ROOT = Path(__file__).resolve().parent.parent
PLANT_DATA = ROOT / "python" / "kelvane_tools" / "data" / "plant.csv"
NORMAL = ("2021-01-10 00:00:00", "2021-01-13 00:00:00")  # the bundled data's normal period


def correlated(n, seed=0, m=6, factors=2, noise=0.3):
    """Samples driven by a few latent factors plus independent noise, with offsets and scales."""
    rng = np.random.default_rng(seed)
    loadings = np.random.default_rng(99).normal(size=(factors, m))
    X = rng.normal(size=(n, factors)) @ loadings + noise * rng.normal(size=(n, m))
    return X * np.arange(1, m + 1) + 10.0 * np.arange(m)


def model_of(record):
    return record["para"]["Model_info"]


def trained(m=6, k=2, n=500, seed=0, tags=None):
    """A record trained on `n` correlated samples of `m` variables, keeping `k` components."""
    return train.train_array(correlated(n, seed, m=m, factors=max(k, 1)), tags=tags, k=k)


@functools.lru_cache(maxsize=None)
def _plant_text(k):
    frame = train.read_samples(PLANT_DATA)
    return json.dumps(train.train_frame(frame, start=NORMAL[0], end=NORMAL[1], k=k))


def plant_record(k=None):
    """A record trained on the bundled plant data's normal period (27 tags), K = k or chosen
    for 85 % of the variance; a fresh copy on every call."""
    return json.loads(_plant_text(k))


def realistic_record(seed=7, variables=27, retained=5, note_padding=0):
    """A trained record as stored: 27 variables (about 20 KB of JSON), non-ASCII tags and
    extra members."""
    tags = ["Kühlwasser-Temperatur °C %02d" % j for j in range(variables)]
    record = trained(m=variables, k=retained, seed=seed, tags=tags)
    record["para"]["描述"] = "一号泵 出口压力 ü € 😀 it's"
    record["para"]["points"] = tags
    record["note"] = 'Druck 压力 — Ölstand ≥ 5 € 😀 it\'s "quoted"' + "x" * note_padding
    return record

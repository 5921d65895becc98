"""Scoring samples with missing values: conditional mean replacement (CMR) on the record.

A standardised sample z with observed part z_o and missing part z_m is completed by its
conditional mean under the training distribution,

    ẑ_m = S_mo S_oo⁻¹ z_o,     S = V Λ Vᵀ (the training correlation matrix),

where V and Λ are every eigenvector and eigenvalue the record holds (`featVec`, `featValue`),
so S is the record's own and nothing is refitted. CMR is used rather than trimmed score
regression because the record holds the whole correlation matrix: CMR is then the exact
conditional expectation, it uses the residual correlations too (lagged columns and redundant
sensors are mostly residual), and it needs no training data at run time; trimmed score
regression approximates the same regression from the retained scores alone, and projection to
the model plane is worse when the missing tags are correlated (Nelson, Taylor & MacGregor 1996;
Arteaga & Ferrer 2002).

SPE and T² of the completed sample are smaller than those of a complete one, since the imputed
part carries no noise of its own. Their distributions under normal operation follow from S:
with A the m × |o| map z_o → ẑ, Cov(ẑ) = A S_oo Aᵀ, so SPE(ẑ) is a weighted sum of χ²₁ with
the eigenvalues of C̃ Cov(ẑ) C̃ as weights and T²(ẑ) with those of Λ_K^-½ Pᵀ Cov(ẑ) P Λ_K^-½.
(Cov(ẑ) is S less Cov(z_m | z_o) = Q_mm⁻¹ in the missing block, Q = S⁻¹, so a pattern costs
one inverse of the size of its missing part.) Each is matched by Box's g·χ²_h (g, h from the
weights' first two moments, tr W and tr W²) and carried to the
complete sample's distribution at the same tail probability (SPE: g·χ²_h of the discarded
eigenvalues; T²: χ²_K), so the record's limits, theoretical or calibrated, keep flagging the
same share of normal samples whatever is missing.

A sample is unscored when more than `max_missing` of its variables are missing, or when the
observed ones explain less than MIN_RECOVERED of the variance of some retained score (the
score cannot be estimated: the missing tag is one the model cannot do without), or when they
leave no residual variance for the SPE.
"""

import dataclasses
import threading

import numpy as np

MAX_MISSING = 0.25
MIN_RECOVERED = 0.5
PATTERN_BYTES = 32 << 20  # the fits a Scorer keeps, together


@dataclasses.dataclass
class Scores:
    """Statistics of n samples on the scale of complete samples."""

    spe: np.ndarray  # n; NaN where unscored
    t2: np.ndarray  # n; NaN where unscored
    completed: np.ndarray  # n × m standardised samples, missing entries by CMR (NaN if unscored)
    scored: np.ndarray  # n booleans
    spe_scale: np.ndarray  # n × 2: (g, h) of the raw SPE's Box fit; (nan, nan) for complete rows


def _moments(W):
    """Box's (g, h) for a quadratic form whose weights are the eigenvalues of the symmetric
    matrix W, from tr W and tr W² (no eigenvalues needed)."""
    s1, s2 = float(np.trace(W)), float((W * W).sum())
    if s1 <= 0.0 or s2 <= 0.0:
        return None
    return s2 / s1, s1 * s1 / s2


def _box(weights):
    weights = np.clip(weights, 0.0, None)
    s1, s2 = float(weights.sum()), float((weights**2).sum())
    if s1 <= 0.0 or s2 <= 0.0:
        return None
    return s2 / s1, s1 * s1 / s2


def _cost(key, fit):
    return len(key) + (fit[0].nbytes if fit is not None and fit[0] is not None else 0)


class Scorer:
    """CMR scoring under one model object (see the module's text)."""

    def __init__(self, model, max_missing=MAX_MISSING):
        if not 0.0 <= max_missing < 1.0:
            raise ValueError(f"max_missing must lie in [0, 1), got {max_missing!r}")
        vectors = np.asarray(model["featVec"], float)
        values = np.clip(np.asarray(model["featValue"], float), 0.0, None)
        self.k = int(model["K"])
        self.m = len(values)
        self.S = (vectors * values) @ vectors.T
        # A floor keeps the precision finite where training left a direction without spread.
        floor = max(float(values.max()), 1.0) * 1e-10
        self.Q = (vectors / np.maximum(values, floor)) @ vectors.T
        self.P = vectors[:, : self.k]
        self.values = values[: self.k]
        self.C = np.eye(self.m) - self.P @ self.P.T
        self.max_missing = max_missing
        self.full_spe = _box(values[self.k :])
        self._patterns = {}
        self._pattern_bytes = 0
        self._lock = threading.Lock()

    def pattern(self, missing):
        """(B, spe box, t2 box) for a boolean mask of missing variables, or None when a sample
        with that mask is unscored."""
        key = missing.tobytes()
        found = self._patterns.get(key, False)
        if found is False:
            found = self._fit(missing)
            # A long-lived scorer (shared by threads) meets ever new patterns: the oldest fits
            # make way.
            with self._lock:
                if key not in self._patterns:
                    while (
                        self._patterns and self._pattern_bytes + _cost(key, found) > PATTERN_BYTES
                    ):
                        oldest = next(iter(self._patterns))
                        self._pattern_bytes -= _cost(oldest, self._patterns.pop(oldest))
                    self._patterns[key] = found
                    self._pattern_bytes += _cost(key, found)
        return found

    def _fit(self, missing):
        if missing.sum() > self.max_missing * self.m:
            return None
        seen = ~missing
        cov, B = self.S, None
        if missing.any():
            # From the precision matrix Q = S⁻¹: E[z_m | z_o] = -Q_mm⁻¹ Q_mo z_o, with
            # Cov(z_m | z_o) = Q_mm⁻¹, so only the missing block is ever inverted.
            inverse = np.linalg.inv(self.Q[np.ix_(missing, missing)])
            B = -inverse @ self.Q[np.ix_(missing, seen)]
            cov = self.S.copy()
            cov[np.ix_(missing, missing)] -= inverse
        scaled = self.P / np.sqrt(self.values)
        R = scaled.T @ cov @ scaled
        if np.linalg.eigvalsh(R).min() < MIN_RECOVERED:
            return None
        t2_box = _moments(R)
        spe_box = None
        if self.full_spe is not None:
            spe_box = _moments(self.C @ cov @ self.C)
            if spe_box is None or spe_box[1] < 1e-6:
                return None
        return B, spe_box, t2_box

    def score(self, Z):
        """Scores of standardised rows Z (n × m), NaN marking a missing value."""
        from scipy.stats import chi2

        Z = np.asarray(Z, float)
        n = len(Z)
        missing = ~np.isfinite(Z)
        spe, t2 = np.full(n, np.nan), np.full(n, np.nan)
        completed = np.full(Z.shape, np.nan)
        scored = np.zeros(n, dtype=bool)
        scale = np.full((n, 2), np.nan)
        masks, inverse = np.unique(missing, axis=0, return_inverse=True)
        inverse = np.asarray(inverse).reshape(-1)
        for p, mask in enumerate(masks):
            rows = np.flatnonzero(inverse == p)
            fit = self.pattern(mask)
            if fit is None:
                continue
            B, spe_box, t2_box = fit
            filled = Z[rows].copy()
            if B is not None:
                filled[:, mask] = filled[:, ~mask] @ B.T
            completed[rows] = filled
            scored[rows] = True
            raw_t2 = ((filled @ self.P) ** 2 / self.values).sum(axis=1)
            raw_spe = ((filled @ self.C) * filled).sum(axis=1)
            if not mask.any():
                t2[rows], spe[rows] = raw_t2, raw_spe
                continue
            g, h = t2_box
            t2[rows] = chi2.isf(chi2.sf(raw_t2 / g, h), self.k)
            if spe_box is not None:
                g, h = spe_box
                g0, h0 = self.full_spe
                spe[rows] = g0 * chi2.isf(chi2.sf(raw_spe / g, h), h0)
                scale[rows] = spe_box
            else:
                spe[rows] = 0.0
        return Scores(spe, t2, completed, scored, scale)

    def raw_limit(self, limit, box):
        """The SPE of a completed sample with Box fit `box` that maps onto `limit`."""
        from scipy.stats import chi2

        if box is None or not np.isfinite(box).all() or self.full_spe is None:
            return limit
        g0, h0 = self.full_spe
        g, h = box
        return float(g * chi2.isf(chi2.sf(limit / g0, h0), h))

    def indispensable(self):
        """Positions of the variables whose absence alone leaves a sample unscored."""
        out = []
        for j in range(self.m):
            mask = np.zeros(self.m, dtype=bool)
            mask[j] = True
            saved, self.max_missing = self.max_missing, 1.0
            try:
                if self._fit(mask) is None:
                    out.append(j)
            finally:
                self.max_missing = saved
        return out

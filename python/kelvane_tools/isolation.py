"""Which variables an SPE episode points at, at its onset.

A fault spreads through control loops and downstream units, so an episode that lasts hours
ends up led by variables the fault only reached; its first alarmed samples still point where
it entered. The episode's `isolated` list therefore ranks the first `onset` SPE-alarmed samples
(the whole episode goes to `isolated_episode`).

Reconstruction-based contributions (RBC) are computed beside the least-angle corrections: for
variable j, RBCⱼ = (C̃z)ⱼ² / c̃ⱼⱼ, the drop of SPE when z is reconstructed along that variable
alone (C̃ = I - PPᵀ); (C̃z)ⱼ / c̃ⱼⱼ is the size of that reconstruction, in training standard
deviations. The variable with the largest RBC is the first the least-angle path activates, so
the two rankings agree at the top unless the path's later steps change the order.
"""

import numpy as np

ONSET = 10
RBC_TOP = 10


def rbc(projector, Z):
    """(RBC, reconstruction size) of the standardised rows Z (rows × m each)."""
    E = np.asarray(Z, float) @ projector
    diagonal = np.diag(projector).copy()
    with np.errstate(divide="ignore", invalid="ignore"):
        size = np.where(diagonal > 1e-12, E / diagonal, np.nan)
    return E * size, size


def ranked_rbc(tags, projector, Z, top=RBC_TOP):
    """[{"tag", "rbc", "magnitude_sd"}] by decreasing mean RBC over the rows Z."""
    if len(Z) == 0:
        return []
    contribution, size = rbc(projector, Z)
    with np.errstate(invalid="ignore"):
        mean = np.nanmean(np.where(np.isfinite(contribution), contribution, np.nan), axis=0)
        signed = np.nanmean(np.where(np.isfinite(size), size, np.nan), axis=0)
    order = np.argsort(-np.nan_to_num(mean, nan=-np.inf), kind="stable")
    return [
        {"tag": tags[j], "rbc": float(mean[j]), "magnitude_sd": float(signed[j])}
        for j in order[:top]
        if np.isfinite(mean[j])
    ]


def onset_rows(alarmed, onset=ONSET):
    """The first `onset` positions of the SPE-alarmed samples of an episode."""
    if not isinstance(onset, int) or isinstance(onset, bool) or onset < 1:
        raise ValueError(f"onset must be a positive integer, got {onset!r}")
    return alarmed[:onset]

"""What a monitoring result means: Hotelling's T², control limits, alarm episodes, fault isolation.

Plain functions over a model record, a request and the result document `Kelvane.main` returns,
so that the runner, the demo and a fleet of workers reduce a result the same way:

    report = reduce(record, request, result, persistence=3)

`report` is a dict ready for strict JSON (`to_json`), in the schema of
kelvane_tools.diagnosis.report. `diagnose` gives the Diagnosis behind it: the samples, SPE, T²,
alarms and corrections as numpy arrays, from which the summary is drawn and the report
document built once, when it is asked for.

The package by concern: `records` (record and request checks, shared with
`kelvane-modelstore load`), `control_limits`, `statistics` (the array road, `evaluate_arrays`),
`derived` (what a model's windows share: its checked arrays, limits and scorers, kept from one
window to the next and found by the model's content), `timeline` (sampling instants and
episodes), `analysis` (`diagnose`), `report` (the schema and strict JSON), `summary` (the
printed summary) and `rendering` (workbook and chart).

`limits` are the limits the alarms used: the record's `limits` (calibrated on out-of-sample
statistics, as `train` writes them by default), and `limits_theoretical` the record's
theoretical set where that differs. A sample is in alarm when SPE or T² lies above its 99 %
limit. An episode starts with
`persistence` consecutive alarmed samples and ends before `persistence` consecutive normal ones;
its start and end are the times of its first and last alarmed sample, and it never spans two
windows of the request. Isolation runs the module's own `Lars` on every SPE-alarmed sample of
an episode in the residual space of the model (X = C, D = I, DIAG = C, with C = I - P·Pᵀ), so
that the least-angle path corrects the fewest variables needed to bring the SPE under its 99 %
limit; the corrections are the estimated faults, in training standard deviations
(`magnitude_sd`) and, times the record's standard deviations, in engineering units
(`magnitude`). `isolated` ranks them over the episode's first `onset` SPE-alarmed samples
(ONSET by default; `onset` holds the number used), where a fault shows before it spreads,
`isolated_episode` over all of them. `rbc` ranks the reconstruction-based contributions of the
same onset samples (kelvane_tools.isolation), and `agree` says whether its first tag is
`isolated`'s. An episode without SPE alarms ranks each variable by its mean contribution to T²
over the episode instead (the entries then also carry `contribution`; `rbc` is empty and
`agree` null). A lagged record (`lags` L) is evaluated on the lagged matrix: the first L
instants of every window carry no sample.

Data quality comes first (kelvane_tools.quality): a missing value (NaN or null in
`sampleData`) or a stale one (held longer than the record's `longest_run`) is left out, the
sample scored on the tags it has by conditional mean replacement (kelvane_tools.missing), with
SPE and T² on the complete samples' scale so that the limits keep their meaning. A sample
missing more than `max_missing` of its variables, or one the model cannot score without the
missing ones, is unscored (`scored` false): neither alarmed nor normal, passed over by the
episodes. Missing and stale values are never isolated; `data_quality` lists their stretches per
base tag and window.

Times are the instants the historian samples: each window's start, then every `interval`
milliseconds strictly before its end (or up to and including it, when that is what accounts for
the samples). They carry no zone and are read as UTC.
"""

from ..constants import TIME_FORMAT
from ..isolation import ONSET
from .analysis import Diagnosis, diagnose, reduce

# Shared with the watcher and quality.score, which rank and isolate the report's way.
from .analysis import _float as _float
from .analysis import _isolated as _isolated
from .analysis import _rbc_ranked as _rbc_ranked
from .analysis import _ranked as _ranked
from .control_limits import (
    ALARM,
    CONFIDENCES,
    STATISTICS,
    compute_limits,
    limits,
    spe_limit,
    spe_method,
    stored_limits,
    t2_limit,
)
from .records import (
    MODEL_MEMBERS,
    RecordError,
    RequestError,
    check_model,
    check_points,
    check_record,
    request_points,
)
from .rendering import plot, write_xlsx
from .report import Report, to_json, to_json_line
from .statistics import (
    Evaluation,
    ModelArrays,
    alarms,
    evaluate_arrays,
    isolate,
    projector_complement,
    residual_projector,
    sample_matrix,
    spe_of,
    standardise,
    t2,
    t2_contributions,
    t2_of,
)
from .summary import (
    QUALITY_LINES,
    TOP_ERRORS,
    format_data_quality,
    format_episodes,
    format_summary,
    summarize,
)
from .timeline import PERSISTENCE, episodes, sample_instants, sample_times

__all__ = [
    "ALARM",
    "CONFIDENCES",
    "MODEL_MEMBERS",
    "ONSET",
    "PERSISTENCE",
    "QUALITY_LINES",
    "STATISTICS",
    "TIME_FORMAT",
    "TOP_ERRORS",
    "Diagnosis",
    "Evaluation",
    "ModelArrays",
    "RecordError",
    "Report",
    "RequestError",
    "alarms",
    "check_model",
    "check_points",
    "check_record",
    "compute_limits",
    "diagnose",
    "episodes",
    "evaluate_arrays",
    "format_data_quality",
    "format_episodes",
    "format_summary",
    "isolate",
    "limits",
    "plot",
    "projector_complement",
    "reduce",
    "request_points",
    "residual_projector",
    "sample_instants",
    "sample_matrix",
    "sample_times",
    "spe_limit",
    "spe_method",
    "spe_of",
    "standardise",
    "stored_limits",
    "summarize",
    "t2",
    "t2_contributions",
    "t2_limit",
    "t2_of",
    "to_json",
    "to_json_line",
    "write_xlsx",
]

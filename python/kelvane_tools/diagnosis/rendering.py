"""The report as a workbook and the diagnosis as a chart: the only drawing and spreadsheet code."""

import datetime
import math
import warnings

import numpy as np

from .. import quality
from ..constants import TIME_FORMAT
from .control_limits import STATISTICS
from .report import Report, leading, named


def _said(tag, names):
    """(description, unit) of a tag, empty texts where the record does not name it."""
    entry = named(tag, names)
    return entry.get("description", ""), entry.get("unit", "")


def write_xlsx(report: Report, path):
    """The report as a workbook: sheets samples, episodes (one row per isolated tag), data
    quality (one row per missing or stale stretch) and limits."""
    import xlsxwriter

    # Text stays text: a tag from a record or a recording that starts with "=" or looks like a
    # link is no formula or hyperlink for the spreadsheet to follow.
    book = xlsxwriter.Workbook(
        str(path),
        {"nan_inf_to_errors": True, "strings_to_formulas": False, "strings_to_urls": False},
    )
    names = report.get("names")
    try:
        bold = book.add_format({"bold": True})
        stamp = book.add_format({"num_format": "yyyy-mm-dd hh:mm:ss"})
        sheet = book.add_worksheet("samples")
        sheet.write_row(0, 0, ["time (UTC)", "SPE", "T2", "alarm", "scored"], bold)
        samples = report["samples"]
        rows = zip(
            samples["time"],
            samples["SPE"],
            samples["T2"],
            samples["alarm"],
            samples.get("scored") or [True] * len(samples["time"]),
        )
        for r, row in enumerate(rows, start=1):
            sheet.write_datetime(r, 0, datetime.datetime.strptime(row[0], TIME_FORMAT), stamp)
            for c, value in enumerate(row[1:], start=1):
                sheet.write(r, c, value) if value is not None else sheet.write_blank(r, c, None)
        sheet.set_column(0, 0, 20)
        sheet.freeze_panes(1, 0)

        sheet = book.add_worksheet("episodes")
        sheet.write_row(
            0,
            0,
            [
                "episode",
                "start (UTC)",
                "end (UTC)",
                "statistics",
                "SPE peak",
                "T2 peak",
                "rank",
                "tag",
                "description",
                "unit",
                "magnitude",
                "magnitude (sd)",
                "T2 contribution",
            ],
            bold,
        )
        r = 1
        for number, e in enumerate(report["episodes"], start=1):
            start = datetime.datetime.strptime(e["start"], TIME_FORMAT)
            end = datetime.datetime.strptime(e["end"], TIME_FORMAT)
            head = [" ".join(e["statistics"]), e["peak"]["SPE"], e["peak"]["T2"]]
            for rank, entry in enumerate(e["isolated"] or [None], start=1):
                sheet.write(r, 0, number)
                sheet.write_datetime(r, 1, start, stamp)
                sheet.write_datetime(r, 2, end, stamp)
                sheet.write_row(r, 3, [v if v is not None else "" for v in head])
                if entry is not None:
                    sheet.write_row(
                        r,
                        6,
                        [rank, entry["tag"], *_said(entry["tag"], names)]
                        + [
                            "" if entry.get(k) is None else entry[k]
                            for k in ("magnitude", "magnitude_sd", "contribution")
                        ],
                    )
                r += 1
        sheet.set_column(1, 2, 20)
        sheet.set_column(7, 8, 34)
        sheet.freeze_panes(1, 0)

        sheet = book.add_worksheet("data quality")
        sheet.write_row(
            0,
            0,
            ["tag", "description", "unit", "kind", "start (UTC)", "end (UTC)", "samples"],
            bold,
        )
        where = {t: i for i, t in enumerate(samples["time"])}
        for r, event in enumerate(report.get("data_quality") or [], start=1):
            sheet.write_row(r, 0, [event["tag"], *_said(event["tag"], names), event["kind"]])
            for c, text in ((4, event["start"]), (5, event["end"])):
                sheet.write_datetime(r, c, datetime.datetime.strptime(text, TIME_FORMAT), stamp)
            sheet.write(r, 6, where[event["end"]] - where[event["start"]] + 1)
        sheet.set_column(0, 1, 34)
        sheet.set_column(4, 5, 20)
        sheet.freeze_panes(1, 0)

        sheet = book.add_worksheet("limits")
        sheet.write_row(0, 0, ["statistic", "confidence", "limit"], bold)
        r = 1
        table = report["limits"]
        for stat, confidences in (("SPE", table["SPE"]), ("T2", table["T2"])):
            for confidence, value in confidences.items():
                sheet.write_row(r, 0, [stat, float(confidence), "" if value is None else value])
                r += 1
    finally:
        book.close()


def _date_axis(ax):
    import matplotlib.dates as mdates

    locator = mdates.AutoDateLocator(minticks=4, maxticks=9)
    ax.xaxis.set_major_locator(locator)
    ax.xaxis.set_major_formatter(mdates.DateFormatter("%H:%M UTC\n%Y-%m-%d"))


def _broken(runs, values):
    """x and y of a line that breaks between windows: one NaN point after every window."""
    xs, ys, offset = [], [], 0
    for run in runs:
        xs += run + ([run[-1]] if run else [])
        ys += list(values[offset : offset + len(run)]) + ([math.nan] if run else [])
        offset += len(run)
    return xs, ys


def _stretches(flags, runs):
    """(first, last) positions of every stretch of True within a window."""
    out, offset = [], 0
    for run in runs:
        column = np.asarray(flags[offset : offset + len(run)], dtype=np.int8)
        edges = np.diff(np.concatenate([[0], column, [0]]))
        out += [
            (offset + a, offset + b - 1)
            for a, b in zip(np.flatnonzero(edges == 1), np.flatnonzero(edges == -1))
        ]
        offset += len(run)
    return out


def _chart_label(tag, names):
    """The tag under its description and unit, on two short lines."""
    entry = named(tag, names)
    said = ", ".join(p for p in (entry.get("description"), entry.get("unit")) if p)
    return f"{said}\n{tag}" if said else tag


def _largest_episode(report: Report):
    found = [e for e in report["episodes"] if e["isolated"]]
    if not found:
        return None
    times = {t: i for i, t in enumerate(report["samples"]["time"])}
    return max(found, key=lambda e: times[e["end"]] - times[e["start"]])


QUALITY_COLOURS = {"missing": "dimgray", "stale": "tab:purple"}


def plot(diag, path, log=False, title=None, rows=12, measured=3):
    """SPE and T² over time with their limits and shaded episodes, the data-quality events, a
    map of the corrections, and the measured against the reconstructed values of the top
    `measured` isolated tags of the largest episode.

    Unscored samples are greyed in the SPE and T² panels. The map shows up to `rows` variables
    with any correction, most corrected first, in training standard deviations; cells without a
    correction stay blank.
    """
    import matplotlib

    matplotlib.use("Agg")
    import matplotlib.dates as mdates
    import matplotlib.pyplot as plt

    report = diag.report
    runs = diag.runs
    names = report.get("names")
    step = (runs[0][1] - runs[0][0]) if runs and len(runs[0]) > 1 else datetime.timedelta(minutes=1)
    times = [t for run in runs for t in run]
    with np.errstate(invalid="ignore"), warnings.catch_warnings():
        warnings.simplefilter("ignore", RuntimeWarning)
        weight = (
            np.nanmean(np.abs(diag.corrections), axis=0)
            if np.isfinite(diag.corrections).any()
            else np.zeros(len(diag.tags))
        )
    weight = np.nan_to_num(weight)
    # Variables the path touched only in passing would crowd out the ones that carry the fault.
    shown = [j for j in np.argsort(-weight, kind="stable") if weight[j] > 0.05 * weight.max()][
        :rows
    ]
    events = report.get("data_quality") or []
    flagged = list(dict.fromkeys(e["tag"] for e in events))[:rows]
    largest = _largest_episode(report)
    panel_tags = []
    if largest is not None and diag.measured is not None:
        for entry in leading(largest["isolated"]) + leading(largest["isolated_episode"]):
            base = entry["tag"].split("[t-")[0]
            if base in diag.tags and base not in panel_tags:
                panel_tags.append(base)
        panel_tags = panel_tags[:measured]
    heights = [1.0, 1.0]
    if flagged:
        heights.append(max(0.45, 0.22 * len(flagged)))
    heights.append(max(0.6, 0.25 * len(shown)))
    heights += [0.7] * len(panel_tags)
    fig, axes = plt.subplots(
        len(heights),
        1,
        sharex=True,
        figsize=(12, 2.2 * sum(heights) + 2.5),
        gridspec_kw={"height_ratios": heights},
        layout="constrained",
    )
    styles = {"0.95": ("tab:orange", ":"), "0.99": ("tab:red", "--")}
    values = {"SPE": diag.spe, "T2": diag.t2}
    for ax, stat in zip(axes[:2], STATISTICS):
        xs, ys = _broken(runs, values[stat])
        ax.plot(xs, ys, lw=1.0, color="tab:blue", label=stat)
        for confidence, limit in report["limits"][stat].items():
            if limit is not None:
                color, ls = styles.get(confidence, ("tab:gray", "-."))
                ax.axhline(
                    limit,
                    color=color,
                    ls=ls,
                    lw=1.0,
                    label=f"{float(confidence) * 100:g} % limit {limit:.3g}",
                )
        if log:
            ax.set_yscale("log")
        ax.set_ylabel("Hotelling's T²" if stat == "T2" else "SPE (standardised units)")
        ax.grid(alpha=0.3)
    unscored = (
        ~np.asarray(diag.scored, bool) if diag.scored is not None else np.zeros(len(times), bool)
    )
    for number, (first, last) in enumerate(_stretches(unscored, runs)):
        for ax in axes[:2]:
            ax.axvspan(
                times[first] - step / 2,
                times[last] + step / 2,
                facecolor="lightgray",
                edgecolor="gray",
                hatch="//",
                alpha=0.8,
                lw=0,
                label="unscored" if number == 0 else None,
            )
    panels = list(axes[2:])
    quality_ax = panels.pop(0) if flagged else None
    ax = panels.pop(0)
    for number, e in enumerate(report["episodes"]):
        start = datetime.datetime.strptime(e["start"], TIME_FORMAT) - step / 2
        end = datetime.datetime.strptime(e["end"], TIME_FORMAT) + step / 2
        for shaded in list(axes[:2]) + panels:
            shaded.axvspan(
                start,
                end,
                color="gold",
                alpha=0.3,
                lw=0,
                label="alarm episode" if number == 0 and shaded in axes[:2] else None,
            )
        for edge in (start, end):
            ax.axvline(edge, color="darkgoldenrod", lw=0.8, ls=":")
    for shaded in axes[:2]:
        shaded.legend(loc="best", fontsize=8, ncol=4, framealpha=0.9)

    if quality_ax is not None:
        seen = set()
        for e in events:
            if e["tag"] not in flagged:
                continue
            row = flagged.index(e["tag"])
            start = datetime.datetime.strptime(e["start"], TIME_FORMAT) - step / 2
            end = datetime.datetime.strptime(e["end"], TIME_FORMAT) + step / 2
            quality_ax.barh(
                row,
                mdates.date2num(end) - mdates.date2num(start),
                left=mdates.date2num(start),
                height=0.7,
                color=QUALITY_COLOURS[e["kind"]],
                label=e["kind"] if e["kind"] not in seen else None,
            )
            seen.add(e["kind"])
        quality_ax.set_yticks(np.arange(len(flagged)))
        quality_ax.set_yticklabels([_chart_label(t, names) for t in flagged], fontsize=7)
        quality_ax.set_ylim(len(flagged) - 0.5, -0.5)
        quality_ax.grid(axis="x", alpha=0.3)
        quality_ax.legend(loc="upper right", fontsize=8, ncol=2, framealpha=0.9)
        quality_ax.set_title(
            "data quality: missing and stale values (not process faults; never isolated)",
            fontsize=9,
            loc="left",
        )

    if shown:
        limit = float(np.nanmax(np.abs(diag.corrections[:, shown])))
        offset = 0
        for run in runs:
            if run:
                edges = mdates.date2num([t - step / 2 for t in run] + [run[-1] + step / 2])
                cells = np.ma.masked_invalid(diag.corrections[offset : offset + len(run), shown].T)
                mesh = ax.pcolormesh(
                    edges,
                    np.arange(len(shown) + 1),
                    cells,
                    cmap="RdBu_r",
                    vmin=-limit,
                    vmax=limit,
                    shading="flat",
                )
            offset += len(run)
        ax.set_yticks(np.arange(len(shown)) + 0.5)
        ax.set_yticklabels([_chart_label(diag.tags[j], names) for j in shown], fontsize=7)
        ax.set_ylim(len(shown), 0)
        fig.colorbar(mesh, ax=ax, label="correction (training sd)", pad=0.01, aspect=12)
        ax.set_title(
            "isolated corrections (Lars on SPE-alarmed samples of an episode)",
            fontsize=9,
            loc="left",
        )
    else:
        ax.set_yticks([])
        ax.text(
            0.5,
            0.5,
            "no SPE episode: nothing isolated",
            transform=ax.transAxes,
            ha="center",
            va="center",
            color="gray",
        )

    for number, (tag, panel) in enumerate(zip(panel_tags, panels)):
        j = diag.tags.index(tag)
        for series, colour, what in (
            (diag.measured, "black", "measured"),
            (diag.expected, "tab:green", "reconstructed by the model"),
        ):
            xs, ys = _broken(runs, series[:, j])
            panel.plot(xs, ys, lw=0.9, color=colour, label=what)
        unit = ((names or {}).get(tag) or {}).get("unit")
        panel.set_ylabel(unit or "value", fontsize=8)
        panel.grid(alpha=0.3)
        panel.legend(loc="upper left", fontsize=7, ncol=2, framealpha=0.9)
        panel.set_title(quality.label(tag, names), fontsize=9, loc="left")
        if number == 0:
            panel.set_title(
                f"measured and reconstructed, isolated in the episode "
                f"{largest['start'][5:16]} to {largest['end'][5:16]}",
                fontsize=8,
                loc="right",
                color="dimgray",
            )
    axes[-1].set_xlabel("time (UTC)")
    _date_axis(axes[-1])
    axes[0].set_title(title or f"model {report['model_id']} ({report['version']})")
    fig.savefig(str(path), dpi=100)
    plt.close(fig)

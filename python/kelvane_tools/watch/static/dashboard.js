// The watcher's dashboard: each page reads the JSON API and redraws itself as samples arrive.
"use strict";

const body = document.body;
const main = document.getElementById("main");
const POLL = Number(body.dataset.poll) || 2000;
const STATE_CLASS = {"normal": "normal", "in an episode": "episode", "data missing": "missing",
                     "failing": "failing"};

function esc(text) {
  return String(text ?? "").replace(/[&<>"']/g, c => ({"&": "&amp;", "<": "&lt;", ">": "&gt;",
                                                       '"': "&quot;", "'": "&#39;"}[c]));
}

async function api(path) {
  const answer = await fetch(path, {credentials: "same-origin", cache: "no-store"});
  if (!answer.ok) throw new Error(`${path}: ${answer.status}`);
  return answer.json();
}

function stamped() {
  document.getElementById("updated").textContent =
    "updated " + new Date().toISOString().slice(11, 19) + " UTC";
}

function badge(state) {
  return `<span class="state ${STATE_CLASS[state] || "other"}">${esc(state)}</span>`;
}

function fmt(v, digits = 4) {
  return v === null || v === undefined ? "—" : Number(v).toPrecision(digits);
}

function signed(v, digits = 4) {
  if (v === null || v === undefined) return "—";
  return (v >= 0 ? "+" : "") + Number(v).toPrecision(digits);
}

// ---------------------------------------------------------------- overview

function clock(seconds) {
  return seconds ? new Date(seconds * 1000).toISOString().slice(0, 19).replace("T", " ") : "—";
}

async function overview() {
  const [doc, cycles] = await Promise.all([api("/api/models"), api("/api/cycles?limit=8")]);
  const cycleRows = cycles.map(c => `<tr><td>${esc(clock(c.started))}</td>
      <td>${esc(c.status)}</td><td class="num">${c.samples}</td><td class="num">${c.failed}</td>
      <td class="num">${c.finished ? ((c.finished - c.started) * 1000).toFixed(0) + " ms" : "—"}
      </td><td class="error">${esc(c.detail || "")}</td></tr>`).join("");
  const rows = doc.models.map(m => `<tr data-model="${m.id}">
      <td><a href="/model/${m.id}">model ${esc(m.Model_id)}</a></td><td>${esc(m.version)}</td>
      <td>${badge(m.state)}</td><td>${esc(m.last_sample || "—")}</td>
      <td>${m.open_episodes.map(e => `<a href="/episode/${e}">episode ${e}</a>`).join(", ")
            || "none"}</td>
      <td class="num">${m.episodes}</td>
      <td class="error">${esc(m.error || "")}</td></tr>`).join("");
  main.innerHTML = `<h2>Models</h2><table id="models"><thead><tr><th>model</th><th>version</th>
      <th>state</th><th>last sample (UTC)</th><th>open episodes</th><th>episodes</th>
      <th>last error</th></tr></thead><tbody>${rows}</tbody></table>
      <h2>Latest cycles</h2><table id="cycles"><thead><tr><th>started (UTC)</th><th>status</th>
      <th>samples</th><th>models failed</th><th>took</th><th>errors</th></tr></thead>
      <tbody>${cycleRows || '<tr><td colspan="6" class="muted">none yet</td></tr>'}</tbody>
      </table>`;
  stamped();
}

// ---------------------------------------------------------------- model page

const RANGES = [["1 h", 3600], ["1 day", 86400], ["1 week", 7 * 86400], ["30 days", 30 * 86400],
                ["all", 0]];

function toDate(text) { return new Date(text.replace(" ", "T") + "Z"); }
function toText(date) { return date.toISOString().slice(0, 19).replace("T", " "); }

const view = {samples: null, episodes: [], events: [], quality: [], range: null,
              following: true, newest: null, info: null};
// As the run's chart colours them.
const QUALITY = {missing: {color: "#696969", name: "missing"},
                 stale: {color: "#9467bd", name: "stale (held too long)"}};

// One trace per kind: each stretch a thick bar on its tag's row, stretches apart by nulls.
function qualityTraces() {
  const out = [];
  for (const [kind, look] of Object.entries(QUALITY)) {
    const x = [], y = [], text = [];
    for (const e of view.quality.filter(q => q.kind === kind)) {
      // A one-sample stretch still needs a visible length.
      const end = e.end === e.start
        ? toText(new Date(toDate(e.end).getTime() + view.info.interval_ms / 2)) : e.end;
      x.push(e.start, end, null);
      y.push(e.tag, e.tag, null);
      const said = `${e.tag}${e.description ? " · " + e.description : ""}: ${kind} ` +
                   `${e.start} to ${e.end}`;
      text.push(said, said, null);
    }
    if (!x.length) continue;
    out.push({x, y, text, hoverinfo: "text", name: look.name, mode: "lines",
              line: {color: look.color, width: 9}, xaxis: "x", yaxis: "y3",
              connectgaps: false});
  }
  return out;
}

function traces(s, limits) {
  const where = flags => s.time.map((t, i) => flags[i] ? i : -1).filter(i => i >= 0);
  const spe = where(s.SPE_alarm), t2 = where(s.T2_alarm);
  const unscored = where(s.unscored);
  const pick = (list, idx) => idx.map(i => list[i]);
  return [
    {x: s.time, y: s.SPE, name: "SPE", mode: "lines", line: {color: "#1f77b4", width: 1.4},
     xaxis: "x", yaxis: "y"},
    {x: s.time, y: s.T2, name: "T²", mode: "lines", line: {color: "#2a9d8f", width: 1.4},
     xaxis: "x", yaxis: "y2"},
    {x: pick(s.time, spe), y: pick(s.SPE, spe), name: "above its 99 % limit",
     mode: "markers", marker: {color: "#d62728", size: 5}, xaxis: "x", yaxis: "y",
     legendgroup: "alarm"},
    {x: pick(s.time, t2), y: pick(s.T2, t2), name: "T² above its 99 % limit", showlegend: false,
     mode: "markers", marker: {color: "#d62728", size: 5}, xaxis: "x", yaxis: "y2",
     legendgroup: "alarm"},
    // Shapes have no legend entry: a marker stands for the shaded episodes.
    {x: [null], y: [null], name: "alarm episode", mode: "markers", xaxis: "x", yaxis: "y",
     marker: {symbol: "square", size: 12, color: "rgba(255, 190, 0, 0.45)"}},
    {x: pick(s.time, unscored), y: unscored.map(() => 0), name: "unscored (too much missing)",
     mode: "markers", marker: {color: "#555", symbol: "x", size: 7}, xaxis: "x", yaxis: "y",
     showlegend: unscored.length > 0},
    {x: [null], y: [null], name: "data-quality event", mode: "lines", xaxis: "x", yaxis: "y",
     line: {color: "#6a4c93", dash: "dot"}, showlegend: view.events.length > 0},
    ...qualityTraces(),
  ];
}

function shapes(limits) {
  const out = [];
  const line = (y, axis, conf) => ({type: "line", xref: "paper", x0: 0, x1: 1, yref: axis,
    y0: y, y1: y, line: {color: conf === "0.99" ? "#d62728" : "#ff9f1c", width: 1.3,
    dash: conf === "0.99" ? "dash" : "dot"}});
  for (const [stat, axis] of [["SPE", "y"], ["T2", "y2"]]) {
    for (const conf of ["0.95", "0.99"]) {
      const v = limits && limits[stat] ? limits[stat][conf] : null;
      if (v !== null && v !== undefined) out.push(line(v, axis, conf));
    }
  }
  for (const e of view.episodes) {
    out.push({type: "rect", xref: "x", yref: "paper", x0: e.start, x1: e.end, y0: 0, y1: 1,
              fillcolor: "rgba(255, 190, 0, 0.28)", line: {width: 0}, layer: "below",
              name: `episode ${e.id}`});
  }
  for (const ev of view.events) {
    out.push({type: "line", xref: "x", yref: "paper", x0: ev.time, x1: ev.time, y0: 0, y1: 1,
              line: {color: "#6a4c93", width: 1, dash: "dot"}});
  }
  return out;
}

function annotations(limits) {
  const out = [];
  for (const [stat, axis] of [["SPE", "y"], ["T2", "y2"]]) {
    for (const conf of ["0.95", "0.99"]) {
      const v = limits && limits[stat] ? limits[stat][conf] : null;
      if (v === null || v === undefined) continue;
      // The two limits lie close on a chart scaled to a fault: one label at each end.
      const right = conf === "0.99";
      out.push({xref: "paper", x: right ? 1 : 0, xanchor: right ? "right" : "left", yref: axis,
                y: v, yanchor: "bottom",
                text: `${Number(conf) * 100} % limit ${Number(v).toPrecision(3)}`,
                showarrow: false, font: {size: 11, color: conf === "0.99" ? "#d62728" : "#c77800"}});
    }
  }
  return out;
}

function layout(info) {
  const rows = new Set(view.quality.map(e => e.tag)).size;
  // With data-quality stretches, a third panel below T² gives each affected tag a row.
  const low = rows ? Math.min(0.36, 0.05 + 0.028 * rows) : 0;
  const gap = rows ? 0.07 : 0;
  const split = low + gap + (1 - low - gap) * 0.45;
  const l = {
    // The legend sits above the plot and below plotly's tool bar, which keeps the corner.
    margin: {l: 70, r: 20, t: 60, b: 50}, hovermode: "x unified", showlegend: true,
    legend: {orientation: "h", y: 1.0, yanchor: "bottom", x: 0},
    xaxis: {type: "date", anchor: rows ? "y3" : "y2", title: {text: "time (UTC)"}},
    yaxis: {domain: [split + 0.05, 1], title: {text: "SPE"}, rangemode: "tozero"},
    yaxis2: {domain: [low + gap, split - 0.05], title: {text: "Hotelling's T²"},
             rangemode: "tozero"},
    shapes: shapes(info.limits), annotations: annotations(info.limits),
    uirevision: "keep",
  };
  if (rows) {
    l.yaxis3 = {domain: [0, low], type: "category", automargin: true,
                title: {text: "data quality", standoff: 8}, fixedrange: true,
                tickfont: {size: 11}};
  }
  if (view.range) l.xaxis.range = view.range;
  return l;
}

function query(params) {
  return Object.entries(params).filter(([, v]) => v !== null && v !== undefined)
    .map(([k, v]) => `${k}=${encodeURIComponent(v)}`).join("&");
}

async function loadRange(id, start, end) {
  const span = query({start, end});
  const [s, eps, evs, dq] = await Promise.all([
    api(`/api/models/${id}/samples?${span}`), api(`/api/models/${id}/episodes?${span}`),
    api(`/api/models/${id}/events?${span}`), api(`/api/models/${id}/data_quality?${span}`)]);
  view.samples = s;
  view.episodes = eps;
  view.events = evs;
  view.quality = dq;
  if (s.time.length) view.newest = s.time[s.time.length - 1];
}

function episodeTable() {
  const rows = view.episodes.slice().reverse().map(e => `<tr>
      <td><a href="/episode/${e.id}">episode ${e.id}</a></td><td>${esc(e.start)}</td>
      <td>${e.open ? "open" : esc(e.end)}</td><td>${esc(e.statistics.join(" and "))}</td>
      <td class="num">${fmt(e.peak.SPE)}</td><td class="num">${fmt(e.peak.T2)}</td>
      <td>${esc(e.isolated.length ? e.isolated[0].tag : "—")}</td></tr>`).join("");
  return `<table id="episodes"><thead><tr><th>episode</th><th>start (UTC)</th><th>end</th>
      <th>on</th><th>SPE peak</th><th>T² peak</th><th>isolated first</th></tr></thead>
      <tbody>${rows || '<tr><td colspan="7" class="muted">no episode in this range</td></tr>'}
      </tbody></table>`;
}

function qualityTable() {
  const rows = view.quality.slice().reverse().map(e => `<tr>
      <td class="tag">${esc(e.tag)}</td><td>${esc(e.description || "—")}</td>
      <td><span class="kind ${esc(e.kind)}">${esc(e.kind)}</span></td>
      <td>${esc(e.start)}</td><td>${esc(e.end)}</td></tr>`).join("");
  return `<p class="muted">Data problems, not process faults: the samples are scored on the
      other tags and these values are never isolated.</p>
      <table id="quality"><thead><tr><th>tag</th><th>description</th><th>kind</th>
      <th>start (UTC)</th><th>end (UTC)</th></tr></thead>
      <tbody>${rows || '<tr><td colspan="5" class="muted">none in this range</td></tr>'}
      </tbody></table>`;
}

function drawModel(id) {
  const info = view.info;
  const s = view.samples;
  const chart = document.getElementById("chart");
  const rows = new Set(view.quality.map(e => e.tag)).size;
  const height = 560 + 22 * Math.min(rows, 20);
  if (chart.style.height !== `${height}px`) chart.style.height = `${height}px`;
  Plotly.react("chart", traces(s, info.limits), layout(info),
               {responsive: true, displaylogo: false});
  document.getElementById("episode-list").innerHTML = episodeTable();
  document.getElementById("quality-list").innerHTML = qualityTable();
  document.getElementById("shown").textContent = s.downsampled
    ? `${s.time.length} of ${s.total} samples shown (downsampled; every alarmed sample kept)`
    : `${s.total} samples`;
  document.getElementById("model-state").innerHTML = badge(info.state);
  stamped();
  window.dashboardDrawn = window.dashboardDrawn || performance.now();  // read by the benchmark
}

async function pickRange(id, seconds) {
  const newest = view.newest || view.info.last_sample;
  if (!seconds || !newest) {
    view.range = null;
    await loadRange(id, null, null);
  } else {
    const end = toDate(newest);
    const start = new Date(end.getTime() - seconds * 1000);
    view.range = [toText(start), toText(end)];
    await loadRange(id, view.range[0], null);
  }
  view.following = true;
  drawModel(id);
}

async function modelPage() {
  const id = body.dataset.id;
  const [info] = await Promise.all([api(`/api/models/${id}`), loadRange(id, null, null)]);
  view.info = info;
  main.innerHTML = `<dl class="facts"><dt>state</dt><dd id="model-state">${badge(info.state)}</dd>
      <dt>interval</dt><dd>${info.interval_ms / 1000} s</dd>
      <dt>limits</dt><dd>${esc(info.limits_source || "—")}</dd>
      <dt>samples</dt><dd id="shown"></dd></dl>
      <div class="bar" id="ranges">${RANGES.map(([label, s]) =>
        `<button data-seconds="${s}">${label}</button>`).join("")}
      <span class="muted">drag on the chart to zoom; double-click to reset</span></div>
      <div id="chart"></div><h2>Episodes</h2><div id="episode-list"></div>
      <h2>Data quality</h2><div id="quality-list"></div>`;
  for (const b of document.querySelectorAll("#ranges button")) {
    b.addEventListener("click", async () => {
      for (const o of document.querySelectorAll("#ranges button")) o.classList.remove("on");
      b.classList.add("on");
      await pickRange(id, Number(b.dataset.seconds));
    });
  }
  drawModel(id);
  const chart = document.getElementById("chart");
  let pending = null;
  chart.on("plotly_relayout", ev => {
    if (ev["xaxis.autorange"]) {
      clearTimeout(pending);
      pending = setTimeout(() => pickRange(id, 0), 150);
      return;
    }
    const range = ev["xaxis.range"] || [ev["xaxis.range[0]"], ev["xaxis.range[1]"]];
    const [a, b] = range;
    if (!a || !b) return;
    clearTimeout(pending);
    pending = setTimeout(async () => {
      // A zoom asks the server again, so a week drawn from a month's buckets gets its detail.
      const start = String(a).slice(0, 19), end = String(b).slice(0, 19);
      view.range = [start, end];
      view.following = view.newest !== null && toDate(end) >= toDate(view.newest);
      await loadRange(id, start, end);
      drawModel(id);
    }, 250);
  });
  setInterval(() => followModel(id).catch(() => {}), POLL);
}

async function followModel(id) {
  if (!view.following || !view.newest) return;
  const fresh = await api(`/api/models/${id}/samples?after=${encodeURIComponent(view.newest)}`);
  view.info = await api(`/api/models/${id}`);
  if (!fresh.time.length) { stamped(); return; }
  const s = view.samples;
  for (const k of ["time", "SPE", "T2", "alarm", "SPE_alarm", "T2_alarm", "unscored"]) {
    s[k] = s[k].concat(fresh[k]);
  }
  s.total += fresh.total;
  view.newest = fresh.time[fresh.time.length - 1];
  const start = view.range ? view.range[0] : null;
  [view.episodes, view.events, view.quality] = await Promise.all([
    api(`/api/models/${id}/episodes?${query({start})}`),
    api(`/api/models/${id}/events?${query({start})}`),
    api(`/api/models/${id}/data_quality?${query({start})}`)]);
  if (view.range) {
    const width = toDate(view.range[1]) - toDate(view.range[0]);
    const end = toDate(view.newest);
    view.range = [toText(new Date(end.getTime() - width)), toText(end)];
  }
  drawModel(id);
}

// ---------------------------------------------------------------- episode page

function rankRows(doc) {
  const onset = Object.fromEntries(doc.isolated.map((e, i) => [e.tag, i + 1]));
  const whole = Object.fromEntries(doc.isolated_episode.map((e, i) => [e.tag, i + 1]));
  const entries = doc.isolated.length ? doc.isolated : doc.isolated_episode;
  return entries.slice(0, 12).map(e => `<tr>
      <td class="num">${onset[e.tag] || "—"}</td><td class="num">${whole[e.tag] || "—"}</td>
      <td class="tag">${esc(e.tag)}</td><td>${esc(e.description || "—")}</td>
      <td>${esc(e.unit || "—")}</td><td class="num">${signed(e.magnitude)}</td>
      <td class="num">${signed(e.magnitude_sd, 3)}</td></tr>`).join("");
}

async function episodePage() {
  const id = body.dataset.id;
  const [doc, signals] = await Promise.all([api(`/api/episodes/${id}`),
                                            api(`/api/episodes/${id}/signals`)]);
  const top = doc.isolated.length ? doc.isolated[0].tag : "—";
  const topWhole = doc.isolated_episode.length ? doc.isolated_episode[0].tag : "—";
  const topRbc = doc.rbc && doc.rbc.length ? doc.rbc[0].tag : "—";
  const agree = doc.agree === null || doc.agree === undefined ? "—" : (doc.agree ? "yes" : "no");
  main.innerHTML = `<p><a href="/model/${doc.model}">← model ${esc(doc.Model_id)}
      (${esc(doc.version)})</a></p>
      <dl class="facts"><dt>start (UTC)</dt><dd>${esc(doc.start)}</dd>
      <dt>end (UTC)</dt><dd>${doc.open ? "open, last alarm " + esc(doc.end) : esc(doc.end)}</dd>
      <dt>statistics</dt><dd>${esc(doc.statistics.join(" and "))}</dd>
      <dt>SPE peak</dt><dd>${fmt(doc.peak.SPE)}</dd><dt>T² peak</dt><dd>${fmt(doc.peak.T2)}</dd>
      <dt>isolated at the onset</dt><dd id="top-isolated">${esc(top)}</dd>
      <dt>over the whole episode</dt><dd>${esc(topWhole)}</dd>
      <dt>largest RBC at the onset</dt><dd>${esc(topRbc)}</dd>
      <dt>Lars and RBC agree</dt><dd class="agree ${agree}">${agree}</dd></dl>
      <h2>Isolated variables</h2>
      <table id="isolated"><thead><tr><th>onset rank</th><th>episode rank</th><th>tag</th>
      <th>description</th><th>unit</th><th>magnitude</th><th>magnitude (sd)</th></tr></thead>
      <tbody>${rankRows(doc)}</tbody></table>
      <h2>Measured against reconstructed</h2><div id="signals"></div>`;
  const box = document.getElementById("signals");
  signals.forEach((sig, n) => {
    const div = document.createElement("div");
    div.className = "signal";
    div.id = `signal-${n}`;
    box.appendChild(div);
    const unit = sig.unit ? ` (${sig.unit})` : "";
    Plotly.newPlot(div, [
      {x: sig.time, y: sig.measured, name: "measured", mode: "lines+markers",
       line: {color: "#d62728"}, marker: {size: 4}},
      {x: sig.time, y: sig.reconstructed, name: "reconstructed by the model", mode: "lines",
       line: {color: "#1f77b4", dash: "dash"}}],
      {title: {text: esc(sig.tag) + (sig.description ? " · " + esc(sig.description) : ""),
               font: {size: 14}},
       margin: {l: 70, r: 20, t: 40, b: 40}, xaxis: {type: "date"},
       yaxis: {title: {text: "value" + unit}}, legend: {orientation: "h", y: -0.2}},
      {responsive: true, displaylogo: false});
  });
  stamped();
}

// ---------------------------------------------------------------- start

const pages = {overview: () => { overview(); setInterval(() => overview().catch(() => {}), POLL); },
               model: modelPage, episode: episodePage};
Promise.resolve((pages[body.dataset.page] || overview)()).catch(err => {
  main.innerHTML = `<p class="error">${esc(err.message)}</p>`;
});

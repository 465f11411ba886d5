// The page: the deck, one operating point that follows every edit, the
// sweep on demand, a baseline to compare with, and files in and out. The
// server holds the numbers; this draws them.

import { Connection, attachmentName } from "./connection.js";
import { DeckForm } from "./deck-form.js";
import { COLOURS, LOSS_COLOURS, drawCycle, drawLosses, drawPV, drawSweep } from "./charts.js";
import * as format from "./format.js";

const $ = (id) => document.getElementById(id);
const MAX_UPLOAD_BYTES = 64 * 1024;

// The operating point's values, as tiles: key, what, how it reads. The
// model's power is named in the package's words (the server's "words").
const TILES = [
  ["power_w", (words) => format.capital(words.indicated_power), format.power],
  ["efficiency_pct", "Efficiency", (v) => format.withUnit(v, "%")],
  ["torque_nm", "Torque", format.torque],
  ["heater_power_w", "Heater heat flow", format.power],
  ["cooler_power_w", "Cooler heat flow", format.power],
  ["regen_power_w", "Regenerator heat", format.power],
  ["pumping_power_w", "Pumping loss", format.power],
  ["average_pressure_pa", "Average pressure", format.pressure],
  ["gas_mass_kg", "Gas mass", format.mass],
  ["net_work_j", "Net work per cycle", format.work],
];

const MORE_IS_BETTER = new Set(["power_w", "efficiency_pct", "torque_nm", "net_work_j"]);

const state = {
  version: 0, // the deck's version the server last sent or confirmed
  point: null, // the last operating point drawn
  sweep: null, // the last sweep message drawn
  brake: null, // the last brake message drawn (with a losses file)
  live: null, // speeds of the sweep running: {speed_hz, power, unit}
  job: 0,
  baseline: false,
  editStarted: new Map(), // deck version -> time its edit was sent
  editSent: null, // time the latest edit was sent, until the server answers
  // The package's words for the model's power and where brake power comes from (text.py), from the server.
  words: null,
};
// How long each edit took to show: milliseconds from the edit to its redrawn figures.
window.stirlingTimings = [];

const connection = new Connection(receive, connectionState);
const deckForm = new DeckForm($("deck-form"), (name, text) => {
  state.editSent = performance.now();
  connection.send({ type: "edit", name, text });
});

// -- messages ----------------------------------------------------------------

function show(text, kind = "error") {
  if (kind === "error") show.errors = (show.errors || 0) + 1;
  const box = $("message");
  box.classList.toggle("info", kind === "info");
  $("message-text").textContent = text;
  box.hidden = false;
  clearTimeout(show.timer);
  if (kind === "info") show.timer = setTimeout(() => (box.hidden = true), 6000);
}
$("message-close").addEventListener("click", () => ($("message").hidden = true));

function status(text, offline = false) {
  $("status").textContent = text;
  $("status").classList.toggle("offline", offline);
}

function connectionState(which) {
  if (which === "open") status("connected");
  else {
    status("disconnected: the server has stopped; start it again and reload the page", true);
    for (const control of document.querySelectorAll("button, input")) control.disabled = true;
    $("message-close").disabled = false;
  }
}

function receive(message) {
  try {
    const handler = HANDLERS[message.type];
    if (handler) handler(message);
  } catch (error) {
    show(`The page could not show the server's ${message.type}: ${error.message}`);
  }
}

const HANDLERS = {
  session(message) {
    state.words = message.words;
    if (!state.lossesText) showLossesText(brakeSourceText());
    drawSweepNow();
  },
  deck(message) {
    state.version = message.deck.version;
    $("deck-name").textContent = message.deck.name;
    document.title = `${message.deck.name}: Stirling engine design`;
    deckForm.show(message.deck);
    markStaleSweep();
  },
  edit(message) {
    if (deckForm.answer(message) && message.ok) {
      if (state.editSent !== null && message.version !== state.version) state.editStarted.set(message.version, state.editSent);
      state.version = message.version;
      markStaleSweep();
    }
    state.editSent = null;
  },
  speed(message) {
    document.body.classList.toggle("speed-refused", !message.ok);
    $("speed-message").textContent = message.ok ? "" : message.message;
    if (message.ok) {
      $("rpm").textContent = format.rpm(message.speed_hz);
      // A speed typed in the box (41.67, 2500rpm) moves the slider to it, once the server has read it.
      if (document.activeElement !== $("speed-slider") && message.speed_hz >= 1) $("speed-slider").value = String(message.speed_hz);
      status(`simulating ${format.speed(message.speed_hz)} Hz…`);
    }
  },
  point(message) {
    drawPoint(message).catch((error) => show(`The operating point could not be drawn: ${error.message}`));
  },
  "sweep-start"(message) {
    state.job = message.job;
    state.brake = null;
    if (state.lossesText) showLossesText(state.lossesText);
    state.live = { speed_hz: [], power: [], unit: "W", expected: message.expected_end_hz };
    $("cancel-sweep").disabled = false;
    setProgress("starting…", { kind: "", width: 0, state: "running" });
  },
  progress(message) {
    if (message.job !== state.job) return;
    if (message.phase === "brake") {
      $("cancel-sweep").disabled = false;
      setProgress(
        `brake power: ${message.done} of ${format.count(message.of, "speed")}, last ${format.speed(message.speed_hz)} Hz: ${format.power(message.power_w)}`,
        { kind: "", width: (100 * message.done) / message.of, state: "brake" },
      );
      return;
    }
    if (state.live === null) return;
    const phase = message.phase === "baseline" ? "baseline: " : "";
    if (message.phase !== "baseline") {
      state.live.speed_hz.push(message.speed_hz);
      state.live.power.push(message.power_w);
    }
    // The sweep's end is not known until it comes; the last sweep's end, or 500 Hz, stands in.
    const end = state.live.expected || 500;
    setProgress(
      `${phase}${format.count(message.done, "speed")} done, last ${format.speed(message.speed_hz)} Hz: ${format.power(message.power_w)}`,
      { width: Math.min(100, (100 * message.speed_hz) / end) },
    );
    scheduleLiveDraw();
  },
  sweep(message) {
    if (message.job && message.job !== state.job) return;
    state.sweep = message;
    state.live = null;
    if (message.job) {
      $("cancel-sweep").disabled = true;
      const s = message.sweep.speed_hz;
      setProgress(
        `${format.count(s.length, "speed")}, ${format.speed(s[0])} to ${format.speed(s[s.length - 1])} Hz, in ${format.seconds(message.seconds)}`,
        { kind: "done", width: 100, state: "done" },
      );
    }
    drawSweepNow();
    markStaleSweep();
    showDifferences();
  },
  "sweep-cancelled"(message) {
    if (message.job !== state.job) return;
    endSweep("cancelled", message.phase === "brake" ? "Brake power cancelled." : "Sweep cancelled.");
  },
  waiting(message) {
    if (message.job !== state.job) return;
    const what = { brake: "Brake power", baseline: "The baseline's sweep" }[message.phase] || "The sweep";
    setProgress(`${what} waits for its turn: other pages' sweeps run first…`, { state: "waiting" });
  },
  losses(message) {
    state.lossesText = `Losses: ${message.name}. Brake power and gas temperatures (dotted) join the sweep.`;
    showLossesText(state.lossesText);
  },
  "losses-refused"(message) {
    if (message.job !== state.job) return;
    endSweep("cancelled", "Brake power not run: the losses file does not suit this deck.");
    showLossesText(message.message, true);
    show(message.message);
  },
  brake(message) {
    if (message.job && message.job !== state.job) return;
    state.brake = message;
    $("cancel-sweep").disabled = true;
    const b = message.brake;
    setProgress(`brake power at ${format.count(b.speed_hz.length, "speed")} done`, { kind: "done", width: 100, state: "brake-done" });
    drawSweepNow();
  },
  "sweep-error"(message) {
    if (message.job !== state.job) return;
    endSweep("cancelled", message.message);
    show(message.message);
  },
  baseline(message) {
    state.baseline = message.kept;
    $("clear-baseline").disabled = !message.kept;
    $("baseline-text").textContent = message.kept
      ? `Baseline: ${message.name} as kept, drawn in grey.`
      : "Keep a design as the baseline to compare the next with it.";
    if (message.kept) deckForm.rebase();
    if (!message.kept && state.sweep) {
      state.sweep = { ...state.sweep, baseline: null };
      drawSweepNow();
    }
  },
  error(message) {
    show(message.message);
    if (message.about === "point") status("the operating point failed");
  },
};

// The line under the sweep about brake power: where it comes from until a losses file is
// opened; then the file opened, or refused for this deck (in red).
function showLossesText(text, refused = false) {
  const line = $("losses-text");
  line.textContent = text;
  line.classList.toggle("warning", refused);
  line.dataset.state = refused ? "refused" : state.lossesText ? "open" : "source";
}

// Where brake power comes from, in the package's words, and the page's own way to it.
function brakeSourceText() {
  return `${format.capital(state.words.brake_power_source)}, or Open losses… here.`;
}

function endSweep(kind, text) {
  state.live = null;
  $("cancel-sweep").disabled = true;
  setProgress(text, { kind, state: kind });
  drawSweepNow();
}

// The sweep's progress bar and the line beside it: the text, and what is
// given of the bar's kind ("" while running, "done", "cancelled"), its
// width in percent and the line's state (what the style and the tests
// read); what is not given stays as it was.
function setProgress(text, { kind, width, state } = {}) {
  const bar = $("progress-bar");
  if (kind !== undefined) bar.className = kind ? `progress-bar ${kind}` : "progress-bar";
  if (width !== undefined) bar.style.width = `${width}%`;
  $("progress-text").textContent = text;
  if (state !== undefined) $("progress-text").dataset.state = state;
}

// -- the operating point ---------------------------------------------------------

function tile(key, what, text, baselineText, changeText, meaning = "") {
  const box = document.createElement("div");
  box.className = "value";
  box.dataset.name = key;
  const label = document.createElement("div");
  label.className = "what";
  label.textContent = what;
  label.title = meaning ? `${what}: ${meaning}` : what;
  const number = document.createElement("div");
  // "not a number" is longer than any number: a size smaller, to stay within its tile.
  number.className = text.length > 10 ? "number long" : "number";
  number.textContent = text;
  box.append(label, number);
  if (baselineText !== null) {
    const delta = document.createElement("span");
    delta.textContent = changeText;
    // Green or red where more is better (power, efficiency, torque, work); other changes stay grey.
    const better = MORE_IS_BETTER.has(key);
    delta.className = `delta ${!better ? "" : changeText.startsWith("+") ? "up" : changeText.startsWith("−") ? "down" : ""}`;
    const then = document.createElement("div");
    then.className = "then";
    // The baseline's number alone where its unit is the current value's: (29.65), not (29.65 N·m).
    const [baseNumber, ...unit] = baselineText.split(" ");
    const sameUnit = unit.length > 0 && text.endsWith(` ${unit.join(" ")}`);
    then.append(delta, ` (${sameUnit ? baseNumber : baselineText})`);
    box.title = `${what}: ${text}; baseline ${baselineText}${changeText ? ` (${changeText})` : ""}${meaning ? `\n${meaning}` : ""}`;
    box.append(then);
  }
  return box;
}

function pointValues(point) {
  return point.values;
}

async function drawPoint(point) {
  const received = performance.now();
  state.point = point;
  const values = pointValues(point);
  const base = point.baseline ? pointValues(point.baseline) : null;
  const words = state.words;
  const tiles = TILES.map(([key, what, read]) => {
    const box = tile(
      key,
      typeof what === "function" ? what(words) : what,
      read(values[key]),
      base ? read(base[key]) : null,
      base ? format.change(values[key], base[key]) : "",
      key === "power_w" ? words.indicated_power_meaning : "",
    );
    box.dataset.value = values[key] === null ? "NaN" : String(values[key]);
    return box;
  });
  $("values").replaceChildren(...tiles);
  $("values").dataset.speed = String(point.speed_hz);
  $("values").dataset.version = String(point.version);
  const notes = [...point.notices];
  if (values.power_w !== null && values.power_w <= 0) notes.push(`No net power at ${format.speed(point.speed_hz)} Hz.`);
  $("point-notices").textContent = notes.join(" ");
  await Promise.all([drawPV($("pv"), point), drawCycle($("cycle"), point)]);
  showDifferences();
  // The figures are on screen at the next frame: that is when the edit shows.
  requestAnimationFrame(() => {
    const started = state.editStarted.get(point.version);
    const now = performance.now();
    if (started !== undefined) {
      state.editStarted.delete(point.version);
      const elapsed = now - started;
      window.stirlingTimings.push({
        version: point.version,
        ms: elapsed, // from the edit sent to the figures on screen
        server_ms: point.seconds * 1000, // simulating and arranging the point on the server
        page_ms: now - received, // drawing it on the page
      });
      status(`${format.speed(point.speed_hz)} Hz: redrawn ${Math.round(elapsed)} ms after the edit`);
    } else {
      status(`${format.speed(point.speed_hz)} Hz: simulated in ${format.seconds(point.seconds)}`);
    }
    $("values").dataset.drawn = String(point.number);
  });
}

// -- the sweep ---------------------------------------------------------------------

let liveFrame = null;
function scheduleLiveDraw() {
  if (liveFrame !== null) return;
  liveFrame = requestAnimationFrame(() => {
    liveFrame = null;
    drawSweepNow();
  });
}

function drawSweepNow() {
  const message = state.sweep;
  const live = state.live;
  // While a sweep runs, the finished speeds' power is drawn over the last sweep, in a lighter blue.
  if (live) {
    const kilo = live.power.some((p) => p !== null && Math.abs(p) >= format.KILOWATTS_FROM_W);
    live.unit = message ? message.sweep.power_unit : kilo ? "kW" : "W";
    const factor = live.unit === "kW" ? 1e-3 : 1;
    live.scaled = live.power.map((p) => (p === null ? null : p * factor));
  }
  try {
    drawSweep(
      $("sweep-chart"),
      message ? message.sweep : null,
      message ? message.baseline : null,
      live ? { speed_hz: live.speed_hz, power: live.scaled, unit: live.unit } : null,
      state.brake && message && state.brake.version === message.version ? state.brake.brake : null,
      state.words,
    ).catch((error) => show(`The sweep could not be drawn: ${error.message}`));
  } catch (error) {
    show(`The sweep could not be drawn: ${error.message}`);
  }
  const peak = $("peak");
  if (message && peak) peak.remove();
  if (message) {
    const p = message.sweep.peak_power;
    const e = message.sweep.max_efficiency;
    const notes = $("sweep-notes");
    notes.replaceChildren();
    const line = document.createElement("div");
    line.id = "peak";
    line.dataset.value = p.value === null ? "NaN" : String(p.value);
    line.dataset.speed = p.speed_hz === null ? "NaN" : String(p.speed_hz);
    line.dataset.certainty = p.certainty;
    line.className = "peak";
    const lower = p.certainty === "exact" ? "" : "at least ";
    const power = state.words.indicated_power;
    line.textContent =
      p.value === null
        ? `No speed has an ${power} that is a number.`
        : `Peak ${power} ${lower}${format.power(p.value)} at ${format.speed(p.speed_hz)} Hz (${format.rpm(p.speed_hz)}); ` +
          (e.value === null ? "no efficiency." : `largest efficiency ${format.withUnit(e.value, "%")} at ${format.speed(e.speed_hz)} Hz.`);
    notes.append(line);
    const brake = state.brake && state.brake.version === message.version ? state.brake.brake : null;
    if (brake) {
      const b = document.createElement("div");
      b.id = "peak-brake";
      b.className = "peak";
      b.dataset.value = brake.peak ? String(brake.peak.value) : "NaN";
      b.dataset.speed = brake.peak ? String(brake.peak.speed_hz) : "NaN";
      const unconverged = brake.converged.filter((c) => !c).length;
      b.textContent =
        (brake.peak
          ? `Peak brake power ${format.power(brake.peak.value)} at ${format.speed(brake.peak.speed_hz)} Hz`
          : "No speed has a brake power that is a number") +
        ` (${brake.losses})` +
        (unconverged
          ? `; ${format.count(unconverged, "speed's", "speeds'")} gas temperatures did not converge (hollow points).`
          : ".");
      notes.append(b);
      if (brake.friction_note) {
        const f = document.createElement("div");
        f.id = "friction-note";
        f.className = "warning";
        f.textContent = brake.friction_note;
        notes.append(f);
      }
      for (const remark of brake.remarks || []) {
        const r = document.createElement("div");
        r.className = "warning losses-remark";
        r.textContent = remark;
        notes.append(r);
      }
    }
    showLegend(message.baseline !== null && message.baseline !== undefined, brake);
    showLosses(brake);
    if (message.sweep.notices.length) {
      const more = document.createElement("div");
      more.textContent = message.sweep.notices.join(" ");
      notes.append(more);
    }
  }
}

// A line sample for the sweep's legend: a short stroke in a colour and dash, with or without a point.
function sample(colour, dash = "", point = "") {
  const svg = document.createElementNS("http://www.w3.org/2000/svg", "svg");
  svg.setAttribute("width", "22");
  svg.setAttribute("height", "8");
  svg.setAttribute("aria-hidden", "true");
  const line = document.createElementNS(svg.namespaceURI, "line");
  for (const [k, v] of [["x1", 1], ["y1", 4], ["x2", 21], ["y2", 4], ["stroke", colour], ["stroke-width", 2]]) line.setAttribute(k, v);
  if (dash) line.setAttribute("stroke-dasharray", dash);
  svg.append(line);
  if (point) {
    const dot = document.createElementNS(svg.namespaceURI, "circle");
    for (const [k, v] of [["cx", 11], ["cy", 4], ["r", 3], ["stroke", colour], ["fill", point]]) dot.setAttribute(k, v);
    svg.append(dot);
  }
  return svg;
}

// A legend's entries, each a line sample and its words.
function showEntries(legend, entries) {
  legend.replaceChildren(
    ...entries.map(([svg, text]) => {
      const entry = document.createElement("span");
      entry.append(svg, text);
      return entry;
    }),
  );
}

// What the sweep's lines are, under its figure: solid the model's (indicated) values,
// dotted brake values after the losses file (hollow points where the gas temperatures
// did not converge, when any did not), grey the baseline. The walls' temperatures,
// dashed, are named in their panel's title.
function showLegend(baseline, brake) {
  const legend = $("sweep-legend");
  const entries = [];
  if (brake) {
    entries.push([sample("#3b4048"), "indicated"], [sample("#3b4048", "2 3", "#3b4048"), "brake"]);
    if (brake.converged.some((c) => !c)) entries.push([sample("#3b4048", "2 3", "#fff"), "not converged"]);
  }
  if (baseline) entries.push([sample(COLOURS.baseline, "5 3"), "baseline"]);
  showEntries(legend, entries);
  legend.hidden = entries.length === 0;
  // The line under the peak brake power names the losses file: the line saying it was opened has done its part.
  $("losses-text").hidden = Boolean(brake);
}

// The losses at peak brake power and against speed, under the operating point's cycle,
// while the sweep drawn has brake power; the charts above give it room only then.
function showLosses(brake) {
  const chart = $("losses-chart");
  chart.hidden = !brake;
  $("losses-legend").hidden = !brake;
  if (!brake || showLosses.drawn === brake) return; // the same losses are drawn already (and follow the box)
  showLosses.drawn = brake;
  // The losses against speed, named as losses.png's legend names them; the bars' colours are theirs.
  const entries = brake.losses_breakdown.losses.map((loss) => [sample(LOSS_COLOURS[loss.name]), loss.words]);
  entries.push([sample("#3b4048", "5 3"), "all losses"]);
  showEntries($("losses-legend"), entries);
  drawLosses(chart, brake.losses_breakdown).catch((error) => show(`The losses could not be drawn: ${error.message}`));
}

function markStaleSweep() {
  const notes = $("sweep-notes");
  let stale = $("stale");
  const isStale = state.sweep !== null && state.sweep.version !== state.version;
  if (isStale && !stale) {
    stale = document.createElement("div");
    stale.id = "stale";
    stale.className = "stale";
    stale.textContent = "This sweep is of the deck before your last edits: run it again to follow them.";
    notes.append(stale);
  } else if (!isStale && stale) stale.remove();
}

$("run-sweep").addEventListener("click", () => {
  if (connection.send({ type: "sweep" })) $("progress-text").dataset.state = "asked";
});
$("cancel-sweep").addEventListener("click", () => connection.send({ type: "cancel" }));

// -- the speed -------------------------------------------------------------------

// The server reads the speed as --speed does (41.67, 41.67 Hz, 2500rpm) and answers with it in Hz.
function sendSpeed(text) {
  const hz = Number(text);
  if (text.trim() !== "" && Number.isFinite(hz)) $("rpm").textContent = format.rpm(hz);
  connection.send({ type: "speed", text });
}
$("speed").addEventListener("change", () => sendSpeed($("speed").value));
$("speed").addEventListener("keydown", (event) => {
  if (event.key === "Enter") {
    event.preventDefault();
    $("speed").dispatchEvent(new Event("change"));
  }
});
let slideFrame = null;
$("speed-slider").addEventListener("input", () => {
  $("speed").value = $("speed-slider").value;
  if (slideFrame !== null) return;
  slideFrame = requestAnimationFrame(() => {
    slideFrame = null;
    sendSpeed($("speed-slider").value);
  });
});

// -- side by side ---------------------------------------------------------------------

$("keep-baseline").addEventListener("click", () => connection.send({ type: "baseline", keep: true }));
$("clear-baseline").addEventListener("click", () => connection.send({ type: "baseline", keep: false }));

// The table of what differs from the baseline; while it shows, the line naming the baseline
// is its heading's tooltip, leaving the room to the table.
function showDifferences() {
  const table = $("differences");
  const point = state.point;
  table.tHead.rows[0].cells[1].title = $("baseline-text").textContent;
  if (!state.baseline || point === null || point.differences === null) {
    table.hidden = true;
    $("baseline-text").hidden = false;
    return;
  }
  const rows = point.differences.map((d) => [`${d.title} (${d.unit})`, d.baseline, d.current, d.name]);
  const base = point.baseline;
  const power = state.words.indicated_power;
  if (base) {
    const at = `at ${format.speed(point.speed_hz)} Hz`;
    rows.push([`${format.capital(power)} ${at}`, format.power(base.values.power_w), format.power(point.values.power_w), "power"]);
    rows.push([
      `Efficiency ${at}`,
      format.withUnit(base.values.efficiency_pct, "%"),
      format.withUnit(point.values.efficiency_pct, "%"),
      "efficiency",
    ]);
  }
  const sweep = state.sweep;
  if (sweep && sweep.baseline && sweep.version === state.version) {
    const a = sweep.baseline.peak_power;
    const b = sweep.sweep.peak_power;
    rows.push([`Peak ${power}`, format.power(a.value), format.power(b.value), "peak"]);
    rows.push([`Speed of peak ${power}`, `${format.speed(a.speed_hz)} Hz`, `${format.speed(b.speed_hz)} Hz`, "peak-speed"]);
  }
  const body = table.tBodies[0];
  body.replaceChildren(
    ...rows.map(([what, then, now, name]) => {
      const row = document.createElement("tr");
      row.dataset.name = name;
      for (const text of [what, then, now]) {
        const cell = document.createElement("td");
        cell.textContent = text;
        row.append(cell);
      }
      return row;
    }),
  );
  if (point.differences.length === 0) {
    const row = document.createElement("tr");
    const cell = document.createElement("td");
    cell.colSpan = 3;
    cell.textContent = "No deck value differs from the baseline's yet.";
    row.append(cell);
    body.prepend(row);
  }
  table.hidden = false;
  $("baseline-text").hidden = true;
}

// -- files --------------------------------------------------------------------------------

async function upload(inputId, kind, what) {
  const input = $(inputId);
  const file = input.files[0];
  input.value = "";
  if (!file) return;
  if (file.size > MAX_UPLOAD_BYTES) {
    show(`${file.name} is ${file.size.toLocaleString("en-US")} bytes; ${what} is at most 64 kB`);
    return;
  }
  // An error the server sends meanwhile (losses refused for this deck) outlasts the "opened" line.
  const errors = show.errors || 0;
  try {
    const response = await connection.request(kind, {
      method: "POST",
      body: file,
      headers: { "Content-Type": "application/octet-stream", "X-File-Name": encodeURIComponent(file.name) },
    });
    const opened = (await response.json()).message;
    if ((show.errors || 0) === errors) show(opened, "info");
  } catch (error) {
    show(error.message);
  }
}
$("open-deck").addEventListener("change", () => upload("open-deck", "deck", "a deck"));
$("open-losses").addEventListener("change", () => upload("open-losses", "losses", "a losses file"));

const menu = $("downloads-menu");
$("downloads-button").addEventListener("click", (event) => {
  event.stopPropagation();
  menu.hidden = !menu.hidden;
  $("downloads-button").setAttribute("aria-expanded", String(!menu.hidden));
});
document.addEventListener("click", () => {
  menu.hidden = true;
  $("downloads-button").setAttribute("aria-expanded", "false");
});
for (const button of menu.querySelectorAll("button[data-download]")) {
  button.addEventListener("click", () => download(button.dataset.download));
}

async function download(name) {
  status(`preparing ${name}…`);
  try {
    const response = await connection.request(`download/${name}`);
    const blob = await response.blob();
    const link = document.createElement("a");
    link.href = URL.createObjectURL(blob);
    link.download = attachmentName(response, name);
    document.body.append(link);
    link.click();
    link.remove();
    setTimeout(() => URL.revokeObjectURL(link.href), 60000);
    status(`downloaded ${link.download}`);
  } catch (error) {
    status(`${name} failed`);
    show(`${name}: ${error.message}`);
  }
}

// -- start ---------------------------------------------------------------------------------

if (window.Plotly === undefined) {
  show("Plotly's JavaScript did not load, so no figure can be drawn (scripts/install-dependencies installs python3-plotly).");
}
drawSweepNow();
connection.open();

// The page's figures, drawn with Plotly: the P–V loops and the cycle at one
// speed, and power, efficiency and torque against speed. A baseline is drawn
// in grey under the current design. Colours follow the package's PNG figures.

import * as format from "./format.js";

function plotly() {
  if (window.Plotly === undefined) {
    throw new Error("Plotly's JavaScript did not load (scripts/install-dependencies installs python3-plotly)");
  }
  return window.Plotly;
}

export const COLOURS = {
  expansion: "#d62728",
  compression: "#1f77b4",
  engine: "#3b4048",
  power: "#1f77b4",
  efficiency: "#2ca02c",
  torque: "#9467bd",
  baseline: "#a3abb5",
  live: "#6f9fd8",
};
const PANEL_COLOURS = [COLOURS.expansion, COLOURS.compression, COLOURS.engine];
const FONT = { family: "system-ui, -apple-system, Segoe UI, Roboto, Arial, sans-serif", size: 11, color: "#1d232b" };
// No mode bar: drag zooms, a double click zooms back out, and the PNG
// downloads come from the package's own figures (the Download menu).
const CONFIG = { responsive: true, displaylogo: false, displayModeBar: false };
const GRID = { gridcolor: "#e6e9ed", zerolinecolor: "#b9c0c8", linecolor: "#b9c0c8", showline: true, mirror: false };

// A chart follows its box: when the page's layout gives it another size
// (a baseline's table appears, the losses' row opens under the cycle, the
// window is resized), it is drawn again to fit, titles and panels chosen
// anew for the size. A chart's drawings follow one another: a box that
// changes while one is under way is drawn again after it, and each ends
// at the size its box has then.
const redraws = new WeakMap(); // element -> the function that draws it again
const drawings = new WeakMap(); // element -> its last drawing (a promise)
const observer = new ResizeObserver((entries) => {
  for (const entry of entries) {
    const element = entry.target;
    const draw = redraws.get(element);
    if (draw === undefined || window.Plotly === undefined || fits(element)) continue;
    draw().catch(() => {});
  }
});
function follow(element, draw) {
  if (!redraws.has(element)) observer.observe(element);
  redraws.set(element, draw);
}

// Whether the chart as drawn is the size of its box.
function fits(element) {
  const drawn = element._fullLayout;
  return drawn !== undefined && Math.abs(drawn.width - element.clientWidth) <= 1 && Math.abs(drawn.height - element.clientHeight) <= 1;
}

// Draws a chart to the size of its box, after its drawing under way, if any.
function react(element, traces, layout) {
  const before = drawings.get(element) || Promise.resolve();
  const drawing = before.catch(() => {}).then(async () => {
    await plotly().react(element, traces, layout, CONFIG);
    // Plotly.react keeps the size of the chart's first drawing: a box that has changed since is followed here.
    if (!fits(element)) await plotly().Plots.resize(element);
  });
  drawings.set(element, drawing);
  return drawing;
}

// The width in pixels of a title as drawn in the figures' font (tags left out, bold a little wider).
const ruler = document.createElement("canvas").getContext("2d");
function textWidth(html, size) {
  ruler.font = `${size}px ${FONT.family}`;
  const bold = (html.match(/<b>(.*?)<\/b>/g) || []).join("").replace(/<[^>]+>/g, "");
  return ruler.measureText(html.replace(/<[^>]+>/g, "")).width + 0.12 * ruler.measureText(bold).width;
}

// The first of the titles (longest first) whose every line fits in ``width`` pixels.
function fitting(titles, width, size = 12) {
  return titles.find((t) => Math.max(...t.split("<br>").map((line) => textWidth(line, size))) <= width) ?? titles[titles.length - 1];
}

function baseLayout(extra) {
  return {
    font: FONT,
    paper_bgcolor: "#fff",
    plot_bgcolor: "#fff",
    margin: { l: 54, r: 10, t: 26, b: 38 },
    hoverlabel: { font: { size: 11 } },
    showlegend: false,
    ...extra,
  };
}

function title(text, xref, extra = {}) {
  return { text, xref, x: 0.5, yref: "paper", y: 1, yanchor: "bottom", showarrow: false, font: { size: 12 }, ...extra };
}

// The three loops: expansion space, compression space (their works add up to the net work), and the
// dead-space pressure against the engine volume.
export function drawPV(element, point) {
  const traces = [];
  const annotations = [];
  const axes = ["x", "x2", "x3"];
  const layout = baseLayout({
    yaxis: { ...GRID, title: { text: `Pressure (${point.pressure_unit})`, standoff: 4 } },
    hovermode: "closest",
  });
  // Each panel is 31 % of the plotting width: its title is the longest that fits in it.
  const panelWidth = 0.31 * (element.clientWidth - layout.margin.l - layout.margin.r);
  point.pv.forEach((panel, i) => {
    const axis = axes[i];
    const key = i === 0 ? "xaxis" : `xaxis${i + 1}`;
    layout[key] = {
      ...GRID,
      domain: [i * 0.345, i * 0.345 + 0.31],
      anchor: "y",
      title: { text: "Volume (cm³)", standoff: 2 },
    };
    if (point.baseline) {
      const base = point.baseline.pv[i];
      traces.push({
        x: base.volume,
        y: base.pressure,
        xaxis: axis,
        yaxis: "y",
        mode: "lines",
        name: `baseline ${panel.title.toLowerCase()}`,
        line: { color: COLOURS.baseline, width: 1.6, dash: "dash" },
        hovertemplate: `baseline<br>%{x:.4g} cm³<br>%{y:.4g} ${point.pressure_unit}<extra></extra>`,
      });
    }
    traces.push({
      x: panel.volume,
      y: panel.pressure,
      xaxis: axis,
      yaxis: "y",
      mode: "lines",
      name: panel.title,
      line: { color: PANEL_COLOURS[i], width: 2 },
      hovertemplate: `%{x:.4g} cm³<br>%{y:.4g} ${point.pressure_unit}<extra>${panel.title}</extra>`,
    });
    const work = format.work(panel.work_j);
    // Narrow panels (a small screen) get the short names: "Expansion", not "Expansion space".
    // The dead-space loop's area is no work of the engine (the net work plus the work spent pushing
    // the gas through the tubes): its title says so instead of giving the area, on two lines if need be.
    const titles = [
      [`Expansion space: <b>${work}</b>`, `Expansion: <b>${work}</b>`, `Exp.: <b>${work}</b>`],
      [`Compression space: <b>${work}</b>`, `Compression: <b>${work}</b>`, `Comp.: <b>${work}</b>`],
      ["Dead space (area not a work)", "Dead space<br>(area not a work)"],
    ][i];
    annotations.push(title(fitting(titles, panelWidth), `${axis} domain`));
  });
  layout.annotations = annotations;
  if (annotations.some((a) => a.text.includes("<br>"))) layout.margin = { ...layout.margin, t: 40 };
  follow(element, () => drawPV(element, point));
  return react(element, traces, layout);
}

// Temperatures and pressures against crank angle.
export function drawCycle(element, point) {
  const c = point.cycle;
  const unit = point.pressure_unit;
  const traces = [];
  const lines = [
    ["exp_temp_k", "expansion space", COLOURS.expansion, "x", "y", "K"],
    ["comp_temp_k", "compression space", COLOURS.compression, "x", "y", "K"],
    ["exp_pressure", "expansion space", COLOURS.expansion, "x2", "y2", unit],
    ["comp_pressure", "compression space", COLOURS.compression, "x2", "y2", unit],
    ["dead_pressure", "dead space", COLOURS.engine, "x2", "y2", unit],
  ];
  if (point.baseline) {
    const b = point.baseline.cycle;
    for (const [key, name, , x, y, u] of lines) {
      traces.push({
        x: b.angle_deg,
        y: b[key],
        xaxis: x,
        yaxis: y,
        mode: "lines",
        line: { color: COLOURS.baseline, width: 1.4, dash: "dash" },
        hovertemplate: `baseline ${name}<br>%{x}°: %{y:.4g} ${u}<extra></extra>`,
      });
    }
  }
  for (const [key, name, colour, x, y, u] of lines) {
    traces.push({
      x: c.angle_deg,
      y: c[key],
      xaxis: x,
      yaxis: y,
      mode: "lines",
      name,
      line: { color: colour, width: key === "dead_pressure" ? 1.4 : 1.8, dash: key === "dead_pressure" ? "dot" : "solid" },
      hovertemplate: `${name}<br>%{x}°: %{y:.4g} ${u}<extra></extra>`,
    });
  }
  const angle = { ...GRID, tickvals: [0, 90, 180, 270, 360], range: [0, 360], title: { text: "Crank angle (°)", standoff: 2 } };
  // Each panel is 44 % of the plotting width: its title is the longest that fits in it.
  const panelWidth = 0.44 * (element.clientWidth - 108);
  const red = (text) => `<span style='color:#d62728'>${text}</span>`;
  const blue = (text) => `<span style='color:#1f77b4'>${text}</span>`;
  const layout = baseLayout({
    margin: { l: 54, r: 54, t: 26, b: 38 },
    xaxis: { ...angle, domain: [0, 0.44], anchor: "y" },
    yaxis: { ...GRID, title: { text: "Temperature (K)", standoff: 4 } },
    xaxis2: { ...angle, domain: [0.56, 1], anchor: "y2" },
    yaxis2: { ...GRID, anchor: "x2", title: { text: `Pressure (${unit})`, standoff: 4 } },
    hovermode: "closest",
    annotations: [
      title(fitting([
        `Gas temperatures: ${red("expansion")}, ${blue("compression")}`,
        `Temperatures: ${red("exp.")}, ${blue("comp.")}`,
        `${red("Exp.")}, ${blue("comp.")} temperature`,
      ], panelWidth), "x domain"),
      title(fitting([
        `Pressures: ${red("exp.")}, ${blue("comp.")}, dead space (dotted)`,
        `Pressures: ${red("exp.")}, ${blue("comp.")}, dead (dotted)`,
        `${red("Exp.")}, ${blue("comp.")}, dead (dotted)`,
      ], panelWidth), "x2 domain"),
    ],
  });
  follow(element, () => drawCycle(element, point));
  return react(element, traces, layout);
}

// Each panel's key and colour; their names come with the drawing (the model's power in the package's words).
const SWEEP_PANELS = [
  ["power", COLOURS.power],
  ["efficiency_pct", COLOURS.efficiency],
  ["torque_nm", COLOURS.torque],
];
// Room for a panel's title above it, in pixels.
const PANEL_TITLE_PX = 17;

// Indicated power, efficiency and torque against speed, stacked on one
// speed axis, the peak power marked; values read on hover. ``words`` are
// the package's words for the model's power (null before the server's).
// With brake power (a losses file), brake power, efficiency and torque
// dotted, the peak brake power marked instead, and a fourth panel below:
// the heater and cooler gas temperatures against the walls' temperatures.
export function drawSweep(element, sweep, baseline, live, brake = null, words = null) {
  const traces = [];
  const power = words ? format.capital(words.indicated_power) : "";
  const names = [power, "Thermal efficiency", "Torque"];
  const axes = ["y", "y2", "y3"];
  const powerUnit = sweep ? sweep.power_unit : live ? live.unit : "W";
  // The panels stacked, each with its title above it, written across (a title along the
  // axis would run into the next panel's once the panels are short).
  const count = brake ? 4 : 3;
  const margin = { l: 50, r: 12, t: PANEL_TITLE_PX + 2, b: 38 };
  const plotHeight = Math.max(element.clientHeight - margin.t - margin.b, 120);
  const gap = PANEL_TITLE_PX / plotHeight + 0.01;
  const span = (1 - (count - 1) * gap) / count;
  const domains = Array.from({ length: count }, (_, i) => {
    const top = 1 - i * (span + gap);
    return [Math.max(0, top - span), top];
  });
  // Short panels get fewer ticks, so that their numbers stay apart.
  const nticks = span * plotHeight < 70 ? 3 : 5;
  const panelTitle = (text, axis) => ({
    text, xref: "paper", x: 0, xanchor: "left", yref: `${axis} domain`, y: 1, yanchor: "bottom",
    showarrow: false, font: { size: 11, color: "#5d6875" },
  });
  const layout = baseLayout({
    margin,
    hovermode: "closest",
    xaxis: {
      ...GRID,
      anchor: brake ? "y4" : "y3",
      title: { text: "Engine speed (Hz)", standoff: 2 },
      rangemode: "tozero",
      showspikes: true,
      spikemode: "across",
      spikethickness: 1,
      spikecolor: "#8a939e",
      spikedash: "solid",
    },
    yaxis: { ...GRID, domain: domains[0], nticks },
    yaxis2: { ...GRID, domain: domains[1], nticks },
    yaxis3: { ...GRID, domain: domains[2], nticks },
    shapes: [],
    annotations: [
      panelTitle(brake ? `${power} and brake power (${powerUnit})` : `${power} (${powerUnit})`, "y"),
      panelTitle(brake ? fitting([
        "Thermal efficiency (%); brake's where brake power > 0",
        "Thermal efficiency (%); brake's where > 0",
      ], element.clientWidth - margin.l - margin.r, 11) : "Thermal efficiency (%)", "y2"),
      panelTitle(brake ? fitting([
        "Torque (N·m); brake's where brake power > 0",
        "Torque (N·m); brake's where > 0",
      ], element.clientWidth - margin.l - margin.r, 11) : "Torque (N·m)", "y3"),
    ],
  });
  if (brake) {
    layout.yaxis4 = { ...GRID, domain: domains[3], nticks };
    const gases = "<span style='color:#d62728'>heater</span>, <span style='color:#1f77b4'>cooler</span>";
    layout.annotations.push(panelTitle(fitting([
      `Gas temperatures (K): ${gases}; walls dashed`,
      `Gas (K): ${gases}; walls dashed`,
    ], element.clientWidth - margin.l - margin.r, 11), "y4"));
  }
  const speedHover = (name, unit) => `%{x} Hz, ${name}: %{y:.4g} ${unit}<extra></extra>`;
  // Any of a sweep's three curves, hovered, reads all three at that speed.
  const add = (run, colour, width, label, dash) => {
    const customdata = run.speed_hz.map((s, j) => [run.power[j], run.efficiency_pct[j], run.torque_nm[j], s * 60]);
    const hovertemplate =
      `${label ? "<b>baseline</b> " : ""}%{x} Hz (%{customdata[3]:,.0f} rpm)<br>` +
      `${words.indicated_power} %{customdata[0]:.4g} ${run.power_unit}<br>efficiency %{customdata[1]:.4g} %<br>` +
      "torque %{customdata[2]:.4g} N·m<extra></extra>";
    SWEEP_PANELS.forEach(([key, panelColour], i) => {
      traces.push({
        x: run.speed_hz,
        y: run[key],
        yaxis: axes[i],
        mode: "lines",
        name: `${label}${names[i]}`,
        line: { color: colour || panelColour, width, dash },
        customdata,
        hovertemplate,
      });
    });
  };
  // The peak the power panel speaks of: a dotted line through every panel at its speed, and its label.
  const labelPeak = (speed, y, text, below = 28) => {
    layout.shapes.push({
      type: "line", xref: "x", x0: speed, x1: speed, yref: "paper", y0: 0, y1: 1,
      line: { color: "#1d232b", width: 1, dash: "dot" },
    });
    layout.annotations.push({
      x: speed, y, xref: "x", yref: "y", ax: 30, ay: below, showarrow: true, arrowhead: 0,
      arrowcolor: "#5d6875", text, bgcolor: "rgba(255,255,255,0.9)", bordercolor: "#d8dde3", borderpad: 3,
      align: "left", xanchor: "left",
    });
  };
  // A sweep's peak power as a dot; the current design's labelled, unless brake power's peak is.
  const markPeak = (run, colour, labelled) => {
    const peak = run.peak_power;
    if (peak.value === null || peak.speed_hz === null) return;
    const factor = run.power_unit === "kW" ? 1e-3 : 1;
    traces.push({
      x: [peak.speed_hz],
      y: [peak.value * factor],
      yaxis: "y",
      mode: "markers",
      marker: { color: colour, size: 9, line: { color: "#fff", width: 1 } },
      hoverinfo: "skip",
      showlegend: false,
    });
    if (labelled) {
      const lower = peak.certainty === "exact" ? "" : "at least ";
      labelPeak(peak.speed_hz, peak.value * factor, `<b>peak ${lower}${format.power(peak.value)}</b><br>at ${format.speed(peak.speed_hz)} Hz`);
    }
  };
  if (baseline) {
    add(baseline, COLOURS.baseline, 1.6, "baseline ", "dash");
    markPeak(baseline, COLOURS.baseline, false);
  }
  if (sweep) {
    add(sweep, null, 2, "", "solid");
    markPeak(sweep, "#1d232b", !brake);
  }
  if (brake) {
    // Brake efficiency and torque mean something only where brake power is positive (as in
    // the brake figure): where friction takes all the power they are left out, not drawn below zero.
    const driving = brake.power.map((p) => p !== null && p > 0);
    const brakeLine = (key, i, name, unit) => ({
      x: brake.speed_hz,
      y: key === "power" ? brake[key] : brake[key].map((v, j) => (driving[j] ? v : null)),
      yaxis: axes[i],
      mode: "lines+markers",
      name,
      line: { color: SWEEP_PANELS[i][1], width: 1.6, dash: "dot" },
      marker: {
        size: 5,
        color: brake.converged.map((c) => (c ? SWEEP_PANELS[i][1] : "#fff")),
        line: { color: SWEEP_PANELS[i][1], width: 1 },
      },
      hovertemplate: `%{x} Hz, ${name}: %{y:.4g} ${unit}<extra></extra>`,
    });
    traces.push(brakeLine("power", 0, "brake power", brake.power_unit));
    traces.push(brakeLine("efficiency_pct", 1, "brake efficiency", "%"));
    traces.push(brakeLine("torque_nm", 2, "brake torque", "N·m"));
    if (brake.peak) {
      const factor = brake.power_unit === "kW" ? 1e-3 : 1;
      traces.push({
        x: [brake.peak.speed_hz],
        y: [brake.peak.value * factor],
        yaxis: "y",
        mode: "markers",
        marker: { symbol: "diamond", size: 10, color: COLOURS.power, line: { color: "#1d232b", width: 1 } },
        hoverinfo: "skip",
        showlegend: false,
      });
      labelPeak(
        brake.peak.speed_hz, brake.peak.value * factor,
        `<b>peak brake ${format.power(brake.peak.value)}</b> at ${format.speed(brake.peak.speed_hz)} Hz`, 14,
      );
    }
    // Brake values fall far below zero at high speed, where friction wins:
    // each panel shows at most 40 % of its largest value below zero, as the brake figure does.
    ["power", "efficiency_pct", "torque_nm"].forEach((key, i) => {
      const shown = traces.filter((t) => t.yaxis === axes[i] && t.mode !== "markers").flatMap((t) => t.y);
      const values = shown.filter((v) => v !== null);
      if (!values.length) return;
      const top = Math.max(...values);
      const bottom = Math.max(Math.min(...values), -0.4 * Math.abs(top));
      const pad = 0.06 * (top - bottom || 1);
      layout[i === 0 ? "yaxis" : `yaxis${i + 1}`].range = [bottom - pad, top + pad];
    });
    for (const [key, name, colour, wall] of [
      ["heater_gas_temp_k", "heater gas", COLOURS.expansion, brake.heater_wall_temp_k],
      ["cooler_gas_temp_k", "cooler gas", COLOURS.compression, brake.cooler_wall_temp_k],
    ]) {
      traces.push({
        x: brake.speed_hz,
        y: brake[key],
        yaxis: "y4",
        mode: "lines+markers",
        name,
        line: { color: colour, width: 1.6, dash: "dot" },
        marker: { size: 4, color: colour },
        hovertemplate: `%{x} Hz, ${name}: %{y:.4g} K (wall ${wall} K)<extra></extra>`,
      });
      if (wall !== null) {
        layout.shapes.push({
          type: "line", xref: "x domain", x0: 0, x1: 1, yref: "y4", y0: wall, y1: wall,
          line: { color: colour, width: 1, dash: "dash" },
        });
      }
    }
  }
  if (live && live.speed_hz.length) {
    traces.push({
      x: live.speed_hz,
      y: live.power,
      yaxis: "y",
      mode: "lines",
      name: "running",
      line: { color: COLOURS.live, width: 2 },
      hovertemplate: speedHover("power so far", live.unit),
    });
  }
  if (!sweep && !baseline && !(live && live.speed_hz.length)) {
    layout.annotations = [];
    layout.annotations.push({
      text: live
        ? "Simulating from 1 Hz, the slowest speed to settle;<br>the curves follow as the speeds finish"
        : words ? `Run the sweep to draw ${words.indicated_power}, efficiency<br>and torque against speed, 1 Hz apart` : "",
      xref: "paper", yref: "paper", x: 0.5, y: 0.5, showarrow: false, font: { color: "#5d6875", size: 12 },
    });
    for (const axis of ["xaxis", "yaxis", "yaxis2", "yaxis3"]) layout[axis].visible = false;
  }
  follow(element, () => drawSweep(element, sweep, baseline, live, brake, words));
  return react(element, traces, layout);
}

// The losses' colours, as losses.png draws them (matplotlib's tab colours).
export const LOSS_COLOURS = {
  regenerator: "#9467bd",
  heat_transfer: "#d62728",
  matrix_pumping: "#ff7f0e",
  friction: "#8c564b",
  heater_power_w: "#d62728",
  conduction_power_w: "#7f7f7f",
  shuttle_power_w: "#bcbd22",
};
// The size of the values written on the losses' bars (px).
const VALUE_PX = 10;
// Short names under the bars; the hover and the titles give the whole words.
const LOSS_SHORT = { regenerator: "regen.", heat_transfer: "heat", matrix_pumping: "matrix", friction: "friction" };
// A step's power with its sign: what it takes (−), what it gives (+).
const signed = (lost, digits) => `${lost >= 0 ? "−" : "+"}${format.power(Math.abs(lost), digits)}`;

// What losses.png draws, in one row: at the speed of peak brake power, the
// steps from ideal indicated power down to brake power, one bar a loss; the
// heat input's parts at that speed, each bar with its value; and the losses
// against speed (hover a speed for its heat input's parts too), which the
// page's legend under the chart names.
export function drawLosses(element, view) {
  const peak = view.peak;
  const unit = view.power_unit;
  const factor = unit === "kW" ? 1e-3 : 1;
  const traces = [];
  // A short row (a laptop's window) gets fewer numbers up its axes, so that they stay apart.
  const nticks = element.clientHeight < 150 ? 3 : 5;
  const layout = baseLayout({
    margin: { l: 50, r: 10, t: 26, b: 22 },
    hovermode: "closest",
    xaxis: { ...GRID, domain: [0, 0.42], anchor: "y", type: "category", fixedrange: true },
    yaxis: { ...GRID, anchor: "x", nticks, title: { text: `Power (${unit})`, standoff: 4 } },
    xaxis2: { ...GRID, domain: [0.54, 0.68], anchor: "y2", nticks: 3, rangemode: "tozero" },
    yaxis2: { ...GRID, anchor: "x2", type: "category", autorange: "reversed", fixedrange: true },
    xaxis3: { ...GRID, domain: [0.78, 1], anchor: "y3", rangemode: "tozero", nticks: 4, title: { text: "Engine speed (Hz)", standoff: 2 } },
    yaxis3: { ...GRID, anchor: "x3", nticks },
    annotations: [],
  });
  layout.margin.b = 38;
  const plotWidth = element.clientWidth - layout.margin.l - layout.margin.r;
  const bold = (text) => `<b>${text}</b>`;
  if (peak) {
    const at = `${format.speed(peak.speed_hz)} Hz`;
    // Each loss a bar hanging down from the level the one before left.
    const names = ["walls"], bases = [0], heights = [peak.ideal_w], colours = ["#8a939e"];
    const hover = [`indicated power at the walls' temperatures: ${format.power(peak.ideal_w)}`];
    const stepTexts = [format.power(peak.ideal_w, 3)];
    let level = peak.ideal_w;
    for (const loss of view.losses) {
      const lost = peak.steps_w[loss.name];
      if (lost === null) continue;
      const words = loss.name === "regenerator" && peak.effectiveness !== null
        ? `${loss.words} (regenerator ε = ${peak.effectiveness.toFixed(4)})` : loss.words;
      names.push(LOSS_SHORT[loss.name]);
      bases.push(level);
      heights.push(-lost);
      colours.push(LOSS_COLOURS[loss.name]);
      // A loss takes power (−); the matrix's fractions may give some (+).
      const change = signed(lost, 3);
      stepTexts.push(change);
      hover.push(`${words}: ${change}`);
      level -= lost;
    }
    names.push("brake");
    bases.push(0);
    heights.push(peak.brake_w);
    colours.push(COLOURS.power);
    hover.push(`brake power: ${format.power(peak.brake_w)}`);
    stepTexts.push(format.power(peak.brake_w, 3));
    // Every bar with its value, as losses.png has them: inside (white) where it fits, else
    // beyond the bar's end; the axes leave room there.
    const values = (texts, inside) => ({
      text: texts, textposition: inside.map((i) => (i ? "inside" : "outside")), textangle: 0, constraintext: "none",
      cliponaxis: false, insidetextanchor: "middle", textfont: { size: VALUE_PX, color: inside.map((i) => (i ? "#fff" : "#1d232b")) },
    });
    // A value's room beyond the highest bar (and below zero, where brake power is negative).
    const ends = bases.map((b, i) => b + heights[i]).filter(Number.isFinite);
    const top = Math.max(...ends, ...bases, 0);
    const bottom = Math.min(...ends, ...bases, 0);
    const plotHeight = Math.max(element.clientHeight - layout.margin.t - layout.margin.b, 1);
    const room = Math.min(0.3, (VALUE_PX + 4) / plotHeight);
    const whole = (top - bottom || 1) / (1 - (bottom < 0 ? 2 : 1) * room);
    layout.yaxis.range = [(bottom - (bottom < 0 ? room * whole : 0)) * factor, (top + room * whole) * factor];
    const barWidth = (0.42 * plotWidth * 0.8) / names.length;
    const barHeight = (h) => (Math.abs(h) / whole) * plotHeight;
    traces.push({
      type: "bar", x: names, y: heights.map((h) => h * factor), base: bases.map((b) => b * factor),
      xaxis: "x", yaxis: "y", marker: { color: colours },
      ...values(stepTexts, stepTexts.map((t, i) => textWidth(t, VALUE_PX) + 4 <= barWidth && barHeight(heights[i]) >= VALUE_PX + 3)),
      hovertext: hover, hovertemplate: "%{hovertext}<extra></extra>",
    });
    const parts = view.heat_parts.map((p) => [p.name, p.words, peak.heat_w[p.name]]);
    const most = Math.max(...parts.map(([, , w]) => w).filter(Number.isFinite), 0);
    layout.xaxis2.range = [0, most * factor * 1.4 || 1];
    const partTexts = parts.map(([, , w]) => format.power(w, 3));
    const partWidth = (w) => (w / (most * 1.4 || 1)) * 0.14 * plotWidth;
    traces.push({
      type: "bar", orientation: "h", y: parts.map(([, words]) => words), x: parts.map(([, , w]) => (w === null ? null : w * factor)),
      xaxis: "x2", yaxis: "y2", marker: { color: parts.map(([name]) => LOSS_COLOURS[name]) },
      ...values(partTexts, parts.map(([, , w], i) => w !== null && textWidth(partTexts[i], VALUE_PX) + 4 <= partWidth(w))),
      hovertext: parts.map(([, words, w]) => `${words}: ${format.power(w)}`), hovertemplate: "%{hovertext}<extra></extra>",
    });
    const effectiveness = peak.effectiveness === null ? "" : `, ε ${peak.effectiveness.toFixed(3)}`;
    layout.annotations.push(title(fitting([
      `Walls to brake at peak brake power, ${at}${effectiveness}`,
      `Walls to brake at ${at}${effectiveness}`,
      `At ${at}${effectiveness}`,
    ], 0.42 * plotWidth), "x domain"));
    layout.annotations.push(title(fitting([
      `Heat input ${bold(format.power(peak.heat_input_w))}`,
      `Heat in ${bold(format.power(peak.heat_input_w))}`,
      `${bold(format.power(peak.heat_input_w))}`,
    ], 0.14 * plotWidth + 40), "x2 domain"));
    layout.shapes = [{
      type: "line", xref: "x3", x0: peak.speed_hz, x1: peak.speed_hz, yref: "y3 domain", y0: 0, y1: 1,
      line: { color: "#1d232b", width: 1, dash: "dot" },
    }];
  } else {
    layout.annotations.push({
      text: "No speed has a brake power<br>that is a number", xref: "x domain", yref: "paper", x: 0.5, y: 0.5,
      showarrow: false, font: { color: "#5d6875", size: 12 },
    });
    for (const axis of ["xaxis", "yaxis", "xaxis2", "yaxis2"]) layout[axis].visible = false;
  }
  // Against speed: each loss, and all of them (ideal less brake) dashed; the heat input's parts on hover.
  const customdata = view.speed_hz.map((s, j) => [
    s * 60, view.all[j], view.heat_input[j], ...view.heat_parts.map((p) => p.power[j]),
  ]);
  const heatLines = view.heat_parts.map((p, k) => `${p.words} %{customdata[${k + 3}]:.4g} ${unit}`).join(", ");
  const hovertemplate = (words) =>
    `%{x} Hz (%{customdata[0]:,.0f} rpm)<br>${words}: %{y:.4g} ${unit}<br>all losses %{customdata[1]:.4g} ${unit}<br>` +
    `heat input %{customdata[2]:.4g} ${unit}: ${heatLines}<extra></extra>`;
  for (const loss of view.losses) {
    traces.push({
      x: view.speed_hz, y: loss.power, xaxis: "x3", yaxis: "y3", mode: "lines", name: loss.words,
      line: { color: LOSS_COLOURS[loss.name], width: 1.8 }, customdata, hovertemplate: hovertemplate(loss.words),
    });
  }
  traces.push({
    x: view.speed_hz, y: view.all, xaxis: "x3", yaxis: "y3", mode: "lines", name: "all losses",
    line: { color: "#3b4048", width: 1.4, dash: "dash" }, customdata, hovertemplate: hovertemplate("all losses"),
  });
  layout.annotations.push(title(fitting([
    `Losses against speed (${unit})`,
    `Losses (${unit})`,
  ], 0.22 * plotWidth + 30), "x3 domain", { xanchor: "right", x: 1 }));
  follow(element, () => drawLosses(element, view));
  return react(element, traces, layout);
}

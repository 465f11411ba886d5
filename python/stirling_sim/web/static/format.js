// Numbers as an engineer reads them: at most four significant digits,
// thousands separators, the unit beside with an SI prefix (mW, µJ, kPa);
// "not a number" where the model gave none.

const grouping = new Intl.NumberFormat("en-US", { maximumFractionDigits: 0 });

export function number(value, digits = 4) {
  if (value === null || value === undefined || !Number.isFinite(value)) return "not a number";
  if (value === 0) return "0";
  // Rounded first, so that 999.96 reads 1,000 rather than 1000.0 (five digits).
  const rounded = Number(value.toPrecision(digits));
  const magnitude = Math.floor(Math.log10(Math.abs(rounded)));
  if (magnitude >= digits - 1) return grouping.format(rounded);
  if (magnitude < -4) return rounded.toExponential(digits - 1);
  return rounded.toFixed(Math.max(0, digits - 1 - magnitude));
}

// A text with its first letter a capital: "indicated power" heads a tile as "Indicated power".
export function capital(text) {
  return text.charAt(0).toUpperCase() + text.slice(1);
}

// A count with its noun, singular for one: "1 speed", "2 speeds".
export function count(n, thing, things = `${thing}s`) {
  return `${grouping.format(n)} ${n === 1 ? thing : things}`;
}

export function withUnit(value, unit, digits = 4) {
  const text = number(value, digits);
  return text === "not a number" || !unit ? text : `${text} ${unit}`;
}

// SI prefixes, largest first: a value is written with the largest whose number is at least 1.
const PREFIXES = [
  [1e9, "G"],
  [1e6, "M"],
  [1e3, "k"],
  [1, ""],
  [1e-3, "m"],
  [1e-6, "µ"],
  [1e-9, "n"],
];

// A value in its unit with an SI prefix and at most four significant digits:
// 0.0001351 W reads 135.1 µW, 12,345 W reads 12.35 kW.
export function si(value, unit, digits = 4) {
  if (value === null || value === undefined || !Number.isFinite(value)) return "not a number";
  if (value === 0) return `0 ${unit}`;
  const size = Math.abs(value);
  let index = PREFIXES.findIndex(([factor]) => size >= factor);
  if (index < 0) index = PREFIXES.length - 1;
  // 999.96 W rounds to 1,000 W: one prefix up, 1.000 kW.
  if (index > 0 && Math.abs(Number((value / PREFIXES[index][0]).toPrecision(digits))) >= 1000) index -= 1;
  const [factor, prefix] = PREFIXES[index];
  return `${number(value / factor, digits)} ${prefix}${unit}`;
}

// Powers and heat flows in kW from 10,000 W and in W below, as the figures
// and the commands say them (the package's text.KILOWATTS_FROM_W); below
// 1 W with the prefix that keeps four digits (135.1 µW).
export const KILOWATTS_FROM_W = 1e4;

export function power(watts, digits = 4) {
  if (watts === null || watts === undefined || !Number.isFinite(watts)) return "not a number";
  // Rounded first, so that 9,999.6 W reads 10.00 kW rather than 10,000 W.
  const rounded = Math.abs(Number(watts.toPrecision(digits)));
  if (rounded >= KILOWATTS_FROM_W) return `${number(watts / 1e3, digits)} kW`;
  if (rounded >= 1 || watts === 0) return `${number(watts, digits)} W`;
  return si(watts, "W", digits);
}
export const pressure = (pascals) => si(pascals, "Pa");
export const mass = (kilograms) => si(kilograms === null ? null : kilograms * 1e3, "g");
export const work = (joules) => si(joules, "J");
export const torque = (newtonMetres) => si(newtonMetres, "N·m");

// A speed as short as it reads: 1, 133, 41.67.
export function speed(hertz) {
  if (hertz === null || !Number.isFinite(hertz)) return "not a number";
  return String(Number(hertz.toPrecision(6)));
}

export function rpm(hertz) {
  return Number.isFinite(hertz) ? `${grouping.format(hertz * 60)} rpm` : "";
}

// The relative change from a baseline, as "+3.1 %"; empty where it means nothing.
export function change(now, then) {
  if (!Number.isFinite(now) || !Number.isFinite(then) || then === 0) return "";
  const percent = ((now - then) / Math.abs(then)) * 100;
  const sign = percent > 0 ? "+" : percent < 0 ? "−" : "±";
  return `${sign}${Math.abs(percent).toFixed(Math.abs(percent) < 10 ? 1 : 0)} %`;
}

export function seconds(value) {
  return value < 1 ? `${Math.round(value * 1000)} ms` : `${value.toFixed(1)} s`;
}

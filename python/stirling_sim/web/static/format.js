// Numbers as an engineer reads them: four significant digits, thousands
// separators, the unit beside; "not a number" where the model gave none.

const grouping = new Intl.NumberFormat("en-US", { maximumFractionDigits: 0 });

export function number(value, digits = 4) {
  if (value === null || value === undefined || !Number.isFinite(value)) return "not a number";
  if (value === 0) return "0";
  const magnitude = Math.floor(Math.log10(Math.abs(value)));
  if (magnitude >= digits - 1) return grouping.format(value);
  if (magnitude < -4) return value.toExponential(digits - 1);
  return value.toFixed(Math.max(0, digits - 1 - magnitude));
}

// A count with its noun, singular for one: "1 speed", "2 speeds".
export function count(n, thing, things = `${thing}s`) {
  return `${grouping.format(n)} ${n === 1 ? thing : things}`;
}

export function withUnit(value, unit, digits = 4) {
  const text = number(value, digits);
  return text === "not a number" || !unit ? text : `${text} ${unit}`;
}

// A power in W or kW, whichever gives a number of at least 1.
export function power(watts, digits = 4) {
  if (watts !== null && Number.isFinite(watts) && Math.abs(watts) >= 1000) return withUnit(watts / 1000, "kW", digits);
  return withUnit(watts, "W", digits);
}

export function pressure(pascals) {
  if (pascals !== null && Number.isFinite(pascals) && Math.abs(pascals) >= 1e6) return withUnit(pascals / 1e6, "MPa");
  if (pascals !== null && Number.isFinite(pascals) && Math.abs(pascals) >= 1e3) return withUnit(pascals / 1e3, "kPa");
  return withUnit(pascals, "Pa");
}

export function mass(kilograms) {
  if (kilograms !== null && Number.isFinite(kilograms) && Math.abs(kilograms) >= 1) return withUnit(kilograms, "kg");
  if (kilograms !== null && Number.isFinite(kilograms) && Math.abs(kilograms) >= 1e-3) return withUnit(kilograms * 1e3, "g");
  return withUnit(kilograms === null ? null : kilograms * 1e6, "mg");
}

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

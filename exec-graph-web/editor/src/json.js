// JSON text read and written without passing integers through floating point, by lossless-json.
// An integer that a JavaScript number holds exactly (|n| <= 2^53 - 1) is read as a number; any
// larger one as a BigInt, which is written back digit for digit. Numbers with a fraction or an
// exponent are floating point in the document too and stay numbers. A key given twice keeps its
// last value (as the agent reads it and as JSON.parse does).

import { isInteger, isSafeNumber, parse as losslessParse, stringify as losslessStringify } from "lossless-json";

const number = (text) => (isInteger(text) && !isSafeNumber(text) ? BigInt(text) : Number(text));
const options = { parseNumber: number, onDuplicateKey: ({ newValue }) => newValue };

export function parse(text) {
  const s = String(text);
  // No run of 16 digits: every integer in the text is exact as a number, and the browser's own
  // reader is the fastest.
  if (!/[0-9]{16}/.test(s)) return JSON.parse(s);
  return losslessParse(s, null, options);
}

// JSON.stringify's text (with `indent` spaces per level when given), BigInts written as their
// digits. Values JSON.stringify leaves out (undefined, functions) are left out alike. The
// browser's own writer, several times faster, writes every value without a BigInt; it refuses the
// others, which lossless-json writes.
export function stringify(value, indent = 0) {
  try {
    return JSON.stringify(value, null, indent || undefined);
  } catch (e) {
    if (!(e instanceof TypeError)) throw e;
    return losslessStringify(value, null, indent || undefined);
  }
}

// ---- integers of the graph's types ----

const bits = { i8: 8, i16: 16, i32: 32, i64: 64, i128: 128, u8: 8, u16: 16, u32: 32, u64: 64, u128: 128 };

export const isIntegerType = (name) => Object.hasOwn(bits, name);

// The least and greatest value of an integer type, as BigInts.
export function integerRange(name) {
  const n = BigInt(bits[name]);
  return name[0] === "u" ? [0n, (1n << n) - 1n] : [-(1n << (n - 1n)), (1n << (n - 1n)) - 1n];
}

// Reads the text of an integer input of type `name`: {value} (a number when it is exact as one,
// else a BigInt; undefined for an empty box) or {error} naming the type's range.
export function readInteger(text, name) {
  const t = text.trim();
  if (t === "") return { value: undefined };
  const [lo, hi] = integerRange(name);
  const range = `${name} holds ${lo} to ${hi}`;
  if (!/^[+-]?[0-9]+$/.test(t)) return { error: /^[+-]?[0-9]*\.?[0-9]*(e[+-]?[0-9]+)?$/i.test(t) && /[0-9]/.test(t) ? `not a whole number (${range})` : `not a number (${range})` };
  const v = BigInt(t);
  if (v < lo || v > hi) return { error: `out of range: ${range}` };
  return { value: v >= BigInt(-Number.MAX_SAFE_INTEGER) && v <= BigInt(Number.MAX_SAFE_INTEGER) ? Number(v) : v };
}

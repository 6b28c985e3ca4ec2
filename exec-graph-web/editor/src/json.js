// JSON text read and written without passing integers through floating point. An integer that a
// JavaScript number holds exactly (|n| <= 2^53 - 1) is read as a number; any larger one as a
// BigInt, which is written back digit for digit. Numbers with a fraction or an exponent are
// floating point in the document too and stay numbers. Everything else is JSON.parse's and
// JSON.stringify's (the parser hands its slices of strings to JSON.parse).

const safe = (text) => {
  const digits = text[0] === "-" ? text.length - 1 : text.length;
  return digits < 16 || (digits === 16 && Math.abs(Number(text)) <= Number.MAX_SAFE_INTEGER);
};

export function parse(text) {
  const s = String(text);
  // No run of 16 digits: every integer in the text is exact as a number.
  if (!/[0-9]{16}/.test(s)) return JSON.parse(s);
  let i = 0;
  const fail = (what) => {
    throw new SyntaxError(`${what} at position ${i}`);
  };
  const space = () => {
    while (i < s.length && (s[i] === " " || s[i] === "\n" || s[i] === "\r" || s[i] === "\t")) i++;
  };
  const string = () => {
    const start = i++;
    for (;;) {
      if (i >= s.length) fail("unterminated string");
      const c = s.charCodeAt(i);
      if (c === 0x22) break;
      i += c === 0x5c ? 2 : 1;
    }
    i++;
    return JSON.parse(s.slice(start, i));
  };
  const number = () => {
    const m = /-?(?:0|[1-9][0-9]*)(\.[0-9]+)?([eE][+-]?[0-9]+)?/y;
    m.lastIndex = i;
    const found = m.exec(s);
    if (!found) fail("unexpected character");
    i = m.lastIndex;
    const t = found[0];
    if (found[1] || found[2] || safe(t)) return Number(t);
    return BigInt(t);
  };
  const word = (w, v) => {
    if (s.startsWith(w, i)) {
      i += w.length;
      return v;
    }
    return fail("unexpected character");
  };
  const value = () => {
    space();
    const c = s[i];
    if (c === "{") {
      i++;
      const out = {};
      space();
      if (s[i] === "}") return i++, out;
      for (;;) {
        space();
        if (s[i] !== '"') fail("expected a key");
        const key = string();
        space();
        if (s[i++] !== ":") fail("expected ':'");
        const v = value();
        // A key "__proto__" is an own property, as JSON.parse makes it.
        Object.defineProperty(out, key, { value: v, enumerable: true, writable: true, configurable: true });
        space();
        if (s[i] === ",") i++;
        else if (s[i] === "}") return i++, out;
        else fail("expected ',' or '}'");
      }
    }
    if (c === "[") {
      i++;
      const out = [];
      space();
      if (s[i] === "]") return i++, out;
      for (;;) {
        out.push(value());
        space();
        if (s[i] === ",") i++;
        else if (s[i] === "]") return i++, out;
        else fail("expected ',' or ']'");
      }
    }
    if (c === '"') return string();
    if (c === "t") return word("true", true);
    if (c === "f") return word("false", false);
    if (c === "n") return word("null", null);
    if (c === undefined) return fail("unexpected end of text");
    return number();
  };
  const v = value();
  space();
  if (i < s.length) fail("unexpected text after the value");
  return v;
}

// JSON.stringify's text (with `indent` spaces per level when given), BigInts written as their
// digits. Values JSON.stringify leaves out (undefined, functions) are left out alike.
export function stringify(value, indent = 0) {
  const pad = typeof indent === "number" ? " ".repeat(indent) : String(indent);
  const write = (v, at) => {
    if (typeof v === "bigint") return v.toString();
    if (v && typeof v.toJSON === "function") v = v.toJSON();
    if (v === null || typeof v !== "object") return JSON.stringify(v);
    const inner = at + pad;
    const open = pad ? "\n" + inner : "";
    const close = pad ? "\n" + at : "";
    const sep = pad ? ",\n" + inner : ",";
    if (Array.isArray(v)) {
      if (!v.length) return "[]";
      return "[" + open + v.map((x) => write(x, inner) ?? "null").join(sep) + close + "]";
    }
    const parts = [];
    for (const k of Object.keys(v)) {
      const x = write(v[k], inner);
      if (x !== undefined) parts.push(JSON.stringify(k) + (pad ? ": " : ":") + x);
    }
    return parts.length ? "{" + open + parts.join(sep) + close + "}" : "{}";
  };
  return write(value, "");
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

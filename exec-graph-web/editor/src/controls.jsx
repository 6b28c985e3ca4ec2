// Controls for a constant input, chosen by the input's type: numbers, booleans, texts, enums
// (a list of variants), bit sets (a box per flag), structs of numbers (one box per field) and,
// for anything else, the value as JSON text. Texts and numbers take effect on Enter or when the
// control loses focus, so that one change is one undo step.
import { useEffect, useState } from "react";
import { parse, readInteger, stringify } from "./json.js";
import { notify, withdraw } from "./store.js";
import { parseType } from "./types.js";

const integers = new Set(["i8", "i16", "i32", "i64", "i128", "u8", "u16", "u32", "u64", "u128"]);
const floats = new Set(["f32", "f64"]);
const texts = new Set(["string", "text", "var_name", "uuid", "task"]);

// What control a type gets: {kind, ...}.
export function controlFor(cat, valueType) {
  const t = parseType(valueType);
  if (!t || t.kind !== "concrete") return { kind: "json" };
  if (t.container !== "single") return { kind: "json" };
  if (t.name === "boolean") return { kind: "bool" };
  if (integers.has(t.name)) return { kind: "int", name: t.name };
  if (floats.has(t.name)) return { kind: "float" };
  if (texts.has(t.name)) return { kind: "text" };
  const def = cat && cat.types.get(t.name);
  if (def && def.variants && def.variants.length) return { kind: def.bitmask ? "flags" : "enum", variants: def.variants };
  if (def && def.fields && def.fields.length && def.fields.every(([, ft]) => floats.has(ft) || integers.has(ft)))
    return { kind: "fields", fields: def.fields.map(([name]) => name), types: def.fields.map(([, ft]) => ft) };
  return { kind: "json" };
}

// Reads a number the way the agent will: an integer type's text must be a whole number in the
// type's range (kept exact, see json.js); a float's any finite number.
function readNumber(text, type) {
  if (integers.has(type)) return readInteger(text, type);
  const t = text.trim();
  if (t === "") return { value: undefined };
  const v = Number(t);
  if (Number.isFinite(v)) return { value: v };
  // a number written out whose size no float holds (1e309), or no number at all
  return { error: /^[+-]?(\d+\.?\d*|\.\d+)(e[+-]?\d+)?$/i.test(t) ? "out of range (a float holds at most ±1.8e308)" : "not a number" };
}

// Why a value already held (a stored document's, say) cannot be the type's, or "".
export function invalidValue(valueType, value) {
  const t = parseType(valueType);
  if (value === undefined || !t || t.kind !== "concrete" || t.container !== "single" || !integers.has(t.name)) return "";
  if (typeof value !== "number" && typeof value !== "bigint") return `not a number (${valueType})`;
  const r = readInteger(typeof value === "number" && !Number.isInteger(value) ? String(value) : BigInt(value).toString(), t.name);
  return r.error || "";
}

function Draft({ value, format, parse, onCommit, className, title, placeholder, wide, check }) {
  const shown = value === undefined ? "" : format(value);
  const held = check ? check(value) : "";
  const [draft, setDraft] = useState(shown);
  const [error, setError] = useState(held);
  useEffect(() => {
    setDraft(shown);
    setError(held);
  }, [shown, held]);
  const commit = () => {
    if (draft === shown) return;
    const r = parse(draft);
    if (r.error) {
      setError(r.error);
      return notify(`${title}: ${r.error}; the value is not taken`, "error", "value");
    }
    setError("");
    withdraw("value");
    onCommit(r.value);
  };
  return (
    <input
      className={`nodrag nowheel value ${wide ? "wide" : ""} ${className || ""} ${error ? "invalid" : ""}`}
      value={draft}
      data-committed={shown}
      title={error || title}
      aria-invalid={error ? "true" : undefined}
      data-error={error || undefined}
      placeholder={placeholder}
      spellCheck={false}
      onChange={(e) => setDraft(e.target.value)}
      onBlur={commit}
      onKeyDown={(e) => {
        if (e.key === "Enter") commit();
        if (e.key === "Escape") setDraft(shown);
      }}
    />
  );
}

const jsonFormat = (v) => stringify(v);
function jsonParse(text) {
  if (text.trim() === "") return { value: undefined };
  try {
    return { value: parse(text) };
  } catch {
    return { error: "not valid JSON" };
  }
}

// `value` undefined: no constant. `onChange(undefined)` clears it.
export function ValueControl({ cat, valueType, value, onChange, label, wide, disabled }) {
  const c = controlFor(cat, valueType);
  const common = { title: `${label} (${valueType})`, wide };
  if (disabled) return <span className="value-shown">{value === undefined ? "" : jsonFormat(value)}</span>;
  switch (c.kind) {
    case "bool":
      return (
        <input type="checkbox" className="nodrag value-bool" aria-label={label} title={common.title}
          checked={value === true} onChange={(e) => onChange(e.target.checked)} />
      );
    case "int":
    case "float":
      return <Draft {...common} value={value} className="num" placeholder={c.kind === "int" ? "0" : "0.0"}
        format={String} parse={(t) => readNumber(t, c.name)} onCommit={onChange} check={(v) => invalidValue(valueType, v)} />;
    case "text":
      return <Draft {...common} value={value} format={String} parse={(t) => ({ value: t })} onCommit={onChange} placeholder="text" />;
    case "enum":
      return (
        <select className="nodrag value" title={common.title} aria-label={label} value={value === undefined ? "" : String(value)}
          onChange={(e) => onChange(e.target.value === "" ? undefined : Number(e.target.value))}>
          <option value="">–</option>
          {c.variants.map(([n, name]) => <option key={n} value={String(n)}>{name}</option>)}
        </select>
      );
    case "flags": {
      const bits = typeof value === "number" ? value : 0;
      return (
        <span className="value-flags" title={common.title}>
          {c.variants.map(([n, name]) => (
            <label key={n} className="nodrag"><input type="checkbox" checked={(bits & n) === n}
              onChange={(e) => onChange(e.target.checked ? bits | n : bits & ~n)} />{name}</label>
          ))}
        </span>
      );
    }
    case "fields": {
      const v = value && typeof value === "object" ? value : {};
      const field = (name, i) => (Array.isArray(v) ? v[i] : v[name]);
      return (
        <span className="value-fields">
          {c.fields.map((name, i) => (
            <Draft key={name} value={field(name, i)} className="num field" title={`${label}.${name}`} placeholder={name}
              format={String} parse={(t) => readNumber(t, c.types[i])}
              onCommit={(x) => {
                const out = {};
                c.fields.forEach((f, j) => (out[f] = j === i ? x ?? 0 : field(f, j) ?? 0));
                onChange(out);
              }} />
          ))}
        </span>
      );
    }
    default:
      return <Draft {...common} value={value} format={jsonFormat} parse={jsonParse} onCommit={onChange} placeholder="JSON" />;
  }
}

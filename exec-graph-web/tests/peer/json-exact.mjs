// The page's JSON reader and writer and its integer inputs (editor/src/json.js, run as the page
// runs it), on a table of cases: integers of every size pass exactly, a text that is no whole
// number in its type's range is refused with the range. Prints {"failures": [...], "checked": n}.
//   node json-exact.mjs
import { parse, readInteger, stringify } from "../../editor/src/json.js";
import { readable } from "../../editor/src/readable.js";

const failures = [];
let checked = 0;
const expect = (what, got, want) => {
  checked++;
  if (got !== want) failures.push({ what, got: String(got), want: String(want) });
};

// Text in, text out: written back exactly as read (compact texts; floats as JSON.stringify writes them).
const roundTrips = [
  "9007199254740993",
  "-9007199254740993",
  "9007199254740991",
  "9223372036854775807",
  "-9223372036854775808",
  "18446744073709551615",
  "340282366920938463463374607431768211455",
  "-170141183460469231731687303715884105728",
  "99999999999999999999",
  '{"a":[1,2.5,-0.125,true,false,null,"9007199254740993"],"b":{"c":12345678901234567890}}',
  '{"value":9007199254740993,"s":"x\\"y\\\\zé"}',
  "[]",
  "{}",
];
for (const t of roundTrips) expect(`round trip ${t}`, stringify(parse(t)), t);
// Kinds: a safe integer is a number, a larger one a BigInt, a fraction or exponent a float.
const kinds = [["9007199254740991", "number"], ["9007199254740992", "bigint"], ["1e20", "number"], ["12345678901234567.5", "number"], ["-1", "number"]];
for (const [t, k] of kinds) expect(`kind of ${t}`, typeof parse(t), k);
// Pretty printing as JSON.stringify's, with the digits kept.
expect("indent", stringify(parse('{"a":[9007199254740993,{"b":1}],"c":{}}'), 2),
  '{\n  "a": [\n    9007199254740993,\n    {\n      "b": 1\n    }\n  ],\n  "c": {}\n}');
expect("indent like JSON.stringify", stringify({ a: [1, { b: "x" }], c: [] }, 2), JSON.stringify({ a: [1, { b: "x" }], c: [] }, null, 2));
// Not JSON: refused.
for (const t of ["", "{", "[1,]", "01", "1 2", '{"a" 1}', "tru"]) {
  checked++;
  try {
    parse(t);
    failures.push({ what: `parse ${JSON.stringify(t)}`, got: "accepted", want: "an error" });
  } catch {
    // refused, as JSON.parse refuses it
  }
}

// Integer inputs: [text, type, value (as text) or the error's start].
const inputs = [
  ["9007199254740993", "i64", "9007199254740993"],
  ["-9223372036854775808", "i64", "-9223372036854775808"],
  ["9223372036854775808", "i64", "out of range: i64 holds -9223372036854775808 to 9223372036854775807"],
  ["99999999999999999999", "i64", "out of range: i64 holds -9223372036854775808 to 9223372036854775807"],
  ["127", "i8", "127"],
  ["128", "i8", "out of range: i8 holds -128 to 127"],
  ["-129", "i8", "out of range: i8 holds -128 to 127"],
  ["255", "u8", "255"],
  ["-1", "u8", "out of range: u8 holds 0 to 255"],
  ["65536", "u16", "out of range: u16 holds 0 to 65535"],
  ["-2147483649", "i32", "out of range: i32 holds -2147483648 to 2147483647"],
  ["4294967295", "u32", "4294967295"],
  ["18446744073709551615", "u64", "18446744073709551615"],
  ["18446744073709551616", "u64", "out of range: u64 holds 0 to 18446744073709551615"],
  ["340282366920938463463374607431768211455", "u128", "340282366920938463463374607431768211455"],
  ["340282366920938463463374607431768211456", "u128", "out of range: u128 holds 0 to 340282366920938463463374607431768211455"],
  ["-170141183460469231731687303715884105729", "i128", "out of range: i128 holds -170141183460469231731687303715884105728 to 170141183460469231731687303715884105727"],
  [" +42 ", "i32", "42"],
  ["1.5", "i64", "not a whole number (i64 holds"],
  ["1e3", "i64", "not a whole number (i64 holds"],
  ["abc", "u8", "not a number (u8 holds"],
];
for (const [text, type, want] of inputs) {
  const r = readInteger(text, type);
  const got = r.error ? r.error.slice(0, want.length) : String(r.value);
  expect(`${type} input ${text}`, got, want);
  // An exact value is a number only where a number holds it exactly.
  if (!r.error) expect(`${type} input ${text} kind`, typeof r.value, Number.isSafeInteger(Number(want)) ? "number" : "bigint");
}
expect("empty input", readInteger("  ", "i64").value, undefined);

// Messages shown to a person name the graph, not the agent's file.
const messages = [
  ["./data/graph-3.json: not found", 'the graph "graph-3": not found'],
  ["failed to load data/a.b-c.json (x)", 'failed to load the graph "a.b-c" (x)'],
  ["session not found", "session not found"],
];
for (const [m, want] of messages) expect(`readable ${m}`, readable(m), want);

console.log(JSON.stringify({ failures, checked }));

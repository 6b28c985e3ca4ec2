#!/usr/bin/env python3
"""Golden texts for the JSON writer tests, from independent implementations.

Run once by hand; its output is pasted into write_golden_test.cpp. Tests never run it.
- Shortest round-trip digits: Python's repr for binary64, Rust's `{:e}` for binary32
  (rustc must be on PATH). The layout of those digits is done here from the rule:
  0 -> 0.0; integral with point <= 16 -> digits, zeros, ".0"; 0 < point <= 16 ->
  point inside the digits; -5 < point <= 0 -> "0." zeros digits; else d.ddd e(point-1).
- Escapes, separators and indentation: Python's json module (ensure_ascii=False).
"""

import json
import math
import os
import struct
import subprocess
import tempfile
from decimal import Decimal


def layout(text):
    """Lays out a shortest decimal text (any notation) by the writer's float rule."""
    d = Decimal(text)
    sign, digits, exponent = d.as_tuple()
    digits = list(digits)
    while len(digits) > 1 and digits[-1] == 0:
        digits.pop()
        exponent += 1
    head = "-" if sign else ""
    if digits == [0]:
        return head + "0.0"
    s = "".join(map(str, digits))
    n = len(s)
    point = n + exponent
    if 0 < point <= 16:
        if n <= point:
            return head + s + "0" * (point - n) + ".0"
        return head + s[:point] + "." + s[point:]
    if -5 < point <= 0:
        return head + "0." + "0" * (-point) + s
    mantissa = s[0] + ("." + s[1:] if n > 1 else "")
    return head + mantissa + "e" + str(point - 1)


def f64_text(x):
    if not math.isfinite(x):
        return "null"
    return layout(repr(x))


F64_CASES = [
    0.0, -0.0, 1.0, -3.0, 2.0, 0.5, 0.1, 0.2, 0.1 + 0.2, 12.34, 100.0, 123.456, -0.001,
    1e15, 1e16, 1e17, 1e21, 1e22, 1e100, 9007199254740992.0, 4294967296.0, 18446744073709551616.0,
    123456789012345.67, 1234567890123456.8, 0.0001, 0.00001, 0.00001234, 1e-6, 1e-7, 1.5e-7,
    6.02214076e23, 1.2345e-300, 2.2250738585072014e-308, 5e-324, 1e-323, 2.225073858507201e-308,
    1.7976931348623157e308, -1.7976931348623157e308, 0.9999999999999999, 999999999999999.9,
    9999999999999998.0, 1.0000000000000002,
]

# binary32 values by bit pattern, with why they are here.
F32_CASES = [
    (0x3DCCCCCD, "0.1f"),
    (0x7F7FFFFF, "largest finite"),
    (0x4B800000, "16777216 (16777217 rounds to it)"),
    (0x4B800001, "16777218"),
    (0x00800000, "smallest normal"),
    (0x00000001, "smallest subnormal"),
    (0x3E99999A, "0.3f"),
    (0x3F800000, "1.0f"),
    (0xC0200000, "-2.5f"),
    (0x5A0E1BCA, "1e16f"),
    (0x58635FA9, "1e15f"),
    (0x3727C5AC, "1e-5f"),
    (0x358637BD, "1e-6f"),
    (0x40490FD0, "3.14159f"),
    (0x47F12065, "123456.79f"),
    (0x80000000, "-0.0f"),
]

RUST_F32 = r"""
fn main() {
    for arg in std::env::args().skip(1) {
        let bits = u32::from_str_radix(&arg, 16).unwrap();
        println!("{:e}", f32::from_bits(bits));
    }
}
"""


def f32_digits(patterns):
    with tempfile.TemporaryDirectory() as tmp:
        src = os.path.join(tmp, "f32.rs")
        exe = os.path.join(tmp, "f32")
        with open(src, "w") as f:
            f.write(RUST_F32)
        subprocess.run(["rustc", "-O", "-o", exe, src], check=True)
        out = subprocess.run([exe] + ["%08x" % p for p in patterns], check=True, capture_output=True, text=True)
        return out.stdout.split()


def c_double(x):
    if x == 0:
        return "-0.0" if math.copysign(1, x) < 0 else "0.0"
    return x.hex()


def print_float_tables():
    print("// binary64: value, text")
    for x in F64_CASES:
        print('        {%s, "%s"},  // %r' % (c_double(x), f64_text(x), x))
    print("// binary32: bits, own text, text of the widening")
    for (bits, why), digits in zip(F32_CASES, f32_digits([b for b, _ in F32_CASES])):
        wide = struct.unpack("<f", struct.pack("<I", bits))[0]
        print('        {0x%08X, "%s", "%s"},  // %s' % (bits, layout(digits), f64_text(wide), why))


# Documents: floats are swapped for markers so that Python's own float text never shows.
class Doc:
    def __init__(self, tree):
        self.floats = []
        self.tree = self._mark(tree)

    def _mark(self, v):
        if isinstance(v, float):
            self.floats.append(v)
            return "\x00F%d\x00" % (len(self.floats) - 1)
        if isinstance(v, list):
            return [self._mark(x) for x in v]
        if isinstance(v, dict):
            return {k: self._mark(x) for k, x in v.items()}
        return v

    def _unmark(self, text):
        for i, x in enumerate(self.floats):
            text = text.replace('"\\u0000F%d\\u0000"' % i, f64_text(x))
        return text

    def compact(self):
        return self._unmark(json.dumps(self.tree, ensure_ascii=False, separators=(",", ":")))

    def pretty(self):
        return self._unmark(json.dumps(self.tree, ensure_ascii=False, indent=2))


DOCS = {
    "minimal_document": {"vantorelVersion": "0.6.0", "operations": []},
    "graph": {
        "vantorelVersion": "0.6.0",
        "metadata": {"type": "generic", "label": None, "description": "drone \"survey\"\tloop",
                     "tags": [], "extra": {}},
        "operations": [
            {"NodeAdd": {"id": "n1", "type": "math/add", "position": [120.5, -40.0],
                         "inputs": [{"name": "a", "value": 1}, {"name": "b", "value": 2.0}],
                         "outputs": []}},
            {"NodeMove": {"id": "n1", "position": [0.1, 1e16]}},
            {"NodeSetInput": {"id": "n1", "socket": "b", "value": {"nested": {"deeper": {"deepest": [1, [], {}]}}}}},
            {"ConnectionAdd": {"source": "n0", "sourceHandle": "out", "target": "n1", "targetHandle": "a"}},
            {"UnDefineType": "ÄÖÜ/é→⚙"},
        ],
    },
    "scalars": [None, True, False, 0, -1, 9223372036854775807, -9223372036854775808,
                18446744073709551615, 0.0, -0.0, 1.5e-7, 1e-6, 0.00001, 12.34, 1e15, 1e21, "", "/"],
    "only_empty_array_member": {"list": []},
    "nested_three_levels": {"a": {"b": {"c": 1}}},
    "empty_object": {},
    "empty_array": [],
    "string_top_level": "tab\there\nline \x01 é",
    "array_of_empties": [[], {}, [[]], [{}], {"k": []}],
}


def print_docs():
    for name, tree in DOCS.items():
        d = Doc(tree)
        print('    {"%s",\n     R"json(%s)json",\n     R"json(%s)json"},' % (name, d.compact(), d.pretty()))


def print_escapes():
    # Every ASCII character, DEL and a few multi-byte ones, through Python's escaper.
    text = "".join(chr(c) for c in range(0x80)) + "é€😀"
    print("// escapes of U+0000..U+007F, then é € 😀")
    print('R"json(%s)json"' % json.dumps(text, ensure_ascii=False))


if __name__ == "__main__":
    print_float_tables()
    print_docs()
    print_escapes()

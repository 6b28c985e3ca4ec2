"""Random loop programs for scripts/engine-loop-shapes --random: one program as a graph
document (an on-start program, drawn with the graph writer of scripts/gen-loop-shapes),
beside the same program in CPython and in Lua.

A program is an outer loop of N iterations (N stands in the document as 1000003) over a body
of random statements: assignments of integer expressions to local variables and to a graph
variable, a float update, branches, and inner for and while loops of a few rounds, nested up
to three deep. Integers stay between 0 and a few times 10^14 (every assignment takes a
remainder, products multiply two leaves), where the three languages (and LuaJIT's doubles)
compute alike; the program prints a checksum of its variables, which the three must agree on.
"""

import importlib.machinery
import importlib.util
import os
import random

HERE = os.path.dirname(os.path.abspath(__file__))
_loader = importlib.machinery.SourceFileLoader("gen_loop_shapes", os.path.join(HERE, "..", "gen-loop-shapes"))
_spec = importlib.util.spec_from_loader("gen_loop_shapes", _loader)
shapes = importlib.util.module_from_spec(_spec)
_loader.exec_module(shapes)

MODULUS = 1000033  # not the stand-in of N
INTS = ("a", "b", "c")


class Writer:
    """Writes one program in the three languages at once."""

    def __init__(self, rng):
        self.rng = rng
        self.g = shapes.Graph()
        self.ids = 0
        self.py = []
        self.lua = []
        self.indices = [("i", ("outer", 1))]  # loop indices: (name, graph output)

    def new(self, prefix):
        self.ids += 1
        return "{}{}".format(prefix, self.ids)

    # ---- expressions: (Python text, Lua text, graph output (node, socket)) ----
    def leaf(self):
        r = self.rng.random()
        if r < 0.35:
            name = self.rng.choice(INTS)
            node = self.new("get")
            self.g.get_local(node, name, "i64")
            return name, name, (node, 0)
        if r < 0.5:
            node = self.new("get")
            self.g.get_global(node, "g", "i64")
            return 'v["g"]', "v.g", (node, 0)
        if r < 0.8:
            name, out = self.rng.choice(self.indices)
            return name, name, out
        k = self.rng.randint(0, 99)
        node = self.new("k")
        self.g.node(node, "literal/integer", [("Value", "i64", k)], [("Result", "i64")])
        return str(k), str(k), (node, 0)

    def binary(self, kind, a, b, py, lua):
        node = self.new("op")
        self.g.binary(node, kind, "i64")
        self.g.link(a[2][0], a[2][1], node, 0)
        self.g.link(b[2][0], b[2][1], node, 1)
        return py.format(a[0], b[0]), lua.format(a[1], b[1]), (node, 0)

    def int_expr(self, depth=0):
        r = self.rng.random()
        if depth >= 2 or r < 0.3:
            return self.leaf()
        if r < 0.6:
            return self.binary("math/integer/add", self.int_expr(depth + 1), self.int_expr(depth + 1),
                               "({} + {})", "({} + {})")
        if r < 0.8:
            return self.binary("math/integer/mul", self.leaf(), self.leaf(), "({} * {})", "({} * {})")
        divisor = self.rng.randint(2, 9)
        node = self.new("k")
        self.g.node(node, "literal/integer", [("Value", "i64", divisor)], [("Result", "i64")])
        return self.binary("math/integer/rem", self.int_expr(depth + 1), (str(divisor), str(divisor), (node, 0)),
                           "({} % {})", "({} % {})")

    def condition(self):
        a = self.int_expr(1)
        if self.rng.random() < 0.5:
            node = self.new("k")
            self.g.node(node, "literal/integer", [("Value", "i64", 3)], [("Result", "i64")])
            a = self.binary("math/integer/rem", a, ("3", "3", (node, 0)), "({} % {})", "({} % {})")
            zero = self.new("k")
            self.g.node(zero, "literal/integer", [("Value", "i64", 0)], [("Result", "i64")])
            b = ("0", "0", (zero, 0))
            kind, py, lua = "compare/equal", "{} == {}", "{} == {}"
        else:
            b = self.int_expr(1)
            kind, py, lua = "compare/less", "{} < {}", "{} < {}"
        node = self.new("test")
        self.g.binary(node, kind, "i64", result_type="boolean")
        self.g.link(a[2][0], a[2][1], node, 0)
        self.g.link(b[2][0], b[2][1], node, 1)
        return py.format(a[0], b[0]), lua.format(a[1], b[1]), (node, 0)

    # ---- statements: each links its flow input from `at` and returns where the flow goes on ----
    def line(self, indent, py, lua):
        self.py.append("    " * indent + py)
        self.lua.append("  " * indent + lua)

    def assign(self, at, indent):
        e = self.int_expr()
        k = self.new("k")
        self.g.node(k, "literal/integer", [("Value", "i64", MODULUS)], [("Result", "i64")])
        kept = self.binary("math/integer/rem", e, (str(MODULUS), str(MODULUS), (k, 0)), "{} % {}", "{} % {}")
        node = self.new("set")
        if self.rng.random() < 0.25:
            self.g.set_global(node, "g", "i64")
            self.line(indent, 'v["g"] = ' + kept[0], "v.g = " + kept[1])
        else:
            name = self.rng.choice(INTS)
            self.g.set_local(node, name, "i64")
            self.line(indent, name + " = " + kept[0], name + " = " + kept[1])
        self.g.link(at[0], at[1], node, 0)
        self.g.link(kept[2][0], kept[2][1], node, 2)
        return (node, 0)

    def float_update(self, at, indent):
        e = self.int_expr(1)
        k = self.new("k")
        self.g.node(k, "literal/integer", [("Value", "i64", 100)], [("Result", "i64")])
        small = self.binary("math/integer/rem", e, ("100", "100", (k, 0)), "{} % {}", "{} % {}")
        to_float, get, half, quarter, plus, node = (self.new(p) for p in ("float", "get", "half", "quarter", "plus", "set"))
        self.g.node(to_float, "convert/integer/float", [("Value", "i64")], [("Result", "f64")])
        self.g.get_local(get, "x", "f64")
        self.g.binary(half, "math/float/mul", "f64", 0.5)
        self.g.binary(quarter, "math/float/mul", "f64", 0.25)
        self.g.binary(plus, "math/float/add", "f64")
        self.g.set_local(node, "x", "f64")
        self.g.link(small[2][0], small[2][1], to_float, 0)
        self.g.link(get, 0, half, 0)
        self.g.link(to_float, 0, quarter, 0)
        self.g.link(half, 0, plus, 0)
        self.g.link(quarter, 0, plus, 1)
        self.g.link(plus, 0, node, 2)
        self.g.link(at[0], at[1], node, 0)
        self.line(indent, "x = x * 0.5 + float({}) * 0.25".format(small[0]), "x = x * 0.5 + ({}) * 0.25".format(small[1]))
        return (node, 0)

    def sequence(self, at):
        node = self.new("seq")
        self.g.node(node, "flow/sequence", [("flow", "flow")], [("Then 0", "flow"), ("Then 1", "flow")])
        self.g.link(at[0], at[1], node, 0)
        return node

    def branch(self, at, indent, depth):
        c = self.condition()
        seq = self.sequence(at)
        node = self.new("branch")
        self.g.node(node, "flow/branch", [("flow", "flow"), ("Condition", "boolean")], [("True", "flow"), ("False", "flow")])
        self.g.link(seq, 0, node, 0)
        self.g.link(c[2][0], c[2][1], node, 1)
        self.line(indent, "if {}:".format(c[0]), "if {} then".format(c[1]))
        self.statements((node, 0), indent + 1, depth + 1)
        self.line(indent, "else:", "else")
        self.statements((node, 1), indent + 1, depth + 1)
        self.lua.append("  " * indent + "end")
        return (seq, 1)

    def for_loop(self, at, indent, depth):
        rounds = self.rng.randint(1, 4)
        node = self.new("loop")
        name = "j{}".format(self.ids)
        self.g.for_loop(node, 1, rounds)
        self.g.link(at[0], at[1], node, 0)
        self.line(indent, "for {} in range(1, {}):".format(name, rounds + 1), "for {} = 1, {} do".format(name, rounds))
        self.indices.append((name, (node, 1)))
        self.statements((node, 0), indent + 1, depth + 1)
        self.indices.pop()
        self.lua.append("  " * indent + "end")
        return (node, 2)

    def while_loop(self, at, indent, depth):
        rounds = self.rng.randint(1, 3)
        counter = "w{}".format(self.ids)
        init = self.new("set")
        self.g.set_local(init, counter, "i64", 0)
        self.g.link(at[0], at[1], init, 0)
        get, test, node = self.new("get"), self.new("test"), self.new("while")
        self.g.get_local(get, counter, "i64")
        self.g.binary(test, "compare/less", "i64", rounds, "boolean")
        self.g.node(node, "flow/while_loop", [("flow", "flow"), ("Condition", "boolean")], [("Loop Body", "flow"), ("Completed", "flow")])
        self.g.link(get, 0, test, 0)
        self.g.link(test, 0, node, 1)
        self.g.link(init, 0, node, 0)
        self.line(indent, "{} = 0".format(counter), "local {} = 0".format(counter))
        self.line(indent, "while {} < {}:".format(counter, rounds), "while {} < {} do".format(counter, rounds))
        end = self.statements((node, 0), indent + 1, depth + 1)
        get2, plus, step = self.new("get"), self.new("plus"), self.new("set")
        self.g.get_local(get2, counter, "i64")
        self.g.binary(plus, "math/integer/add", "i64", 1)
        self.g.set_local(step, counter, "i64")
        self.g.link(get2, 0, plus, 0)
        self.g.link(plus, 0, step, 2)
        self.g.link(end[0], end[1], step, 0)
        self.line(indent + 1, "{0} = {0} + 1".format(counter), "{0} = {0} + 1".format(counter))
        self.lua.append("  " * indent + "end")
        return (node, 1)

    def statements(self, at, indent, depth):
        for _ in range(self.rng.randint(1, 3 if depth < 2 else 2)):
            r = self.rng.random()
            if depth < 3 and r < 0.15:
                at = self.branch(at, indent, depth)
            elif depth < 3 and r < 0.27:
                at = self.for_loop(at, indent, depth)
            elif depth < 3 and r < 0.33:
                at = self.while_loop(at, indent, depth)
            elif r < 0.45:
                at = self.float_update(at, indent)
            else:
                at = self.assign(at, indent)
        return at


def program(seed):
    """The graph document, the Python source and the Lua source of the program of `seed`."""
    w = Writer(random.Random(seed))
    g = w.g
    g.start()
    at = ("start", 0)
    for name, value in (("a", 1), ("b", 2), ("c", 3)):
        node = w.new("init")
        g.set_local(node, name, "i64", value)
        g.link(at[0], at[1], node, 0)
        at = (node, 0)
    for init, (name, kind, value) in (("init_x", ("x", "f64", 0.5)), ("init_g", ("g", "i64", 0))):
        (g.set_local if name == "x" else g.set_global)(init, name, kind, value)
        g.link(at[0], at[1], init, 0)
        at = (init, 0)
    g.for_loop("outer", 1, shapes.N)
    g.link(at[0], at[1], "outer", 0)
    w.statements(("outer", 0), 2, 0)
    # The checksum a + b + c + g + int(x).
    parts = []
    for name in INTS:
        node = w.new("get")
        g.get_local(node, name, "i64")
        parts.append((node, 0))
    node = w.new("get")
    g.get_global(node, "g", "i64")
    parts.append((node, 0))
    get_x, to_int = w.new("get"), w.new("int")
    g.get_local(get_x, "x", "f64")
    g.node(to_int, "convert/float/integer", [("Value", "f64")], [("Result", "i64")])
    g.link(get_x, 0, to_int, 0)
    parts.append((to_int, 0))
    g.node("sum", "math/integer/add", [("A", "i64"), ("B", "i64"), ("C", "i64"), ("D", "i64"), ("E", "i64")],
           [("Result", "i64")])
    for k, (src, out) in enumerate(parts):
        g.link(src, out, "sum", k)
    g.log_and_halt("outer", 2, "sum", "i64")

    body_py = "\n".join(w.py)
    body_lua = "\n".join(w.lua)
    py = """import sys
import time


def run(n):
    v = {{"g": 0}}
    a, b, c, x = 1, 2, 3, 0.5
    for i in range(1, n + 1):
%s
    return a + b + c + v["g"] + int(x)


# With a second argument, the loop's own processor time in seconds instead of the result.
n = int(sys.argv[1])
start = time.process_time()
result = run(n)
print(time.process_time() - start if len(sys.argv) > 2 else result)
""".replace("{{", "{").replace("}}", "}") % body_py
    lua = """local function run(n)
  local v = {g = 0}
  local a, b, c, x = 1, 2, 3, 0.5
  for i = 1, n do
%s
  end
  return a + b + c + v.g + math.floor(x)
end
-- With a second argument, the loop's own processor time in seconds instead of the result.
local start = os.clock()
local result = run(tonumber(arg[1]))
if arg[2] then print(string.format("%%.9f", os.clock() - start)) else print(string.format("%%d", result)) end
""" % body_lua
    return g.document(), py, lua

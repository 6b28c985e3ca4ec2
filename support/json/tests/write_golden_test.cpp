// Whole documents against texts from Python's json module (write_golden.py), through
// the tree writer and through the streaming writer.

#include <string>
#include <string_view>

#include <boost/json/parse.hpp>
#include <boost/json/value.hpp>
#include <gtest/gtest.h>

#include "support/json/write.hpp"

namespace support::json {
namespace {

namespace bj = boost::json;

struct Golden {
    const char* name;
    const char* compact;
    const char* pretty;
};

// The input trees are the compact texts read back; their floats are ones that read exactly.
const Golden goldens[] = {
    {"minimal_document",
     R"json({"vantorelVersion":"0.6.0","operations":[]})json",
     R"json({
  "vantorelVersion": "0.6.0",
  "operations": []
})json"},
    {"graph",
     R"json({"vantorelVersion":"0.6.0","metadata":{"type":"generic","label":null,"description":"drone \"survey\"\tloop","tags":[],"extra":{}},"operations":[{"NodeAdd":{"id":"n1","type":"math/add","position":[120.5,-40.0],"inputs":[{"name":"a","value":1},{"name":"b","value":2.0}],"outputs":[]}},{"NodeMove":{"id":"n1","position":[0.1,1e16]}},{"NodeSetInput":{"id":"n1","socket":"b","value":{"nested":{"deeper":{"deepest":[1,[],{}]}}}}},{"ConnectionAdd":{"source":"n0","sourceHandle":"out","target":"n1","targetHandle":"a"}},{"UnDefineType":"ÄÖÜ/é→⚙"}]})json",
     R"json({
  "vantorelVersion": "0.6.0",
  "metadata": {
    "type": "generic",
    "label": null,
    "description": "drone \"survey\"\tloop",
    "tags": [],
    "extra": {}
  },
  "operations": [
    {
      "NodeAdd": {
        "id": "n1",
        "type": "math/add",
        "position": [
          120.5,
          -40.0
        ],
        "inputs": [
          {
            "name": "a",
            "value": 1
          },
          {
            "name": "b",
            "value": 2.0
          }
        ],
        "outputs": []
      }
    },
    {
      "NodeMove": {
        "id": "n1",
        "position": [
          0.1,
          1e16
        ]
      }
    },
    {
      "NodeSetInput": {
        "id": "n1",
        "socket": "b",
        "value": {
          "nested": {
            "deeper": {
              "deepest": [
                1,
                [],
                {}
              ]
            }
          }
        }
      }
    },
    {
      "ConnectionAdd": {
        "source": "n0",
        "sourceHandle": "out",
        "target": "n1",
        "targetHandle": "a"
      }
    },
    {
      "UnDefineType": "ÄÖÜ/é→⚙"
    }
  ]
})json"},
    {"scalars",
     R"json([null,true,false,0,-1,9223372036854775807,-9223372036854775808,18446744073709551615,0.0,-0.0,1.5e-7,1e-6,0.00001,12.34,1000000000000000.0,1e21,"","/"])json",
     R"json([
  null,
  true,
  false,
  0,
  -1,
  9223372036854775807,
  -9223372036854775808,
  18446744073709551615,
  0.0,
  -0.0,
  1.5e-7,
  1e-6,
  0.00001,
  12.34,
  1000000000000000.0,
  1e21,
  "",
  "/"
])json"},
    {"only_empty_array_member",
     R"json({"list":[]})json",
     R"json({
  "list": []
})json"},
    {"nested_three_levels",
     R"json({"a":{"b":{"c":1}}})json",
     R"json({
  "a": {
    "b": {
      "c": 1
    }
  }
})json"},
    {"empty_object", R"json({})json", R"json({})json"},
    {"empty_array", R"json([])json", R"json([])json"},
    {"string_top_level",
     R"json("tab\there\nline \u0001 é")json",
     R"json("tab\there\nline \u0001 é")json"},
    {"array_of_empties",
     R"json([[],{},[[]],[{}],{"k":[]}])json",
     R"json([
  [],
  {},
  [
    []
  ],
  [
    {}
  ],
  {
    "k": []
  }
])json"},
};

// Replays a tree token by token, as a record writer without a tree would.
void replay(Writer& w, const bj::value& v) {
    switch (v.kind()) {
    case bj::kind::null:
        w.null();
        break;
    case bj::kind::bool_:
        w.boolean(v.get_bool());
        break;
    case bj::kind::int64:
        w.i64(v.get_int64());
        break;
    case bj::kind::uint64:
        w.u64(v.get_uint64());
        break;
    case bj::kind::double_:
        w.f64(v.get_double());
        break;
    case bj::kind::string:
        w.string({v.get_string().data(), v.get_string().size()});
        break;
    case bj::kind::array:
        w.begin_array();
        for (const auto& e : v.get_array()) replay(w, e);
        w.end_array();
        break;
    case bj::kind::object:
        w.begin_object();
        for (const auto& m : v.get_object()) {
            w.key({m.key().data(), m.key().size()});
            replay(w, m.value());
        }
        w.end_object();
        break;
    }
}

TEST(WriteGolden, TreeWriterMatchesOracle) {
    for (const auto& g : goldens) {
        SCOPED_TRACE(g.name);
        const bj::value tree = bj::parse(g.compact);
        EXPECT_EQ(write_compact_json(tree), g.compact);
        EXPECT_EQ(write_pretty_json(tree), g.pretty);
    }
}

TEST(WriteGolden, StreamingWriterMatchesOracle) {
    for (const auto& g : goldens) {
        SCOPED_TRACE(g.name);
        const bj::value tree = bj::parse(g.compact);
        for (auto [layout, expected] : {std::pair{Layout::compact, g.compact}, std::pair{Layout::pretty, g.pretty}}) {
            std::string out;
            Writer w(out, layout);
            replay(w, tree);
            EXPECT_TRUE(w.complete());
            EXPECT_EQ(out, expected);
        }
    }
}

// A tree dropped into a stream is indented to where it lands; a stream mixing tokens and
// trees gives the same text as the whole tree.
TEST(WriteGolden, TreeInsideStreamFollowsDepth) {
    const Golden& g = goldens[1];
    const bj::value tree = bj::parse(g.compact);
    for (auto [layout, expected] : {std::pair{Layout::compact, g.compact}, std::pair{Layout::pretty, g.pretty}}) {
        std::string out = "prefix ";
        Writer w(out, layout);
        w.begin_object();
        for (const auto& m : tree.get_object()) {
            w.key({m.key().data(), m.key().size()});
            if (m.value().is_array()) {
                w.begin_array();
                for (const auto& e : m.value().get_array()) w.value(e);
                w.end_array();
            } else {
                w.value(m.value());
            }
        }
        w.end_object();
        EXPECT_TRUE(w.complete());
        EXPECT_EQ(out, std::string("prefix ") + expected);
    }
}

TEST(WriteGolden, EscapesMatchOracle) {
    std::string text;
    for (int c = 0; c < 0x80; ++c) text.push_back(static_cast<char>(c));
    text += "é€😀";
    // Python's json.dumps(ensure_ascii=False) of the same text; DEL (0x7f) passes unchanged.
    const std::string expected =
        std::string(R"json("\u0000\u0001\u0002\u0003\u0004\u0005\u0006\u0007\b\t\n\u000b\f\r\u000e\u000f\u0010\u0011\u0012\u0013\u0014\u0015\u0016\u0017\u0018\u0019\u001a\u001b\u001c\u001d\u001e\u001f !\"#$%&'()*+,-./0123456789:;<=>?@ABCDEFGHIJKLMNOPQRSTUVWXYZ[\\]^_`abcdefghijklmnopqrstuvwxyz{|}~)json") +
        "\x7f" + "é€😀\"";
    std::string out;
    append_string(out, text);
    EXPECT_EQ(out, expected);
    EXPECT_EQ(write_compact_json(bj::value(text)), expected);

    // keys are escaped the same way
    bj::object o;
    o[text] = 1;
    EXPECT_EQ(write_compact_json(o), "{" + expected + ":1}");
}

// Strings are scanned several bytes at a time: each byte value, at every offset of strings
// of several lengths, escapes exactly as it does alone (checked against the oracle above).
TEST(WriteGolden, EscapeDoesNotDependOnPosition) {
    for (int b = 0; b < 256; ++b) {
        const char byte = static_cast<char>(b);
        std::string alone;
        append_string(alone, std::string_view(&byte, 1));
        const std::string escaped = alone.substr(1, alone.size() - 2);
        for (std::size_t length : {1U, 7U, 8U, 9U, 16U, 23U}) {
            for (std::size_t at = 0; at < length; ++at) {
                std::string text(length, 'a');
                text[at] = byte;
                std::string out;
                append_string(out, text);
                ASSERT_EQ(out, "\"" + text.substr(0, at) + escaped + text.substr(at + 1) + "\"")
                    << "byte " << b << " at " << at << " of " << length;
            }
        }
    }
}

TEST(WriteGolden, StringBytesPassUnchecked) {
    // Escaping belongs to the writer alone: bytes that are not UTF-8 and a lone NUL
    // in the middle of a run are written as they are, or escaped, never dropped.
    const std::string text("a\xff\xfe\0b", 5);
    std::string out;
    append_string(out, text);
    EXPECT_EQ(out, std::string("\"a\xff\xfe\\u0000b\""));
}

}  // namespace
}  // namespace support::json

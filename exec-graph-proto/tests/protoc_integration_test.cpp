// Our Protocol Buffers codecs against protoc (Debian's protobuf-compiler, installed by scripts/setup) as
// an outside peer: the bytes we write decode with `protoc --decode` to the expected text and are the
// bytes `protoc --encode` writes for that text, and what protoc writes (unknown fields and groups
// included, from a sender's schema with more fields) decodes with ours. The schemas are in tests/data.

#include <gtest/gtest.h>

#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cmath>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <limits>
#include <optional>
#include <sstream>

#include "exec-graph-proto/tests/hex.hpp"
#include "exec-graph-proto/wire.hpp"
#include "exec-graph-proto/zenoh/command.hpp"
#include "exec-graph-proto/zenoh/records.hpp"
#include "support/text/debug.hpp"
#include "support/tests/scratch_directory.hpp"
#include "support/tests/source_tree.hpp"

// POSIX leaves it to the program to declare this variable. posix_spawn takes it below, so protoc
// runs with the environment of the test.
extern char** environ;

namespace exec_graph_proto {
namespace {

namespace fs = std::filesystem;
using tests::to_hex;
using wire::Bytes;

fs::path data_dir() { return ::support::testing::source_path("exec-graph-proto/tests/data"); }

// Walks PATH from left to right and takes the first entry with an executable protoc. The search is
// done here because posix_spawn, unlike posix_spawnp, does not look at PATH. An empty entry stands
// for the current directory, as it does in a shell.
std::optional<fs::path> find_protoc() {
    const char* path = std::getenv("PATH");
    std::istringstream dirs(path ? path : "");
    for (std::string dir; std::getline(dirs, dir, ':');) {
        const fs::path candidate = fs::path(dir.empty() ? "." : dir) / "protoc";
        if (::access(candidate.c_str(), X_OK) == 0) return candidate;
    }
    return std::nullopt;
}

// What one run of protoc left behind. A status of -1 means that there is no exit code: protoc was
// not found, could not be started, or was ended by a signal. In the first two cases err holds our
// own message instead of protoc's.
struct ProtocRun {
    int status = -1;
    std::string out;
    std::string err;
};

// Copies the stream buffer directly, so spaces, line ends and zero bytes all stay as they are. A
// file that cannot be opened reads as an empty string.
std::string read_file(const fs::path& p) {
    std::ifstream in(p, std::ios::binary);
    return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

// Runs protoc with the schemas' directory on its import path, `input` on its standard input.
ProtocRun protoc(const std::vector<std::string>& args, std::string_view input) {
    // Searched for once per process; the result is kept for later calls, also when nothing was
    // found.
    static const std::optional<fs::path> program = find_protoc();
    ProtocRun run;
    if (!program) {
        run.err = "protoc not found on PATH: install protobuf-compiler (scripts/setup does)";
        return run;
    }
    // Input and output go through files and not pipes. With pipes the parent would have to write
    // and read at the same time, or both sides could block once a pipe is full; here it can just
    // wait for the child to end.
    const support::testing::ScratchDirectory dir("proto-oracle");
    const fs::path in = dir / "in", out = dir / "out", err = dir / "err";
    // The stream is a temporary, destroyed at the end of this statement. That flushes and closes
    // the file, so the child finds the whole input when it opens it.
    std::ofstream(in, std::ios::binary).write(input.data(), static_cast<std::streamsize>(input.size()));

    std::vector<std::string> argv_text = {program->string(), "-I" + data_dir().string()};
    argv_text.insert(argv_text.end(), args.begin(), args.end());
    // These pointers lead into the strings of argv_text, which therefore has to be complete before
    // the loop and stay untouched until the spawn. The list must end with a null pointer.
    std::vector<char*> argv;
    for (auto& a : argv_text) argv.push_back(a.data());
    argv.push_back(nullptr);

    // The opens are carried out in the child, on its descriptors 0, 1 and 2; the descriptors of
    // the test process do not change.
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, 0, in.c_str(), O_RDONLY, 0);
    posix_spawn_file_actions_addopen(&actions, 1, out.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    posix_spawn_file_actions_addopen(&actions, 2, err.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    pid_t pid;
    // posix_spawn returns its error number and does not report through errno. The actions are
    // destroyed before the result is looked at, so that both outcomes release them.
    const int spawned = posix_spawn(&pid, argv[0], &actions, nullptr, argv.data(), environ);
    posix_spawn_file_actions_destroy(&actions);
    if (spawned != 0) {
        run.err = "cannot start protoc";
        return run;
    }
    // Waiting comes before reading: the output files are complete only once protoc has ended.
    int status = 0;
    ::waitpid(pid, &status, 0);
    run.status = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    run.out = read_file(out);
    run.err = read_file(err);
    return run;
}

Bytes bytes_of(const std::string& s) { return Bytes(s.begin(), s.end()); }
std::string text_of(const Bytes& b) { return std::string(b.begin(), b.end()); }

// protoc --encode: the bytes of a message given as text.
Bytes protoc_encode(std::string_view type, std::string_view proto, std::string_view text) {
    // A function that returns a value cannot use ASSERT, so a failed run is recorded here with
    // protoc's own message and the caller goes on with whatever was written, often nothing. Expect
    // a second failure in the caller's comparison then; the first one tells the cause.
    ProtocRun r = protoc({"--encode=" + std::string(type), std::string(proto)}, text);
    EXPECT_EQ(r.status, 0) << r.err << "\n" << text;
    return bytes_of(r.out);
}

// protoc --decode: the text of a message given as bytes.
std::string protoc_decode(std::string_view type, std::string_view proto, const Bytes& bytes) {
    ProtocRun r = protoc({"--decode=" + std::string(type), std::string(proto)}, text_of(bytes));
    EXPECT_EQ(r.status, 0) << r.err << "\n" << to_hex(bytes);
    return r.out;
}

// Run this one first when the other tests here fail together: if protoc is missing, its message
// says what to install.
TEST(ProtocOracle, ProtocIsThere) {
    ProtocRun r = protoc({"--version"}, "");
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_TRUE(r.out.starts_with("libprotoc ")) << r.out;
}

// --- Command

using namespace zenoh;

// The text is compared character by character with protoc's output, so it must have protoc's
// layout: two spaces for each level, one field per line, and octal escapes for bytes outside
// ASCII. The same text also serves as input for encoding.
struct CommandCase {
    std::string_view text;  // as protoc prints it
    Command command;
};

// Each case makes three checks: protoc reads our bytes as the text, protoc writes our exact bytes
// for that text, and our decoder turns protoc's bytes back into the command. An encoder and a
// decoder that were wrong in the same way would still agree with each other, but not with protoc.
TEST(ProtocOracle, CommandBothWays) {
    constexpr float inf = std::numeric_limits<float>::infinity();
    // Fields at their default are missing from the text, as with lat and alt where only lon is
    // -0.125. The chosen member itself is not dropped: SessionCreate{} still prints its braces,
    // while Command{} prints nothing. Floats are spelled as protoc prints them, so 47.397742F
    // appears as 47.3977432 and 100000000.0F as 1e+08. The infinities, the largest float and the
    // smallest denormal cover the ends of the range.
    const CommandCase cases[] = {
        {"", Command{}},
        {"session_create {\n  graph: \"demo\"\n  start_paused: true\n}\n", Command{SessionCreate{"demo", true}}},
        {"session_create {\n}\n", Command{SessionCreate{}}},
        {"session_create_remote {\n  project_uri: \"https://hub.example/projects/12/KEY#main\"\n}\n",
         Command{SessionCreateRemote{"https://hub.example/projects/12/KEY#main", false}}},
        {"session_destroy {\n}\n", Command{SessionDestroy{}}},
        {"session_action {\n  uuid: \"67e55044-10b1-426f-9247-bb680e5fe0c8\"\n  action: \"go\\303\\251\\\"\\n\"\n}\n",
         Command{SessionAction{"67e55044-10b1-426f-9247-bb680e5fe0c8", "go\xc3\xa9\"\n"}}},
        {"session_debug_pause {\n  uuid: \"p\"\n}\n", Command{SessionDebugPause{"p"}}},
        {"session_debug_resume {\n  uuid: \"r\"\n}\n", Command{SessionDebugResume{"r"}}},
        {"session_debug_step {\n  uuid: \"s\"\n}\n", Command{SessionDebugStep{"s"}}},
        {"component_arm_disarm {\n  arm: true\n}\n", Command{CommandComponentArmDisarm{true}}},
        {"component_arm_disarm {\n}\n", Command{CommandComponentArmDisarm{false}}},
        {"nav_takeoff {\n}\n", Command{CommandNavTakeoff{}}},
        {"nav_land {\n}\n", Command{CommandNavLand{}}},
        {"nav_return_to_launch {\n}\n", Command{CommandNavReturnToLaunch{}}},
        {"do_reposition {\n  lat: 47.5\n  lon: 8.25\n  alt: 10\n}\n", Command{CommandDoReposition{47.5F, 8.25F, 10.0F}}},
        {"do_reposition {\n  lon: -0.125\n}\n", Command{CommandDoReposition{0.0F, -0.125F, 0.0F}}},
        {"do_pause {\n}\n", Command{CommandDoPause{}}},
        {"do_orbit {\n  lat: 47.3977432\n  lon: 8.54559422\n  alt: 488\n  radius: 1e+08\n}\n",
         Command{CommandDoOrbit{47.397742F, 8.545594F, 488.0F, 100000000.0F}}},
        {"do_orbit {\n  lat: inf\n  lon: -inf\n  alt: 3.40282347e+38\n  radius: 1.40129846e-45\n}\n",
         Command{CommandDoOrbit{inf, -inf, std::numeric_limits<float>::max(), std::numeric_limits<float>::denorm_min()}}},
    };
    for (const auto& c : cases) {
        const Bytes ours = encode_command(c.command);
        EXPECT_EQ(protoc_decode("agent.Command", "command.proto", ours), c.text) << to_hex(ours);
        const Bytes theirs = protoc_encode("agent.Command", "command.proto", c.text);
        EXPECT_EQ(to_hex(ours), to_hex(theirs)) << c.text;
        auto back = decode_command(theirs);
        ASSERT_TRUE(back) << c.text << ": " << back.error().message();
        EXPECT_EQ(*back, c.command) << c.text;
    }
}

// A float's bits travel unchanged both ways, -0.0 and NaN payloads included.
TEST(ProtocOracle, FloatBits) {
    // -0.0F compares equal to 0, yet it has to be written: an encoder that left out fields by
    // comparing values would lose lat here. The constant 0x7fc00001 is a quiet NaN with its lowest
    // payload bit set.
    const Bytes ours = encode_command(Command{CommandDoReposition{-0.0F, std::bit_cast<float>(0x7fc00001u), 1.0F}});
    EXPECT_EQ(protoc_decode("agent.Command", "command.proto", ours), "do_reposition {\n  lat: -0\n  lon: nan\n  alt: 1\n}\n");
    const Bytes theirs = protoc_encode("agent.Command", "command.proto", "do_reposition { lat: -0 lon: -nan }");
    auto back = decode_command(theirs);
    ASSERT_TRUE(back) << back.error().message();
    const auto& r = std::get<CommandDoReposition>(*back->command);
    // Compared as bits, because -0.0F == 0.0F holds and a lost sign would go unnoticed.
    EXPECT_EQ(std::bit_cast<std::uint32_t>(r.lat), 0x80000000u);
    EXPECT_TRUE(std::isnan(r.lon));
    // A NaN is not equal to itself, so the commands cannot be compared by value. Encoding the
    // decoded command again and comparing bytes shows that lon kept the very bits protoc chose.
    EXPECT_EQ(to_hex(encode_command(*back)), to_hex(theirs));
}

// A sender with more fields: numbers the agent does not know, groups nested in groups, fields a member's
// message does not have, and the largest field number; all skipped.
TEST(ProtocOracle, UnknownFieldsFromANewerSender) {
    struct Case {
        std::string_view text;
        Command command;
    };
    // In the second case the sender's member has the number that we read as do_reposition: its lat
    // arrives, and the fields that message lacks are skipped. When two members are present, the
    // last on the wire wins. The final case puts the byte 0xff, which is not UTF-8, into an
    // unknown text field; it is passed over without a check of its content.
    const Case cases[] = {
        {"other_varint: -5 other_fixed64: 7 other_fixed32: 8 other_text: \"t\" far: -3\n"
         "Extra { a: 1 Deeper { b: \"x\" c: -1 c: 2 } }\n"
         "session_create { graph: \"g\" }",
         Command{SessionCreate{"g", false}}},
        {"orbit_seen_by_a_newer_sender { lat: 2 precise_lat: 1.5 Note { text: \"n\" } count: 9 } far: 1",
         Command{CommandDoReposition{2.0F, 0.0F, 0.0F}}},
        // protoc writes by field number: 24 before 26, so the orbit is the last member on the wire
        {"do_orbit { radius: 5 } orbit_seen_by_a_newer_sender { lat: 2 } Extra { }", Command{CommandDoOrbit{0, 0, 0, 5}}},
        {"Extra { Deeper { } } other_text: \"\\377\"", Command{}},
    };
    for (const auto& c : cases) {
        const Bytes theirs = protoc_encode("agent_extras.Command", "command_extras.proto", c.text);
        // Empty input decodes to Command{}, which is what the last case expects, so without this
        // check that case could pass with nothing tested.
        ASSERT_FALSE(theirs.empty()) << c.text;
        auto back = decode_command(theirs);
        ASSERT_TRUE(back) << c.text << ": " << back.error().message();
        EXPECT_EQ(*back, c.command) << c.text << "\n" << to_hex(theirs);
    }
}

// Known numbers that a sender wrote with other types fail naming the wire types protoc chose.
TEST(ProtocOracle, OtherTypesFromASender) {
    struct Case {
        std::string_view text;
        std::string_view message;
    };
    // The expected messages read from the inside out: the field, then the member of Command around
    // it, then the cause. In "do_orbit: 7" no inner message is ever entered, so Command.command
    // stands alone. The last case has the right wire type and fails on its content: in a known
    // text field, unlike a skipped one, the byte 0xff is refused.
    const Case cases[] = {
        {"do_reposition { lat: 1.5 }",
         "CommandDoReposition.lat: Command.command: invalid wire type: SixtyFourBit (expected ThirtyTwoBit)"},
        {"session_create { graph: \"g\" start_paused: \"yes\" }",
         "SessionCreate.start_paused: Command.command: invalid wire type: LengthDelimited (expected Varint)"},
        {"do_orbit: 7", "Command.command: invalid wire type: Varint (expected LengthDelimited)"},
        {"session_create { graph: \"\\377\" }",
         "SessionCreate.graph: Command.command: invalid string value: data is not UTF-8 encoded"},
    };
    for (const auto& c : cases) {
        const Bytes theirs = protoc_encode("agent_extras.CommandWithOtherTypes", "command_extras.proto", c.text);
        auto r = decode_command(theirs);
        ASSERT_FALSE(r) << c.text;
        EXPECT_EQ(r.error().message(), "failed to decode Protobuf message: " + std::string(c.message)) << c.text;
    }
}

// --- the wire layer: every kind of field, written and read by a codec made only of Writer and Reader

struct Inner {
    std::string name;
    // A vector of the type still being defined is allowed since C++17, and it lets messages nest
    // to any depth.
    std::vector<Inner> children;
    friend bool operator==(const Inner&, const Inner&) = default;
};

// In the plain members zero or empty means that the field is not written. The sub-message is an
// optional, because a message that is present but empty differs on the wire from one that is
// absent.
struct All {
    std::int32_t i32 = 0;
    std::int64_t i64 = 0;
    std::uint32_t u32 = 0;
    std::uint64_t u64 = 0;
    std::int32_t s32 = 0;
    std::int64_t s64 = 0;
    bool flag = false;
    std::uint32_t f32 = 0;
    std::uint64_t f64 = 0;
    std::int32_t sf32 = 0;
    std::int64_t sf64 = 0;
    float fl = 0;
    double db = 0;
    std::string text;
    Bytes data;
    std::optional<Inner> inner;
    std::vector<std::int32_t> packed;
    std::vector<double> doubles;
    std::vector<std::string> names;
    std::vector<std::uint64_t> unpacked;
    // Has the field number 100000, whose key 100000 << 3 = 800000 needs three bytes as a varint.
    std::int32_t far = 0;
    friend bool operator==(const All&, const All&) = default;
};

using wire::Key;
using wire::Reader;
using wire::WireType;
using wire::Writer;

// Whatever is written between begin and end becomes the body of the sub-message, so every begin
// needs its end, and a child is closed before its parent. A child without a name still gets its
// begin and end: leaving it out would change the number of children.
void write(Writer& w, const Inner& m) {
    if (!m.name.empty()) w.string_field(1, m.name);
    for (const auto& child : m.children) {
        const auto mark = w.begin(2);
        write(w, child);
        w.end(mark);
    }
}

// Fields go out in rising order of their numbers. A reader would accept another order, but the
// test compares these bytes with protoc's, which come in that order, so a new field belongs at the
// place of its number.
Bytes write(const All& m) {
    Bytes out;
    Writer w(out);
    if (m.i32) w.int32_field(1, m.i32);
    if (m.i64) w.int64_field(2, m.i64);
    if (m.u32) w.uint32_field(3, m.u32);
    if (m.u64) w.uint64_field(4, m.u64);
    if (m.s32) w.sint32_field(5, m.s32);
    if (m.s64) w.sint64_field(6, m.s64);
    if (m.flag) w.bool_field(7, m.flag);
    if (m.f32) w.fixed32_field(8, m.f32);
    if (m.f64) w.fixed64_field(9, m.f64);
    if (m.sf32) w.sfixed32_field(10, m.sf32);
    if (m.sf64) w.sfixed64_field(11, m.sf64);
    if (m.fl != 0) w.float_field(12, m.fl);
    if (m.db != 0) w.double_field(13, m.db);
    if (!m.text.empty()) w.string_field(14, m.text);
    if (!m.data.empty()) w.bytes_field(15, m.data);
    if (m.inner) {
        const auto mark = w.begin(16);
        write(w, *m.inner);
        w.end(mark);
    }
    if (!m.packed.empty()) {
        const auto mark = w.begin(17);
        // A packed run has one key and one length for all elements, which then follow without
        // keys. Zigzag maps -1 to 1, 1 to 2, -64 to 127 and 64 to 128, so -64 still fits in one
        // byte while 64 takes two.
        for (auto v : m.packed) w.varint(wire::zigzag_encode32(v));
        w.end(mark);
    }
    if (!m.doubles.empty()) {
        const auto mark = w.begin(18);
        // Eight bytes per element, taken from the bits, which keeps the sign of -0.0.
        for (auto v : m.doubles) w.raw(std::bit_cast<std::uint64_t>(v));
        w.end(mark);
    }
    // Texts cannot be packed, so each has its own key. Empty ones are written too, since dropping
    // them would shorten the list.
    for (const auto& n : m.names) w.string_field(19, n);
    for (auto v : m.unpacked) w.uint64_field(20, v);
    if (m.far) w.int32_field(100000, m.far);
    return out;
}

// Called once for each field, after its key has been read. Each branch has to consume the value,
// by reading or by skipping it, or the next key would be read from the middle of this one. False
// stops the decoding, and the error stays in the Reader.
bool merge_inner(Reader& r, Inner& m, Key k) {
    switch (k.field) {
    case 1: return r.read_string(k, m.name);
    case 2: {
        // The reference stays good while the child is read: nested children go into
        // child.children, and m.children does not grow until this field is finished.
        Inner& child = m.children.emplace_back();
        return r.message(k, [&](Reader& rr, Key kk) { return merge_inner(rr, child, kk); });
    }
    default: return r.skip(k);
    }
}

// The counterpart of write(const All&): a number there must have the same type here. It depends on
// no order, since the key alone picks the branch.
bool merge_all(Reader& r, All& m, Key k) {
    switch (k.field) {
    case 1: return r.read_int32(k, m.i32);
    case 2: return r.read_int64(k, m.i64);
    case 3: return r.read_uint32(k, m.u32);
    case 4: return r.read_uint64(k, m.u64);
    case 5: return r.read_sint32(k, m.s32);
    case 6: return r.read_sint64(k, m.s64);
    case 7: return r.read_bool(k, m.flag);
    case 8: return r.read_fixed32(k, m.f32);
    case 9: return r.read_fixed64(k, m.f64);
    case 10: return r.read_sfixed32(k, m.sf32);
    case 11: return r.read_sfixed64(k, m.sf64);
    case 12: return r.read_float(k, m.fl);
    case 13: return r.read_double(k, m.db);
    case 14: return r.read_string(k, m.text);
    case 15: return r.read_bytes(k, m.data);
    case 16:
        // Created only when absent, so a second field 16 adds to the same Inner, which is how
        // Protocol Buffers treats a repeated occurrence of a single sub-message.
        if (!m.inner) m.inner.emplace();
        return r.message(k, [&](Reader& rr, Key kk) { return merge_inner(rr, *m.inner, kk); });
    // The wire type is that of one element. It lets the call accept both a packed run and elements
    // sent one by one, as the mixed input further down does.
    case 17: return r.read_repeated(k, WireType::Varint, m.packed, &Reader::read_sint32);
    case 18: return r.read_repeated(k, WireType::SixtyFourBit, m.doubles, &Reader::read_double);
    case 19: return r.read_repeated(k, WireType::LengthDelimited, m.names, &Reader::read_string);
    case 20: return r.read_repeated(k, WireType::Varint, m.unpacked, &Reader::read_uint64);
    case 100000: return r.read_int32(k, m.far);
    default: return r.skip(k);
    }
}

// On failure the partly filled message is dropped and the caller gets just the Reader's error.
support::Result<All> read(const Bytes& bytes) {
    Reader r(bytes);
    All m;
    if (!r.fields([&](Reader& rr, Key k) { return merge_all(rr, m, k); })) return support::fail(r.take_error());
    return m;
}

TEST(ProtocOracle, WireLayerEveryKindOfField) {
    All full;
    // Written as a difference because 2147483648 does not fit an int, so the smallest value has no
    // plain int literal. The 64-bit one below has the same reason.
    full.i32 = -2147483647 - 1;
    full.i64 = -9223372036854775807 - 1;
    full.u32 = 4294967295u;
    full.u64 = 18446744073709551615u;
    full.s32 = -2147483647 - 1;
    full.s64 = 9223372036854775807;
    full.flag = true;
    full.f32 = 4294967295u;
    full.f64 = 1;
    full.sf32 = -2;
    full.sf64 = -3;
    full.fl = 0.5F;
    full.db = -1e300;
    full.text = "t\xc3\xa9";
    full.data = {0, 1, 0xff};
    // The second child has no name but a child of its own, so a message must be written even
    // though its first field is left out.
    full.inner = Inner{"a", {Inner{"b", {}}, Inner{"", {Inner{"d", {}}}}}};
    full.packed = {0, -1, 1, -64, 64, 2147483647};
    full.doubles = {0.25, -0.0};
    full.names = {"x", ""};
    full.unpacked = {1, 300};
    // A negative int32 is extended to 64 bits before it is written, so this value takes ten bytes.
    full.far = -1;
    const std::string text =
        "i32: -2147483648\ni64: -9223372036854775808\nu32: 4294967295\nu64: 18446744073709551615\n"
        "s32: -2147483648\ns64: 9223372036854775807\nflag: true\nf32: 4294967295\nf64: 1\nsf32: -2\nsf64: -3\n"
        "fl: 0.5\ndb: -1e+300\ntext: \"t\\303\\251\"\ndata: \"\\000\\001\\377\"\n"
        "inner {\n  name: \"a\"\n  children {\n    name: \"b\"\n  }\n  children {\n    children {\n      name: \"d\"\n    }\n  }\n}\n"
        "packed: 0\npacked: -1\npacked: 1\npacked: -64\npacked: 64\npacked: 2147483647\n"
        "doubles: 0.25\ndoubles: -0\nnames: \"x\"\nnames: \"\"\nunpacked: 1\nunpacked: 300\nfar: -1\n";

    const Bytes ours = write(full);
    EXPECT_EQ(protoc_decode("wirecheck.All", "wire_check.proto", ours), text);
    const Bytes theirs = protoc_encode("wirecheck.All", "wire_check.proto", text);
    EXPECT_EQ(to_hex(ours), to_hex(theirs));
    auto back = read(theirs);
    ASSERT_TRUE(back) << back.error().message();
    EXPECT_EQ(*back, full);

    // repeated numbers written one by one (as a proto2 sender does) read like the packed run
    const Bytes single = protoc_encode("wirecheck.All", "wire_check.proto", "unpacked: 5 unpacked: 6");
    // The key is 20 << 3 | 0 = 160, as a varint a0 01, and it stands before each of the two
    // values.
    EXPECT_EQ(to_hex(single), "a0 01 05 a0 01 06");
    EXPECT_EQ(read(single)->unpacked, (std::vector<std::uint64_t>{5, 6}));
    // The packed run has the key 17 << 3 | 2 = 138, which is 8a 01, and the single value 17 << 3 |
    // 0 = 136, which is 88 01. The elements 02, 03 and 05 are zigzag for 1, -2 and -3; the later
    // value is appended and does not replace the run.
    Bytes mixed = tests::hex("8a 01 02 02 03 88 01 05");  // field 17 packed [1, -2], then -3 alone
    EXPECT_EQ(read(mixed)->packed, (std::vector<std::int32_t>{1, -2, -3}));
}

// Lengths of one to three bytes in front of sub-messages and texts, as protoc reads them.
TEST(ProtocOracle, WireLayerLongLengths) {
    // 127 is the largest length that fits in one byte and 16383 the largest in two. The text is
    // one longer than the name, so for n = 127 the name's length takes one byte and the text's
    // two. The body of inner is 1 + 1 + 127 = 129 bytes, so its own length takes two as well.
    for (std::size_t n : {127u, 128u, 16383u, 16384u, 70000u}) {
        All m;
        m.inner = Inner{std::string(n, 'x'), {}};
        m.text = std::string(n + 1, 'y');
        const Bytes ours = write(m);
        const std::string expected = "text: \"" + m.text + "\"\ninner {\n  name: \"" + m.inner->name + "\"\n}\n";
        EXPECT_EQ(protoc_decode("wirecheck.All", "wire_check.proto", ours), expected) << n;
        auto back = read(ours);
        ASSERT_TRUE(back) << back.error().message();
        EXPECT_EQ(*back, m) << n;
    }
}

// --- the records of the Zenoh key space: protoc reads what we write, and writes the same bytes

// Our bytes as protoc prints them, and protoc's bytes for that text equal to ours.
void same_as_protoc(std::string_view type, const Bytes& ours, std::string_view text) {
    // Both directions are needed: decoding accepts fields in any order, so just the second check
    // shows that the bytes themselves are the same.
    EXPECT_EQ(protoc_decode(type, "records.proto", ours), text) << to_hex(ours);
    EXPECT_EQ(to_hex(protoc_encode(type, "records.proto", text)), to_hex(ours)) << text;
}

TEST(ProtocOracle, AgentRecords) {
    same_as_protoc("records.AgentGraph", encode(AgentGraph{"main", "{\"a\":1}", "", "./data/main.json"}),
                   "name: \"main\"\ngraph: \"{\\\"a\\\":1}\"\nproject_uri: \"./data/main.json\"\n");
    same_as_protoc("records.AgentGraph", encode(AgentGraph{"", "", "expected 1 session, got 2", ""}),
                   "error: \"expected 1 session, got 2\"\n");
    MapFeatures m;
    m.features.push_back(MapFeature{"pos", 1, {MapPoint{1.5F, 2.25F, -3.0F}}});
    // An all-zero point still prints its empty braces, because elements of a list are counted even
    // when they hold nothing.
    m.features.push_back(MapFeature{"zone", 3, {MapPoint{}, MapPoint{0.1F, 0, 0}}});
    same_as_protoc("records.MapFeatures", encode(m),
                   "features {\n  node: \"pos\"\n  type: 1\n  points {\n    x: 1.5\n    y: 2.25\n    z: -3\n  }\n}\n"
                   "features {\n  node: \"zone\"\n  type: 3\n  points {\n  }\n  points {\n    x: 0.1\n  }\n}\n");
    // An error with an empty text is still a chosen member and reaches the wire, unlike the
    // response without any member two checks below.
    same_as_protoc("records.CommandResponse", encode(CommandResponse::error("")), "Error: \"\"\n");
    same_as_protoc("records.CommandResponse", encode(CommandResponse::uuid(*Uuid::parse("67e55044-10b1-426f-9247-bb680e5fe0c8"))),
                   "Uuid: \"67e55044-10b1-426f-9247-bb680e5fe0c8\"\n");
    same_as_protoc("records.CommandResponse", encode(CommandResponse{}), "");
}

TEST(ProtocOracle, TelemetryAndFleetRecords) {
    // The altitude is 0 and is therefore missing from the text.
    same_as_protoc("records.GlobalPosition", encode(GlobalPosition{47.5F, 8.25F, 0, 90, 3.5F}),
                   "lat: 47.5\nlon: 8.25\nhdg: 90\nvel: 3.5\n");
    same_as_protoc("records.VehicleState", encode(VehicleState{-2, 4, 3}), "type: -2\nmode: 4\nstate: 3\n");
    same_as_protoc("records.BatteryStatus", encode(BatteryStatus{77}), "battery_remaining: 77\n");
    same_as_protoc("records.GpsStatus", encode(GpsStatus{12}), "satellites_visible: 12\n");
    const Uuid a = *Uuid::parse("0a1b2c3d-0000-4000-8000-00000000000f");
    same_as_protoc("records.AgentPositions", encode(AgentPositions{{{a, GlobalPosition{1, 2, 3, 0, 0}}}}),
                   "positions {\n  key: \"0a1b2c3d-0000-4000-8000-00000000000f\"\n  value {\n    lat: 1\n    lon: 2\n"
                   "    alt: 3\n  }\n}\n");
    same_as_protoc("records.AgentStates", encode(AgentStates{{{a, AgentState{0, 0, 0, 1700000000, 0, 0}}}}),
                   "states {\n  key: \"0a1b2c3d-0000-4000-8000-00000000000f\"\n  value {\n    last_seen: 1700000000\n"
                   "  }\n}\n");
    // an entry whose value is all zeros carries its key alone (protoc shows the value's defaults)
    EXPECT_EQ(protoc_decode("records.AgentStates", "records.proto", encode(AgentStates{{{a, AgentState{}}}})),
              "states {\n  key: \"0a1b2c3d-0000-4000-8000-00000000000f\"\n  value {\n  }\n}\n");
    // what protoc writes for the records the hub reads we read, skipping fields we do not know
    auto p = decode_global_position(
        protoc_encode("records.GlobalPosition", "records.proto", "lat: -1.25 lon: 2 alt: 3 hdg: 4 vel: 5"));
    ASSERT_TRUE(p) << p.error().message();
    // Compared through the encoded bytes, which covers all five floats bit for bit.
    EXPECT_EQ(to_hex(encode(*p)), to_hex(protoc_encode("records.GlobalPosition", "records.proto",
                                                       "lat: -1.25 lon: 2 alt: 3 hdg: 4 vel: 5")));
    // These are the bytes of another record. Its two field numbers are ones that a position does
    // not have, so both are skipped, and the position left at zero encodes to nothing.
    auto unknown = decode_global_position(protoc_encode("records.AgentState", "records.proto", "last_seen: 5 battery: 9"));
    ASSERT_TRUE(unknown) << unknown.error().message();
    EXPECT_TRUE(encode(*unknown).empty());
    auto s = decode_vehicle_state(protoc_encode("records.VehicleState", "records.proto", "type: -7 state: 2"));
    ASSERT_TRUE(s) << s.error().message();
    EXPECT_EQ(*s, (VehicleState{-7, 0, 2}));
}

}  // namespace
}  // namespace exec_graph_proto

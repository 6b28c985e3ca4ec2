// Loading interface archives through the type cache.

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <sstream>

#include <gtest/gtest.h>

#include "plugin-ros2/ext_types/type_cache.hpp"
#include "plugin-ros2/tests/ros2_test_support.hpp"

namespace plugin_ros2::ext_types {
namespace {

using namespace plugin_ros2::testing;
using support::log::Level;

// Loads a zip of ROS 2 package definitions through a cache file kept in the working directory, and
// checks when that file is used, refused or rewritten. The fixture zips a small package tree into
// a separate store directory, pins the archive's modification time and runs inside its own working
// directory. Tests call load() again after changing the archive, the cache bytes or the directory,
// then tell from the captured log and the cache file which path was taken. The closing test needs
// no fixture and works on the cache encoding directly.
class TypeCache : public ::testing::Test {
protected:
    TypeCache() : cwd_(work_.path()) {
        write_file(src_ / "geo/package.xml", manifest("geo"));
        write_file(src_ / "geo/msg/Point.msg", "float64 x\nfloat64 y\nuint8 MAX=3\n");
        write_file(src_ / "geo/srv/Near.srv", "Point p\n---\nbool near\n");
        make_zip(src_.path(), archive_);
        // A pinned time makes the cache key predictable: the tests expect 1700000000123456789
        // nanoseconds.
        set_mtime(archive_, 1'700'000'000, 123'456'789);
    }

    // Returns void because ASSERT_EQ does a bare return on failure, which also means a failure
    // ends only this helper and not its caller.
    static void set_mtime(const fs::path& path, std::int64_t seconds, long nanos) {
        // The first entry is the access time and the second the modification time.
        const timespec times[2] = {{seconds, nanos}, {seconds, nanos}};
        ASSERT_EQ(::utimensat(AT_FDCWD, path.c_str(), times, 0), 0);
    }

    support::Result<Ros2TypeSet> load() { return read_ros2_packages(archive_); }

    TempDir src_;
    TempDir work_;
    TempDir store_;
    // Initialised from store_, so it must stay declared after it; cache_ depends on work_ in the
    // same way.
    fs::path archive_ = store_ / "defs.zip";
    fs::path cache_ = work_ / ".defs.zip.cache";
    // Declared last so that it is destroyed first, while the directory behind work_ still exists.
    WorkingDirectory cwd_;
};

TEST_F(TypeCache, FirstLoadScansAndWritesTheCache) {
    LogCapture logs;
    auto set = load();
    ASSERT_TRUE(set) << set.error().message();
    EXPECT_EQ(set->messages.size(), 1u);
    EXPECT_EQ(set->services.size(), 1u);
    EXPECT_TRUE(logs.has("collecting types..."));
    EXPECT_FALSE(logs.has_prefix("failed to read cache"));

    const std::string file = read_file(cache_);
    ASSERT_GE(file.size(), 16u);
    // Seconds times 10^9 plus nanoseconds, which gives 1700000000123456789.
    const std::uint64_t key = 1'700'000'000ull * 1'000'000'000ull + 123'456'789ull;
    const auto header = encode_type_cache_header(TypeCacheHeader{16, 1, {'V', 'R', 'L'}, 1, key});
    EXPECT_EQ(file.substr(0, 16), std::string(header.begin(), header.end()));
    // The explicit length 7 is needed because the literal holds zero bytes; without it the view
    // would end after \x10.
    EXPECT_EQ(std::string_view(file).substr(0, 7), std::string_view("\x10\x00\x01\x00VRL", 7));
    // no temporary file is left behind
    std::size_t files = 0;
    for ([[maybe_unused]] const auto& e : fs::directory_iterator(work_.path())) ++files;
    EXPECT_EQ(files, 1u);
}

TEST_F(TypeCache, SecondLoadReadsTheCacheAlone) {
    auto first = load();
    ASSERT_TRUE(first);
    // Capture starts after the first load, so an empty log proves that the second load neither
    // scanned the archive nor complained about the cache.
    LogCapture logs;
    auto second = load();
    ASSERT_TRUE(second);
    EXPECT_EQ(*second, *first);
    EXPECT_TRUE(logs.records().empty());
}

TEST_F(TypeCache, TouchedArchiveExpiresTheCache) {
    ASSERT_TRUE(load());
    set_mtime(archive_, 1'700'000'001, 0);
    LogCapture logs;
    ASSERT_TRUE(load());
    // The key stored in the cache stands on the left and the archive's present key on the right.
    EXPECT_TRUE(logs.has("failed to read cache: .defs.zip.cache, error: cache expired, 1700000000123456789 != "
                         "1700000001000000000"));
    EXPECT_TRUE(logs.has("collecting types..."));
    logs.clear();
    ASSERT_TRUE(load());
    EXPECT_TRUE(logs.records().empty());  // rewritten with the new key
}

TEST_F(TypeCache, DamagedCachesAreReadAgainAndRewritten) {
    ASSERT_TRUE(load());
    const std::string good = read_file(cache_);
    // Starts from a fresh copy of the good file each time, so every patched case differs from it
    // in one byte only.
    auto patched = [&](std::size_t at, char byte) {
        std::string s = good;
        s[at] = byte;
        return s;
    };
    // Offsets follow the 16-byte header: 0 and 2 are the low bytes of two 16-bit fields, 4 is the
    // first letter of VRL, and 7 is the byte after it, where 0 and 3 are refused. Ten bytes cannot
    // fill the header, while exactly 16 leave a valid header with an empty body.
    const std::pair<std::string, std::string> cases[] = {
        {good.substr(0, 10), "failed to fill whole buffer"},
        {patched(7, '\0'), "invalid data"},
        {patched(7, '\3'), "invalid data"},
        {patched(4, 'X'), "invalid cache header"},
        {patched(2, '\2'), "invalid cache header"},
        {patched(0, '\x11'), "invalid cache header"},
        {good + "x", "cache body has 1 bytes left over"},
        {good.substr(0, good.size() - 1), "cache body is truncated"},
        {good.substr(0, 16), "cache body is truncated"},
    };
    for (const auto& [content, error] : cases) {
        SCOPED_TRACE(error);
        write_file(cache_, content);
        LogCapture logs;
        auto set = load();
        ASSERT_TRUE(set);
        // The reason for refusing the cache has to be the first info record of the load.
        EXPECT_EQ(logs.at(Level::info).front(), "failed to read cache: .defs.zip.cache, error: " + error);
        EXPECT_TRUE(logs.has("collecting types..."));
        // Byte equality also requires that encoding the same archive twice gives the same file.
        EXPECT_EQ(read_file(cache_), good);
    }
}

TEST_F(TypeCache, SameNameElsewhereIsNotTakenFromTheCache) {
    ASSERT_TRUE(load());
    // another archive of the same name and time stamp, with other definitions
    TempDir other_src;
    // The cache name is built from the archive's file name alone, so both archives share
    // .defs.zip.cache in the working directory. With equal times the header key matches too, and
    // only the source path recorded in the body tells them apart.
    TempDir other_store;
    write_file(other_src / "geo/package.xml", manifest("geo"));
    write_file(other_src / "geo/msg/Other.msg", "int32 z\n");
    const fs::path other = other_store / "defs.zip";
    make_zip(other_src.path(), other);
    set_mtime(other, 1'700'000'000, 123'456'789);
    LogCapture logs;
    auto set = read_ros2_packages(other);
    ASSERT_TRUE(set);
    ASSERT_EQ(set->messages.size(), 1u);
    EXPECT_EQ(set->messages[0].name, "geo/Other");
    EXPECT_TRUE(logs.has_prefix("failed to read cache: .defs.zip.cache, error: cache made from "));
}

TEST_F(TypeCache, SameTimeOtherSizeIsNotTakenFromTheCache) {
    ASSERT_TRUE(load());
    // The extra definition changes the archive's size while path and time stay equal, so the
    // recorded size has to reveal the change.
    write_file(src_ / "geo/msg/Extra.msg", "int32 z\n");
    make_zip(src_.path(), archive_);
    set_mtime(archive_, 1'700'000'000, 123'456'789);
    LogCapture logs;
    auto set = load();
    ASSERT_TRUE(set);
    EXPECT_EQ(set->messages.size(), 2u);
    EXPECT_TRUE(logs.has_prefix("failed to read cache: .defs.zip.cache, error: cache expired, size "));
}

TEST_F(TypeCache, UnwritableWorkingDirectoryKeepsTheLoadedSet) {
    if (::geteuid() == 0) GTEST_SKIP() << "root writes every directory";
    fs::permissions(work_.path(), fs::perms::owner_read | fs::perms::owner_exec);
    LogCapture logs;
    auto set = load();
    // Restored before the assertions, since a failing ASSERT returns at once and would leave the
    // directory without write permission.
    fs::permissions(work_.path(), fs::perms::owner_all);
    ASSERT_TRUE(set);
    EXPECT_EQ(set->messages.size(), 1u);
    EXPECT_TRUE(logs.has_prefix("failed to write cache: .defs.zip.cache, error: "));
}

TEST_F(TypeCache, CacheInTheWayOfTheRenameKeepsTheLoadedSet) {
    // a directory where the cache file should go: the rename fails (also as root)
    fs::create_directories(cache_ / "inside");
    LogCapture logs;
    auto set = load();
    ASSERT_TRUE(set);
    EXPECT_EQ(set->messages.size(), 1u);
    EXPECT_TRUE(logs.has_prefix("failed to write cache: .defs.zip.cache, error: "));
    std::size_t leftovers = 0;
    for (const auto& e : fs::directory_iterator(work_.path()))
        if (e.path().filename().string().find(".tmp-") != std::string::npos) ++leftovers;
    // A failed rename must also remove the temporary file that was written for it.
    EXPECT_EQ(leftovers, 0u);
}

TEST_F(TypeCache, ArchiveErrors) {
    auto missing = read_ros2_packages(store_ / "gone.zip");
    ASSERT_FALSE(missing);
    EXPECT_EQ(missing.error().message(), "No such file or directory");

    write_file(store_ / "bad.zip", "this is no archive");
    auto bad = read_ros2_packages(store_ / "bad.zip");
    ASSERT_FALSE(bad);
    EXPECT_FALSE(bad.error().message().empty());
    // A load that fails must not leave a cache behind for the bad archive.
    EXPECT_FALSE(fs::exists(work_ / ".bad.zip.cache"));

    // Only the last path component counts and the result is relative, which ties the cache to the
    // current directory. A name that is not valid UTF-8, such as one with the byte \xff, and a
    // path without a file name, such as "/", are both refused.
    EXPECT_EQ(type_cache_path(fs::path("/x/y/defs.zip")).value(), fs::path(".defs.zip.cache"));
    EXPECT_EQ(type_cache_path(fs::path("/x/y/\xff.zip")).error().message(), "invalid path");
    EXPECT_EQ(read_ros2_packages_cached(fs::path("/")).error().message(), "invalid path");
}

TEST(TypeCacheBody, RoundTripAndHeader) {
    Ros2TypeSet set;
    set.constants = {{"p/A", "MAX", "uint8", "7"}, {"p/S_Request", "S", "string", "\"x\""}};
    // Includes a message without fields and, below, a service with an empty second list, so empty
    // lists go through the round trip as well.
    set.messages = {{"p/A", {{"a", "int32", false}, {"b", "p/B", true, 36}}}, {"p/E", {}}};
    set.services = {{"p/S", {{"q", "string", false}}, {}}};
    const CacheSource source{"/tmp/defs.zip", 1234, 99};
    const std::string body = encode_type_cache(source, set);
    auto decoded = decode_type_cache(body);
    ASSERT_TRUE(decoded) << decoded.error().message();
    EXPECT_EQ(decoded->set, set);
    EXPECT_EQ(decoded->canonical_path, "/tmp/defs.zip");
    EXPECT_EQ(decoded->size, 1234u);
    // Cuts the body at every length from 0 to one byte short; each prefix must be refused rather
    // than decoded as a smaller set.
    for (std::size_t cut = 0; cut < body.size(); ++cut) EXPECT_FALSE(decode_type_cache(body.substr(0, cut))) << cut;

    std::ostringstream out;
    // Every byte of the key differs, so the expected text pins the little-endian order:
    // 0x0102030405060708 is written as 08 07 down to 01.
    ASSERT_TRUE(write_type_cache_header(out, TypeCacheHeader{16, 1, {'V', 'R', 'L'}, 2, 0x0102030405060708ull}));
    EXPECT_EQ(out.str(), std::string("\x10\x00\x01\x00VRL\x02\x08\x07\x06\x05\x04\x03\x02\x01", 16));
}

}  // namespace
}  // namespace plugin_ros2::ext_types

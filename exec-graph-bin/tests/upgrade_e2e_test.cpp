// `upgrade` run by a second name of the built agent in a directory of the test's own, against
// a release server on loopback. Archives are made by 7z and signed by minisign (both from
// Debian): a good release replaces that name's file and keeps the previous one as ".old";
// every refused release leaves the directory as it was. Nothing is ever written into the
// built executable: the test's copy is a hard link, and the upgrade only renames names.

#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <functional>
#include <future>
#include <string>
#include <utility>
#include <vector>

#include "exec-graph-bin/build_info.hpp"
#include "exec-graph-bin/tests/e2e_support.hpp"
#include "exec-graph-connector/tests/fake_hub.hpp"
#include "support/tests/require.hpp"

namespace vantorel_agent::e2e {
namespace {

using exec_graph_connector::testing::FakeHub;
using support::net::testing::ServerResponse;

// The agent builds this path itself from the channel and the architecture. A later test asks for
// dev and aarch64-linux and expects latest-dev-aarch64-linux.txt.
const std::string manifest_path = "/releases/latest-stable-x86_64-linux.txt";
// The agent learns this path only from the second line of the manifest.
const std::string archive_path = "/dist/agent.7z";
// Stands in for a new executable. The tests compare its bytes and never run it, so a short script
// will do.
const std::string new_build = "#!/bin/sh\necho the new build\n";

// Protects spaces in paths. The text itself must not contain a single quote.
std::string quote(const std::string& s) { return "'" + s + "'"; }

// Runs a shell command of the outside tools; its output goes to the test's log on failure.
void shell(const std::string& command) {
    // A fatal check returns only from this function. The caller goes on, with the test already
    // marked as failed.
    const int status = std::system((command + " >/dev/null 2>&1").c_str());
    ASSERT_EQ(status, 0) << "failed: " << command << " (is minisign / p7zip-full installed? scripts/setup)";
}

// Two names on one filesystem with the same inode are the same file, which says more than equal
// content. A name that cannot be looked up gives 0.
ino_t inode(const std::string& path) {
    struct stat info {};
    return ::stat(path.c_str(), &info) == 0 ? info.st_ino : 0;
}

// The tools' files: two key pairs and a place to build archives.
class UpgradeE2e : public ::testing::Test {
protected:
    // Runs once for the whole suite, so all tests share the keys. -W makes the secret keys without
    // a password, so signing never stops to ask for one.
    static void SetUpTestSuite() {
        tools_ = new TempDir(binary_dir());
        for (std::string name : {"release", "other"})
            shell(fmt::format("cd {} && minisign -G -W -p {}.pub -s {}.key", quote(tools_->path()), name, name));
    }
    static void TearDownTestSuite() {
        delete tools_;
        tools_ = nullptr;
    }

    // The test directories are made here because a hard link cannot cross filesystems: they have
    // to be on the same one as the built agent. Without the variable the current directory is
    // used.
    static std::string binary_dir() {
        const char* dir = std::getenv("VANTOREL_BINARY_DIR");
        return dir ? dir : ".";
    }

    // minisign's signature file of `data` by the key pair `key`.
    static std::string sign(const std::string& data, const std::string& key = "release", bool legacy = false) {
        // Each call overwrites the same "signed" file in the shared directory, so two calls must
        // not run at the same time.
        tools_->write("signed", data);
        // The old signature is removed first. If minisign fails, the result is then empty and not
        // the signature of earlier data. -l asks for the legacy signature format.
        std::string command = fmt::format("cd {} && rm -f signed.sig && minisign -S -s {}.key -m signed -x signed.sig{}",
                                          quote(tools_->path()), key, legacy ? " -l" : "");
        shell(command);
        return tools_->read("signed.sig").value_or("");
    }

    // A 7z archive of these (name, content) entries, in order.
    static std::string archive(const std::vector<std::pair<std::string, std::string>>& entries) {
        // A fresh directory for each call, so that no entry of an earlier archive gets in.
        TempDir staging(binary_dir());
        std::string names;
        for (const auto& [name, content] : entries) {
            // An entry such as dist/readme.txt needs its folder first. For a bare name the parent
            // is the staging directory itself.
            std::filesystem::create_directories(std::filesystem::path(staging.file(name)).parent_path());
            staging.write(name, content);
            names += " " + quote(name);
        }
        // 7z runs inside the staging directory with relative names, so the archive stores
        // dist/vantorel-agent and not the path on this machine.
        shell(fmt::format("cd {} && 7z a -t7z release.7z{}", quote(staging.path()), names));
        return staging.read("release.7z").value_or("");
    }

    // The four bodies the server hands out, kept apart so that a test can spoil one of them. The
    // mode sets how the archive's body is sent.
    struct Release {
        std::string manifest;
        std::string manifest_sig;
        std::string archive;
        std::string archive_sig;
        ServerResponse::Mode mode = ServerResponse::Mode::normal;
    };

    // A release whose manifest names the archive on `hub` (the test's own by default).
    Release release(const std::string& version = "v99.1.0", const std::string& date = "2099-12-31",
                    const FakeHub* hub = nullptr) {
        Release r;
        // Three lines: version, archive address, build date. The defaults lie far in the future,
        // so the release counts as newer than the build under test.
        r.manifest = fmt::format("{}\n{}\n{}\n", version, (hub ? *hub : hub_).base() + archive_path, date);
        r.manifest_sig = sign(r.manifest);
        // The readme comes first, so the agent has to pick its executable out of several entries.
        r.archive = archive({{"dist/readme.txt", "notes"}, {"dist/vantorel-agent", new_build}});
        // The signature covers these exact bytes. A test that changes the archive must sign it
        // again unless the mismatch is what it wants.
        r.archive_sig = sign(r.archive);
        return r;
    }

    // Called again for the same paths within one test, where each call puts the next release in
    // place of the last.
    static void serve(const Release& r, FakeHub& hub) {
        hub.set(manifest_path, ServerResponse{.body = r.manifest});
        hub.set(manifest_path + ".sig", ServerResponse{.body = r.manifest_sig});
        // Only the archive uses the release's mode. The manifest and both signatures are sent
        // normally, so a broken transfer always concerns the archive.
        hub.set(archive_path, ServerResponse{.body = r.archive, .mode = r.mode});
        hub.set(archive_path + ".sig", ServerResponse{.body = r.archive_sig});
    }
    void serve(const Release& r) { serve(r, hub_); }

    // The agent run by its second name `exe` (in `installed_` by default), with `hub` (the
    // test's server by default) and the key.
    AgentRun upgrade(std::vector<std::string> args = {}, std::string key = {}, const FakeHub* hub = nullptr,
                     const std::string* exe = nullptr) {
        // An empty key means the suite's own public key, passed as the whole content of
        // release.pub.
        if (key.empty()) key = tools_->read("release.pub").value_or("");
        args.insert(args.begin(), "upgrade");
        return run_agent(args, {.env = {{"VANTOREL_RELEASE_SERVER", (hub ? *hub : hub_).base()},
                                        {"VANTOREL_RELEASE_PUBLIC_KEY", key}},
                                .program = exe ? *exe : exe_});
    }

    static void install(const TempDir& dir) {
        // A link and not a copy: the tests recognise the agent by its inode, which a copy would
        // not share.
        ASSERT_EQ(::link(agent_path().c_str(), dir.file("vantorel-agent").c_str()), 0)
            << "cannot link the agent into " << dir.path();
    }
    void SetUp() override {
        // The releases here are signed with the test's own keys, which the agent takes from the environment.
        VANTOREL_REQUIRE(release_key_from_environment(),
                         "this build trusts its built-in release key alone (configure with "
                         "-DVANTOREL_RELEASE_KEY_FROM_ENV=ON, as the debug preset does)");
        install(installed_);
    }

    // The directory holds the built agent alone, under its second name.
    static void expect_untouched(const TempDir& dir) {
        EXPECT_EQ(dir.names(), std::vector<std::string>{"vantorel-agent"});
        // The same inode shows that the file was never replaced, not even by one with equal
        // content.
        EXPECT_EQ(inode(dir.file("vantorel-agent")), inode(agent_path()));
    }
    void expect_untouched() { expect_untouched(installed_); }

    // Belongs to the suite and is created and deleted by the two suite functions. The members
    // below are made anew for each test.
    static inline TempDir* tools_ = nullptr;
    FakeHub hub_;
    TempDir installed_{binary_dir()};
    // Must stay below installed_: members are initialised in the order of their declaration, and
    // this one reads the directory's path.
    std::string exe_ = installed_.file("vantorel-agent");
};

TEST_F(UpgradeE2e, ANewerReleaseReplacesTheExecutableAndKeepsThePreviousOne) {
    serve(release());
    AgentRun r = upgrade();
    // The messages are looked for in both streams together, so it does not matter which one a line
    // went to.
    const std::string all = r.out + r.err;
    ASSERT_EQ(r.exit_code, 0) << all;
    EXPECT_TRUE(contains(all, "upgrading to v99.1.0")) << all;
    EXPECT_TRUE(contains(all, "extracting dist/vantorel-agent")) << all;
    EXPECT_TRUE(contains(all, "upgrade done")) << all;
    EXPECT_EQ(installed_.names(), (std::vector<std::string>{"vantorel-agent", "vantorel-agent.old"}));
    EXPECT_EQ(installed_.read("vantorel-agent"), new_build);
    // The previous executable was renamed and not copied: .old is still the very file that was
    // built.
    EXPECT_EQ(inode(installed_.file("vantorel-agent.old")), inode(agent_path()));
    // The archive was packed from a file written without execute bits being set, so the agent has
    // to see to it that the new one can be run.
    EXPECT_EQ(::access(exe_.c_str(), X_OK), 0);
    // Each file is requested once and in this order: the manifest is verified before the archive
    // it names is downloaded.
    EXPECT_EQ(hub_.paths(), (std::vector<std::string>{manifest_path, manifest_path + ".sig", archive_path,
                                                     archive_path + ".sig"}));
}

TEST_F(UpgradeE2e, DryRunChecksEverythingAndWritesNothing) {
    Release rel = release();
    rel.mode = ServerResponse::Mode::chunked;  // no announced length
    serve(rel);
    AgentRun r = upgrade({"--dry-run"});
    const std::string all = r.out + r.err;
    EXPECT_EQ(r.exit_code, 0) << all;
    EXPECT_TRUE(contains(all, "extracting dist/vantorel-agent")) << all;
    EXPECT_TRUE(contains(all, "upgrade done (dry run)")) << all;
    // A dry run still downloads both files and both signatures, so it finds the same faults as a
    // real upgrade.
    EXPECT_EQ(hub_.paths().size(), 4u);
    expect_untouched();
}

TEST_F(UpgradeE2e, NothingToDo) {
    struct Case {
        std::string version;
        std::string date;
        std::vector<std::string> texts;
    };
    // In the first case the version is equal, which settles it despite the later date. In the
    // second the version differs, but its date lies before the build date.
    const std::vector<Case> cases{
        {version_text(), "2099-12-31", {"already up to date"}},
        {"v99.1.0", "2000-01-01",
         {"your build is newer than the latest release", fmt::format("current build date: {}", build_date()),
          "release build date: 2000-01-01", "use --force if you want to downgrade"}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.texts[0]);
        Release r = release(c.version, c.date);
        serve(r);
        // The server's list grows over all the cases, so each one is measured from where the last
        // ended.
        const std::size_t before = hub_.paths().size();
        AgentRun run = upgrade();
        const std::string all = run.out + run.err;
        EXPECT_EQ(run.exit_code, 0) << all;
        for (const auto& text : c.texts) EXPECT_TRUE(contains(all, text)) << all;
        EXPECT_EQ(hub_.paths().size(), before + 1);  // the manifest alone
        expect_untouched();
    }
}

TEST_F(UpgradeE2e, ForceUpgradesToTheSameVersionAndLegacySignaturesVerify) {
    // Both reasons to stop at once: the same version and an older date. --force has to override
    // the two of them.
    Release r = release(version_text(), "2000-01-01");
    r.manifest_sig = sign(r.manifest, "release", true);
    r.archive_sig = sign(r.archive, "release", true);
    serve(r);
    // the key's base64 line alone
    const std::string key_file = tools_->read("release.pub").value_or("");
    // The public key file has a comment line and then the key. Cutting after the first newline
    // leaves the key line, which must be accepted as well as the whole file.
    AgentRun run = upgrade({"--force"}, key_file.substr(key_file.find('\n') + 1));
    EXPECT_EQ(run.exit_code, 0) << run.out << run.err;
    EXPECT_EQ(installed_.read("vantorel-agent"), new_build);
}

TEST_F(UpgradeE2e, RefusedReleasesLeaveTheExecutableAlone) {
    struct Case {
        std::string name;
        // Gets a copy of the good release and spoils one thing in it.
        std::function<void(Release&)> change;
        std::string text;
        // Manifest, its signature, archive, its signature. It is 2 when the manifest is refused
        // and 3 when the archive's body breaks off before its signature is asked for.
        std::size_t requests = 4;  // a refused manifest downloads nothing more
    };
    // The first two cases keep the length. One flips a single bit in the middle of the archive,
    // the other replaces the 8 characters "v99.1.0\n" by "v99.1.1\n".
    const std::vector<Case> cases{
        {"tampered archive", [](Release& r) { r.archive[r.archive.size() / 2] ^= 1; },
         "failed to verify signature: signature does not match the data"},
        {"tampered manifest", [](Release& r) { r.manifest.replace(0, 8, "v99.1.1\n"); },
         "failed to verify signature: signature does not match the data", 2},
        {"another key", [](Release& r) { r.archive_sig = sign(r.archive, "other"); },
         "failed to verify signature: signature key id"},
        {"trusted comment changed",
         [](Release& r) {
             // The search text is 18 characters long, so this is where the comment's own text
             // begins. The newline in front keeps the search from matching inside "untrusted
             // comment: " on the first line.
             auto at = r.archive_sig.find("\ntrusted comment: ") + 18;
             r.archive_sig.insert(at, "x");
         },
         "failed to verify signature: trusted comment does not match its signature"},
        {"not a signature", [](Release& r) { r.manifest_sig = "<html>not found</html>"; },
         "failed to verify signature: invalid signature file", 2},
        {"two executables",
         [](Release& r) {
             r.archive = archive({{"a/vantorel-agent", new_build}, {"b/vantorel-agent", new_build}});
             // Signed again, here and in the cases below, so that the signature holds and the
             // content of the archive is what gets refused.
             r.archive_sig = sign(r.archive);
         },
         "the release archive holds 2 executables ending in /vantorel-agent, expected one"},
        {"empty executable",
         [](Release& r) {
             r.archive = archive({{"dist/vantorel-agent", ""}});
             r.archive_sig = sign(r.archive);
         },
         "the executable dist/vantorel-agent in the release archive is empty"},
        {"executable outside a directory",
         [](Release& r) {
             // The name has no folder before it, so it does not end in /vantorel-agent with the
             // slash.
             r.archive = archive({{"vantorel-agent", new_build}});
             r.archive_sig = sign(r.archive);
         },
         "the release archive holds no executable ending in /vantorel-agent"},
        {"not an archive",
         [](Release& r) {
             r.archive = "plain text";
             r.archive_sig = sign(r.archive);
         },
         "Unrecognized archive format"},
        {"truncated download", [](Release& r) { r.mode = ServerResponse::Mode::close_mid_body; },
         "failed to read the response body", 3},
    };
    // A stalling server is given up once the download's time limit is over: that case waits
    // it out meanwhile, with a server and a directory of its own.
    FakeHub stalling_hub;
    TempDir stalling_dir(binary_dir());
    install(stalling_dir);
    // Made before the thread starts, as signing uses the shared files. The manifest has to name
    // the stalling server, or the archive would come from the other one.
    Release stalling = release("v99.1.0", "2099-12-31", &stalling_hub);
    stalling.mode = ServerResponse::Mode::stall_mid_body;
    serve(stalling, stalling_hub);
    const std::string stalling_exe = stalling_dir.file("vantorel-agent");
    const std::string key = tools_->read("release.pub").value_or("");
    // The thread works with values prepared above and captured by reference. They are declared
    // before the future, whose destructor waits for the thread, so they outlive it even if the
    // test ends early.
    auto stalled = std::async(std::launch::async, [&] { return upgrade({}, key, &stalling_hub, &stalling_exe); });

    // Built and signed once. The cases start from copies, so no change carries over to the next
    // case.
    Release good = release();
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        Release r = good;
        c.change(r);
        serve(r);
        const std::size_t before = hub_.paths().size();
        AgentRun run = upgrade();
        const std::string all = run.out + run.err;
        EXPECT_EQ(run.exit_code, 1) << all;
        EXPECT_TRUE(contains(all, c.text)) << all;
        EXPECT_FALSE(contains(all, "upgrade done")) << all;
        EXPECT_EQ(hub_.paths().size(), before + c.requests);
        expect_untouched();
    }

    SCOPED_TRACE("stalling server");
    // Waits for the stalled run if it is still going. Its time limit has been running alongside
    // the cases above, which keeps the test short.
    const AgentRun run = stalled.get();
    const std::string all = run.out + run.err;
    EXPECT_EQ(run.exit_code, 1) << all;
    EXPECT_TRUE(contains(all, "failed to read the response body")) << all;
    EXPECT_FALSE(contains(all, "upgrade done")) << all;
    // The archive was asked for but never arrived in full, so its signature was not requested.
    EXPECT_EQ(stalling_hub.paths().size(), 3u);
    expect_untouched(stalling_dir);
}

TEST_F(UpgradeE2e, WhatFailsBeforeTheDownload) {
    struct Case {
        std::vector<std::string> args;
        std::string manifest;  // empty: none served
        std::string text;
        std::vector<std::string> paths;
        std::string key;
    };
    // Ordered by how far the agent gets. A bad version or architecture is refused without a
    // request, an unknown manifest gives 404, a manifest without its date line cannot be parsed,
    // and a malformed key is noticed before any signature is fetched.
    const std::vector<Case> cases{
        {{"a/b"}, "", "invalid version: a/b", {}, {}},
        {{"dev", "--arch", "x86 64"}, "", "invalid arch: x86 64", {}, {}},
        {{"dev", "--arch", "aarch64-linux"}, "", "unexpected status: 404 Not Found",
         {"/releases/latest-dev-aarch64-linux.txt"}, {}},
        {{}, "v99.1.0\nhttp://127.0.0.1:1/a.7z", "failed to parse manifest", {manifest_path}, {}},
        {{}, "v99.1.0\nhttp://127.0.0.1:1/a.7z\n2099-01-01\n", "release public key: invalid public key",
         {manifest_path}, "RWQ-not-a-key"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.text);
        // Signed, because it is added to an iterator below.
        const auto before = static_cast<std::ptrdiff_t>(hub_.paths().size());
        if (!c.manifest.empty()) hub_.set(manifest_path, ServerResponse{.body = c.manifest});
        AgentRun run = upgrade(c.args, c.key);
        const std::string all = run.out + run.err;
        EXPECT_EQ(run.exit_code, 1) << all;
        EXPECT_TRUE(contains(all, c.text)) << all;
        // Taken once into a variable, so that both iterators below belong to the same list.
        const auto paths = hub_.paths();
        // Compares just the requests of this case. An empty list means that the server was never
        // contacted.
        EXPECT_EQ(std::vector<std::string>(paths.begin() + before, paths.end()), c.paths);
        expect_untouched();
    }
}

}  // namespace
}  // namespace vantorel_agent::e2e

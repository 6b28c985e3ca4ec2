// One-time passwords and access tokens: the store's counting and time rules, the password's
// written forms and the token's time window and signature.

#include <gtest/gtest.h>

#include <fmt/core.h>

#include <boost/asio/post.hpp>

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <future>
#include <mutex>

#include "exec-graph-web/tests/fixture.hpp"
#include "support/log.hpp"
#include "exec-graph-web/token.hpp"

namespace exec_graph_web::token {
namespace {

using namespace std::chrono_literals;

TEST(Otp, RepeatsThePendingPasswordForTheSameSidAndCountsNewOnes) {
    auto store = new_otp_store();
    const auto t0 = Clock::now();
    auto first = create_otp(store, "10.0.0.2", "a", t0, nullptr);
    ASSERT_TRUE(first);
    EXPECT_EQ(create_otp(store, "10.0.0.2", "a", t0 + 119s, nullptr), first);  // current for 120 s, not counted
    EXPECT_TRUE(create_otp(store, "10.0.0.2", "b", t0 + 1s, nullptr));       // another sid: a new password (2)
    EXPECT_TRUE(create_otp(store, "10.0.0.2", "c", t0 + 2s, nullptr));       // 3
    EXPECT_TRUE(create_otp(store, "10.0.0.2", "d", t0 + 3s, nullptr));       // 4
    EXPECT_EQ(create_otp(store, "10.0.0.2", "e", t0 + 4s, nullptr), std::unexpected(OtpCreateError::TooManyAttempts));
    EXPECT_EQ(error_text(OtpCreateError::TooManyAttempts), "Too many attempts");
}

TEST(Otp, ChecksFollowTheRulesInOrder) {
    auto store = new_otp_store();
    const auto t0 = Clock::now();
    const std::uint32_t pw = *create_otp(store, "ip", "sid", t0, nullptr);
    EXPECT_EQ(check_otp(*store, "other", "sid", pw, t0), std::unexpected(OtpCheckError::Invalid));
    EXPECT_EQ(check_otp(*store, "ip", "sid", pw + 1, t0), std::unexpected(OtpCheckError::Invalid));
    EXPECT_EQ(check_otp(*store, "ip", "other", pw, t0), std::unexpected(OtpCheckError::Expired));
    EXPECT_EQ(check_otp(*store, "ip", "sid", pw, t0 + 121s), std::unexpected(OtpCheckError::Expired));
    EXPECT_EQ(check_otp(*store, "ip", "sid", pw + 2, t0), std::unexpected(OtpCheckError::Invalid));  // the fourth
    // the fifth check fails whatever the password
    EXPECT_EQ(check_otp(*store, "ip", "sid", pw, t0), std::unexpected(OtpCheckError::TooManyAttempts));

    const std::uint32_t again = *create_otp(store, "ip2", "sid", t0, nullptr);
    EXPECT_TRUE(check_otp(*store, "ip2", "sid", again, t0 + 120s));
    EXPECT_EQ(check_otp(*store, "ip2", "sid", again, t0), std::unexpected(OtpCheckError::Invalid));  // gone
    EXPECT_EQ(error_text(OtpCheckError::Expired), "OTP expired");
}

TEST(Otp, AFullStoreRefusesEveryAddressAndTheCleanerEmptiesIt) {
    auto store = new_otp_store();
    const auto t0 = Clock::now();
    for (int i = 0; i < 32; ++i) ASSERT_TRUE(create_otp(store, fmt::format("10.0.0.{}", i), "s", t0, nullptr));
    EXPECT_EQ(create_otp(store, "10.0.1.1", "s", t0, nullptr), std::unexpected(OtpCreateError::TooManyIps));
    EXPECT_EQ(create_otp(store, "10.0.0.1", "s", t0, nullptr), std::unexpected(OtpCreateError::TooManyIps));
    EXPECT_TRUE(clean_otp_store(*store, t0 + 180s));  // exactly 180 s old: kept
    EXPECT_FALSE(clean_otp_store(*store, t0 + 181s));
    EXPECT_EQ(error_text(OtpCreateError::TooManyIps), "Too many auth requests from different IPs");
}

// As the token route runs it: on a thread of the service's own context, with that context running
// the cleaner and the password's log line. The cleaner takes the store's lock as soon as it is
// spawned, so a spawn under the lock would never return (and hold the thread and the store).
TEST(Otp, AServiceThreadIssuesLogsAndCleansWithoutBlocking) {
    std::mutex lines_mutex;
    std::vector<std::string> lines;
    support::log::set_writer([&](support::log::Level, std::string_view line) {
        std::lock_guard lock(lines_mutex);
        lines.emplace_back(line);
    });
    // Leaked when the request blocks: the blocked thread still uses them.
    auto* io = new boost::asio::io_context;
    auto store = new_otp_store();
    store->max_age = 0s;  // the cleaner's first pass after the issue drops the entry
    store->clean_interval = 0s;
    auto* worker = new std::thread([io, guard = boost::asio::make_work_guard(*io)] { io->run(); });
    auto answered = std::make_shared<std::promise<TokenAnswer>>();
    auto answer = answered->get_future();
    boost::asio::post(*io, [io, store, answered] {
        answered->set_value(issue_token(store, "sid=browser", "10.0.0.2", false, io->get_executor()));
    });
    if (answer.wait_for(20s) != std::future_status::ready) {
        worker->detach();
        support::log::set_writer({});
        FAIL() << "the password request did not return";
    }
    const TokenAnswer got = answer.get();
    EXPECT_EQ(got.status, 401u);
    EXPECT_EQ(got.body, "Please enter an OTP token from logs");
    // The line is written by a task of its own; the cleaner ends once the store is empty.
    bool logged = false, cleaned = false;
    for (int i = 0; i < 2000 && !(logged && cleaned); ++i) {
        {
            std::lock_guard lock(lines_mutex);
            logged = std::any_of(lines.begin(), lines.end(), [](const std::string& l) {
                return l.find("Your one-time password: --------> ") != std::string::npos &&
                       l.find(" <-------- (ip: 10.0.0.2)") != std::string::npos;
            });
        }
        {
            std::lock_guard lock(store->mutex);
            cleaned = store->entries.empty() && !store->cleaner_running;
        }
        if (!(logged && cleaned)) std::this_thread::sleep_for(10ms);
    }
    EXPECT_TRUE(logged);
    EXPECT_TRUE(cleaned);
    support::log::set_writer({});
    io->stop();
    worker->join();
    delete worker;
    delete io;
}

TEST(Otp, PasswordForms) {
    EXPECT_EQ(group_password(1234), "000-001-234");
    EXPECT_EQ(group_password(999'999'999), "999-999-999");
    struct Case {
        std::string_view text;
        std::optional<std::uint32_t> value;
    };
    for (const auto& c : std::vector<Case>{{"123-456-789", 123456789},
                                           {"123456789", 123456789},
                                           {"+12-3", 123},
                                           {"4294967295", 4294967295u},
                                           {"4294967296", std::nullopt},
                                           {"12 3", std::nullopt},
                                           {"12a", std::nullopt},
                                           {"---", std::nullopt},
                                           {"", std::nullopt},
                                           {"+", std::nullopt}})
        EXPECT_EQ(parse_password(c.text), c.value) << c.text;
}

TEST(Tokens, TimeWindowAndSignature) {
    testing::enter_scratch_directory();
    const std::uint64_t t = 1'700'000'000;
    auto tok = generate_token(t);
    ASSERT_TRUE(tok);
    EXPECT_TRUE(check_token(*tok, t - 300));
    EXPECT_FALSE(check_token(*tok, t - 301));
    EXPECT_TRUE(check_token(*tok, t + 2'591'999));
    EXPECT_FALSE(check_token(*tok, t + 2'592'000));
    EXPECT_FALSE(check_token(*tok + "x", t));
    EXPECT_FALSE(check_token(*tok + ".x", t));
    const std::string sig_31 = tok->substr(0, tok->rfind('.') + 1) + std::string(41, 'A');  // 31 bytes
    EXPECT_FALSE(check_token(sig_31, t));
    // the array form of the claims reads too
    EXPECT_TRUE(check_token(*sign_raw(R"({"alg":"HS256","typ":"JWT"})", fmt::format("[{},{}]", t + 10, t)), t));
    EXPECT_FALSE(check_token("", t));
    // the secret: 36 characters, the owner's alone
    EXPECT_EQ(std::filesystem::file_size("data/.hmac-secret"), 36u);
}

// The key is made once per process (ctest runs every case in a process of its own).
// The secret is read once per process: the check runs in a process of its own (the program
// started again for this test alone), whichever tests ran before it in this one.
TEST(Tokens, ASecretTooShortToBeAKeyIsReplaced) {
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    EXPECT_EXIT(
        {
            testing::enter_scratch_directory();
            std::filesystem::create_directories("data");
            { std::ofstream("data/.hmac-secret") << "short"; }
            const bool issued = generate_token(unix_now()).has_value();
            const auto size = std::filesystem::file_size("data/.hmac-secret");
            const auto perms = std::filesystem::status("data/.hmac-secret").permissions() & std::filesystem::perms::all;
            std::fprintf(stderr, "issued %d, size %zu, perms %o\n", issued, static_cast<std::size_t>(size),
                         static_cast<unsigned>(perms));
            std::exit(0);
        },
        ::testing::ExitedWithCode(0), "issued 1, size 36, perms 600");
}

TEST(Tokens, RandomUuidsAreVersion4) {
    auto a = random_uuid_v4();
    ASSERT_EQ(a.size(), 36u);
    EXPECT_EQ(a[14], '4');
    EXPECT_NE(std::string("89ab").find(a[19]), std::string::npos);
    EXPECT_NE(a, random_uuid_v4());
}

}  // namespace
}  // namespace exec_graph_web::token

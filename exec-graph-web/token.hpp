#pragma once
// Login of the web editor: one-time passwords for browsers on other machines (`OtpStore`) and
// the access tokens (HS256 JSON Web Tokens, valid 30 days) that the real-time endpoint checks on
// connect. The signing secret lives in ./data/.hmac-secret (mode 0600; made on first use).

#include <boost/asio/any_io_executor.hpp>

#include <chrono>
#include <cstdint>
#include <expected>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>

namespace exec_graph_web::token {

inline constexpr std::string_view log_target = "exec_graph_web";
inline constexpr std::uint64_t token_lifetime_s = 2'592'000;  // 30 days
inline constexpr std::uint64_t issue_leeway_s = 300;
inline constexpr std::string_view secret_path = "./data/.hmac-secret";
inline constexpr std::size_t min_secret_bytes = 16;

using Clock = std::chrono::steady_clock;

enum class OtpCreateError : std::uint8_t { TooManyIps, TooManyAttempts };
enum class OtpCheckError : std::uint8_t { Invalid, Expired, TooManyAttempts };
[[nodiscard]] std::string_view error_text(OtpCreateError e) noexcept;
[[nodiscard]] std::string_view error_text(OtpCheckError e) noexcept;

struct OtpEntry {
    std::string sid;
    std::optional<std::uint32_t> password;
    Clock::time_point created;
    std::optional<Clock::time_point> expires;
    std::uint32_t issue_count = 0;
    std::uint32_t check_count = 0;
};

struct OtpStore {
    std::chrono::seconds validity{60};
    std::chrono::seconds max_age{180};
    std::chrono::seconds clean_interval{30};
    std::uint32_t max_entries = 32;
    std::uint32_t max_attempts = 4;

    std::mutex mutex;
    std::unordered_map<std::string, OtpEntry> entries;
    bool cleaner_running = false;
};

[[nodiscard]] std::shared_ptr<OtpStore> new_otp_store();
// `now` is a parameter so that tests can move time; `cleaner_ex` runs the cleaner (none: no cleaner).
[[nodiscard]] std::expected<std::uint32_t, OtpCreateError> create_otp(const std::shared_ptr<OtpStore>& store,
                                                                      const std::string& key, const std::string& sid,
                                                                      Clock::time_point now,
                                                                      const boost::asio::any_io_executor* cleaner_ex);
[[nodiscard]] std::expected<void, OtpCheckError> check_otp(OtpStore& store, const std::string& key,
                                                           const std::string& sid, std::uint32_t password,
                                                           Clock::time_point now);
// Drops the entries older than the store's max_age; whether any remain.
bool clean_otp_store(OtpStore& store, Clock::time_point now);
// "123-456-789": nine digits with leading zeros in three groups.
[[nodiscard]] std::string group_password(std::uint32_t password);
// The submitted form: dashes removed, then an optional "+" and digits, fitting 32 bits.
[[nodiscard]] std::optional<std::uint32_t> parse_password(std::string_view text);

// ---- tokens ----

// A random version-4 UUID in its 36-character lower-case text form.
[[nodiscard]] std::string random_uuid_v4();

// The signing key, made on first use from the secret file; false when there is none.
[[nodiscard]] bool signing_key_available();
// A token issued at `now` (seconds since 1970); none without a key.
[[nodiscard]] std::optional<std::string> generate_token(std::uint64_t now);
// Whether the token is well formed, signed with our key and within its time window at `now`.
[[nodiscard]] bool check_token(std::string_view token, std::uint64_t now);
[[nodiscard]] std::uint64_t unix_now();
// For tests: sign any header and claims texts (base64url of each, then the signature).
[[nodiscard]] std::optional<std::string> sign_raw(std::string_view header_json, std::string_view claims_json);

// ---- the route ----

struct TokenAnswer {
    unsigned status = 200;
    std::string body;
};
// The answer of GET /api/token?<query> from `client_ip` (its text form) that is or is not loopback.
[[nodiscard]] TokenAnswer issue_token(const std::shared_ptr<OtpStore>& store, std::string_view query,
                                      const std::string& client_ip, bool loopback,
                                      const boost::asio::any_io_executor& ex);

}  // namespace exec_graph_web::token

/*
 * Issues and checks signed web tokens, with a one-time password step for clients that are not on
 * loopback. A request's query is parsed into a session id and an optional password; without one, a
 * remote client gets a password written to the log and a 401, and it then repeats the request with
 * that password. The password state sits in a shared OtpStore, keyed per client and guarded by its
 * mutex, which a background coroutine empties of old entries. Tokens are signed and verified with
 * one HMAC key, loaded once per process.
 */
#include "exec-graph-web/token.hpp"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/json/value.hpp>

#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <openssl/hmac.h>
#include <openssl/rand.h>

#include <array>
#include <filesystem>
#include <utility>
#include <fmt/core.h>

#include "exec-graph-proto/web/params.hpp"
#include "support/file.hpp"
#include "support/json/parse.hpp"
#include "support/log.hpp"

namespace exec_graph_web::token {

std::string_view error_text(OtpCreateError e) noexcept {
    return e == OtpCreateError::TooManyIps ? "Too many auth requests from different IPs" : "Too many attempts";
}

// There is no default label, so a compiler can warn about an unhandled enumerator; TooManyAttempts
// leaves the switch for the final return.
std::string_view error_text(OtpCheckError e) noexcept {
    switch (e) {
        case OtpCheckError::Invalid: return "Invalid OTP";
        case OtpCheckError::Expired: return "OTP expired";
        case OtpCheckError::TooManyAttempts: break;
    }
    return "Too many attempts";
}

std::shared_ptr<OtpStore> new_otp_store() { return std::make_shared<OtpStore>(); }

namespace {

// A uniform draw from 0..=bound with the process's cryptographic generator (rejection sampling).
std::uint32_t random_below_or_equal(std::uint32_t bound) {
    // Held in 64 bits because bound + 1 would wrap to zero in 32 bits for the largest bound.
    const std::uint64_t range = std::uint64_t{bound} + 1;
    // The largest multiple of range that fits in 2^32; draws at or above it are repeated, since
    // keeping them would favour small remainders. For bound 999'999'999 the limit is
    // 4'000'000'000, so each result has exactly four draws that lead to it.
    const std::uint64_t limit = (std::uint64_t{1} << 32) / range * range;
    for (;;) {
        std::uint32_t x = 0;
        if (RAND_bytes(reinterpret_cast<unsigned char*>(&x), sizeof x) != 1) support::fatal("random source failed");
        if (x < limit) return static_cast<std::uint32_t>(x % range);
    }
}

// How long ago `t` was (zero while it lies ahead).
Clock::duration since(Clock::time_point t, Clock::time_point now) { return now > t ? now - t : Clock::duration{}; }

// Sweeps the store until it is empty, then ends; the next create_otp that is given an executor and
// issues a new password starts another. The shared_ptr parameter lives in the coroutine frame and
// keeps the store alive across waits.
boost::asio::awaitable<void> otp_cleaner_task(std::shared_ptr<OtpStore> store) {
    boost::asio::steady_timer timer(co_await boost::asio::this_coro::executor);
    for (;;) {
        {
            // The inner scope frees the mutex before the wait below; holding it over the
            // suspension would block create_otp and check_otp for the whole interval.
            std::lock_guard lock(store->mutex);
            if (!clean_otp_store(*store, Clock::now())) {
                // Cleared under the same lock that found the store empty. A concurrent create_otp
                // therefore either adds its entry before this sweep looks, or finds the flag false
                // and starts a new cleaner.
                store->cleaner_running = false;
                co_return;
            }
        }
        timer.expires_after(store->clean_interval);
        co_await timer.async_wait(boost::asio::use_awaitable);
    }
}

}  // namespace

// Takes no lock, so the caller must hold store.mutex if the store is shared. Age counts from an
// entry's creation, and the result says whether any entries remain.
bool clean_otp_store(OtpStore& store, Clock::time_point now) {
    std::erase_if(store.entries, [&](const auto& e) { return since(e.second.created, now) > store.max_age; });
    return !store.entries.empty();
}

// Returns the password for key and sid, reusing a current one or drawing a new one. A null
// cleaner_ex means that no cleaner is started and the flag stays untouched.
std::expected<std::uint32_t, OtpCreateError> create_otp(const std::shared_ptr<OtpStore>& store, const std::string& key,
                                                        const std::string& sid, Clock::time_point now,
                                                        const boost::asio::any_io_executor* cleaner_ex) {
    std::uint32_t password = 0;
    bool start_cleaner = false;
    {
        std::lock_guard lock(store->mutex);
        if (store->entries.size() >= store->max_entries) return std::unexpected(OtpCreateError::TooManyIps);
        auto [it, made] = store->entries.try_emplace(key);
        OtpEntry& e = it->second;
        // Set only for a new entry, so later passwords for the same key do not postpone its
        // removal by clean_otp_store.
        if (made) e.created = now;
        // A repeat from the same session gets the same password back and does not use up an issue
        // attempt; another sid falls through and replaces the password.
        if (e.password && e.expires && since(*e.expires, now) <= store->validity && e.sid == sid) return *e.password;
        // The count lasts as long as the entry, so it starts again only after a successful check
        // or a sweep removes it. With a limit of 3, the fourth new password is refused and the
        // third stays stored.
        if (++e.issue_count > store->max_attempts) return std::unexpected(OtpCreateError::TooManyAttempts);
        password = random_below_or_equal(999'999'999);
        e.password = password;
        e.sid = sid;
        // since() yields zero until this moment, so the password is accepted for these 60 seconds
        // plus store->validity after them.
        e.expires = now + std::chrono::seconds(60);
        start_cleaner = cleaner_ex && !std::exchange(store->cleaner_running, true);
    }
    // Started once the lock is free: a spawn may run the cleaner's first pass at once, on this
    // thread, and that pass takes the lock.
    if (start_cleaner) boost::asio::co_spawn(*cleaner_ex, otp_cleaner_task(store), boost::asio::detached);
    return password;
}

// Consumes the password on success. A wrong password reports Invalid, while the right one under
// another sid, or too late, reports Expired.
std::expected<void, OtpCheckError> check_otp(OtpStore& store, const std::string& key, const std::string& sid,
                                             std::uint32_t password, Clock::time_point now) {
    std::lock_guard lock(store.mutex);
    auto it = store.entries.find(key);
    if (it == store.entries.end()) return std::unexpected(OtpCheckError::Invalid);
    OtpEntry& e = it->second;
    // Counted before the comparison, so once the limit is passed even the right password is
    // refused.
    if (++e.check_count > store.max_attempts) return std::unexpected(OtpCheckError::TooManyAttempts);
    if (!e.password || *e.password != password) return std::unexpected(OtpCheckError::Invalid);
    if (e.sid != sid || !e.expires || since(*e.expires, now) > store.validity)
        return std::unexpected(OtpCheckError::Expired);
    // Erasing the entry makes the password single-use and also drops both attempt counters for
    // this key.
    store.entries.erase(it);
    return {};
}

// Zero padding keeps the three groups full: 42 becomes 000000042 and then 000-000-042. The slicing
// relies on at most nine digits, which the bound in create_otp guarantees.
std::string group_password(std::uint32_t password) {
    std::string digits = fmt::format("{:09}", password);
    return fmt::format("{}-{}-{}", digits.substr(0, 3), digits.substr(3, 3), digits.substr(6, 3));
}

// Undoes group_password: hyphens are ignored wherever they stand, one leading plus is allowed, and
// 000-000-042 gives 42. Empty input, other characters and values beyond 32 bits give none.
std::optional<std::uint32_t> parse_password(std::string_view text) {
    std::string s;
    for (char c : text)
        if (c != '-') s += c;
    std::string_view v = s;
    if (!v.empty() && v.front() == '+') v.remove_prefix(1);
    if (v.empty()) return std::nullopt;
    std::uint64_t n = 0;
    for (char c : v) {
        if (c < '0' || c > '9') return std::nullopt;
        n = n * 10 + static_cast<std::uint64_t>(c - '0');
        // Tested after each digit, so n is at most 2^32 - 1 before the next multiplication and
        // cannot overflow its 64 bits.
        if (n > 0xffff'ffffull) return std::nullopt;
    }
    return static_cast<std::uint32_t>(n);
}

// ---- tokens ----

namespace {

std::string base64url(std::string_view bytes) {
    static constexpr char alphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_";
    std::string out;
    // The exact unpadded length: 1 byte needs 2 characters, 2 need 3, 3 need 4, and a 32-byte MAC
    // needs 43.
    out.reserve((bytes.size() * 4 + 2) / 3);
    std::size_t i = 0;
    auto at = [&](std::size_t k) { return static_cast<std::uint32_t>(static_cast<unsigned char>(bytes[k])); };
    for (; i + 3 <= bytes.size(); i += 3) {
        std::uint32_t v = at(i) << 16 | at(i + 1) << 8 | at(i + 2);
        for (int s = 18; s >= 0; s -= 6) out += alphabet[(v >> s) & 63];
    }
    if (std::size_t rest = bytes.size() - i; rest > 0) {
        // One or two leftover bytes are placed at the top of the 24-bit group, with zeros below,
        // and give two or three characters without padding.
        std::uint32_t v = at(i) << 16 | (rest == 2 ? at(i + 1) << 8 : 0);
        out += alphabet[(v >> 18) & 63];
        out += alphabet[(v >> 12) & 63];
        if (rest == 2) out += alphabet[(v >> 6) & 63];
    }
    return out;
}

// Unpadded base64url only; none for any other character or a dangling sextet.
std::optional<std::string> unbase64url(std::string_view text) {
    // A lone last character carries 6 bits, too few for a byte.
    if (text.size() % 4 == 1) return std::nullopt;
    std::string out;
    std::uint32_t acc = 0;
    int bits = 0;
    for (char c : text) {
        int v = c >= 'A' && c <= 'Z' ? c - 'A'
                : c >= 'a' && c <= 'z' ? c - 'a' + 26
                : c >= '0' && c <= '9' ? c - '0' + 52
                : c == '-' ? 62
                : c == '_' ? 63
                           : -1;
        if (v < 0) return std::nullopt;
        // Bits already emitted move up and finally fall off the top of the unsigned accumulator;
        // at most 12 are pending at once, so nothing still needed is lost.
        acc = acc << 6 | static_cast<std::uint32_t>(v);
        bits += 6;
        if (bits >= 8) {
            bits -= 8;
            out += static_cast<char>((acc >> bits) & 0xff);
        }
    }
    return out;
}

struct SigningKey {
    std::string secret;  // the HMAC key bytes
};

// Reads the secret, or makes one when the file is missing or too short to be a key worth the name.
std::optional<SigningKey> hmac_secret() {
    std::error_code exists_error;
    // An error while testing for existence also leads to the read, so a file that cannot be
    // examined is reported as unreadable and not replaced by a new secret.
    if (std::filesystem::exists(std::string(secret_path), exists_error) || exists_error) {
        auto read = support::read_file_bytes(std::string(secret_path));
        if (!read) {
            support::log::error(log_target, "failed to read HMAC secret: {}", read.error().message());
            return std::nullopt;
        }
        if (read->size() >= min_secret_bytes) return SigningKey{std::move(*read)};
    }
    std::string secret = random_uuid_v4();
    std::error_code ec;
    std::filesystem::create_directories("./data", ec);
    auto written = ec ? support::Result<void>(support::fail(ec.message()))
                      : support::write_file_atomic(std::string(secret_path), secret, true);
    // A failed store is only logged: the new secret still serves this process, but tokens signed
    // with it will not verify after a restart that loads or makes another.
    if (!written) support::log::error(log_target, "failed to store HMAC secret: {}", written.error().message());
    return SigningKey{std::move(secret)};
}

// A failed load is cached too, so a process that could not read its secret stays without a key
// until it restarts.
const std::optional<SigningKey>& signing_key() {
    static const std::optional<SigningKey> key = hmac_secret();  // once per process; concurrent first users wait
    return key;
}

std::optional<std::array<unsigned char, 32>> hmac(std::string_view data) {
    const auto& key = signing_key();
    if (!key) return std::nullopt;
    std::array<unsigned char, 32> out{};
    unsigned int len = 0;
    if (!HMAC(EVP_sha256(), key->secret.data(), static_cast<int>(key->secret.size()),
              reinterpret_cast<const unsigned char*>(data.data()), data.size(), out.data(), &len) ||
        len != out.size())
        return std::nullopt;
    return out;
}

}  // namespace

std::string random_uuid_v4() {
    std::array<unsigned char, 16> b{};
    if (RAND_bytes(b.data(), b.size()) != 1) support::fatal("random source failed");
    // The high four bits of byte 6 hold the version, 4, and the top two bits of byte 8 hold the
    // variant, binary 10; the other 122 bits stay random.
    b[6] = static_cast<unsigned char>((b[6] & 0x0f) | 0x40);
    b[8] = static_cast<unsigned char>((b[8] & 0x3f) | 0x80);
    std::string out;
    for (std::size_t i = 0; i < b.size(); ++i) {
        if (i == 4 || i == 6 || i == 8 || i == 10) out += '-';
        out += fmt::format("{:02x}", b[i]);
    }
    return out;
}

// Triggers the load if nothing has used the key yet, so the first call may create the secret file.
bool signing_key_available() { return signing_key().has_value(); }

std::uint64_t unix_now() {
    return static_cast<std::uint64_t>(
        std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch()).count());
}

// Signs the two encoded parts joined by a dot, exactly the text check_token hashes again. Gives
// none when there is no key.
std::optional<std::string> sign_raw(std::string_view header_json, std::string_view claims_json) {
    std::string text = base64url(header_json) + "." + base64url(claims_json);
    auto mac = hmac(text);
    if (!mac) return std::nullopt;
    text += '.';
    text += base64url({reinterpret_cast<const char*>(mac->data()), mac->size()});
    return text;
}

// The doubled braces are format escapes for literal ones. With a lifetime of 3600 and now at 1000,
// the claims read {"exp":4600,"iat":1000}.
std::optional<std::string> generate_token(std::uint64_t now) {
    return sign_raw(R"({"alg":"HS256"})", fmt::format(R"({{"exp":{},"iat":{}}})", now + token_lifetime_s, now));
}

bool check_token(std::string_view token, std::uint64_t now) {
    if (!signing_key()) return false;
    auto first = token.find('.');
    if (first == std::string_view::npos) return false;
    auto second = token.find('.', first + 1);
    // Exactly two dots are required; a token with more or fewer parts is refused before any
    // decoding.
    if (second == std::string_view::npos || token.find('.', second + 1) != std::string_view::npos) return false;
    auto header = unbase64url(token.substr(0, first));
    auto claims_text = unbase64url(token.substr(first + 1, second - first - 1));
    auto signature = unbase64url(token.substr(second + 1));
    if (!header || !claims_text || !signature) return false;
    auto header_value = support::json::parse(*header);
    if (!header_value || !header_value->is_object()) return false;
    const auto* alg = header_value->as_object().if_contains("alg");
    if (!alg || !alg->is_string() || alg->as_string() != "HS256") return false;
    auto claims = exec_graph_proto::web::read_record<exec_graph_proto::web::JwtClaims>(*claims_text);
    if (!claims) return false;
    // The MAC covers the header and claims as received, not a re-encoding, so different spacing or
    // key order in the JSON does not matter.
    auto mac = hmac(token.substr(0, second));
    // The sizes must match first because CRYPTO_memcmp reads mac->size() bytes from both sides;
    // its running time does not depend on where they differ.
    if (!mac || signature->size() != mac->size() || CRYPTO_memcmp(signature->data(), mac->data(), mac->size()) != 0)
        return false;
    // The leeway tolerates an issuer clock slightly ahead of this one. The expiry is exclusive: a
    // token is already refused when now equals exp.
    return claims->iat <= now + issue_leeway_s && now < claims->exp;
}

// ---- the route ----

namespace {

int hex_digit(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
}

std::optional<std::string> form_decode(std::string_view s) {
    std::string out;
    for (std::size_t i = 0; i < s.size(); ++i) {
        if (s[i] == '+') {
            out += ' ';
        } else if (s[i] == '%') {
            // Both hex digits must exist: "%4" fails here, while "%41" passes and decodes to "A".
            if (i + 2 >= s.size()) return std::nullopt;
            int hi = hex_digit(s[i + 1]), lo = hex_digit(s[i + 2]);
            if (hi < 0 || lo < 0) return std::nullopt;
            out += static_cast<char>(hi * 16 + lo);
            i += 2;
        } else {
            out += s[i];
        }
    }
    return out;
}

struct TokenParams {
    std::string sid;
    std::optional<std::string> otp;
};

// Unknown keys are skipped and the last of duplicate keys wins, but a bad escape in any pair
// rejects the whole query. A bare "sid" counts as present with an empty value.
std::optional<TokenParams> read_token_params(std::string_view query) {
    std::optional<std::string> sid, otp;
    while (!query.empty()) {
        auto amp = query.find('&');
        std::string_view pair = query.substr(0, amp);
        query = amp == std::string_view::npos ? std::string_view{} : query.substr(amp + 1);
        if (pair.empty()) continue;
        auto eq = pair.find('=');
        auto key = form_decode(pair.substr(0, eq));
        auto value = form_decode(eq == std::string_view::npos ? std::string_view{} : pair.substr(eq + 1));
        if (!key || !value) return std::nullopt;
        if (*key == "sid") sid = std::move(*value);
        if (*key == "otp") otp = std::move(*value);
    }
    if (!sid) return std::nullopt;
    return TokenParams{std::move(*sid), std::move(otp)};
}

TokenAnswer token_answer(const std::string& client_ip) {
    support::log::info(log_target, "creating new token for {}", client_ip);
    auto token = generate_token(unix_now());
    if (!token) return {500, "Failed to generate token"};
    return {200, std::move(*token)};
}

}  // namespace

// Maps each outcome to a status: 200 with the token, 400 for an unusable query, 401 when a
// password is now needed, 403 for a refused one, 429 when a limit is hit, and 500 when signing
// fails.
TokenAnswer issue_token(const std::shared_ptr<OtpStore>& store, std::string_view query, const std::string& client_ip,
                        bool loopback, const boost::asio::any_io_executor& ex) {
    auto params = read_token_params(query);
    if (!params) return {400, "Failed to deserialize query string: missing field `sid`"};
    // Handled before the loopback shortcut, so a loopback client that sends a wrong password is
    // refused as well. Text that does not parse never reaches check_otp and uses no attempt.
    if (params->otp) {
        auto password = parse_password(*params->otp);
        if (!password) return {403, std::string(error_text(OtpCheckError::Invalid))};
        auto checked = check_otp(*store, client_ip, params->sid, *password, Clock::now());
        if (!checked) {
            unsigned status = checked.error() == OtpCheckError::TooManyAttempts ? 429 : 403;
            return {status, std::string(error_text(checked.error()))};
        }
        return token_answer(client_ip);
    }
    if (loopback) return token_answer(client_ip);
    auto password = create_otp(store, client_ip, params->sid, Clock::now(), &ex);
    if (!password) return {429, std::string(error_text(password.error()))};
    // The captures are owned copies, and co_spawn keeps the function object until the coroutine
    // ends, so the message can be logged after this call has returned.
    boost::asio::co_spawn(
        ex,
        [grouped = group_password(*password), client_ip]() -> boost::asio::awaitable<void> {
            support::log::warn(log_target, "Your one-time password: --------> {} <-------- (ip: {})", grouped,
                               client_ip);
            co_return;
        },
        boost::asio::detached);
    return {401, "Please enter an OTP token from logs"};
}

}  // namespace exec_graph_web::token

#pragma once
// IP addresses and socket addresses in their standard text forms: a dotted IPv4 address or an
// IPv6 address; a socket address is an IPv4 address, a colon and the port, or an IPv6 address
// in square brackets, a colon and the port. Host names are never resolved.

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace vantorel_agent {

struct IpAddr {
    bool v6 = false;
    std::array<std::uint8_t, 16> bytes{};  // IPv4 in the first four

    static IpAddr v4(std::uint8_t a, std::uint8_t b, std::uint8_t c, std::uint8_t d) {
        IpAddr ip;
        ip.bytes[0] = a;
        ip.bytes[1] = b;
        ip.bytes[2] = c;
        ip.bytes[3] = d;
        return ip;
    }
    [[nodiscard]] std::string to_string() const;
    friend bool operator==(const IpAddr&, const IpAddr&) = default;
};

struct SocketAddr {
    IpAddr ip;
    std::uint16_t port = 0;

    // "1.2.3.4:5" or "[::1]:5".
    [[nodiscard]] std::string to_string() const;
    friend bool operator==(const SocketAddr&, const SocketAddr&) = default;
};

[[nodiscard]] std::optional<IpAddr> parse_ip_addr(std::string_view text);
[[nodiscard]] std::optional<SocketAddr> parse_socket_addr(std::string_view text);

}  // namespace vantorel_agent

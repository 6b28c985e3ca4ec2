/*
 * Converts IP and socket addresses between text and bytes through inet_pton and inet_ntop. The
 * socket parser splits host from port, then hands each half to its own parser, and failure of
 * either yields no value.
 */
#include "exec-graph-bin/net_addr.hpp"

#include <arpa/inet.h>

#include <charconv>

namespace vantorel_agent {

std::string IpAddr::to_string() const {
    char buf[INET6_ADDRSTRLEN] = {};
    inet_ntop(v6 ? AF_INET6 : AF_INET, bytes.data(), buf, sizeof buf);
    return buf;
}

std::string SocketAddr::to_string() const {
    std::string ip_text = ip.to_string();
    std::string out = ip.v6 ? "[" + ip_text + "]" : ip_text;
    out += ':';
    out += std::to_string(port);
    return out;
}

std::optional<IpAddr> parse_ip_addr(std::string_view text) {
    std::string owned(text);  // inet_pton needs a terminated string
    IpAddr ip;
    // A colon can't occur in dotted IPv4, so its presence picks the family.
    if (text.find(':') == std::string_view::npos) {
        if (inet_pton(AF_INET, owned.c_str(), ip.bytes.data()) != 1) return std::nullopt;
        return ip;
    }
    if (inet_pton(AF_INET6, owned.c_str(), ip.bytes.data()) != 1) return std::nullopt;
    ip.v6 = true;
    return ip;
}

namespace {
std::optional<std::uint16_t> parse_port(std::string_view text) {
    // Five digits at most keep the value within unsigned, so from_chars can't overflow; 99999 is
    // then caught by the range check.
    if (text.empty() || text.size() > 5) return std::nullopt;
    for (char c : text)
        if (c < '0' || c > '9') return std::nullopt;
    unsigned value = 0;
    std::from_chars(text.data(), text.data() + text.size(), value);
    if (value > 65535) return std::nullopt;
    return static_cast<std::uint16_t>(value);
}
}  // namespace

std::optional<SocketAddr> parse_socket_addr(std::string_view text) {
    std::string_view host;
    std::string_view port;
    if (!text.empty() && text.front() == '[') {
        // For "[::1]:5" the match is at 4, giving host "::1" and port "5".
        auto close = text.find("]:");
        if (close == std::string_view::npos) return std::nullopt;
        host = text.substr(1, close - 1);
        port = text.substr(close + 2);
        if (host.find(':') == std::string_view::npos) return std::nullopt;
    } else {
        auto colon = text.rfind(':');
        if (colon == std::string_view::npos) return std::nullopt;
        host = text.substr(0, colon);
        port = text.substr(colon + 1);
        // Refuses unbracketed IPv6: in "::1:5" the last colon could belong to the address.
        if (host.find(':') != std::string_view::npos) return std::nullopt;
    }
    auto ip = parse_ip_addr(host);
    auto p = parse_port(port);
    if (!ip || !p) return std::nullopt;
    return SocketAddr{*ip, *p};
}

}  // namespace vantorel_agent

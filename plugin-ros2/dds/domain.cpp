/*
 * Reads the domain number from the environment on each call, and refuses text that is not wholly a
 * number in range.
 */
#include "plugin-ros2/dds/domain.hpp"

#include <charconv>
#include <cstdlib>
#include <string_view>

#include <fmt/format.h>

#include "support/text/echo.hpp"

namespace plugin_ros2::dds {

support::Result<std::uint32_t> ros2_domain_from_env() {
    const char* text = std::getenv("ROS_DOMAIN_ID");
    if (text == nullptr || *text == '\0') return std::uint32_t{0};
    const std::string_view s(text);
    std::uint32_t domain = 0;
    const auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), domain);
    // `from_chars` stops at the first character it cannot use, so `12x` parses as 12 and only the
    // `end` test refuses it.
    if (ec != std::errc() || end != s.data() + s.size() || domain > 232)
        return support::fail(fmt::format("invalid ROS_DOMAIN_ID `{}` (expected 0 to 232)", support::text::echo(s)));
    return domain;
}

}  // namespace plugin_ros2::dds

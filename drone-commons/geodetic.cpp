/*
 * Converts positions between geodetic, ECEF and local frames, with ECEF as the hub:
 * geodetic_to_enu takes both points there, subtracts them and rotates the difference into the
 * reference's axes, and enu_to_geodetic runs the same steps backwards. The NED functions reorder
 * the axes and flip the vertical sign around the ENU ones. These work in radians on the ellipsoid;
 * haversine_distance stands apart, with degrees and a sphere. No function keeps state.
 */
#include "drone-commons/geodetic.hpp"

#include <cmath>

namespace drone_commons::geodetic {

namespace {

constexpr double a = semi_major_axis;
constexpr double b = (1.0 - flattening) * semi_major_axis;
constexpr double e2 = (a * a - b * b) / (a * a);      // first eccentricity squared
constexpr double lin_e2 = a * a - b * b;               // linear eccentricity squared, E²

// The rotation from ECEF differences into the east-north-up axes at (lat0, lon0), and back.
struct EnuAxes {
    double sin_lat, cos_lat, sin_lon, cos_lon;

    explicit EnuAxes(const Geodetic& r) noexcept
        : sin_lat(std::sin(r.latitude)), cos_lat(std::cos(r.latitude)), sin_lon(std::sin(r.longitude)),
          cos_lon(std::cos(r.longitude)) {}

    [[nodiscard]] Enu to_enu(const Ecef& d) const noexcept {
        return {-sin_lon * d.x + cos_lon * d.y,
                -sin_lat * cos_lon * d.x - sin_lat * sin_lon * d.y + cos_lat * d.z,
                cos_lat * cos_lon * d.x + cos_lat * sin_lon * d.y + sin_lat * d.z};
    }
    // The matrix is orthonormal, so its transpose is its inverse: each row here is a column of
    // to_enu, and a sign changed in one must change in the other.
    [[nodiscard]] Ecef to_ecef(const Enu& v) const noexcept {
        return {-sin_lon * v.east - sin_lat * cos_lon * v.north + cos_lat * cos_lon * v.up,
                cos_lon * v.east - sin_lat * sin_lon * v.north + cos_lat * sin_lon * v.up,
                cos_lat * v.north + sin_lat * v.up};
    }
};

}  // namespace

Ecef geodetic_to_ecef(const Geodetic& p) noexcept {
    const double sin_lat = std::sin(p.latitude);
    const double cos_lat = std::cos(p.latitude);
    // Distance from the surface to the polar axis along the normal: a at the equator, a²/b at a
    // pole, where the z term below then gives (b²/a²)·(a²/b) = b at zero height.
    const double n = a / std::sqrt(1.0 - e2 * sin_lat * sin_lat);
    return {(n + p.height) * cos_lat * std::cos(p.longitude), (n + p.height) * cos_lat * std::sin(p.longitude),
            ((b * b) / (a * a) * n + p.height) * sin_lat};
}

Geodetic ecef_to_geodetic(const Ecef& p) noexcept {
    const double r2 = p.x * p.x + p.y * p.y;
    const double r = std::sqrt(r2);
    if (r == 0.0) {
        // On the axis the closed form divides by r; the answer there is exact.
        return {p.z > 0.0 ? M_PI / 2 : -M_PI / 2, 0.0, std::abs(p.z) - b};
    }
    const double big_r2 = r2 + p.z * p.z;
    const double g = big_r2 - lin_e2;
    // Semi-minor axis of the ellipsoid through the point that shares the reference one's foci; q
    // is its semi-major axis. On the surface u = b and q = a, so the numerator in beta1 is b² - a²
    // + E² = 0 and nothing is corrected.
    const double u = std::sqrt((std::sqrt(g * g + 4.0 * lin_e2 * p.z * p.z) + g) / 2.0);
    const double q = std::sqrt(u * u + lin_e2);
    const double beta = std::atan((q / u) * (p.z / r));
    const double cos_beta = std::cos(beta);
    const double sin_beta = std::sin(beta);
    const double beta1 = beta + sin_beta * (u * b - q * a + lin_e2) / (q * a / cos_beta - lin_e2 * cos_beta);
    const double cos_beta1 = std::cos(beta1);
    const double sin_beta1 = std::sin(beta1);
    Geodetic out;
    out.latitude = std::atan(std::tan(beta1) * (a / b));
    out.longitude = std::atan2(p.y, p.x);
    out.height = std::hypot(r - a * cos_beta1, p.z - b * sin_beta1);
    // hypot loses the sign, so a point inside the ellipsoid is negated: x = a - 100, y = z = 0
    // gives 100 first, then -100.
    if (r2 / (a * a) + p.z * p.z / (b * b) < 1.0) out.height = -out.height;
    return out;
}

Enu geodetic_to_enu(const Geodetic& point, const Geodetic& reference) noexcept {
    const Ecef p = geodetic_to_ecef(point);
    const Ecef r = geodetic_to_ecef(reference);
    return EnuAxes(reference).to_enu({p.x - r.x, p.y - r.y, p.z - r.z});
}

Ned geodetic_to_ned(const Geodetic& point, const Geodetic& reference) noexcept {
    const Enu v = geodetic_to_enu(point, reference);
    return {v.north, v.east, -v.up};
}

Geodetic enu_to_geodetic(const Enu& offset, const Geodetic& reference) noexcept {
    const Ecef r = geodetic_to_ecef(reference);
    const Ecef d = EnuAxes(reference).to_ecef(offset);
    return ecef_to_geodetic({r.x + d.x, r.y + d.y, r.z + d.z});
}

Geodetic ned_to_geodetic(const Ned& offset, const Geodetic& reference) noexcept {
    return enu_to_geodetic({offset.east, offset.north, -offset.down}, reference);
}

double haversine_distance(double latitude1, double longitude1, double latitude2, double longitude2) noexcept {
    constexpr double to_rad = 3.141592653589793 / 180.0;
    const double lat1 = latitude1 * to_rad;
    const double lat2 = latitude2 * to_rad;
    const double s_lat = std::sin((lat2 - lat1) / 2.0);
    const double s_lon = std::sin((longitude2 * to_rad - longitude1 * to_rad) / 2.0);
    // Squared sines make a full turn of longitude vanish: 179° and -179° on the equator give k =
    // sin²(1°), which is 2° of arc or about 222 km.
    const double k = s_lat * s_lat + std::cos(lat1) * std::cos(lat2) * s_lon * s_lon;
    return 2.0 * std::atan2(std::sqrt(k), std::sqrt(1.0 - k)) * 6371000.0;
}

}  // namespace drone_commons::geodetic

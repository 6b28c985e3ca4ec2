#pragma once
// Conversions between geodetic positions, Earth-centred Earth-fixed coordinates and local
// east-north-up / north-east-down frames on the WGS84 ellipsoid, and great-circle distances
// on a sphere. Angles are in radians unless a name says otherwise, lengths in metres.

namespace drone_commons::geodetic {

// WGS84.
inline constexpr double semi_major_axis = 6378137.0;
inline constexpr double flattening = 0.0033528106647474805;

// Latitude and longitude in radians, height in metres above the ellipsoid.
struct Geodetic {
    double latitude = 0;
    double longitude = 0;
    double height = 0;
};

struct Ecef {
    double x = 0;
    double y = 0;
    double z = 0;
};

struct Enu {
    double east = 0;
    double north = 0;
    double up = 0;
};

struct Ned {
    double north = 0;
    double east = 0;
    double down = 0;
};

Ecef geodetic_to_ecef(const Geodetic& point) noexcept;

// Closed form with one correction step. At the poles (x = y = 0) the latitude is ±π/2 and the
// height is |z| less the semi-minor axis; the Earth's centre gives the south pole's point.
Geodetic ecef_to_geodetic(const Ecef& point) noexcept;

// `point` in the local frame whose origin is `reference`.
Enu geodetic_to_enu(const Geodetic& point, const Geodetic& reference) noexcept;
Ned geodetic_to_ned(const Geodetic& point, const Geodetic& reference) noexcept;

// The geodetic point at an offset from `reference`.
Geodetic enu_to_geodetic(const Enu& offset, const Geodetic& reference) noexcept;
Geodetic ned_to_geodetic(const Ned& offset, const Geodetic& reference) noexcept;

// Great-circle distance in metres between two points given in degrees, on a sphere of radius
// 6371000 m (not the ellipsoid).
double haversine_distance(double latitude1, double longitude1, double latitude2, double longitude2) noexcept;

}  // namespace drone_commons::geodetic

// Geodetic conversions: the worked cases of the local frames, the closed-form inverse and the
// haversine distance. The outside oracle (GeographicLib's tools) is in the integration test.
#include "drone-commons/geodetic.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <numbers>

namespace drone_commons::geodetic {
namespace {

constexpr double deg = std::numbers::pi / 180.0;

TEST(Geodetic, TheReferenceIsTheOriginOfBothLocalFramesAndBack) {
    const Geodetic reference{47.396347 * deg, 8.545599 * deg, 488.0};
    const Enu enu = geodetic_to_enu(reference, reference);
    const Ned ned = geodetic_to_ned(reference, reference);
    // Exact comparison: a point measured against itself must leave no rounding residue at all.
    EXPECT_EQ(enu.east, 0.0);
    EXPECT_EQ(enu.north, 0.0);
    EXPECT_EQ(enu.up, 0.0);
    // Negative zero compares equal to zero, so this line accepts either sign.
    EXPECT_EQ(ned.down, -0.0);
    const Geodetic back = ned_to_geodetic({}, reference);
    // Radians: 1e-12 is about 6 micrometres on the ground, so the angles are held at least as
    // tightly as the height.
    EXPECT_NEAR(back.latitude, reference.latitude, 1e-12);
    EXPECT_NEAR(back.longitude, reference.longitude, 1e-12);
    EXPECT_NEAR(back.height, reference.height, 1e-6);
}

TEST(Geodetic, AFewMetresAboveTheReferenceIsUpAndMinusDown) {
    const Geodetic reference{-33.9 * deg, 151.2 * deg, 12.5};
    // Only the height changes, which moves the point along the ellipsoid's normal at the
    // reference; that is the local up axis, so east and north stay zero.
    const Geodetic above{reference.latitude, reference.longitude, reference.height + 12.0};
    const Enu enu = geodetic_to_enu(above, reference);
    EXPECT_NEAR(enu.east, 0.0, 1e-9);
    EXPECT_NEAR(enu.north, 0.0, 1e-9);
    EXPECT_NEAR(enu.up, 12.0, 1e-9);
    const Ned ned = geodetic_to_ned(above, reference);
    EXPECT_NEAR(ned.down, -12.0, 1e-9);
}

TEST(Geodetic, LocalOffsetsOfAFewKilometresGoThereAndBack) {
    const Geodetic reference{47.396347 * deg, 8.545599 * deg, 488.0};
    // The order is north, east, down: -150 is 150 m above the reference, and the last offset's
    // 1000 m down from 488 m ends near -512 m, below the ellipsoid.
    const Ned offsets[] = {{3000, -2000, -150}, {-4500, 4500, 30}, {0, 5000, 0}, {100, 0, 1000}};
    for (const Ned& o : offsets) {
        const Geodetic p = ned_to_geodetic(o, reference);
        const Ned back = geodetic_to_ned(p, reference);
        EXPECT_NEAR(back.north, o.north, 1e-6);
        EXPECT_NEAR(back.east, o.east, 1e-6);
        EXPECT_NEAR(back.down, o.down, 1e-6);
        const Geodetic again = ned_to_geodetic(geodetic_to_ned(p, reference), reference);
        EXPECT_NEAR(again.latitude, p.latitude, 1e-9);
        EXPECT_NEAR(again.longitude, p.longitude, 1e-9);
        EXPECT_NEAR(again.height, p.height, 1e-6);
    }
}

TEST(Geodetic, PointsBelowTheSurfaceHaveNegativeHeights) {
    for (double lat : {0.0, 30.0, 60.0, -75.0}) {
        const Geodetic below{lat * deg, 20.0 * deg, -1000.0};
        const Geodetic back = ecef_to_geodetic(geodetic_to_ecef(below));
        EXPECT_NEAR(back.height, -1000.0, 1e-6) << lat;
        EXPECT_NEAR(back.latitude, below.latitude, 1e-12) << lat;
    }
}

TEST(Geodetic, ThePolesAreExact) {
    // The polar semi-axis, the distance from the centre to either pole.
    const double b = (1.0 - flattening) * semi_major_axis;
    // With x and y both zero the point lies on the axis, where longitude has no meaning; only
    // latitude and height are checked.
    const Geodetic north = ecef_to_geodetic({0.0, 0.0, b + 250.0});
    EXPECT_EQ(north.latitude, std::numbers::pi / 2);
    EXPECT_NEAR(north.height, 250.0, 1e-9);
    // Adding 10 to -b moves towards the centre, so the point is 10 m below the south pole's
    // surface.
    const Geodetic south = ecef_to_geodetic({0.0, 0.0, -b + 10.0});
    EXPECT_EQ(south.latitude, -std::numbers::pi / 2);
    EXPECT_NEAR(south.height, -10.0, 1e-9);
}

// These arguments are degrees, unlike the radians in Geodetic.
TEST(Geodetic, HaversineDistanceOnTheSphere) {
    EXPECT_EQ(haversine_distance(47.4, 8.5, 47.4, 8.5), 0.0);
    // On a sphere of radius 6371000 m: 6371000 * pi / 180 = 111194.93.
    EXPECT_NEAR(haversine_distance(10.0, 20.0, 11.0, 20.0), 111194.93, 0.01);  // one degree of latitude
    // The raw longitude difference is 359 degrees, but the shorter arc is one degree.
    EXPECT_NEAR(haversine_distance(0.0, 179.5, 0.0, -179.5), 111194.93, 0.01);  // across the date line
}

}  // namespace
}  // namespace drone_commons::geodetic

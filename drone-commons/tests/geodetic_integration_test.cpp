// The geodetic conversions against GeographicLib's tools as the outside oracle (CartConvert for
// ECEF and local frames, GeodSolve on a sphere for great-circle distances), over a table of
// points that includes the poles, the date line, great heights and points below the surface.
#include "drone-commons/geodetic.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <numbers>
#include <sstream>

#include "support/tests/command.hpp"
#include "support/tests/scratch_directory.hpp"

namespace drone_commons::geodetic {
namespace {

namespace fs = std::filesystem;
constexpr double deg = std::numbers::pi / 180.0;

// The output lines of `tool` with `args`, fed `input` one line each, as numbers.
std::vector<std::vector<double>> run_tool(const std::string& tool, const std::string& args,
                                          const std::vector<std::string>& input) {
    EXPECT_EQ(std::system(("command -v " + tool + " >/dev/null 2>&1").c_str()), 0)
        << tool << " is missing: run scripts/setup (geographiclib-tools)";
    const support::testing::ScratchDirectory dir("geodetic-oracle");
    {
        std::ofstream in(dir / "in.txt");
        for (const auto& line : input) in << line << '\n';
    }
    // (what it says on standard error comes back as the run's output)
    const std::string cmd = tool + " " + args + " 2>&1 < '" + (dir / "in.txt").string() + "' > '" + (dir / "out.txt").string() + "'";
    const support::testing::CommandRun run = support::testing::run_command(cmd, std::chrono::seconds(120));
    EXPECT_EQ(run.status, 0) << cmd << "\n" << run.out;
    std::vector<std::vector<double>> out;
    std::ifstream result(dir / "out.txt");
    for (std::string line; std::getline(result, line);) {
        std::istringstream words(line);
        std::vector<double> numbers;
        for (std::string w; words >> w;) numbers.push_back(std::strtod(w.c_str(), nullptr));
        out.push_back(numbers);
    }
    EXPECT_EQ(out.size(), input.size()) << cmd;
    return out;
}

std::string line_of(double a, double b, double c) {
    char buf[128];
    std::snprintf(buf, sizeof buf, "%.17g %.17g %.17g", a, b, c);
    return buf;
}

// Latitude, longitude (degrees), height (m).
struct Point {
    double lat, lon, h;
};
const Point table[] = {
    {90, 0, 0},                       // north pole
    {-90, 45, 1000},                  // south pole, above it
    {89.9999, 10, 5},                 // beside the pole
    {0, 180, 0},                      // date line
    {0, -180, 100},
    {12.5, 179.99999, 35786000},      // geostationary height, at the date line
    {-45, -179.99999, 400000},        // low orbit
    {60, -120, 1000000},
    {47.396347, 8.545599, 488},
    {-33.9, 151.2, -1000},            // below the surface
    {0, 0, 0},
    {-0.5, -0.5, -6000},
};

Geodetic radians(const Point& p) { return {p.lat * deg, p.lon * deg, p.h}; }

// The latitude error (degrees) allowed at a height: the closed form with one correction step is
// exact to 1e-9° near the surface; away from it its error grows (to 3.3e-6° at geostationary height,
// 2.4 m there), which no flying vehicle meets.
double latitude_tolerance(double height) {
    if (height < 100e3) return 1e-9;
    if (height < 500e3) return 1e-8;
    if (height < 2000e3) return 1e-7;
    return 1e-5;
}

// The difference of two longitudes in degrees, across the date line.
double longitude_gap(double a, double b) { return std::abs(std::remainder(a - b, 360.0)); }

TEST(GeodeticOracle, GeodeticToEcef) {
    std::vector<std::string> input;
    for (const Point& p : table) input.push_back(line_of(p.lat, p.lon, p.h));
    const auto oracle = run_tool("CartConvert", "-p 9", input);
    ASSERT_EQ(oracle.size(), std::size(table));
    for (std::size_t i = 0; i < std::size(table); ++i) {
        SCOPED_TRACE(input[i]);
        const Ecef ours = geodetic_to_ecef(radians(table[i]));
        EXPECT_NEAR(ours.x, oracle[i][0], 1e-6);
        EXPECT_NEAR(ours.y, oracle[i][1], 1e-6);
        EXPECT_NEAR(ours.z, oracle[i][2], 1e-6);
    }
}

TEST(GeodeticOracle, EcefToGeodetic) {
    // the oracle's own ECEF coordinates of the table, turned back by both
    std::vector<std::string> input;
    for (const Point& p : table) input.push_back(line_of(p.lat, p.lon, p.h));
    const auto ecef = run_tool("CartConvert", "-p 12", input);
    std::vector<std::string> back_input;
    for (const auto& e : ecef) back_input.push_back(line_of(e[0], e[1], e[2]));
    const auto oracle = run_tool("CartConvert", "-r -p 12", back_input);
    ASSERT_EQ(oracle.size(), std::size(table));
    for (std::size_t i = 0; i < std::size(table); ++i) {
        SCOPED_TRACE(input[i]);
        const Geodetic ours = ecef_to_geodetic({ecef[i][0], ecef[i][1], ecef[i][2]});
        EXPECT_NEAR(ours.latitude / deg, oracle[i][0], latitude_tolerance(table[i].h));
        if (std::abs(oracle[i][0]) < 90) {
            EXPECT_LT(longitude_gap(ours.longitude / deg, oracle[i][1]), 1e-9);
        }
        EXPECT_NEAR(ours.height, oracle[i][2], 1e-6);
    }
}

TEST(GeodeticOracle, LocalFramesBothWays) {
    // Each point of the table as the reference, with points a few kilometres around it, across
    // the date line, over the pole and far up.
    const Point offsets[] = {{0.01, 0.01, 50}, {-0.03, 0.02, -200}, {0.0, -0.05, 3000}, {0.001, 0.0, 0}};
    for (const Point& ref : table) {
        std::vector<std::string> input;
        std::vector<Point> points;
        for (const Point& o : offsets) {
            const double lat = std::clamp(ref.lat + o.lat, -90.0, 90.0);
            points.push_back({lat, ref.lon + o.lon, ref.h + o.h});
            input.push_back(line_of(points.back().lat, points.back().lon, points.back().h));
        }
        const std::string frame = "-l " + line_of(ref.lat, ref.lon, ref.h) + " -p 9";
        const auto enu = run_tool("CartConvert", frame, input);
        ASSERT_EQ(enu.size(), points.size());
        std::vector<std::string> back_input;
        for (std::size_t i = 0; i < points.size(); ++i) {
            SCOPED_TRACE(frame + " / " + input[i]);
            const Enu ours = geodetic_to_enu(radians(points[i]), radians(ref));
            EXPECT_NEAR(ours.east, enu[i][0], 1e-6);
            EXPECT_NEAR(ours.north, enu[i][1], 1e-6);
            EXPECT_NEAR(ours.up, enu[i][2], 1e-6);
            const Ned ned = geodetic_to_ned(radians(points[i]), radians(ref));
            EXPECT_EQ(ned.north, ours.north);
            EXPECT_EQ(ned.down, -ours.up);
            back_input.push_back(line_of(enu[i][0], enu[i][1], enu[i][2]));
        }
        const auto geo = run_tool("CartConvert", "-r " + frame, back_input);
        ASSERT_EQ(geo.size(), points.size());
        for (std::size_t i = 0; i < points.size(); ++i) {
            SCOPED_TRACE(frame + " / back " + back_input[i]);
            const Geodetic ours = enu_to_geodetic({enu[i][0], enu[i][1], enu[i][2]}, radians(ref));
            EXPECT_NEAR(ours.latitude / deg, geo[i][0], latitude_tolerance(geo[i][2]));
            if (std::abs(geo[i][0]) < 90 - 1e-6) {
                EXPECT_LT(longitude_gap(ours.longitude / deg, geo[i][1]), 1e-9);
            }
            EXPECT_NEAR(ours.height, geo[i][2], 1e-6);
            const Geodetic via_ned = ned_to_geodetic({enu[i][1], enu[i][0], -enu[i][2]}, radians(ref));
            EXPECT_EQ(via_ned.latitude, ours.latitude);
            EXPECT_EQ(via_ned.height, ours.height);
        }
    }
}

TEST(GeodeticOracle, HaversineIsTheGreatCircleOfTheSphere) {
    const double pairs[][4] = {
        {47.396347, 8.545599, 47.3967, 8.5461},  // a few tens of metres
        {10, 20, 11, 20},                        // one degree of latitude
        {0, 179.5, 0, -179.5},                   // across the date line
        {89.9, 0, 89.9, 180},                    // over the pole
        {-33.9, 151.2, 51.5, -0.12},             // half the world
        {0, 0, 0.5, 179.0},                      // nearly antipodal
    };
    std::vector<std::string> input;
    for (const auto& p : pairs) input.push_back(line_of(p[0], p[1], p[2]) + " " + std::to_string(p[3]));
    const auto oracle = run_tool("GeodSolve", "-i -e 6371000 0 -p 9", input);
    ASSERT_EQ(oracle.size(), std::size(pairs));
    for (std::size_t i = 0; i < std::size(pairs); ++i) {
        SCOPED_TRACE(input[i]);
        const double ours = haversine_distance(pairs[i][0], pairs[i][1], pairs[i][2], pairs[i][3]);
        const double s12 = oracle[i][2];
        EXPECT_NEAR(ours, s12, std::max(1e-6, s12 * 1e-12));
    }
}

}  // namespace
}  // namespace drone_commons::geodetic

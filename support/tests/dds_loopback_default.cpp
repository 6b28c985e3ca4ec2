// Linked into every test program: the DDS programs that a test starts (the agent's ROS 2 nodes,
// the ROS monitor that the web service starts, peers) inherit a CycloneDDS configuration that keeps
// them on loopback, without multicast and so without discovery, unless the test gives them one of
// its own (plugin-ros2/tests/dds_loopback.hpp). CycloneDDS's defaults take the host's network
// interface and join domain 0's multicast discovery on its fixed ports, which every DDS program
// on the host shares: the tests of another run beside this one, or anything else there.

#include <stdlib.h>

namespace {

const bool dds_on_loopback = [] {
    ::setenv("CYCLONEDDS_URI",
             "<CycloneDDS><Domain id=\"any\"><General><Interfaces><NetworkInterface address=\"127.0.0.1\"/>"
             "</Interfaces><AllowMulticast>false</AllowMulticast></General></Domain></CycloneDDS>",
             1);
    return true;
}();

}  // namespace

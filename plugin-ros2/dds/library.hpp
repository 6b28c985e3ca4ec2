#pragma once
// CycloneDDS, loaded with the first participant instead of at start-up. The library and those
// it needs (OpenSSL, iceoryx) bring thousands of symbol relocations that every start of a
// program linking this layer paid, whether it spoke DDS or not. library.cpp defines the
// CycloneDDS functions this layer calls; each forwards to the library, loading it on first use.

#include "support/error.hpp"

struct ddsi_sertype_v0;

namespace plugin_ros2::dds {

// Loads the library once; on failure an error that names it and gives the loader's reason
// (every later call returns the same result). A DDS function called while the library
// cannot be loaded ends the process with that message: participants are created through
// create_participant, which checks first.
[[nodiscard]] support::Result<void> load_library();

// The library's `ddsi_sertype_v0`: the version mark of a type's operations is its address.
// Only once load_library succeeded.
using SertypeVersion = void (*)(struct ddsi_sertype_v0*);
[[nodiscard]] SertypeVersion sertype_version() noexcept;

}  // namespace plugin_ros2::dds

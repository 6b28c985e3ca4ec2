// The compiled part of toml++ (its parser), built once into the program with the settings
// of support/toml.hpp.

#define TOML_IMPLEMENTATION
#include "support/toml.hpp"

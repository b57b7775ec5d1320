// Files of the source tree, for tests that check the shipped documentation.
#pragma once

#include <string>

// The whole file `name` (relative to the source tree's root); empty when it
// cannot be read.
std::string read_source_file(const std::string& name);

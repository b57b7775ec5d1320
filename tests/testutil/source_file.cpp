/*
 * Reads a file below the compiled-in source directory into a string, byte for byte.
 */
#include "testutil/source_file.h"

#include <fstream>
#include <sstream>

std::string read_source_file(const std::string& name) {
    std::ifstream in(std::string(SKELVANE_SOURCE_DIR) + "/" + name, std::ios::binary);
    std::ostringstream text;
    text << in.rdbuf();
    return text.str();
}

// The areas taken from the tosser configuration, and the skip patterns.
#pragma once

#include <cstdint>

#include "support/obj_list.h"

class AreaEntry : public Object {
public:
    uint16_t is_sdm = 1;  // 1: a *.MSG directory; 0: a Korvel base
    String tag;
    PathName path;
};

class SkipPatternList : public ObjList {
public:
    // True if any listed pattern matches `tag`.
    bool matches(const char* tag) const;
};

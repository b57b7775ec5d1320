// Consistency check of a Korvel base, read straight from its two files.
//
// Walks the message chain and the free chain both ways, checks every frame
// header against the chain it is in, checks that the frames cover the used
// part of the data file without gaps or overlaps, that the index holds one
// record per message in chain order with rising unique ids and matching name
// hashes, that every stored text field ends within its field, and that the counts and anchors of the base header agree with all
// of that. Used by the tests and by the toolbox's check command.
#pragma once

#include <string>
#include <vector>

// `path` is the base path without extension. The files are only read and no
// lock is taken, so the base should not be changing meanwhile. Returns one
// line per problem found; an empty list means the base is consistent. Very
// damaged bases are reported with the first problems and a count of the rest.
std::vector<std::string> kv_check_base(const char* path);

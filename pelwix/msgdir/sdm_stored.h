// The 190-byte header at the start of every *.MSG message file (the FTS-0001
// stored message), its little-endian file form, and its conversion to and
// from the library's MsgHeader.
#pragma once

#include <cstddef>
#include <cstdint>

#include "pelwix/pelwix.h"

constexpr size_t MSG_FILE_HEADER_SIZE = 190;

struct MsgFileHeader {
    char achFromUser[36];
    char achToUser[36];
    char achSubj[72];
    char achDateTime[20];
    uint16_t wTimesRead;  // origin point when wCost holds its ones' complement
    uint16_t wDestNode;
    uint16_t wOrigNode;
    uint16_t wCost;
    uint16_t wOrigNet;
    uint16_t wDestNet;
    DosStamp dsFileWritten;
    DosStamp dsFileArrived;
    uint16_t wReplyTo;
    uint16_t wAttrib;
    uint16_t wNextReply;
};

void encode_stored(const MsgFileHeader& stored, uint8_t out[MSG_FILE_HEADER_SIZE]);
// The text fields are copied as they stand; stored_to_header ends them.
void decode_stored(const uint8_t in[MSG_FILE_HEADER_SIZE], MsgFileHeader& stored);

// Reading: fills `hdr` from `stored` (whose text fields it NUL-terminates and
// whose date text may receive the current time). `zone` goes to both addresses.
void stored_to_header(MsgFileHeader& stored, MsgHeader& hdr, uint16_t zone);
// Writing: zones and the destination point are not kept in the file header.
void header_to_stored(const MsgHeader& hdr, MsgFileHeader& stored);

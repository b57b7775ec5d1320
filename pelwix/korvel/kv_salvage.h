// The steps of a Korvel repair (kv_repair.h): finding what a damaged base
// still holds, backing up its files and writing the rebuilt base in place.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "pelwix/korvel/korvel.h"

// A message frame that the repaired base keeps where it stands.
struct SalvagedMsg {
    uint32_t fo;
    KvFrame frame;  // as found, with cbFrame already corrected; links and type are rewritten
    MsgUid uid;
    uint32_t dwHash;  // kv_hash of the stored addressee, bit 31 = received
    // The stored header says it carries its uid but holds a damaged one (0,
    // 0xFFFFFFFF, or another message's): the uid field, from which readers
    // take the uid, is rewritten with `uid`.
    bool rewrite_uid;
};

// Offset of the message's own uid (auidReplies[9]) in the stored MsgHeader.
constexpr size_t STORED_UID_OFFSET = 214;

// Space between the kept frames that becomes one free frame.
struct FreeSpan {
    uint32_t fo;
    uint32_t cbFrame;
};

// What the repaired base will hold. Every offset lies inside the data file as
// it was read, and every frame fits in it.
struct SalvagePlan {
    KvBase base{};                  // the new base header
    std::vector<SalvagedMsg> msgs;  // in unique-id order: the new message chain and index
    std::vector<FreeSpan> free;     // in offset order: the new free chain
    uint32_t dropped = 0;           // frames and unreadable stretches given up
    std::vector<std::string> notes; // one line per finding, for the report
};

// Reads both files of a base (the caller holds the base's record lock) and
// decides what the repaired base holds. Never writes. False, with `error`,
// only when a file cannot be measured; damage of any kind is a finding.
bool salvage_base(int fd_data, int fd_index, SalvagePlan& plan, std::string& error);

// Writes `plan` into the files in place: the frame headers of the kept
// messages and of the free frames, the index (cut to one record per
// message), then the base header; then syncs both files. False, with
// `error`, at the first write that fails.
bool write_salvaged_base(int fd_data, int fd_index, const SalvagePlan& plan, std::string& error);

// Copies the whole file open at `fd` to `to`: written under the temporary
// name "<to>.tmp" (created exclusively, never through a symbolic link; an old
// file or link of that name is removed first), synced, then renamed into
// place, so that `to` is either the complete copy or what it was before. The
// rename reaches the disk only once the caller syncs the directory. False,
// with `error`, when any step fails, the sync included (the temporary file
// is removed).
bool write_backup(int fd, const std::string& to, std::string& error);

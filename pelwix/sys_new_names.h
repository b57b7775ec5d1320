// Whether a newly created file's name survives a power loss once the file
// itself has been synced, without a sync of its directory.
//
// POSIX makes a new directory entry durable only with a sync of the
// directory. Some file systems commit the creation together with the file's
// own sync: ext4 (its journal commits the creation in the same transaction
// as the file's size, and without a journal it syncs the parent of a new
// file itself) and XFS (forcing the log up to the file's last change forces
// the earlier creation with it). On those a directory sync after creating a
// file that is synced anyway adds a disk flush and nothing else. Every other
// file system, and every case that cannot be told, keeps the directory sync.
#pragma once

#include <string>
#include <string_view>

// True for the file system types (as /proc/self/mountinfo names them) that
// make a new file's name durable with the file's own sync.
bool fs_type_syncs_new_names(std::string_view fs_type);

// The file system type that the text of /proc/self/mountinfo gives for the
// device `major`:`minor`; empty when no line names it or a line is malformed.
std::string mountinfo_fs_type(std::string_view mountinfo, unsigned major, unsigned minor);

// True when the file system holding the open file `fd` is one of those
// (answers are kept per device). False when it is not, or cannot be told.
bool sys_new_names_durable_with_file(int fd);

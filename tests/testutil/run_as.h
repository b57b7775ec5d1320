// Running a program as another user: file permissions do not hold back root,
// so a test of what a user who may only read can do runs the program as an
// unprivileged user when the suite runs as root. Such a user cannot enter a
// checkout under a private folder, so the program is run from a copy in a
// folder every user may enter.
#pragma once

#include <sys/types.h>

#include <string>
#include <vector>

// The user to run a program as so that file permissions count: "nobody"
// (65534) when we are root, else 0, which means: as we are.
uid_t reader_uid();

// A copy of the executable `program` in a folder of the temporary directory
// that every user may enter, made once per process; removed when the process
// that made it ends.
std::string shared_copy(const std::string& program);

// True when `uid` (0: we ourselves) may execute every file of `programs` and
// enter every folder of `dirs`, asked in a child process that has become
// that user. False also when we cannot become that user.
bool user_can_reach(uid_t uid, const std::vector<std::string>& programs, const std::vector<std::string>& dirs);

// In a child process about to run a program: becomes user `uid` (dropping
// root's supplementary groups) when `uid` is not 0 and we are root. False
// when that failed.
bool become_user(uid_t uid);

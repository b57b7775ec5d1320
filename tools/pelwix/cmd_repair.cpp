// pelwix repair: rebuilds a damaged Korvel base around its intact messages,
// after backing up both files; prints what it kept and dropped, and the
// consistency check of the result.
#include <cstdio>

#include "pelwix/korvel/kv_repair.h"
#include "tools/pelwix/commands.h"
#include "tools/pelwix/msg_format.h"
#include "tools/pelwix/tool_error.h"

namespace {

void print_line(const std::string& file, const std::string& text) {
    std::printf("%s: %s\n", visible_field(file).c_str(), visible_field(text).c_str());
}

// Findings about the index go under the index file, the rest under the data file.
const std::string& file_of(const std::string& line, const std::string& data, const std::string& index) {
    // A line shorter than six characters compares unequal and goes to the data file. The result
    // refers to one of the arguments, so the caller's strings must outlive it; cmd_repair passes
    // its own locals.
    return line.compare(0, 6, "index:") == 0 ? index : data;
}

std::string restore_hint(const std::string& base) {
    return "to restore the base as it was, copy " + base + ".kvd.bak over " + base + ".kvd and " + base +
           ".kvi.bak over " + base + ".kvi";
}

}  // namespace

// The outcomes are tested in order of how far the repair got, and each return ends the output
// there: a refusal before the backups, a refusal after them, a failure, an unsound result,
// success.
int cmd_repair(const AreaRef& ref, bool overwrite_backups) {
    const std::string data = ref.path + ".kvd", index = ref.path + ".kvi";
    KvRepairReport r = kv_repair_base(ref.path.c_str(), overwrite_backups);
    if (r.outcome == KvRepairOutcome::Refused && !r.backed_up) {
        report(r.error.empty() ? data : r.error, "nothing was changed");
        return EXIT_FAILED;
    }
    if (r.backed_up) print_line(data, "backed up to " + data + ".bak and " + index + ".bak");
    if (r.outcome == KvRepairOutcome::Refused) {
        report(r.error, "the base was not changed");
        return EXIT_FAILED;
    }
    for (const std::string& note : r.notes) print_line(file_of(note, data, index), note);
    std::string kept = "kept " + std::to_string(r.kept) + " message" + (r.kept == 1 ? "" : "s");
    // With nothing kept the uid range has no meaning and is left out; one message with uid 7 gives
    // "kept 1 message (uids 7 to 7)".
    if (r.kept) kept += " (uids " + std::to_string(r.first_uid) + " to " + std::to_string(r.last_uid) + ")";
    print_line(data, kept + ", dropped " + std::to_string(r.dropped) + ", " + std::to_string(r.free_frames) +
                         " free frame" + (r.free_frames == 1 ? "" : "s"));
    // Failure is tested only after the notes and counts are out, so they are printed for a failed
    // repair too, followed by the way back to the backups.
    if (r.outcome == KvRepairOutcome::Failed) {
        report(r.error, "repair failed; " + restore_hint(ref.path));
        return EXIT_FAILED;
    }
    for (const std::string& problem : r.problems) print_line(file_of(problem, data, index), "check: " + problem);
    // An unsound result exits like a failure, although the base was rebuilt, so a script can rely
    // on 0 meaning that the check passed.
    if (r.outcome == KvRepairOutcome::Unsound) {
        print_line(data, "repaired, but the check still finds " + std::to_string(r.problems.size()) + " problem" +
                             (r.problems.size() == 1 ? "" : "s") + "; " + restore_hint(ref.path));
        return EXIT_FAILED;
    }
    print_line(data, "repaired: ok, " + std::to_string(r.kept) + " message" + (r.kept == 1 ? "" : "s"));
    return EXIT_OK;
}

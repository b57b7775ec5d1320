// Repair of a damaged Korvel base (see kv_repair.h): refusals, the lock,
// the backups, then salvage, rewrite and check.
#include "pelwix/korvel/kv_repair.h"

#include <cerrno>
#include <cstring>

#include "pelwix/korvel/kv_check.h"
#include "pelwix/korvel/kv_salvage.h"
#include "pelwix/sys_file.h"

namespace {

const char JOURNAL_PRESENT[] =
    "a rollback journal is present: a session on this base was cut short and must be played back "
    "(opening the base through the library does that) before the base can be repaired";

// The two files of the base, open for reading and writing, and the base's
// record lock, taken with the driver's own routine on a bare area record.
class LockedBase {
public:
    ~LockedBase() {
        if (locked_) base_unlock(&area_);
        if (kvd_.fdData >= 0) sys_close(kvd_.fdData);
        if (kvd_.fdIndex >= 0) sys_close(kvd_.fdIndex);
    }

    bool open(const std::string& data, const std::string& index, std::string& error) {
        area_.pDriver = &kvd_;
        kvd_.fdData = kvd_.fdIndex = -1;
        for (auto [name, fd] : {std::pair{&data, &kvd_.fdData}, std::pair{&index, &kvd_.fdIndex}}) {
            *fd = sys_open(name->c_str(), SYS_READ | SYS_WRITE);
            if (*fd < 0) {
                error = *name + ": cannot open: " + std::strerror(errno);
                return false;
            }
        }
        return true;
    }

    // False when another process keeps the lock through all retries.
    bool lock() { return locked_ = base_lock(&area_); }

    int data() const { return kvd_.fdData; }
    int index() const { return kvd_.fdIndex; }

private:
    Kvd kvd_{};
    AreaHandle area_{};
    bool locked_ = false;
};

bool refuse(KvRepairReport& r, const std::string& why) {
    r.outcome = KvRepairOutcome::Refused;
    r.error = why;
    return false;
}

// Everything up to the moment both backups exist.
bool prepare(const std::string& base, bool overwrite_backups, LockedBase& files, KvRepairReport& r) {
    const std::string data = base + ".kvd", index = base + ".kvi", journal = base + ".kvj";
    if (file_exists(journal.c_str())) return refuse(r, journal + ": " + JOURNAL_PRESENT);
    for (const std::string* name : {&data, &index}) {
        if (!file_exists(name->c_str())) return refuse(r, *name + ": missing: a Korvel base needs both files");
    }
    std::string error;
    if (!files.open(data, index, error)) return refuse(r, error);
    if (!files.lock()) return refuse(r, data + ": locked by another process; try again when it is done");
    // A session may have been cut short while we waited for the lock.
    if (file_exists(journal.c_str())) return refuse(r, journal + ": " + JOURNAL_PRESENT);
    const std::string data_bak = data + ".bak", index_bak = index + ".bak";
    if (!overwrite_backups) {
        for (const std::string* bak : {&data_bak, &index_bak}) {
            if (file_exists(bak->c_str())) {
                return refuse(r, *bak + ": a backup is already there; move it away, or overwrite it with -F");
            }
        }
    }
    if (!write_backup(files.data(), data_bak, error) || !write_backup(files.index(), index_bak, error)) {
        return refuse(r, error);
    }
    // The backups are only there for good once the directory holding their
    // names is synced too; without that the base is not touched.
    errno = 0;
    if (sys_fsync_dir_of(data_bak.c_str()) != 0) {
        return refuse(r, data_bak + ": cannot sync the directory holding the backups, so they might not survive "
                                    "a power loss: " + std::string(errno ? std::strerror(errno) : "unknown error"));
    }
    r.backed_up = true;
    return true;
}

}  // namespace

KvRepairReport kv_repair_base(const char* path, bool overwrite_backups) {
    KvRepairReport r;
    if (!path || !*path) {
        refuse(r, "no base path given");
        return r;
    }
    const std::string base = path;
    LockedBase files;
    if (!prepare(base, overwrite_backups, files, r)) return r;

    SalvagePlan plan;
    std::string error;
    if (!salvage_base(files.data(), files.index(), plan, error)) {
        r.outcome = KvRepairOutcome::Refused;
        r.error = base + ".kvd: " + error + "; nothing was changed";
        return r;
    }
    r.notes = std::move(plan.notes);
    r.kept = uint32_t(plan.msgs.size());
    r.dropped = plan.dropped;
    r.free_frames = uint32_t(plan.free.size());
    if (!plan.msgs.empty()) {
        r.first_uid = plan.msgs.front().uid;
        r.last_uid = plan.msgs.back().uid;
    }
    if (!write_salvaged_base(files.data(), files.index(), plan, error)) {
        r.outcome = KvRepairOutcome::Failed;
        r.error = base + ": " + error;
        return r;
    }
    // Still under the lock: what the check sees is what the repair wrote.
    r.problems = kv_check_base(path);
    r.outcome = r.problems.empty() ? KvRepairOutcome::Repaired : KvRepairOutcome::Unsound;
    return r;
}

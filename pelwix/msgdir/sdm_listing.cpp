// The *.MSG driver's directory scan: which numbers the area holds.
//
// A message file is a regular file named "N.msg" in any letter case (N may
// have leading zeros and be followed by more text before the extension,
// "12abc.msg" is message 12), N from 1 to 65535, at least one message header
// long. The names come from one listing of the directory; the sizes need a
// look at every file, which in a large area costs more than the listing, so
// those looks are shared among a few threads.
#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstring>
#include <new>
#include <string>
#include <system_error>
#include <thread>
#include <vector>

#include "pelwix/msgdir/sdm_driver.h"
#include "pelwix/sys_file.h"

namespace {

// The number at the start of a file name; 0 for none or one above 16 bits.
uint32_t leading_number(const char* name) {
    uint32_t n = 0;
    for (const char* p = name; *p >= '0' && *p <= '9'; ++p) {
        n = n * 10 + uint32_t(*p - '0');
        if (n > 0xFFFF) return 0;
    }
    return n;
}

bool has_msg_extension(const char* name) {
    const size_t len = std::strlen(name);
    if (len < 4 || name[len - 4] != '.') return false;
    const char* ext = name + len - 3;
    return (ext[0] | 0x20) == 'm' && (ext[1] | 0x20) == 's' && (ext[2] | 0x20) == 'g';
}

// The names that may be message files, before their sizes are known.
struct Candidates {
    std::vector<uint16_t> numbers;
    std::vector<uint32_t> name_at;  // offsets into names
    std::string names;              // NUL-terminated, one after the other
    bool out_of_memory = false;
};

bool collect(void* ctx, const char* name) {
    Candidates& c = *static_cast<Candidates*>(ctx);
    const uint32_t n = leading_number(name);
    if (n == 0 || !has_msg_extension(name)) return true;
    try {
        c.numbers.push_back(uint16_t(n));
        c.name_at.push_back(uint32_t(c.names.size()));
        c.names.append(name, std::strlen(name) + 1);
    } catch (const std::bad_alloc&) {
        c.out_of_memory = true;
        return false;
    }
    return true;
}

// Looks at the candidates' files in blocks of BLOCK, taken in turn by
// whichever thread is free, and marks those that hold a message.
struct SizeCheck {
    static constexpr size_t BLOCK = 64;
    const Candidates& candidates;
    int dir_fd;
    std::vector<uint8_t> holds;  // by candidate: 1 when its file holds a message
    std::atomic<size_t> next{0};

    void run() {
        const size_t count = holds.size();
        for (;;) {
            const size_t first = next.fetch_add(BLOCK, std::memory_order_relaxed);
            if (first >= count) return;
            const size_t end = std::min(count, first + BLOCK);
            for (size_t i = first; i < end; ++i) {
                const char* name = candidates.names.data() + candidates.name_at[i];
                holds[i] = sys_regular_size_at(dir_fd, name) >= int64_t(MSG_FILE_HEADER_SIZE);
            }
        }
    }
};

// Helper threads are worth starting from this many candidates on; at most
// this many besides the caller.
constexpr size_t SHARED_FROM = 1024;
constexpr unsigned MAX_HELPERS = 3;

// Runs the size check on the calling thread and, in a large area, on
// helper threads as well; the caller takes blocks too, so it waits at most
// for the blocks the helpers are in the middle of.
void check_sizes(SizeCheck& check) {
    std::vector<std::thread> helpers;
    // Armed test hooks must see every file operation on the caller's thread.
    if (check.holds.size() >= SHARED_FROM && !sys_fault_armed()) {
        const unsigned processors = std::thread::hardware_concurrency();
        const unsigned wanted = processors > 1 ? std::min(processors - 1, MAX_HELPERS) : 0;
        try {
            helpers.reserve(wanted);
            for (unsigned h = 0; h < wanted; ++h) helpers.emplace_back(&SizeCheck::run, &check);
        } catch (const std::system_error&) {
            // Fewer helpers, or none: the caller does the rest.
        } catch (const std::bad_alloc&) {
        }
    }
    check.run();
    for (std::thread& t : helpers) t.join();
}

}  // namespace

bool sdm_scan_directory(AreaHandle* area) {
    SdmData* sd = sdm_data(area);
    sdm_stop_read_ahead(sd);
    area->dwNumMsg = 0;
    if (!sd->pbMsgNums) sd->pbMsgNums = static_cast<uint8_t*>(mem_alloc(SDM_NUM_BITS_SIZE));
    if (!sd->pbMsgNums) {
        last_error = ERR_NO_MEMORY;
        return false;
    }
    std::memset(sd->pbMsgNums, 0, SDM_NUM_BITS_SIZE);

    Candidates candidates;
    errno = 0;
    if (sys_list_dir(sd->achPath, collect, &candidates) != 0) {
        // A folder that is not there holds no messages; one that cannot be
        // read is not an empty area.
        if (errno == ENOENT) return true;
        set_os_failure(errno, ERR_NOT_FOUND);
        return false;
    }
    if (candidates.out_of_memory) {
        last_error = ERR_NO_MEMORY;
        return false;
    }
    if (candidates.numbers.empty()) return true;

    const int dir_fd = sys_open_dir(sd->achPath);
    if (dir_fd < 0) {
        if (errno == ENOENT) return true;  // gone since the listing
        set_os_failure(errno, ERR_NOT_FOUND);
        return false;
    }
    try {
        SizeCheck check{candidates, dir_fd, std::vector<uint8_t>(candidates.numbers.size())};
        check_sizes(check);
        for (size_t i = 0; i < check.holds.size(); ++i) {
            if (!check.holds[i]) continue;
            // Names that differ only in letter case are one message.
            const uint16_t n = candidates.numbers[i];
            sdm_table_insert(area, n);
            if (n > area->dwHighMsg) area->dwHighMsg = n;
        }
    } catch (const std::bad_alloc&) {
        sys_close(dir_fd);
        last_error = ERR_NO_MEMORY;
        return false;
    }
    sys_close(dir_fd);
    return true;
}

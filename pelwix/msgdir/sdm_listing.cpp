// The *.MSG driver's directory scan: which numbers the area holds.
//
// A message file is a regular file named "N.msg" in any letter case (N may
// have leading zeros and be followed by more text before the extension,
// "12abc.msg" is message 12), N from 1 to 65535, at least one message header
// long. The names come from one listing of the directory; the sizes need a
// look at every file, which in a large area costs more than the listing, so
// in a large area those looks run on a few threads, beside the listing.
#include <algorithm>
#include <cerrno>
#include <condition_variable>
#include <cstring>
#include <deque>
#include <memory>
#include <mutex>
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

// Names that may be message files, a batch at a time: filled by the
// listing, then their sizes looked at by whichever thread takes the batch.
struct Batch {
    static constexpr size_t SIZE = 256;
    std::vector<uint16_t> numbers;
    std::vector<uint32_t> name_at;  // offsets into names
    std::string names;              // NUL-terminated, one after the other
    std::vector<uint8_t> holds;     // by name: 1 when its file holds a message

    void check(int dir_fd) {
        holds.resize(numbers.size());
        for (size_t i = 0; i < numbers.size(); ++i)
            holds[i] = sys_regular_size_at(dir_fd, names.data() + name_at[i]) >= int64_t(MSG_FILE_HEADER_SIZE);
    }
};

// Helper threads start once the listing has this many batches; at most
// this many besides the caller.
constexpr size_t SHARED_FROM = 4;
constexpr unsigned MAX_HELPERS = 3;

// The listing's state. The files of full batches are looked at by helper
// threads while the listing goes on, so that in a large area the listing
// and the looks overlap; what the helpers have not taken when the listing
// ends, the caller looks at itself. Destroyed, it waits for the helpers.
class Listing {
public:
    explicit Listing(int dir_fd) : dir_fd_(dir_fd) {}
    Listing(const Listing&) = delete;
    Listing& operator=(const Listing&) = delete;
    ~Listing() { finish(); }

    // Takes one name of the folder (sys_list_dir's callback).
    static bool collect(void* ctx, const char* name) { return static_cast<Listing*>(ctx)->add(name); }

    // Looks at the files of the batches left over, waits for the helpers,
    // and returns every batch, each checked.
    const std::vector<std::unique_ptr<Batch>>& finish() {
        if (!finished_) {
            finished_ = true;
            {
                std::lock_guard<std::mutex> lock(mutex_);
                ended_ = true;
            }
            ready_changed_.notify_all();
            if (filling_) filling_->check(dir_fd_);
            filling_ = nullptr;
            while (Batch* b = next_ready()) b->check(dir_fd_);
            for (std::thread& t : helpers_) t.join();
            helpers_.clear();
        }
        return batches_;
    }

    bool out_of_memory = false;

private:
    bool add(const char* name) {
        const uint32_t n = leading_number(name);
        if (n == 0 || !has_msg_extension(name)) return true;
        try {
            if (!filling_) {
                batches_.push_back(std::make_unique<Batch>());
                filling_ = batches_.back().get();
                filling_->numbers.reserve(Batch::SIZE);
                filling_->name_at.reserve(Batch::SIZE);
                filling_->holds.reserve(Batch::SIZE);  // check() allocates nothing
            }
            filling_->numbers.push_back(uint16_t(n));
            filling_->name_at.push_back(uint32_t(filling_->names.size()));
            filling_->names.append(name, std::strlen(name) + 1);
            if (filling_->numbers.size() == Batch::SIZE) {
                {
                    std::lock_guard<std::mutex> lock(mutex_);
                    ready_.push_back(filling_);
                }
                filling_ = nullptr;  // left as it is when the push fails: finish() checks it
                ready_changed_.notify_one();
                if (batches_.size() == SHARED_FROM) start_helpers();
            }
        } catch (const std::bad_alloc&) {
            out_of_memory = true;
            return false;
        }
        return true;
    }

    void start_helpers() {
        // Armed test hooks must see every file operation on the caller's thread.
        if (sys_fault_armed()) return;
        const unsigned processors = std::thread::hardware_concurrency();
        const unsigned wanted = processors > 1 ? std::min(processors - 1, MAX_HELPERS) : 0;
        try {
            helpers_.reserve(wanted);
            for (unsigned h = 0; h < wanted; ++h) helpers_.emplace_back(&Listing::help, this);
        } catch (const std::system_error&) {
            // Fewer helpers, or none: the caller does the rest.
        } catch (const std::bad_alloc&) {
        }
    }

    void help() {
        for (;;) {
            std::unique_lock<std::mutex> lock(mutex_);
            ready_changed_.wait(lock, [this] { return !ready_.empty() || ended_; });
            if (ready_.empty()) return;
            Batch* b = ready_.front();
            ready_.pop_front();
            lock.unlock();
            b->check(dir_fd_);
        }
    }

    // A batch no thread has taken yet; null when none is left.
    Batch* next_ready() {
        std::lock_guard<std::mutex> lock(mutex_);
        if (ready_.empty()) return nullptr;
        Batch* b = ready_.front();
        ready_.pop_front();
        return b;
    }

    const int dir_fd_;
    std::vector<std::unique_ptr<Batch>> batches_;  // touched by the caller only
    Batch* filling_ = nullptr;
    bool finished_ = false;
    std::mutex mutex_;
    std::condition_variable ready_changed_;
    std::deque<Batch*> ready_;  // full batches no thread has taken
    bool ended_ = false;        // the listing is over
    std::vector<std::thread> helpers_;
};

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

    // The folder is opened once for the looks at its files; the listing
    // opens it again for its names.
    const int dir_fd = sys_open_dir(sd->achPath);
    if (dir_fd < 0) {
        // A folder that is not there holds no messages; one that cannot be
        // read is not an empty area.
        if (errno == ENOENT) return true;
        set_os_failure(errno, ERR_NOT_FOUND);
        return false;
    }
    int listed = 0;
    int list_error = 0;
    bool out_of_memory = false;
    {
        Listing listing(dir_fd);
        errno = 0;
        listed = sys_list_dir(sd->achPath, Listing::collect, &listing);
        list_error = errno;
        const std::vector<std::unique_ptr<Batch>>& batches = listing.finish();
        out_of_memory = listing.out_of_memory;
        // A listing cut short leaves the table empty.
        if (listed == 0 && !out_of_memory) {
            for (const std::unique_ptr<Batch>& b : batches) {
                for (size_t i = 0; i < b->holds.size(); ++i) {
                    if (!b->holds[i]) continue;
                    // Names that differ only in letter case are one message.
                    const uint16_t n = b->numbers[i];
                    sdm_table_insert(area, n);
                    if (n > area->dwHighMsg) area->dwHighMsg = n;
                }
            }
        }
    }
    sys_close(dir_fd);
    if (listed != 0) {
        if (list_error == ENOENT) return true;  // gone since it was opened
        set_os_failure(list_error, ERR_NOT_FOUND);
        return false;
    }
    if (out_of_memory) {
        last_error = ERR_NO_MEMORY;
        return false;
    }
    return true;
}

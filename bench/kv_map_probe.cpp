// Reads the first BYTES bytes of every message frame of a Korvel base, in
// index order, the way a scan with header rules only touches the data file,
// in one of two ways, and prints the milliseconds (wall) it took:
//   read  pread into a 256 KiB buffer, a window after the other, then a copy
//         of each frame's first bytes out of it (what the read cache does);
//   map   a shared read-only mapping of the whole file, and a copy of each
//         frame's first bytes out of it; the time includes mapping and
//         unmapping (page faults and page-table teardown are the cost).
// A probe of the system, not of the library: it answers whether serving a
// scan from a mapping would beat the read cache on this machine, for this
// file as the page cache holds it.
//
//   kv_map_probe read|map BASE.kvd BASE.kvi [BYTES]
#include <fcntl.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <string>
#include <vector>

namespace {

double now_ms() {
    timespec t{};
    clock_gettime(CLOCK_MONOTONIC, &t);
    return double(t.tv_sec) * 1e3 + double(t.tv_nsec) / 1e6;
}

// The frame offsets of the index (12-byte records, the offset first, little-endian).
std::vector<uint64_t> frame_offsets(const char* index_path) {
    std::vector<uint64_t> out;
    FILE* f = std::fopen(index_path, "rb");
    if (!f) return out;
    unsigned char rec[12];
    while (std::fread(rec, 1, sizeof rec, f) == sizeof rec)
        out.push_back(uint64_t(rec[0]) | uint64_t(rec[1]) << 8 | uint64_t(rec[2]) << 16 | uint64_t(rec[3]) << 24);
    std::fclose(f);
    return out;
}

}  // namespace

int main(int argc, char** argv) {
    if (argc < 4 || (std::strcmp(argv[1], "read") != 0 && std::strcmp(argv[1], "map") != 0)) {
        std::fprintf(stderr, "usage: %s read|map BASE.kvd BASE.kvi [BYTES]\n", argv[0]);
        return 1;
    }
    const bool map = std::strcmp(argv[1], "map") == 0;
    const size_t bytes = argc > 4 ? size_t(std::atol(argv[4])) : 270;
    const std::vector<uint64_t> frames = frame_offsets(argv[3]);
    int fd = open(argv[2], O_RDONLY | O_CLOEXEC);
    struct stat st{};
    if (fd < 0 || fstat(fd, &st) != 0 || st.st_size == 0 || bytes == 0 || bytes > 4096) {
        std::fprintf(stderr, "cannot use %s\n", argv[2]);
        return 1;
    }
    const size_t length = size_t(st.st_size);
    std::vector<unsigned char> out(bytes);
    unsigned long sum = 0;
    const double t0 = now_ms();
    if (map) {
        void* view = mmap(nullptr, length, PROT_READ, MAP_SHARED, fd, 0);
        if (view == MAP_FAILED) {
            std::perror("mmap");
            return 1;
        }
        const unsigned char* base = static_cast<const unsigned char*>(view);
        for (uint64_t at : frames) {
            if (at + bytes > length) continue;
            std::memcpy(out.data(), base + at, bytes);
            sum += out[0] + out[bytes - 1];
        }
        munmap(view, length);
    } else {
        constexpr size_t WINDOW = 256 * 1024;
        std::vector<unsigned char> window(WINDOW);
        uint64_t start = 0;
        size_t have = 0;
        for (uint64_t at : frames) {
            if (at + bytes > length) continue;
            if (at < start || at + bytes > start + have) {
                ssize_t n = pread(fd, window.data(), WINDOW, off_t(at));
                if (n < ssize_t(bytes)) return 1;
                start = at;
                have = size_t(n);
            }
            std::memcpy(out.data(), window.data() + (at - start), bytes);
            sum += out[0] + out[bytes - 1];
        }
    }
    const double ms = now_ms() - t0;
    close(fd);
    std::printf("%.2f %lu\n", ms, sum % 10);
    return 0;
}

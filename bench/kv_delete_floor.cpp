// What the disk alone costs a deleting session that syncs its journal once.
//
//   kv_delete_floor <base path> <spam interval>
//
// On a base made by kv_make_base (message n is spam when n % interval == 3),
// writes what deleting every spam message must put in the files: for each
// deletion the frame headers of the previous, the deleted and the next
// message (one write from the first header to the end of the last, bytes
// rewritten as they stand, so that the base does not change), and the index
// from the first deleted record to its end. Then syncs both files and prints
// the nanoseconds from the first write to the end of the second sync
// (bench/kv_delete_bench.sh times it beside the deleting run).
//
// A session that syncs its journal only once can write none of these bytes
// before all of its deletions are known, that is before its scan ends: so a
// deleting run costs at least the no-delete scan plus this figure (and its
// journal, log and folder syncs on top).
#include <fcntl.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "pelwix/korvel/korvel.h"

namespace {

bool read_at(int fd, uint64_t at, void* buf, size_t n) { return pread(fd, buf, n, off_t(at)) == ssize_t(n); }

bool write_at(int fd, uint64_t at, const void* buf, size_t n) {
    return pwrite(fd, buf, n, off_t(at)) == ssize_t(n);
}

}  // namespace

int main(int argc, char** argv) {
    if (argc != 3) {
        std::fprintf(stderr, "usage: kv_delete_floor <base path> <spam interval>\n");
        return 2;
    }
    const std::string path = argv[1];
    const uint32_t interval = uint32_t(std::strtoul(argv[2], nullptr, 10));
    int data = open((path + ".kvd").c_str(), O_RDWR);
    int index = open((path + ".kvi").c_str(), O_RDWR);
    if (data < 0 || index < 0 || interval == 0) {
        std::perror(path.c_str());
        return 1;
    }

    // The message chain, in order: frame offsets of messages 1..n.
    uint8_t raw[KV_BASE_SIZE];
    if (!read_at(data, 0, raw, KV_BASE_SIZE)) return 1;
    KvBase base;
    decode_base(raw, base);
    std::vector<uint32_t> frames;
    for (uint32_t fo = base.foFirst; fo != NULL_FRAME;) {
        uint8_t rf[KV_FRAME_SIZE];
        KvFrame fr;
        if (!read_at(data, fo, rf, KV_FRAME_SIZE)) return 1;
        decode_frame(rf, fr);
        if (fr.dwFrameId != FRAME_ID || frames.size() > KV_MAX_MSGS) {
            std::fprintf(stderr, "%s: not a base made by kv_make_base\n", path.c_str());
            return 1;
        }
        frames.push_back(fo);
        fo = fr.foNextFrame;
    }

    // Each deletion's span, read now (untimed) so that the timed part is the
    // writing alone.
    struct Span {
        uint64_t at;
        std::vector<uint8_t> bytes;
    };
    std::vector<Span> spans;
    size_t first_deleted = 0;
    for (size_t i = 0; i < frames.size(); i++) {
        if ((i + 1) % interval != 3) continue;
        if (spans.empty()) first_deleted = i;
        uint64_t from = frames[i > 0 ? i - 1 : i];
        uint64_t to = uint64_t(frames[i + 1 < frames.size() ? i + 1 : i]) + KV_FRAME_SIZE;
        Span s{from, std::vector<uint8_t>(size_t(to - from))};
        if (!read_at(data, s.at, s.bytes.data(), s.bytes.size())) return 1;
        spans.push_back(std::move(s));
    }
    const uint64_t index_from = uint64_t(first_deleted) * KV_INDEX_REC_SIZE;
    const off_t index_len = lseek(index, 0, SEEK_END);
    std::vector<uint8_t> tail(size_t(index_len > off_t(index_from) ? index_len - off_t(index_from) : 0));
    if (!read_at(index, index_from, tail.data(), tail.size())) return 1;

    auto t0 = std::chrono::steady_clock::now();
    for (const Span& s : spans)
        if (!write_at(data, s.at, s.bytes.data(), s.bytes.size())) return 1;
    if (!write_at(index, index_from, tail.data(), tail.size())) return 1;
    if (fdatasync(data) != 0 || fdatasync(index) != 0) return 1;
    auto t1 = std::chrono::steady_clock::now();
    std::printf("%lld\n", static_cast<long long>(std::chrono::duration_cast<std::chrono::nanoseconds>(t1 - t0).count()));
    std::fprintf(stderr, "%zu deletions, %zu index bytes\n", spans.size(), tail.size());
    return 0;
}

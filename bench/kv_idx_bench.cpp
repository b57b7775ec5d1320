// Index benchmark for Korvel bases: buffering a large index (lock_area),
// removing records in memory, and writing the changed range back
// (unlock_area), measured against a plain read of the index file.
//
//   kv_idx_bench DIR COUNT
//
// Writes DIR/bench.kvd (header only: the index alone is exercised) and
// DIR/bench.kvi with COUNT records, then prints one line per step.
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "pelwix/drivers.h"
#include "pelwix/korvel/korvel.h"
#include "pelwix/sys_file.h"

namespace {

double ms_since(std::chrono::steady_clock::time_point start) {
    return std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start).count();
}

bool write_base(const std::string& path, uint32_t count) {
    KvBase base;
    new_base_header("bench", base);
    base.dwNumMsg = base.dwHighMsg = count;
    base.uidNext = count + 1;
    uint8_t header[KV_BASE_SIZE];
    encode_base(base, header);
    FILE* kvd = std::fopen((path + ".kvd").c_str(), "wb");
    FILE* kvi = std::fopen((path + ".kvi").c_str(), "wb");
    if (!kvd || !kvi) return false;
    std::fwrite(header, 1, sizeof header, kvd);
    std::vector<uint8_t> recs(size_t(count) * KV_INDEX_REC_SIZE);
    for (uint32_t n = 1; n <= count; n++)
        encode_index_rec(KvIndexRec{256 + 300 * n, n, kv_hash("All")}, &recs[size_t(n - 1) * KV_INDEX_REC_SIZE]);
    std::fwrite(recs.data(), 1, recs.size(), kvi);
    return std::fclose(kvd) == 0 && std::fclose(kvi) == 0;
}

}  // namespace

int main(int argc, char** argv) {
    if (argc != 3) {
        std::fprintf(stderr, "usage: %s DIR COUNT\n", argv[0]);
        return 1;
    }
    const std::string path = std::string(argv[1]) + "/bench";
    const uint32_t count = uint32_t(std::strtoul(argv[2], nullptr, 10));
    if (!write_base(path, count)) {
        std::perror(path.c_str());
        return 1;
    }
    ApiInit init{};
    init.wVersion = 1;
    open_api(init);
    AreaHandle* area = open_area(path.c_str(), AREA_OPEN_EXISTING, AREA_TYPE_KORVEL);
    if (!area) {
        std::fprintf(stderr, "open_area failed: %d\n", last_error);
        return 1;
    }

    // Plain read of the same file in 32 KB blocks, for comparison.
    auto start = std::chrono::steady_clock::now();
    int fd = sys_open((path + ".kvi").c_str(), SYS_READ);
    std::vector<uint8_t> block(32760);
    while (raw_read(fd, block.data(), uint16_t(block.size())) > 0) {
    }
    sys_close(fd);
    std::printf("plain read of the index     %9.1f ms\n", ms_since(start));

    start = std::chrono::steady_clock::now();
    if (area->pOps->lock_area(area) != 0) {
        std::fprintf(stderr, "lock_area failed: %d\n", last_error);
        return 1;
    }
    HIDX* hix = kvd_of(area)->hix;
    std::printf("lock_area (buffer %u)   %9.1f ms  (%u segments, %.1f MB held)\n", count, ms_since(start),
                unsigned(hix->cSeg), double(idx_size(hix)) / 1e6);

    // Remove every tenth message, walking upwards as a scan does.
    start = std::chrono::steady_clock::now();
    KvFrame unused{};
    uint32_t removed = 0;
    for (uint32_t n = 1; n <= area->dwNumMsg; n += 9) {
        if (!idx_remove_record(hix, n, unused, false)) break;
        area->dwNumMsg--;
        area->dwHighMsg--;
        removed++;
    }
    std::printf("remove %u records in memory %9.1f ms\n", removed, ms_since(start));

    start = std::chrono::steady_clock::now();
    area->pOps->unlock_area(area);
    std::printf("unlock_area (write back)    %9.1f ms  (last_error %d)\n", ms_since(start), last_error);

    // A lock and unlock without changes reads the index and writes nothing.
    start = std::chrono::steady_clock::now();
    area->pOps->lock_area(area);
    area->pOps->unlock_area(area);
    std::printf("lock + unlock, no changes   %9.1f ms\n", ms_since(start));
    close_api();
    return 0;
}

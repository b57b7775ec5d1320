// Scans a *.MSG area through the library the way the filter does with a
// body rule: every number from 1 to the highest, open, text length, header
// and body read, a search of the body, close. Prints the matches found.
#include <cstdio>
#include <cstring>
#include <vector>

#include "pelwix/pelwix.h"

int main(int argc, char** argv) {
    if (argc != 3) {
        std::fprintf(stderr, "usage: %s DIR TEXT\n", argv[0]);
        return 1;
    }
    ApiInit init{};
    init.wVersion = 1;
    init.wDefZone = 1;
    open_api(init);
    AreaHandle* area = open_area(argv[1], AREA_OPEN_EXISTING, AREA_TYPE_SDM);
    if (!area) {
        std::fprintf(stderr, "cannot open %s: %u\n", argv[1], unsigned(last_error));
        return 1;
    }
    area->pOps->lock_area(area);
    long hits = 0;
    std::vector<char> body;
    for (uint32_t n = 1; n <= area->dwHighMsg; ++n) {
        MsgHandle* msg = area->pOps->open_msg(area, OPEN_READ, n);
        if (!msg) continue;
        uint32_t len = area->pOps->get_text_len(msg);
        if (len <= 65000) {
            body.resize(len + 1);
            MsgHeader hdr;
            int32_t got = area->pOps->read_msg(msg, &hdr, 0, len,
                                               reinterpret_cast<uint8_t*>(body.data()), 0, nullptr);
            if (got >= 0) {
                body[size_t(got)] = '\0';
                if (std::strstr(body.data(), argv[2])) ++hits;
            }
        }
        area->pOps->close_msg(msg);
    }
    area->pOps->unlock_area(area);
    area->pOps->close_area(area);
    close_api();
    std::printf("%ld\n", hits);
    return 0;
}

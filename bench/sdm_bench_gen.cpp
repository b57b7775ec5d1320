// Writes a *.MSG area of N message files for the scan benchmark: varied
// body sizes, kludge lines, an origin line, and a marker text in one
// message out of a hundred (what the benchmark's body rule looks for).
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

// Stores v low byte first whatever the host's byte order: 0x1C65 at 176 puts 0x65 there and 0x1C
// at 177. The caller keeps ofs + 1 inside the string.
static void put16(std::string& h, size_t ofs, uint16_t v) {
    h[ofs] = char(v & 0xFF);
    h[ofs + 1] = char(v >> 8);
}

int main(int argc, char** argv) {
    if (argc != 3) {
        std::fprintf(stderr, "usage: %s DIR COUNT\n", argv[0]);
        return 1;
    }
    const std::string dir = argv[1];
    const int count = std::atoi(argv[2]);
    const char* words[] = {"the", "echo", "mail", "tosser", "point", "node", "net", "area",
                           "message", "reply", "about", "modem", "baud", "sysop", "files"};
    uint32_t seed = 12345;
    auto rnd = [&seed](uint32_t n) {
        seed = seed * 1103515245u + 12345u;
        return (seed >> 16) % n;
    };
    for (int i = 1; i <= count; ++i) {
        // Zero filling leaves the fields not set below at 0. The text fields take 36, 36, 72 and
        // 20 bytes, and each snprintf limit keeps the text and its NUL inside its own field.
        std::string h(190, '\0');
        std::snprintf(&h[0], 36, "User %d", int(rnd(500)));
        std::snprintf(&h[36], 36, "All");
        std::snprintf(&h[72], 72, "Subject number %d", i);
        std::snprintf(&h[144], 20, "05 Mar 94  21:30:07");
        put16(h, 166, 1);
        put16(h, 168, uint16_t(rnd(300)));
        put16(h, 172, 250);
        put16(h, 174, 250);
        put16(h, 176, 0x1C65);
        put16(h, 178, 0xABC3);
        put16(h, 180, 0x1C65);
        put16(h, 182, 0xABC3);
        std::string body = "AREA:BENCH\r\x01MSGID: 2:250/" + std::to_string(rnd(300)) + " " +
                           std::to_string(100000 + i) + "\r\x01PID: gen\r";
        size_t want = 200 + rnd(3800);
        // want is 200 to 3999 and counts the kludge lines already in body. The last word can pass
        // it by a few bytes.
        while (body.size() < want) {
            body += words[rnd(15)];
            body += (rnd(12) == 0) ? "\r" : " ";
        }
        // A count of 250 marks messages 100 and 200; below 100 there is no marked message.
        if (i % 100 == 0) body += "\rplease visit spam-marker-site now\r";
        body += "\r--- gen\r * Origin: Bench system (2:250/1)\r";
        // The NUL that ends the text becomes part of size() and so reaches the file.
        body += '\0';
        std::string name = dir + "/" + std::to_string(i) + ".msg";
        FILE* f = std::fopen(name.c_str(), "wb");
        if (!f) {
            std::perror(name.c_str());
            return 1;
        }
        std::fwrite(h.data(), 1, h.size(), f);
        std::fwrite(body.data(), 1, body.size(), f);
        std::fclose(f);
    }
    return 0;
}

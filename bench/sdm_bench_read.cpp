// The least a scan could do: open each file N.msg of a directory, read it
// whole into one buffer, close it. A stricter baseline than cat, which
// sets up a fresh buffer for every file.
#include <fcntl.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <string>

int main(int argc, char** argv) {
    if (argc != 3) {
        std::fprintf(stderr, "usage: %s DIR COUNT\n", argv[0]);
        return 1;
    }
    static char buf[1 << 16];
    long total = 0;
    for (int n = 1, count = std::atoi(argv[2]); n <= count; ++n) {
        std::string name = std::string(argv[1]) + "/" + std::to_string(n) + ".msg";
        int fd = open(name.c_str(), O_RDONLY | O_CLOEXEC);
        if (fd < 0) continue;
        ssize_t got;
        while ((got = read(fd, buf, sizeof buf)) > 0) total += got;
        close(fd);
    }
    std::printf("%ld\n", total);
    return 0;
}

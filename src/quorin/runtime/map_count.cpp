#include "quorin/runtime/map_count.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>

namespace quorin {

namespace {

constexpr std::size_t DEFAULT_MAPPING_LIMIT = 65530;

// Reads at most `size - 1` bytes of a small file into `buf`, NUL-terminated;
// false where it cannot be opened.
bool read_small_file(const char* path, char* buf, std::size_t size) noexcept {
    const int fd = ::open(path, O_RDONLY | O_CLOEXEC);
    if (fd < 0) return false;
    const ssize_t got = ::read(fd, buf, size - 1);
    ::close(fd);
    if (got < 0) return false;
    buf[got] = '\0';
    return true;
}

}  // namespace

std::size_t process_mappings() noexcept {
    // A stack buffer: this is asked when memory may be out, and at the limit
    // of mappings no new block could be had for it.
    const int fd = ::open("/proc/self/maps", O_RDONLY | O_CLOEXEC);
    if (fd < 0) return 0;
    char buf[16384];
    std::size_t lines = 0;
    for (;;) {
        const ssize_t got = ::read(fd, buf, sizeof buf);
        if (got <= 0) break;
        lines += static_cast<std::size_t>(std::count(buf, buf + got, '\n'));
    }
    ::close(fd);
    return lines;
}

std::size_t mapping_limit() noexcept {
    static const std::size_t limit = [] {
        char buf[32];
        if (!read_small_file("/proc/sys/vm/max_map_count", buf, sizeof buf)) return DEFAULT_MAPPING_LIMIT;
        const long long v = std::atoll(buf);
        return v > 0 ? static_cast<std::size_t>(v) : DEFAULT_MAPPING_LIMIT;
    }();
    return limit;
}

}  // namespace quorin

#include "quorin/surface/readers/file_read.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <new>
#include <utility>
#include <vector>

#include "quorin/runtime/parallel.hpp"

namespace quorin::mesh::detail {

namespace {

std::string concat(std::string_view a, std::string_view b) {
    std::string s;
    s.reserve(a.size() + b.size());
    s.append(a);
    s.append(b);
    return s;
}

}  // namespace

std::string os_error_text(int err) {
    char buf[256];
    const char* text = strerror_r(err, buf, sizeof buf);
    std::string s = text;
    s += " (os error ";
    s += std::to_string(err);
    s += ')';
    return s;
}

Expected<OpenFile> OpenFile::open(const std::string& path, std::string_view open_prefix) {
    // open() would stop at an embedded NUL and open some other file.
    if (path.find('\0') != std::string::npos) {
        return Failure{concat(open_prefix, "path contains a NUL byte")};
    }
    const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) return Failure{concat(open_prefix, os_error_text(errno))};
    return OpenFile(fd);
}

OpenFile::~OpenFile() {
    if (fd_ >= 0) ::close(fd_);
}

Expected<std::size_t> OpenFile::read_full(char* dst, std::size_t want) {
    std::size_t have = 0;
    while (have < want) {
        const std::size_t step = std::min<std::size_t>(want - have, 1u << 30);
        const ssize_t got = ::read(fd_, dst + have, step);
        if (got < 0) {
            if (errno == EINTR) continue;
            return Failure{os_error_text(errno)};
        }
        if (got == 0) break;
        have += static_cast<std::size_t>(got);
    }
    return have;
}

std::optional<std::size_t> OpenFile::regular_size() const {
    struct stat st {};
    if (::fstat(fd_, &st) != 0 || !S_ISREG(st.st_mode) || st.st_size < 0) return std::nullopt;
    return static_cast<std::size_t>(st.st_size);
}

namespace {

// Regular files from this size on are read by the pool, in pieces of
// PARALLEL_PIECE bytes: the buffer's pages are then first touched by many
// threads at once instead of by one.
constexpr std::size_t PARALLEL_READ = std::size_t{16} << 20;
constexpr std::size_t PARALLEL_PIECE = std::size_t{4} << 20;

// Fills dst[0, want) from `offset` on until it is full or the file ends;
// the bytes read, or the errno of a failed read.
std::size_t pread_full(int fd, char* dst, std::size_t want, std::size_t offset, int& err) {
    std::size_t have = 0;
    while (have < want) {
        const ssize_t got = ::pread(fd, dst + have, want - have, static_cast<off_t>(offset + have));
        if (got < 0) {
            if (errno == EINTR) continue;
            err = errno;
            return have;
        }
        if (got == 0) break;
        have += static_cast<std::size_t>(got);
    }
    return have;
}

}  // namespace

bool OpenFile::read_in_pieces(FileBytes& file, std::size_t end, std::string& error) {
    const std::size_t begin = file.size;
    const std::size_t pieces = (end - begin + PARALLEL_PIECE - 1) / PARALLEL_PIECE;
    std::vector<std::size_t> got(pieces, 0);
    std::vector<int> errs(pieces, 0);
    parallel::for_each_index(
        pieces,
        [&](std::size_t k) {
            const std::size_t at = begin + k * PARALLEL_PIECE;
            const std::size_t want = std::min(PARALLEL_PIECE, end - at);
            got[k] = pread_full(fd_, file.data.get() + at, want, at, errs[k]);
        },
        1);
    // As one read from the start would see it: the first failure, else the
    // first short piece ends the file.
    for (std::size_t k = 0; k < pieces; ++k) {
        if (errs[k] != 0) {
            error = os_error_text(errs[k]);
            return false;
        }
        file.size += got[k];
        if (got[k] < std::min(PARALLEL_PIECE, end - (begin + k * PARALLEL_PIECE))) return true;
    }
    // Read on from the end, in case the file has grown.
    if (::lseek(fd_, static_cast<off_t>(end), SEEK_SET) < 0) {
        error = os_error_text(errno);
        return false;
    }
    return true;
}

Expected<FileBytes> OpenFile::read_rest(FileBytes file, std::string_view read_prefix) {
    // A regular file is read into a buffer of its size (plus one byte, so that
    // the end shows without growing); anything else grows as it reads.
    std::size_t capacity = std::max<std::size_t>(file.size + 1, 1 << 16);
    const auto size = regular_size();
    if (size && *size >= file.size) capacity = *size + 1;
    if (file.data == nullptr || capacity > file.size) {
        auto bigger = std::make_unique_for_overwrite<char[]>(capacity);
        if (file.size > 0) std::memcpy(bigger.get(), file.data.get(), file.size);
        file.data = std::move(bigger);
    }
    if (size && *size >= file.size + PARALLEL_READ) {
        const std::size_t end = *size;
        std::string error;
        if (!read_in_pieces(file, end, error)) return Failure{concat(read_prefix, error)};
        if (file.size < end) return file;  // the file ended early
    }
    for (;;) {
        if (file.size == capacity) {
            const std::size_t grown = capacity * 2;
            auto bigger = std::make_unique_for_overwrite<char[]>(grown);
            std::memcpy(bigger.get(), file.data.get(), file.size);
            file.data = std::move(bigger);
            capacity = grown;
        }
        const Expected<std::size_t> got = read_full(file.data.get() + file.size, capacity - file.size);
        if (!got) return Failure{concat(read_prefix, got.error())};
        file.size += *got;
        if (file.size < capacity) break;
    }
    return file;
}

Expected<FileBytes> read_file(const std::string& path, std::string_view open_prefix,
                              std::string_view read_prefix) {
    Expected<OpenFile> file = OpenFile::open(path, open_prefix);
    if (!file) return Failure{file.error()};
    return file->read_rest(FileBytes{}, read_prefix);
}

}  // namespace quorin::mesh::detail

// Reading a surface file: opening it, reading it whole (a large regular
// file by the pool, in pieces) and the system's text for a failure. Shared
// by the STL and OBJ readers.
#pragma once

#include <cstddef>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "quorin/error.hpp"

namespace quorin::mesh::detail {

// The whole content of a file, read with one pass.
struct FileBytes {
    std::unique_ptr<char[]> data;
    std::size_t size = 0;
    std::string_view view() const { return {data.get(), size}; }
};

// A file opened read-only, read in pieces; closed when destroyed.
class OpenFile {
public:
    // Opens `path`; a failure gives open_prefix + the system's error text.
    static Expected<OpenFile> open(const std::string& path, std::string_view open_prefix);

    OpenFile(OpenFile&& other) noexcept : fd_(std::exchange(other.fd_, -1)) {}
    OpenFile& operator=(OpenFile&&) = delete;
    ~OpenFile();

    // Reads into dst[0, want) until it is full or the file ends; the number
    // of bytes read, or the system's error text.
    Expected<std::size_t> read_full(char* dst, std::size_t want);

    // The size of a regular file; none for pipes, devices and directories.
    std::optional<std::size_t> regular_size() const;

    // Reads the rest of the file after the `file.size` bytes already in
    // `file`; a failure while reading gives read_prefix + the system's text.
    Expected<FileBytes> read_rest(FileBytes file, std::string_view read_prefix);

private:
    explicit OpenFile(int fd) : fd_(fd) {}
    // Reads bytes [file.size, end) of a regular file on the pool; false,
    // with the system's text in `error`, when a read fails. Stops at the
    // first piece the file ends in.
    bool read_in_pieces(FileBytes& file, std::size_t end, std::string& error);
    int fd_;
};

// Opens `path` read-only and reads it to its end. A failure to open gives
// open_prefix + the system's error text, a failure while reading gives
// read_prefix + that text; the file is closed in every case.
Expected<FileBytes> read_file(const std::string& path, std::string_view open_prefix,
                              std::string_view read_prefix);

// The system's text for an errno value: "No such file or directory (os error 2)".
std::string os_error_text(int err);

}  // namespace quorin::mesh::detail

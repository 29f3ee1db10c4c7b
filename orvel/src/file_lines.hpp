// Line-by-line reading of text files through an 8 KiB buffer, and the small text
// helpers the file readers share (system error texts, UTF-8 checks).
#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

#include "units.hpp"
#include "work_check.hpp"

namespace orvel::detail {

// The system's text for an errno value: "No such file or directory (os error 2)".
std::string os_error_text(int err);

// The readers' error when memory runs out while a file is read (a line without end, a huge
// file): the file fails like one that cannot be read.
inline constexpr std::string_view kOutOfMemoryText = "out of memory while reading the file";

bool is_valid_utf8(std::string_view s);
// The same, `count` counting the bytes checked (a line of megabytes checks as it goes).
bool is_valid_utf8(std::string_view s, WorkCount& count);
// Invalid sequences become U+FFFD, one per maximal invalid subpart.
std::string lossy_utf8(std::string_view s);
// True when the (valid UTF-8) text is empty or holds only white space characters.
bool is_blank(std::string_view utf8);

class LineReader {
public:
    static constexpr std::size_t kBufferSize = 8 * 1024;

    static Result<LineReader> open(const std::string& path);

    LineReader(LineReader&& other) noexcept;
    LineReader& operator=(LineReader&&) = delete;
    LineReader(const LineReader&) = delete;
    LineReader& operator=(const LineReader&) = delete;
    ~LineReader();

    // The next line without its "\n" (and a "\r" right before it); none at the end of the
    // file; an error text when the file cannot be read or the line is not valid UTF-8.
    Result<std::optional<std::string>> next();
    // The same, `count` counting the bytes of the line as it is read and checked (not the
    // line itself: that is the caller's item).
    Result<std::optional<std::string>> next(WorkCount& count);

private:
    explicit LineReader(int fd) : fd_(fd) {}
    Result<std::optional<std::string>> read_line(WorkCount* count);

    int fd_ = -1;
    std::size_t pos_ = 0;
    std::size_t len_ = 0;
    bool eof_ = false;
    char buf_[kBufferSize];
};

}  // namespace orvel::detail

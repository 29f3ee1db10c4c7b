// Buffered line reader and shared text helpers of the file readers.
#include "file_lines.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <cstring>

namespace orvel::detail {

std::string os_error_text(int err) {
    char buf[256];
    // GNU strerror_r returns the text, which may or may not live in buf.
    const char* text = strerror_r(err, buf, sizeof buf);
    return std::string(text) + " (os error " + std::to_string(err) + ")";
}

namespace {

// Length of the valid UTF-8 sequence at s[i], or 0 when it is not valid; `advance` is
// set to the length of the maximal invalid subpart (at least 1) in that case.
std::size_t utf8_sequence(std::string_view s, std::size_t i, std::size_t& advance) {
    // Each continuation byte must lie in 80..BF, and only the first one is narrowed: after E0 it
    // must be at least A0, after ED at most 9F, after F0 at least 90, and after F4 at most 8F. A
    // lead of C0, C1, F5..FF or a stray continuation byte fails with advance 1.
    const auto b = [&](std::size_t k) { return static_cast<std::uint8_t>(s[k]); };
    const std::uint8_t c = b(i);
    advance = 1;
    if (c < 0x80) return 1;
    std::size_t need = 0;
    std::uint8_t lo = 0x80, hi = 0xBF;
    if (c >= 0xC2 && c <= 0xDF) {
        need = 1;
    } else if (c >= 0xE0 && c <= 0xEF) {
        need = 2;
        if (c == 0xE0) lo = 0xA0;
        if (c == 0xED) hi = 0x9F;  // no surrogates
    } else if (c >= 0xF0 && c <= 0xF4) {
        need = 3;
        if (c == 0xF0) lo = 0x90;
        if (c == 0xF4) hi = 0x8F;  // nothing above U+10FFFF
    } else {
        return 0;
    }
    for (std::size_t k = 1; k <= need; ++k) {
        // A sequence cut off by the end of the text fails with advance covering the bytes present:
        // "E2 82" at the end gives advance 2.
        if (i + k >= s.size()) {
            advance = k;
            return 0;
        }
        const std::uint8_t x = b(i + k);
        const std::uint8_t l = k == 1 ? lo : 0x80;
        const std::uint8_t h = k == 1 ? hi : 0xBF;
        if (x < l || x > h) {
            // advance counts the bytes before the bad one, so the bad byte starts the next
            // sequence: for E2 82 41, advance is 2 and 41 is then read as "A".
            advance = k;
            return 0;
        }
    }
    return need + 1;
}

// len must come from a successful utf8_sequence at i; a len above 3 is read as four bytes.
char32_t decode_at(std::string_view s, std::size_t i, std::size_t len) {
    const auto b = [&](std::size_t k) { return static_cast<char32_t>(static_cast<std::uint8_t>(s[k])); };
    switch (len) {
        case 1: return b(i);
        case 2: return ((b(i) & 0x1F) << 6) | (b(i + 1) & 0x3F);
        case 3: return ((b(i) & 0x0F) << 12) | ((b(i + 1) & 0x3F) << 6) | (b(i + 2) & 0x3F);
        default:
            return ((b(i) & 0x07) << 18) | ((b(i + 1) & 0x3F) << 12) | ((b(i + 2) & 0x3F) << 6) |
                   (b(i + 3) & 0x3F);
    }
}

// The characters Unicode marks as White_Space.
bool is_white_space(char32_t c) {
    return (c >= 0x09 && c <= 0x0D) || c == 0x20 || c == 0x85 || c == 0xA0 || c == 0x1680 ||
           (c >= 0x2000 && c <= 0x200A) || c == 0x2028 || c == 0x2029 || c == 0x202F || c == 0x205F ||
           c == 0x3000;
}

}  // namespace

bool is_valid_utf8(std::string_view s) {
    std::size_t i = 0;
    while (i < s.size()) {
        std::size_t advance = 0;
        const std::size_t n = utf8_sequence(s, i, advance);
        if (n == 0) return false;
        i += n;
    }
    return true;
}

bool is_valid_utf8(std::string_view s, WorkCount& count) {
    std::size_t i = 0;
    while (i < s.size()) {
        // A sequence may run past the piece's end: the next piece starts after it.
        const std::size_t end = std::min(s.size(), i + WorkCheck::TEXT_BYTES);
        const std::size_t from = i;
        while (i < end) {
            std::size_t advance = 0;
            const std::size_t n = utf8_sequence(s, i, advance);
            if (n == 0) return false;
            i += n;
        }
        count.add_bytes(i - from);
    }
    return true;
}

// Example: "A", E2, 82, "B" becomes "A", U+FFFD, "B", with the two broken bytes sharing one
// replacement.
std::string lossy_utf8(std::string_view s) {
    std::string out;
    out.reserve(s.size());
    std::size_t i = 0;
    while (i < s.size()) {
        std::size_t advance = 0;
        const std::size_t n = utf8_sequence(s, i, advance);
        if (n == 0) {
            out += "\xEF\xBF\xBD";
            i += advance;
        } else {
            out.append(s.substr(i, n));
            i += n;
        }
    }
    return out;
}

bool is_blank(std::string_view s) {
    std::size_t i = 0;
    while (i < s.size()) {
        std::size_t advance = 0;
        const std::size_t n = utf8_sequence(s, i, advance);
        // Invalid UTF-8 is never blank; an empty text is.
        if (n == 0 || !is_white_space(decode_at(s, i, n))) return false;
        i += n;
    }
    return true;
}

Result<LineReader> LineReader::open(const std::string& path) {
    // c_str() would end the name at the first NUL and open a different file, so such a name is
    // refused.
    if (path.find('\0') != std::string::npos) {
        return std::unexpected(std::string("file name contained an unexpected NUL byte"));
    }
    int fd = -1;
    // The call is retried while a signal interrupts it; O_CLOEXEC keeps the descriptor from
    // passing to programs started with exec.
    do {
        fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    } while (fd < 0 && errno == EINTR);
    if (fd < 0) return std::unexpected(os_error_text(errno));
    return LineReader(fd);
}

LineReader::LineReader(LineReader&& other) noexcept
    : fd_(other.fd_), pos_(other.pos_), len_(other.len_), eof_(other.eof_) {
    // Data lies only in the first len_ bytes, with the unread ones from pos_ on. Setting other's
    // fd_ to -1 stops its destructor from closing the file this reader now owns.
    std::memcpy(buf_, other.buf_, len_);
    other.fd_ = -1;
}

LineReader::~LineReader() {
    if (fd_ >= 0) ::close(fd_);
}

Result<std::optional<std::string>> LineReader::next() { return read_line(nullptr); }

Result<std::optional<std::string>> LineReader::next(WorkCount& count) { return read_line(&count); }

// Collects bytes up to and including the next "\n" across as many refills as needed, then checks
// the whole line, so a character split between two reads still checks. Once read returns 0, eof_
// stays set and no more reads are made.
Result<std::optional<std::string>> LineReader::read_line(WorkCount* count) {
    std::string line;
    bool any = false;
    for (;;) {
        if (pos_ == len_) {
            if (eof_) break;
            ssize_t n = 0;
            do {
                n = ::read(fd_, buf_, kBufferSize);
            } while (n < 0 && errno == EINTR);
            if (n < 0) return std::unexpected(os_error_text(errno));
            pos_ = 0;
            len_ = static_cast<std::size_t>(n);
            if (n == 0) {
                eof_ = true;
                break;
            }
        }
        // any tells a last line without "\n" from nothing being left: "abc" gives "abc" then none,
        // "abc\n" gives "abc" then none, and "\n" gives an empty line.
        any = true;
        const char* start = buf_ + pos_;
        const void* nl = std::memchr(start, '\n', len_ - pos_);
        if (nl != nullptr) {
            const std::size_t k = static_cast<std::size_t>(static_cast<const char*>(nl) - start);
            line.append(start, k + 1);
            // With a count, bytes are counted here as they are read and again in is_valid_utf8 as
            // they are checked.
            if (count) count->add_bytes(k + 1);
            pos_ += k + 1;
            break;
        }
        line.append(start, len_ - pos_);
        if (count) count->add_bytes(len_ - pos_);
        pos_ = len_;
    }
    if (!any) return std::optional<std::string>{};
    if (!(count ? is_valid_utf8(line, *count) : is_valid_utf8(line)))
        return std::unexpected(std::string("stream did not contain valid UTF-8"));
    // A "\r" is removed only when it sits right before a removed "\n"; a last line ending in "\r"
    // with no "\n" keeps it.
    if (!line.empty() && line.back() == '\n') {
        line.pop_back();
        if (!line.empty() && line.back() == '\r') line.pop_back();
    }
    return std::optional<std::string>(std::move(line));
}

}  // namespace orvel::detail

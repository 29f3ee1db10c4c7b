// The hook that the library's long walks call now and then, and the count that paces it.
#pragma once

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

namespace orvel {

// A call that long loops of the library make every `WorkCheck::EVERY` items (the onsets of a
// step pattern, the instructions of a clip copied, read, written or scored, the notes of a
// step pattern's list, the scheduled messages dropped, `TEXT_BYTES` bytes of a long text),
// for a caller that watches how long it runs. Empty: no call. It never changes what the loop
// does.
struct WorkCheck {
    static constexpr std::uint32_t EVERY = 1024;
    // The bytes of text (a line read or written, a comment copied) that count as one item.
    static constexpr std::size_t TEXT_BYTES = 256;
    void (*fn)(void*) = nullptr;
    void* ctx = nullptr;

    void operator()() const {
        if (fn) fn(ctx);
    }
};

// The items of one long walk, counted down to the next call of its check.
class WorkCount {
public:
    explicit WorkCount(WorkCheck check) : check_(check) {}

    // One item done.
    void operator()() {
        if (--left_ == 0) {
            left_ = WorkCheck::EVERY;
            check_();
        }
    }
    // `n` items done in one go: at most one call.
    void add(std::uint64_t n) {
        if (n < left_) {
            left_ -= static_cast<std::uint32_t>(n);
            return;
        }
        left_ = WorkCheck::EVERY;
        check_();
    }
    // `n` bytes of text done in one go: at most one call.
    void add_bytes(std::size_t n) { add(n / WorkCheck::TEXT_BYTES); }

private:
    WorkCheck check_;
    std::uint32_t left_ = WorkCheck::EVERY;
};

// The bytes of a big buffer that `give_back_pages` gives back to the system between two checks.
inline constexpr std::size_t PAGES_PIECE = std::size_t{2} << 20;

// With a hook: gives the whole pages of the buffer [data, data + bytes), whose contents are no
// longer needed, back to the system `PAGES_PIECE` bytes at a time with a check between, so
// that freeing the buffer afterwards has nothing left to unmap (unmapping hundreds of
// megabytes in one go holds the processor for tens of milliseconds). The buffer stays
// allocated and usable (it reads as zeros). Without a hook, or for a buffer below two pieces,
// it does nothing.
void give_back_pages(void* data, std::size_t bytes, WorkCheck check);

// Appends `text` to `to` in pieces that `count` counts by their bytes, so that a long text
// (a comment of megabytes) is copied with checks between.
inline void append_text(std::string& to, std::string_view text, WorkCount& count) {
    constexpr std::size_t PIECE = WorkCheck::TEXT_BYTES * 64;
    to.reserve(to.size() + text.size());
    while (!text.empty()) {
        const std::size_t n = std::min(text.size(), PIECE);
        to.append(text.substr(0, n));
        text.remove_prefix(n);
        count.add_bytes(n);
    }
}

// A copy of `text`, made by `append_text` with a count of its own.
inline std::string copy_text(std::string_view text, WorkCheck check) {
    std::string to;
    WorkCount count(check);
    append_text(to, text, count);
    return to;
}

}  // namespace orvel

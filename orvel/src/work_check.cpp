// Pages of big buffers given back a piece at a time.
#include "work_check.hpp"

#include <sys/mman.h>
#include <unistd.h>

namespace orvel {

void give_back_pages(void* data, std::size_t bytes, WorkCheck check) {
    if (!check.fn || bytes < 2 * PAGES_PIECE) return;
    const auto page = static_cast<std::uintptr_t>(::sysconf(_SC_PAGESIZE));
    const auto start = reinterpret_cast<std::uintptr_t>(data);
    std::uintptr_t first = (start + page - 1) / page * page;
    const std::uintptr_t last = (start + bytes) / page * page;
    while (first < last) {
        const std::size_t n = std::min<std::uintptr_t>(last - first, PAGES_PIECE);
        // A failure leaves the pages to the later free.
        (void)::madvise(reinterpret_cast<void*>(first), n, MADV_DONTNEED);
        first += n;
        check();
    }
}

}  // namespace orvel

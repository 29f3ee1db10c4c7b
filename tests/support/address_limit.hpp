// Running code out of memory for real, but safely: in a forked child whose address space is
// limited to a little more than it already uses.
//
//     if (ADDRESS_LIMIT_UNSUPPORTED) GTEST_SKIP() << ADDRESS_LIMIT_SKIP_REASON;
//     std::string got = in_limited_child([] { return read_something("/dev/zero"); });
//     EXPECT_EQ(got, "the error text");
//
// The child returns a text to the parent through a pipe; a child that aborts or exits
// without one gives a text naming how it ended, so the parent's expectation shows it.
// Sanitizers reserve terabytes of address space up front, so under them no such limit can
// be set: tests skip there.
#pragma once

#include <signal.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstddef>
#include <cstdio>
#include <exception>
#include <fstream>
#include <functional>
#include <string>

#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
#define CANTOVIA_SANITIZED_BUILD 1
#elif defined(__has_feature)
#if __has_feature(address_sanitizer) || __has_feature(thread_sanitizer) || __has_feature(memory_sanitizer)
#define CANTOVIA_SANITIZED_BUILD 1
#endif
#endif

namespace cantovia {

#ifdef CANTOVIA_SANITIZED_BUILD
inline constexpr bool ADDRESS_LIMIT_UNSUPPORTED = true;
#else
inline constexpr bool ADDRESS_LIMIT_UNSUPPORTED = false;
#endif
inline constexpr const char* ADDRESS_LIMIT_SKIP_REASON =
    "a sanitizer reserves more address space than the limit allows";

inline constexpr std::size_t DEFAULT_HEADROOM = std::size_t{128} << 20;

// The process's address-space size now, in bytes (0 when it cannot be read).
inline std::size_t address_space_in_use() {
    std::ifstream statm("/proc/self/statm");
    std::size_t pages = 0;
    statm >> pages;
    return pages * static_cast<std::size_t>(::sysconf(_SC_PAGESIZE));
}

// Limits this process's address space to its present size plus `headroom`.
inline bool limit_address_space(std::size_t headroom = DEFAULT_HEADROOM) {
    const std::size_t in_use = address_space_in_use();
    if (in_use == 0) return false;
    const rlimit limit{in_use + headroom, in_use + headroom};
    return ::setrlimit(RLIMIT_AS, &limit) == 0;
}

// Runs `body` in a forked child and returns the text it returned there. With `headroom`
// set, the child's address space is limited before `body` runs; a `body` that wants to set
// things up first passes 0 and calls limit_address_space itself.
inline std::string in_limited_child(const std::function<std::string()>& body,
                                    std::size_t headroom = DEFAULT_HEADROOM) {
    int fds[2];
    if (::pipe(fds) != 0) return "pipe failed";
    std::fflush(nullptr);  // nothing buffered is written twice
    const pid_t pid = ::fork();
    if (pid < 0) {
        ::close(fds[0]);
        ::close(fds[1]);
        return "fork failed";
    }
    if (pid == 0) {
        ::close(fds[0]);
        std::string text;
        int status = 0;
        if (headroom != 0 && !limit_address_space(headroom)) {
            text = "the address-space limit could not be set";
            status = 2;
        } else {
            try {
                text = body();
            } catch (const std::exception& e) {
                text = std::string("uncaught exception: ") + e.what();
                status = 3;
            } catch (...) {
                text = "uncaught exception";
                status = 3;
            }
        }
        std::size_t done = 0;
        while (done < text.size()) {
            const ssize_t n = ::write(fds[1], text.data() + done, text.size() - done);
            if (n < 0 && errno == EINTR) continue;
            if (n <= 0) break;
            done += static_cast<std::size_t>(n);
        }
        ::_exit(status);  // no test framework teardown in the child
    }
    ::close(fds[1]);
    std::string text;
    char buf[4096];
    for (;;) {
        const ssize_t n = ::read(fds[0], buf, sizeof buf);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) break;
        text.append(buf, static_cast<std::size_t>(n));
    }
    ::close(fds[0]);
    int status = 0;
    while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
    }
    if (WIFSIGNALED(status)) return "child ended by signal " + std::to_string(WTERMSIG(status)) + " after: " + text;
    if (WEXITSTATUS(status) != 0) return "child exit status " + std::to_string(WEXITSTATUS(status)) + ": " + text;
    return text;
}

// A path that reads `chunk` again and again without end: a pipe fed by a child process,
// which ends once the reading side is closed.
class EndlessFeed {
public:
    explicit EndlessFeed(std::string chunk) {
        int fds[2];
        if (::pipe(fds) != 0) return;
        writer_ = ::fork();
        if (writer_ == 0) {
            ::close(fds[0]);
            ::signal(SIGPIPE, SIG_DFL);
            for (;;) {
                const ssize_t n = ::write(fds[1], chunk.data(), chunk.size());
                if (n < 0 && errno != EINTR) ::_exit(0);
            }
        }
        ::close(fds[1]);
        if (writer_ < 0) {
            ::close(fds[0]);
            return;
        }
        read_fd_ = fds[0];
    }
    EndlessFeed(const EndlessFeed&) = delete;
    EndlessFeed& operator=(const EndlessFeed&) = delete;
    ~EndlessFeed() {
        if (read_fd_ >= 0) ::close(read_fd_);
        if (writer_ > 0) {
            int status = 0;
            while (::waitpid(writer_, &status, 0) < 0 && errno == EINTR) {
            }
        }
    }

    bool ok() const { return read_fd_ >= 0; }
    // Opening the path opens the pipe's reading side anew.
    std::string path() const { return "/dev/fd/" + std::to_string(read_fd_); }

private:
    pid_t writer_ = -1;
    int read_fd_ = -1;
};

}  // namespace cantovia

// Clip genomes and clip files.
#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <iostream>
#include <new>

#include "evolve.hpp"
#include "file_lines.hpp"

namespace orvel {

namespace {

class OutFile {
public:
    explicit OutFile(int fd) : fd_(fd) {}
    OutFile(const OutFile&) = delete;
    OutFile& operator=(const OutFile&) = delete;
    ~OutFile() {
        if (fd_ >= 0) ::close(fd_);
    }

    // In pieces that `count` counts by their bytes: a line of megabytes is written with checks
    // between.
    Result<void> write_all(std::string_view data, WorkCount& count) {
        constexpr std::size_t PIECE = WorkCheck::TEXT_BYTES * 256;
        while (!data.empty()) {
            const ssize_t n = ::write(fd_, data.data(), std::min(data.size(), PIECE));
            if (n < 0) {
                if (errno == EINTR) continue;
                return std::unexpected(detail::os_error_text(errno));
            }
            data.remove_prefix(static_cast<std::size_t>(n));
            count.add_bytes(static_cast<std::size_t>(n));
        }
        return {};
    }

private:
    int fd_;
};

}  // namespace

bool is_eval(const ClipGenome& g) { return g.init && g.fitness.has_value(); }

Result<void> ClipGenome::save(const std::string& path, WorkCheck check) const {
    if (path.find('\0') != std::string::npos) {
        return std::unexpected(std::string("file name contained an unexpected NUL byte"));
    }
    // Made before the file is touched: once the file is written in full, nothing is left that
    // can run out of memory, so a failure never answers for a file that is there.
    const std::string wrote = "<- wrote " + detail::lossy_utf8(path) + "\n";
    int fd = -1;
    do {
        fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0666);
    } while (fd < 0 && errno == EINTR);
    if (fd < 0) return std::unexpected(detail::os_error_text(errno));
    OutFile out(fd);

    // Every item counts: an instruction, a note of a step pattern's list, the bytes of a text.
    WorkCount count(check);
    std::string lines = "# comment: ";
    append_text(lines, comment, count);
    lines += "\n";
    if (fitness) lines += "# fitness: " + plain_float_text(*fitness) + "\n";
    // A clip without a configuration writes the value readers ignore anyway.
    lines += std::string(".skip_allocated ") + (cfg && cfg->skip_allocated ? "true" : "false") + "\n";
    if (auto r = out.write_all(lines, count); !r) return r;
    for (const Instruction& ins : clip) {
        count();
        if (auto r = out.write_all(ins.to_text(check) + "\n", count); !r) return r;
    }
    std::cout << wrote << std::flush;
    return {};
}

namespace {

Result<void> read_clip_file(ClipGenome& g, const std::string& path, WorkCheck check) {
    auto reader = detail::LineReader::open(path);
    if (!reader) return std::unexpected(reader.error());
    std::vector<Instruction> instructions;
    // What was read before a failure goes the same way as a clip replaced.
    struct Release {
        std::vector<Instruction>& clip;
        WorkCheck check;
        ~Release() { release_instructions(clip, check); }
    } release{instructions, check};
    std::size_t number = 0;
    WorkCount count(check);
    for (;;) {
        count();
        auto next = reader->next(count);
        if (!next) return std::unexpected(next.error());
        if (!next->has_value()) break;
        const std::string& line = **next;
        ++number;
        if (line.starts_with("# comment: ")) {
            g.comment.clear();
            append_text(g.comment, std::string_view(line).substr(11), count);
            continue;
        }
        if (line.starts_with("# fitness: ")) {
            auto f = parse_f32(std::string_view(line).substr(11));
            if (!f) return std::unexpected(f.error());
            g.fitness = *f;
            continue;
        }
        if (detail::is_blank(line) || line.front() == '#') continue;
        if (line.starts_with(".skip_allocated")) continue;
        auto ins = Instruction::parse(line, check);
        if (!ins) return std::unexpected("line " + std::to_string(number) + ": " + ins.error());
        instructions.push_back(std::move(*ins));
    }
    const std::string loaded = "<- loaded " + detail::lossy_utf8(path) + "\n";
    release_instructions(g.clip, check);
    g.clip = std::move(instructions);
    std::cout << loaded << std::flush;
    return {};
}

}  // namespace

Result<void> ClipGenome::load(const std::string& path, WorkCheck check) {
    // Running out of memory while reading (a line without end, a huge file) fails the file
    // like a read error; what was read is released before the error is made.
    try {
        return read_clip_file(*this, path, check);
    } catch (const std::bad_alloc&) {
        return std::unexpected(std::string(detail::kOutOfMemoryText));
    }
}

DebugValue fmt_debug(const ClipGenome& g) {
    return DebugRecord("ClipGenome")
        .field("clip", g.clip)
        .field("fitness", g.fitness)
        .field("comment", g.comment)
        .field("init", g.init)
        .field_value("cfg", g.cfg ? debug_items("Some", {fmt_debug(*g.cfg)}) : debug_atom("None"))
        .done();
}

}  // namespace orvel

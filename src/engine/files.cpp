// Clip edits, the prefix clip, clip files, population files and the lane-to-channel map.
//
// A clip that enters the population takes the engine's `Config` and is marked filled; the
// individual it replaces keeps its generation of birth. None of these requests makes a
// generation step, so handles stay current.
#include <algorithm>
#include <filesystem>
#include <limits>
#include <memory>
#include <new>
#include <string>
#include <utility>
#include <vector>

#include "engine/engine.hpp"
#include "file_lines.hpp"

namespace cantovia {

namespace {

Reply file_error(std::string path, std::string cause) {
    return std::unexpected(EngineError{EngineError::FileError{std::move(path), std::move(cause)}});
}

Reply invalid_channel(unsigned value) {
    return std::unexpected(EngineError{EngineError::MidiSequencer{"invalid channel: " + std::to_string(value)}});
}

// The file of individual `index`: "<prefix>_<index>.gn" joined to the population directory by
// the platform's path rules (an absolute name stands alone).
std::filesystem::path population_file(const std::string& population_path, const std::string& prefix,
                                      std::size_t index) {
    return std::filesystem::path(population_path) / (prefix + "_" + std::to_string(index) + ".gn");
}

// A population file's path as text for `FileError`.
std::string path_text(const std::filesystem::path& p) { return orvel::detail::lossy_utf8(p.native()); }

// A fresh clip read from the file at `path`: its instructions, comment and fitness as read,
// not marked filled, no `Config`.
orvel::Result<orvel::ClipGenome> read_clip(const std::string& path, orvel::WorkCheck check) {
    orvel::ClipGenome genome;
    if (auto r = genome.load(path, check); !r) return std::unexpected(std::move(r.error()));
    return genome;
}

// Puts `clip` in the place of `ind`, as a member of the population of `cfg`; the clip it
// replaces is released with checks.
void enter_population(orvel::Individual& ind, orvel::ClipGenome clip, std::shared_ptr<const orvel::Config> cfg,
                      orvel::WorkCheck check) {
    clip.cfg = std::move(cfg);
    clip.init = true;
    orvel::release_instructions(ind.genome.clip, check);
    ind.genome = std::move(clip);  // the generation of birth stays
}

// Clip i replaces individual i; clips beyond the population are dropped, individuals beyond
// the list keep theirs.
void update_population(Engine& e, std::vector<orvel::ClipGenome> clips) {
    const orvel::WorkCheck check = e.busy_check();
    orvel::WorkCount count(check);
    const std::size_t n = std::min(clips.size(), e.ga.population.size());
    for (std::size_t i = 0; i < n; ++i) {
        count();
        enter_population(e.ga.population[i], std::move(clips[i]), e.cfg, check);
    }
    for (std::size_t i = n; i < clips.size(); ++i) {
        count();
        orvel::release_instructions(clips[i].clip, check);
    }
}

}  // namespace

Reply Engine::on_edit_clip_instruction(Request::EditClipInstruction r) {
    auto ind = ga.get_mut(r.clip_ref);
    if (!ind) return not_available(std::move(r));
    std::vector<orvel::Instruction>& clip = (*ind)->genome.clip;
    if (r.instruction_id >= clip.size())
        return std::unexpected(
            EngineError{EngineError::InstructionIndexOutOfBounds{r.instruction_id, clip.size()}});
    clip[r.instruction_id] = std::move(r.instruction);  // the fitness stays
    return Response::Ack{};
}

Reply Engine::on_update_population(Request::UpdatePopulation r) {
    update_population(*this, std::move(r.clips));
    return Response::Ack{};
}

Reply Engine::on_clear_prefix(Request::ClearPrefix) {
    release_clip(std::exchange(prefix, empty_clip()), busy_check());
    return Response::Ack{};
}

Reply Engine::on_load_clip_from_file(Request::LoadClipFromFile r) {
    // The file is read before the handle is checked.
    auto clip = read_clip(r.path, busy_check());
    if (!clip) return file_error(std::move(r.path), std::move(clip.error()));
    auto ind = ga.get_mut(r.clip_ref);
    if (!ind) {
        orvel::release_instructions(clip->clip, busy_check());
        return not_available(std::move(r));
    }
    enter_population(**ind, std::move(*clip), cfg, busy_check());
    return Response::Ack{};
}

Reply Engine::on_save_clip_to_file(Request::SaveClipToFile r) {
    auto ind = ga.get(r.clip_ref);
    if (!ind) return not_available(std::move(r));
    if (auto saved = (*ind)->genome.save(r.path, busy_check()); !saved)
        return file_error(std::move(r.path), std::move(saved.error()));
    return Response::Ack{};
}

Reply Engine::on_load_prefix_from_file(Request::LoadPrefixFromFile r) {
    auto clip = read_clip(r.path, busy_check());
    if (!clip) return file_error(std::move(r.path), std::move(clip.error()));
    // As read: it is only played. Built as a `ClipGenome`, so that its last holder can take it apart.
    SharedClip read = std::make_shared<orvel::ClipGenome>(std::move(*clip));
    release_clip(std::exchange(prefix, std::move(read)), busy_check());
    return Response::Ack{};
}

Reply Engine::on_load_population(Request::LoadPopulation r) {
    if (cfg->population_path.empty()) return std::unexpected(EngineError{EngineError::NoPopulationPath{}});
    const std::size_t len = ga.population.size();
    const std::size_t n = r.count == std::numeric_limits<std::size_t>::max() ? len : r.count;
    // Every requested file is read; only the first `len` clips can be used. Running out of
    // memory while keeping them fails the file being read, as running out while reading it does.
    std::vector<orvel::ClipGenome> clips;
    std::filesystem::path file;
    try {
        for (std::size_t i = 0; i < n; ++i) {
            // A file (opened, read, closed) is work enough for a look of its own.
            busy.check();
            file = population_file(cfg->population_path, r.prefix, i);
            auto clip = read_clip(file.native(), busy_check());
            if (!clip) {
                for (orvel::ClipGenome& read : clips) orvel::release_instructions(read.clip, busy_check());
                return file_error(path_text(file), std::move(clip.error()));
            }
            if (i < len) clips.push_back(std::move(*clip));
            else orvel::release_instructions(clip->clip, busy_check());
        }
    } catch (const std::bad_alloc&) {
        for (orvel::ClipGenome& read : clips) orvel::release_instructions(read.clip, busy_check());
        clips = {};
        return file_error(path_text(file), std::string(orvel::detail::kOutOfMemoryText));
    }
    update_population(*this, std::move(clips));
    return Response::Ack{};
}

Reply Engine::on_save_population(Request::SavePopulation r) {
    if (cfg->population_path.empty()) return std::unexpected(EngineError{EngineError::NoPopulationPath{}});
    for (std::size_t i = 0; i < ga.population.size(); ++i) {
        // A file (opened, written, closed) is work enough for a look of its own.
        busy.check();
        const std::filesystem::path file = population_file(cfg->population_path, r.prefix, i);
        // Files written before a failure stay.
        if (auto saved = ga.population[i].genome.save(file.native(), busy_check()); !saved)
            return file_error(path_text(file), std::move(saved.error()));
    }
    return Response::Ack{};
}

Reply Engine::on_insert_chan_map(Request::InsertChanMap r) {
    if (r.lane >= 16) return invalid_channel(r.lane);
    if (r.channel >= 16) return invalid_channel(r.channel);
    seq.chan_map[r.lane] = r.channel;  // used from the next note scheduled on
    return Response::Ack{};
}

}  // namespace cantovia

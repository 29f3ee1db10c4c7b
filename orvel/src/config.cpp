// The configuration record: defaults, the configuration file reader, the record's
// checks, the float syntax shared with clip files.
#include <array>
#include <charconv>
#include <cmath>
#include <iostream>
#include <limits>
#include <new>
#include <system_error>

#include "evolve.hpp"
#include "file_lines.hpp"

namespace orvel {

namespace {

// Throws rather than returns, so the first bad value in apply_line or a check abandons the whole
// read or check, and the record being built is dropped with it.
[[noreturn]] void fatal(std::string message) { throw FatalError{std::move(message)}; }

// Every separator starts a new piece, so empty pieces are kept: "a--b" on '-' gives "a", "", "b",
// and an empty string gives a single empty piece, never an empty list.
std::vector<std::string_view> split(std::string_view s, char sep) {
    std::vector<std::string_view> out;
    std::size_t start = 0;
    for (;;) {
        const std::size_t at = s.find(sep, start);
        if (at == std::string_view::npos) {
            out.push_back(s.substr(start));
            return out;
        }
        out.push_back(s.substr(start, at - start));
        start = at + 1;
    }
}

// Only `a` is folded to lower case, so `b` must already be lower case: "INF" matches "inf", but
// nothing matches a `b` of "Inf".
bool ascii_iequals(std::string_view a, std::string_view b) {
    if (a.size() != b.size()) return false;
    for (std::size_t i = 0; i < a.size(); ++i) {
        char c = a[i];
        if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
        if (c != b[i]) return false;
    }
    return true;
}

bool is_digit(char c) { return c >= '0' && c <= '9'; }

// Each '-' separated piece must read as a byte: "3-7" gives {3, 7}, "3" gives {3} and "3-7-9"
// gives three values. How many are needed is left to the caller.
Result<std::vector<std::uint8_t>> try_byte_range(std::string_view text) {
    std::vector<std::uint8_t> out;
    for (std::string_view piece : split(text, '-')) {
        auto n = parse_u8(piece);
        if (!n) return std::unexpected(n.error());
        out.push_back(*n);
    }
    return out;
}

// The match is exact and case-sensitive, so "True" and "true " both fail.
Result<bool> parse_bool(std::string_view v) {
    if (v == "true") return true;
    if (v == "false") return false;
    return std::unexpected(std::string("provided string was not `true` or `false`"));
}

// Items are split on single spaces and each has the form "channel,control,low-high", so "0,7,0-127
// 1,10,64-64" gives two items. Parts beyond the third and range values beyond the second are
// ignored, and a low value above the high one is not rejected here.
Result<std::vector<CcItem>> parse_cc_items(std::string_view v) {
    std::vector<CcItem> items;
    // Two spaces in a row make an empty item, which splits into one part and so fails the
    // three-part test below.
    for (std::string_view item : split(v, ' ')) {
        const auto parts = split(item, ',');
        if (parts.size() < 3) {
            return std::unexpected("controller item \"" + std::string(item) +
                                   "\" needs a channel, a control number and a value range");
        }
        auto chan = parse_u8(parts[0]);
        if (!chan) return std::unexpected(chan.error());
        auto ctl = parse_u8(parts[1]);
        if (!ctl) return std::unexpected(ctl.error());
        auto range = try_byte_range(parts[2]);
        if (!range) return std::unexpected(range.error());
        if (range->size() < 2) {
            return std::unexpected("value range \"" + std::string(parts[2]) +
                                   "\" needs a lowest and a highest value");
        }
        items.emplace_back(*chan, *ctl, std::pair{(*range)[0], (*range)[1]});
    }
    return items;
}

// "0-3" gives {0, 3}. Pieces after the second are ignored, so "0-3-9" also reads as 0-3, and
// apply_line checks whether the low end is above the high end.
Result<std::pair<std::uint8_t, std::uint8_t>> parse_channel_range(std::string_view v) {
    const auto pieces = split(v, '-');
    if (pieces.size() < 2) {
        return std::unexpected(std::string("a channel range needs a lowest and a highest channel"));
    }
    auto lo = parse_u8(pieces[0]);
    if (!lo) return std::unexpected(lo.error());
    auto hi = parse_u8(pieces[1]);
    if (!hi) return std::unexpected(hi.error());
    return std::pair{*lo, *hi};
}

Result<std::vector<float>> parse_float_list(std::string_view v) {
    std::vector<float> out;
    for (std::string_view piece : split(v, ' ')) {
        auto f = parse_f32(piece);
        if (!f) return std::unexpected(f.error());
        out.push_back(*f);
    }
    return out;
}

// Ends the program for a value of `key` that does not read.
template <class T>
T value_or_fail(Result<T> r, std::string_view key, std::string_view value) {
    // The message joins the key, the raw value rendered by debug_text and the parser's own reason.
    if (!r) fatal("invalid " + std::string(key) + " value " + debug_line(debug_text(value)) + ": " + r.error());
    return std::move(*r);
}

// The key is one of kKeys, already matched by read_config_file, and each branch either stores the
// value or throws. Most keys replace what the record holds, so a later line wins. `cc` appends its
// items instead, and `harmony_table` overwrites only the indices it gives.
void apply_line(Config& cfg, std::string_view key, std::string_view v) {
    const auto boolean = [&] { return value_or_fail(parse_bool(v), key, v); };
    const auto count = [&] { return static_cast<std::size_t>(value_or_fail(parse_u64(v), key, v)); };
    const auto real = [&] { return value_or_fail(parse_f32(v), key, v); };

    if (key == "send_clock") cfg.send_clock = boolean();
    else if (key == "midi_ver") cfg.midi_ver = value_or_fail(parse_u32(v), key, v);
    else if (key == "cc") {
        auto items = value_or_fail(parse_cc_items(v), key, v);
        cfg.cc.insert(cfg.cc.end(), items.begin(), items.end());
    } else if (key == "channels") {
        cfg.channels = value_or_fail(parse_channel_range(v), key, v);
        // This is checked at once, so check_config and channel_count can rely on first <= second:
        // "5-2" fails here, and "3-3" is one channel.
        if (cfg.channels.first > cfg.channels.second) fatal("assertion failed: self.channels.0 <= self.channels.1");
    } else if (key == "beats_per_bar") cfg.beats_per_bar = count();
    else if (key == "note_scale") {
        // parse_note_list throws on the first piece Note::parse rejects and keeps that message
        // unchanged.
        cfg.note_scale = parse_note_list(v);
        if (cfg.note_scale.empty()) fatal("assertion failed: !self.note_scale.is_empty()");
    } else if (key == "note_min") {
        cfg.note_min = parse_note_list(v);
        if (cfg.note_min.empty()) fatal("assertion failed: !self.note_min.is_empty()");
    } else if (key == "note_max") {
        cfg.note_max = parse_note_list(v);
        if (cfg.note_max.empty()) fatal("assertion failed: !self.note_max.is_empty()");
    } else if (key == "chord_weight") cfg.chord_weight = real();
    else if (key == "melody_weight") cfg.melody_weight = real();
    else if (key == "chan_balance_weight") cfg.chan_balance_weight = real();
    else if (key == "rest_weight") cfg.rest_weight = real();
    else if (key == "dup_weight") cfg.dup_weight = real();
    else if (key == "harmony_table") {
        // The i-th score sets key i: "0.1 -0.2" replaces keys 0 and 1 and leaves every other key
        // as it was.
        const auto scores = value_or_fail(parse_float_list(v), key, v);
        for (std::size_t i = 0; i < scores.size(); ++i) {
            cfg.harmony_table.insert_or_assign(static_cast<std::uint32_t>(i), scores[i]);
        }
    } else if (key == "skip_allocated") cfg.skip_allocated = boolean();
    else if (key == "clip_init_len") cfg.clip_init_len = count();
    else if (key == "clip_tail") {
        // Unlike the other values, a bad duration fails with Duration::parse's own message,
        // without naming the key or the value.
        auto d = Duration::parse(v);
        if (!d) fatal(d.error());
        cfg.clip_tail = *d;
    } else if (key == "clip_fixed_len") cfg.clip_fixed_len = boolean();
    else if (key == "song_continue") cfg.song_continue = boolean();
    else if (key == "population_size") cfg.population_size = count();
    else if (key == "mutation_probability") cfg.mutation_probability = real();
    else if (key == "tournament_size") cfg.tournament_size = count();
    else if (key == "population_path") cfg.population_path = std::string(v);
}

// These are the keys read_config_file accepts. Each has a branch in apply_line, and a name added
// here without a branch would be accepted and then ignored.
constexpr std::array<std::string_view, 23> kKeys{
    "send_clock",    "midi_ver",      "cc",           "channels",       "beats_per_bar",   "note_scale",
    "note_min",      "note_max",      "chord_weight", "melody_weight",  "chan_balance_weight",
    "rest_weight",   "dup_weight",    "harmony_table", "skip_allocated", "clip_init_len",   "clip_tail",
    "clip_fixed_len", "song_continue", "population_size", "mutation_probability", "tournament_size",
    "population_path",
};

// The whole line is made before any of it is written.
void print_config_line(std::string_view prefix, const Config& cfg) {
    const std::string line = std::string(prefix) + debug_line(fmt_debug(cfg)) + '\n';
    std::cout << line << std::flush;
}

// Decimal exponent of the leading significant digit (value = 0.d... x 10^e); used only to
// tell an overflow from an underflow.
long long leading_exponent(std::string_view body) {
    // Two worked examples: "123.4e5" has 3 integer digits and exponent 5, giving 8 (0.1234 x
    // 10^8), and "0.00012e-40" has 3 zeros after the point and exponent -40, giving -43. parse_f32
    // uses only the sign of the result.
    long long int_digits = 0;
    long long leading_zeros = 0;  // zeros after the point before the first significant digit
    bool seen_point = false, seen_nonzero = false;
    std::size_t i = 0;
    for (; i < body.size(); ++i) {
        const char c = body[i];
        if (c == '.') {
            seen_point = true;
            continue;
        }
        if (!is_digit(c)) break;
        if (c != '0') seen_nonzero = true;
        if (!seen_point) {
            if (seen_nonzero) ++int_digits;
        } else if (!seen_nonzero) {
            ++leading_zeros;
        }
    }
    long long exp = 0;
    // parse_f32 has already checked the body, so the only character that can stop the loop early
    // is 'e' or 'E'. It is skipped, and then an optional sign is read.
    if (i < body.size()) {  // exponent part
        ++i;
        bool neg = false;
        if (body[i] == '+' || body[i] == '-') neg = body[i++] == '-';
        for (; i < body.size(); ++i) {
            // Once exp reaches a billion it stops growing, so an exponent thousands of digits long
            // cannot overflow long long. Past that size only its sign matters.
            if (exp < 1'000'000'000) exp = exp * 10 + (body[i] - '0');
        }
        if (neg) exp = -exp;
    }
    return (int_digits > 0 ? int_digits : -leading_zeros) + exp;
}

}  // namespace

// ---- Record -------------------------------------------------------------------------

std::uint8_t Config::channel_count() const {
    // The span is inclusive, so "0-3" gives 4. For 0-255 the count 256 wraps to 0 in eight bits,
    // and check_config rejects that one span.
    return static_cast<std::uint8_t>(channels.second - channels.first + 1);
}

// Keys 0 through 50, 51 entries in all, take the scores in turn and start over every 13 keys: key
// 13 gets key 0's score, and key 50 gets kScores[11].
HarmonyTable default_harmony_table() {
    static constexpr std::array<float, 13> kScores{-0.05f, 0.05f, 0.05f, 0.5f,  0.5f,  0.3f, -0.1f,
                                                   0.5f,   0.1f,  0.4f,  -0.02f, -0.02f, 0.1f};
    HarmonyTable table;
    for (std::uint32_t k = 0; k <= 50; ++k) table.insert_or_assign(k, kScores[k % 13]);
    return table;
}

// Pieces are split on commas with no trimming, so a space after a comma is handed to Note::parse
// as part of the next piece. The first piece it rejects raises FatalError with its message.
std::vector<Note> parse_note_list(std::string_view text) {
    std::vector<Note> notes;
    for (std::string_view piece : split(text, ',')) {
        auto n = Note::parse(piece);
        if (!n) fatal(n.error());
        notes.push_back(*n);
    }
    return notes;
}

// This is the throwing form of try_byte_range: every piece is kept, and a bad piece raises
// FatalError with parse_u8's message.
std::vector<std::uint8_t> parse_byte_range(std::string_view text) {
    auto r = try_byte_range(text);
    if (!r) fatal(r.error());
    return *r;
}

// Fields are listed in the same order as kKeys, and print_config_line renders the result on one
// line.
DebugValue fmt_debug(const Config& c) {
    return DebugRecord("Config")
        .field("send_clock", c.send_clock)
        .field("midi_ver", c.midi_ver)
        .field("cc", c.cc)
        .field("channels", c.channels)
        .field("beats_per_bar", c.beats_per_bar)
        .field("note_scale", c.note_scale)
        .field("note_min", c.note_min)
        .field("note_max", c.note_max)
        .field("chord_weight", c.chord_weight)
        .field("melody_weight", c.melody_weight)
        .field("chan_balance_weight", c.chan_balance_weight)
        .field("rest_weight", c.rest_weight)
        .field("dup_weight", c.dup_weight)
        .field("harmony_table", c.harmony_table)
        .field("skip_allocated", c.skip_allocated)
        .field("clip_init_len", c.clip_init_len)
        .field("clip_tail", c.clip_tail)
        .field("clip_fixed_len", c.clip_fixed_len)
        .field("song_continue", c.song_continue)
        .field("population_size", c.population_size)
        .field("mutation_probability", c.mutation_probability)
        .field("tournament_size", c.tournament_size)
        .field("population_path", c.population_path)
        .done();
}

// ---- Configuration file -------------------------------------------------------------

namespace {

// The record is taken by value and updated line by line. Only a line with no characters at all is
// skipped as blank, so a line of spaces matches no key and fails as unknown. A '#' starts a
// comment only as the first character. The "<- loaded" line is printed only after every line has
// been applied, so a failed file prints nothing.
Config read_config_file(Config cfg, std::string_view path) {
    auto reader = detail::LineReader::open(std::string(path));
    if (!reader) fatal(reader.error());
    for (;;) {
        auto next = reader->next();
        if (!next) fatal(next.error());
        if (!next->has_value()) break;
        const std::string& line = **next;
        if (line.empty() || line.front() == '#') continue;
        bool known = false;
        for (std::string_view key : kKeys) {
            // A key must be followed by exactly one space and at least one more character.
            // "send_clock" alone is unknown, "send_clock " hands an empty value to parse_bool, and
            // "send_clock  true" hands it " true"; both are rejected. The space test also keeps
            // "cc" from matching a line that merely begins with those letters.
            if (line.size() > key.size() && line.starts_with(key) && line[key.size()] == ' ') {
                apply_line(cfg, key, std::string_view(line).substr(key.size() + 1));
                known = true;
                break;
            }
        }
        // The message quotes the whole line, value included.
        if (!known) fatal("unknown configuration: " + line);
    }
    print_config_line("<- loaded configuration: ", cfg);
    return cfg;
}

}  // namespace

Config Config::update_from_file(Config cfg, std::string_view path) {
    // "-" opens no file: the record passed in is printed and returned as it is.
    if (path == "-") {
        print_config_line("<- using default configuration: ", cfg);
        return cfg;
    }
    // Running out of memory while reading fails the file like any other read error; what
    // was read is released before the message is made.
    try {
        return read_config_file(std::move(cfg), path);
    } catch (const std::bad_alloc&) {
        fatal(std::string(detail::kOutOfMemoryText));
    }
}

// An unset variable or a value that is not valid UTF-8 leaves the record unchanged without any
// message. Any other value is taken as a path, and "-" keeps the record as given.
Config config_from_env(Config cfg, const char* value) {
    if (value == nullptr) return cfg;
    const std::string_view v(value);
    if (!detail::is_valid_utf8(v)) return cfg;
    return Config::update_from_file(std::move(cfg), v);
}

// ---- Record checks ------------------------------------------------------------------

void check_population_settings(std::size_t population_size, float mut_prob) {
    // The tests are written with ! so that NaN, which fails every comparison, is rejected by the
    // first one.
    if (!(mut_prob >= 0.0f)) fatal("assertion failed: mut_prob >= 0.0");
    if (!(mut_prob <= 1.0f)) fatal("assertion failed: mut_prob <= 1.0");
    if (population_size == 0) fatal("assertion failed: population_size > 0");
}

namespace {

// An index past the list's end means that channel has no bound, which is shown as "(none)".
std::string bound_text(const std::vector<Note>& list, std::size_t i) {
    return i < list.size() ? list[i].to_text() : std::string("(none)");
}

// The channel picks its scale entry by modulo: with three entries, channel 4 uses entry 1.
// note_min and note_max are read at the same index, which may lie past their end. The test passes
// if any of the 29 notes from 14 steps below the base to 14 above, turned into MIDI numbers, lies
// within the bounds. A candidate that does not convert fails at once.
void check_channel_notes(const Config& cfg, unsigned channel) {
    const std::size_t i = channel % cfg.note_scale.size();
    const Note base = cfg.note_scale[i];
    std::vector<std::uint8_t> candidates;
    for (int d = -14; d <= 14; ++d) {
        Note cand = base;
        // Signed 8-bit sums that wrap, as the random note draw makes them.
        if (base.kind == Note::Kind::Raw) {
            // Casting d to uint8 turns -1 into 255, so the sum steps down modulo 256. A raw value
            // of 120 plus 14 gives 134, which is stored as -122.
            cand.raw = static_cast<std::int8_t>(static_cast<std::uint8_t>(base.raw) + static_cast<std::uint8_t>(d));
        } else {
            cand.offset =
                static_cast<std::int8_t>(static_cast<std::uint8_t>(base.offset) + static_cast<std::uint8_t>(d));
        }
        auto midi = cand.to_midi();
        if (!midi) fatal("try a different note_scale: " + debug_line(debug_text(midi.error())));
        candidates.push_back(*midi);
    }
    // Without a bound at this index, the full range 0 to 127 is allowed.
    int lo = 0, hi = 127;
    if (i < cfg.note_min.size()) {
        auto m = cfg.note_min[i].to_midi();
        if (!m) fatal("try a different note_min: " + debug_line(debug_text(m.error())));
        lo = *m;
    }
    if (i < cfg.note_max.size()) {
        auto m = cfg.note_max[i].to_midi();
        if (!m) fatal("try a different note_max: " + debug_line(debug_text(m.error())));
        hi = *m;
    }
    for (std::uint8_t c : candidates) {
        if (c >= lo && c <= hi) return;
    }
    fatal("try a different note_min or note_max: no note within 14 steps of " + base.to_text() + " on channel " +
          std::to_string(channel) + " lies between " + bound_text(cfg.note_min, i) + " and " +
          bound_text(cfg.note_max, i));
}

}  // namespace

// The tests run in this order, and the first failure throws. The tournament test uses integer
// division: a population of 31 allows up to 15, and a population of 1 allows 0, so no
// tournament_size passes. The empty-scale test must come before the channel loop, because
// check_channel_notes takes a modulo by the scale's size.
void check_config(const Config& cfg) {
    check_population_settings(cfg.population_size, cfg.mutation_probability);
    if (cfg.beats_per_bar < 1 || cfg.beats_per_bar > 192) {
        fatal("beats_per_bar must be between 1 and 192, got " + std::to_string(cfg.beats_per_bar));
    }
    if (cfg.tournament_size < 1) fatal("tournament_size must be at least 1, got 0");
    if (cfg.tournament_size > cfg.population_size / 2) {
        fatal("tournament_size " + std::to_string(cfg.tournament_size) +
              " is too large: twice tournament_size must not be above population_size " +
              std::to_string(cfg.population_size));
    }
    if (cfg.midi_ver != 10 && cfg.midi_ver != 20) {
        fatal("not implemented: MIDI " + std::to_string(cfg.midi_ver) + " unsupported");
    }
    if (cfg.note_scale.empty()) fatal("assertion failed: !self.note_scale.is_empty()");
    // c is unsigned, so when second is 255 the loop ends after channel 255 rather than wrapping.
    for (unsigned c = cfg.channels.first; c <= cfg.channels.second; ++c) check_channel_notes(cfg, c);
    // An `End` tail lasts no ticks; `Begin` and Beats over a denominator of 0 have no length.
    const Duration& tail = cfg.clip_tail;
    if (tail.kind == Duration::Kind::Begin || (tail.kind == Duration::Kind::Beats && tail.b == 0)) {
        fatal("clip_tail must have a tick count, got " + tail.to_text());
    }
    // 0-255 is the only span whose 256 channels do not fit in channel_count's eight bits.
    if (cfg.channels.first == 0 && cfg.channels.second == 255) {
        fatal("channels must span at most 255 channel numbers, got 0-255");
    }
}

// ---- Floats -------------------------------------------------------------------------

Result<float> parse_f32(std::string_view t) {
    // The accepted forms are an optional sign followed by "inf", "infinity" or "nan" in any case,
    // or by a decimal number. Whitespace, hex forms and anything after the number fail.
    if (t.empty()) return std::unexpected(std::string("cannot parse float from empty string"));
    const auto invalid = [] { return std::unexpected(std::string("invalid float literal")); };
    bool negative = false;
    std::string_view body = t;
    if (body.front() == '+' || body.front() == '-') {
        negative = body.front() == '-';
        body.remove_prefix(1);
    }
    const float sign = negative ? -1.0f : 1.0f;
    if (ascii_iequals(body, "inf") || ascii_iequals(body, "infinity")) {
        return sign * std::numeric_limits<float>::infinity();
    }
    // copysign keeps the sign, so "-nan" gives a NaN with its sign bit set.
    if (ascii_iequals(body, "nan")) return std::copysign(std::numeric_limits<float>::quiet_NaN(), sign);

    // digits [ "." digits ] with at least one digit, then [ ("e" | "E") [sign] digits ].
    std::size_t i = 0, digits = 0;
    while (i < body.size() && is_digit(body[i])) ++i, ++digits;
    if (i < body.size() && body[i] == '.') {
        ++i;
        while (i < body.size() && is_digit(body[i])) ++i, ++digits;
    }
    // This rejects ".", "e5" and a lone "+": at least one mantissa digit is needed, before or
    // after the point.
    if (digits == 0) return invalid();
    if (i < body.size() && (body[i] == 'e' || body[i] == 'E')) {
        ++i;
        if (i < body.size() && (body[i] == '+' || body[i] == '-')) ++i;
        std::size_t exp_digits = 0;
        while (i < body.size() && is_digit(body[i])) ++i, ++exp_digits;
        if (exp_digits == 0) return invalid();
    }
    if (i != body.size()) return invalid();

    float value = 0.0f;
    // The sign was removed first because std::from_chars does not accept a leading '+'. Negating
    // afterwards keeps "-0" as negative zero.
    const auto [ptr, ec] = std::from_chars(body.data(), body.data() + body.size(), value, std::chars_format::general);
    // from_chars reports out of range both for values too large and too small, and
    // leading_exponent tells the two apart: "1e39" gives 40 and becomes infinity, while "1e-50"
    // gives -49 and becomes 0.
    if (ec == std::errc::result_out_of_range) {
        value = leading_exponent(body) > 0 ? std::numeric_limits<float>::infinity() : 0.0f;
    } else if (ec != std::errc() || ptr != body.data() + body.size()) {
        return invalid();
    }
    return negative ? -value : value;
}

// Writes a form parse_f32 reads back: "NaN" (read case-insensitively), "inf", "-inf" or a decimal
// without an exponent. A NaN's sign bit is not written.
std::string plain_float_text(float f) {
    if (std::isnan(f)) return "NaN";
    if (std::isinf(f)) return f < 0 ? "-inf" : "inf";
    // Shortest round-trip digits, then laid out without exponent.
    char buf[64];
    // Scientific form with no precision gives the shortest digits that read back as the same
    // float. For example, 12.5f becomes "1.25e+01", so the digits are "125" and exp is 1.
    const auto res = std::to_chars(buf, buf + sizeof buf, f, std::chars_format::scientific);
    const std::string_view sci(buf, static_cast<std::size_t>(res.ptr - buf));
    std::string out;
    std::size_t i = 0;
    if (sci[0] == '-') {
        out += '-';
        i = 1;
    }
    const std::size_t e = sci.find('e');
    std::string digits;
    for (std::size_t k = i; k < e; ++k) {
        if (sci[k] != '.') digits += sci[k];
    }
    int exp = 0;
    // '+' is skipped because from_chars for integers does not accept it, while '-' is read as the
    // sign.
    std::from_chars(sci.data() + e + 1 + (sci[e + 1] == '+' ? 1 : 0), sci.data() + sci.size(), exp);
    // value = 0.digits... shifted: the first digit stands at 10^exp.
    const int point = exp + 1;  // digits before the decimal point
    const int n = static_cast<int>(digits.size());
    // 0.015625f is "1.5625e-02", so point is -1 and the output is "0.", then one zero, then
    // "15625".
    if (point <= 0) {
        out += "0.";
        out.append(static_cast<std::size_t>(-point), '0');
        out += digits;
    } else if (point >= n) {
        out += digits;
        out.append(static_cast<std::size_t>(point - n), '0');
    } else {
        out += digits.substr(0, static_cast<std::size_t>(point));
        out += '.';
        out += digits.substr(static_cast<std::size_t>(point));
    }
    return out;
}

}  // namespace orvel

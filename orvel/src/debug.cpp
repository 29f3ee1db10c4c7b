// The debug text form: rendering on one line or many, escaped texts, numbers.
#include "debug.hpp"

#include <algorithm>
#include <array>
#include <charconv>
#include <cmath>
#include <cstdlib>
#include <system_error>

namespace orvel {

namespace {

// One closed range of code points, first through last; the tables included below are arrays of
// these, and in_table searches them.
struct CodeRange {
    char32_t first;
    char32_t last;
};

#include "unicode_tables.inc"

// Binary search over a table sorted by first whose ranges do not overlap. upper_bound stops at the
// first range starting above c, so the range before it is the last one starting at or below c.
// With {10,20},{30,40}, c 35 is found in {30,40}, c 25 fails against {10,20}, and c 5 stops at the
// table's start.
template <std::size_t N>
bool in_table(const CodeRange (&table)[N], char32_t c) {
    const auto* end = table + N;
    const auto* it = std::upper_bound(table, end, c, [](char32_t x, const CodeRange& r) { return x < r.first; });
    if (it == table) return false;
    --it;
    return c <= it->last;
}

// ---- rendering --------------------------------------------------------------------

void render_line(const DebugValue& v, std::string& out);

// Writes only the parts and their separators; each caller adds the brackets of its own shape.
void render_parts_line(const DebugValue& v, std::string& out) {
    for (std::size_t i = 0; i < v.parts.size(); ++i) {
        if (i > 0) out += ", ";
        render_line(v.parts[i], out);
    }
}

void render_line(const DebugValue& v, std::string& out) {
    using S = DebugValue::Shape;
    switch (v.shape) {
        case S::Atom: out += v.name; return;
        case S::Record:
            out += v.name;
            // A record with no fields prints its name alone, like an atom.
            if (v.parts.empty()) return;
            out += " { ";
            for (std::size_t i = 0; i < v.parts.size(); ++i) {
                if (i > 0) out += ", ";
                // A part with no matching entry in keys prints an empty key, as ": value".
                out += i < v.keys.size() ? v.keys[i] : std::string();
                out += ": ";
                render_line(v.parts[i], out);
            }
            out += " }";
            return;
        case S::Items:
            out += v.name;
            // With no items only the name is printed, not "name()".
            if (v.parts.empty()) return;
            out += '(';
            render_parts_line(v, out);
            out += ')';
            return;
        case S::Tuple:
            out += '(';
            render_parts_line(v, out);
            // A one-part tuple gets a trailing comma, "(5,)", so it does not read as a value in
            // parentheses; an empty tuple prints "()".
            if (v.parts.size() == 1) out += ',';
            out += ')';
            return;
        case S::List:
            out += '[';
            render_parts_line(v, out);
            out += ']';
            return;
        case S::Map:
            out += '{';
            // Parts go in key, value pairs; the i + 1 < size test stops before a last part that
            // has no partner, so an odd count drops that part.
            for (std::size_t i = 0; i + 1 < v.parts.size(); i += 2) {
                if (i > 0) out += ", ";
                render_line(v.parts[i], out);
                out += ": ";
                render_line(v.parts[i + 1], out);
            }
            out += '}';
            return;
    }
}

void render_pretty(const DebugValue& v, std::string& out);

// Appends a part rendered on its own, every one of its lines four spaces deeper.
void append_indented(const DebugValue& v, std::string& out) {
    // The part is rendered into its own string first so its line breaks can be found. Each level
    // of nesting adds four more spaces: items of a list inside a list end up eight spaces in.
    std::string part;
    render_pretty(v, part);
    out += "    ";
    for (char c : part) {
        out += c;
        if (c == '\n') out += "    ";
    }
}

// Puts one part on each line, each followed by a comma, with the closing bracket back at the outer
// depth: a record Config with send_clock false gives "Config {\n    send_clock: false,\n}".
void render_pretty(const DebugValue& v, std::string& out) {
    using S = DebugValue::Shape;
    switch (v.shape) {
        case S::Atom: out += v.name; return;
        case S::Record:
            out += v.name;
            if (v.parts.empty()) return;
            out += " {\n";
            for (std::size_t i = 0; i < v.parts.size(); ++i) {
                // The key and the rendered value are joined into one atom before indenting, so the
                // value's first line stays on the key's line and its further lines move in by the
                // same four spaces.
                DebugValue key = debug_atom(i < v.keys.size() ? v.keys[i] + ": " : std::string(": "));
                std::string part;
                render_pretty(v.parts[i], part);
                key.name += part;
                append_indented(key, out);
                out += ",\n";
            }
            out += '}';
            return;
        case S::Items:
        case S::Tuple:
        case S::List: {
            // These three shapes differ only in brackets and in whether the name comes first; a
            // one-part tuple needs no extra comma here because every part already ends in ",".
            const char open = v.shape == S::List ? '[' : '(';
            const char close = v.shape == S::List ? ']' : ')';
            if (v.shape == S::Items) out += v.name;
            // With no parts, Items prints only its name, Tuple "()" and List "[]", all on one
            // line.
            if (v.parts.empty()) {
                if (v.shape != S::Items) {
                    out += open;
                    out += close;
                }
                return;
            }
            out += open;
            out += '\n';
            for (const auto& p : v.parts) {
                append_indented(p, out);
                out += ",\n";
            }
            out += close;
            return;
        }
        case S::Map:
            // Fewer than two parts hold no complete pair, so the map prints as "{}".
            if (v.parts.size() < 2) {
                out += "{}";
                return;
            }
            out += "{\n";
            for (std::size_t i = 0; i + 1 < v.parts.size(); i += 2) {
                std::string entry;
                render_pretty(v.parts[i], entry);
                entry += ": ";
                render_pretty(v.parts[i + 1], entry);
                append_indented(debug_atom(std::move(entry)), out);
                out += ",\n";
            }
            out += '}';
            return;
    }
}

// ---- texts --------------------------------------------------------------------------

// Decodes one UTF-8 character at s[i]; on a malformed sequence gives U+FFFD and consumes one byte.
char32_t decode_utf8(std::string_view s, std::size_t& i) {
    // Needs i < s.size(). The lead byte sets the length, the payload bits and the smallest code
    // point that length may carry: for E2 82 AC, len is 3, c goes 2, 0x82, 0x20AC, and i moves on
    // by 3.
    const auto b0 = static_cast<unsigned char>(s[i]);
    if (b0 < 0x80) {
        ++i;
        return b0;
    }
    std::size_t len = 0;
    char32_t c = 0;
    char32_t min = 0;
    if ((b0 & 0xE0) == 0xC0) {
        len = 2;
        c = b0 & 0x1F;
        min = 0x80;
    } else if ((b0 & 0xF0) == 0xE0) {
        len = 3;
        c = b0 & 0x0F;
        min = 0x800;
    } else if ((b0 & 0xF8) == 0xF0) {
        len = 4;
        c = b0 & 0x07;
        min = 0x10000;
    } else {
        ++i;
        return 0xFFFD;
    }
    // A sequence cut off by the end of the text only consumes its lead byte, so the bytes after it
    // are decoded on their own.
    if (i + len > s.size()) {
        ++i;
        return 0xFFFD;
    }
    for (std::size_t k = 1; k < len; ++k) {
        const auto b = static_cast<unsigned char>(s[i + k]);
        if ((b & 0xC0) != 0x80) {
            ++i;
            return 0xFFFD;
        }
        c = (c << 6) | (b & 0x3F);
    }
    // Rejects overlong forms (C0 80 decodes to 0, below the minimum 0x80), values past U+10FFFF
    // and surrogates.
    if (c < min || c > 0x10FFFF || (c >= 0xD800 && c <= 0xDFFF)) {
        ++i;
        return 0xFFFD;
    }
    i += len;
    return c;
}

// c must be at most U+10FFFF, which holds for every value decode_utf8 returns.
void append_utf8(char32_t c, std::string& out) {
    if (c < 0x80) {
        out += static_cast<char>(c);
    } else if (c < 0x800) {
        out += static_cast<char>(0xC0 | (c >> 6));
        out += static_cast<char>(0x80 | (c & 0x3F));
    } else if (c < 0x10000) {
        out += static_cast<char>(0xE0 | (c >> 12));
        out += static_cast<char>(0x80 | ((c >> 6) & 0x3F));
        out += static_cast<char>(0x80 | (c & 0x3F));
    } else {
        out += static_cast<char>(0xF0 | (c >> 18));
        out += static_cast<char>(0x80 | ((c >> 12) & 0x3F));
        out += static_cast<char>(0x80 | ((c >> 6) & 0x3F));
        out += static_cast<char>(0x80 | (c & 0x3F));
    }
}

void append_unicode_escape(char32_t c, std::string& out) {
    static constexpr char kHex[] = "0123456789abcdef";
    std::string digits;
    do {
        digits.insert(digits.begin(), kHex[c & 0xF]);
        c >>= 4;
    } while (c != 0);
    out += "\\u{";
    out += digits;
    out += '}';
}

}  // namespace

std::string debug_line(const DebugValue& v) {
    std::string out;
    render_line(v, out);
    return out;
}

std::string debug_pretty(const DebugValue& v) {
    std::string out;
    render_pretty(v, out);
    return out;
}

DebugValue debug_atom(std::string text) {
    DebugValue v;
    v.shape = DebugValue::Shape::Atom;
    v.name = std::move(text);
    return v;
}

// Malformed bytes come back from decode_utf8 as U+FFFD one byte at a time, so the quoted result is
// valid UTF-8.
DebugValue debug_text(std::string_view utf8) {
    std::string out = "\"";
    std::size_t i = 0;
    while (i < utf8.size()) {
        const char32_t c = decode_utf8(utf8, i);
        // The named escapes are tried first; their continue goes on with the while loop and skips
        // the table check.
        switch (c) {
            case U'\0': out += "\\0"; continue;
            case U'\t': out += "\\t"; continue;
            case U'\r': out += "\\r"; continue;
            case U'\n': out += "\\n"; continue;
            case U'\\': out += "\\\\"; continue;
            case U'"': out += "\\\""; continue;
            default: break;
        }
        if (in_table(kGraphemeExtend, c) || in_table(kNotPrintable, c)) {
            append_unicode_escape(c, out);
        } else {
            append_utf8(c, out);
        }
    }
    out += '"';
    return debug_atom(std::move(out));
}

// ---- numbers ------------------------------------------------------------------------

DebugValue debug_f32(float f) {
    // Finite values are built from the magnitude with the sign in front, so -0.0 prints "-0.0";
    // NaN and infinities have fixed spellings.
    if (std::isnan(f)) return debug_atom("NaN");
    if (std::isinf(f)) return debug_atom(f < 0 ? "-inf" : "inf");
    std::string out = std::signbit(f) ? "-" : "";
    const float mag = std::fabs(f);

    // Shortest round-trip digits in scientific notation: "d[.ddd]e[+-]XX".
    std::array<char, 64> buf{};
    // Without a precision, to_chars gives the shortest digits that read back as the same float.
    // For 1234.5 it gives "1.2345e+03": digits "12345" and exp 3.
    const auto res = std::to_chars(buf.data(), buf.data() + buf.size(), mag, std::chars_format::scientific);
    const std::string_view sci(buf.data(), static_cast<std::size_t>(res.ptr - buf.data()));
    const std::size_t epos = sci.find('e');
    std::string digits;
    for (char c : sci.substr(0, epos)) {
        if (c != '.') digits += c;
    }
    int exp = std::atoi(std::string(sci.substr(epos + 1)).c_str());
    while (digits.size() > 1 && digits.back() == '0') digits.pop_back();

    // Magnitudes below 1e-4, or 1e16 and above, keep the scientific form with a bare exponent:
    // 0.00001 prints "1e-5". Zero is left out here.
    if (mag != 0.0f && (exp < -4 || exp >= 16)) {
        out += digits[0];
        if (digits.size() > 1) {
            out += '.';
            out += digits.substr(1);
        }
        out += 'e';
        out += std::to_string(exp);
        return debug_atom(std::move(out));
    }
    // to_chars gives "0e+00" for zero; with exp 0 the result is "0.0".
    if (mag == 0.0f) exp = 0;
    if (exp >= 0) {
        // With exp 3 the first four digits are the integer part, so "12345" gives "1234.5". If
        // there are too few digits, zeros are padded and ".0" is added: 100 (digits "1", exp 2)
        // gives "100.0".
        const auto int_len = static_cast<std::size_t>(exp) + 1;
        if (digits.size() <= int_len) {
            out += digits;
            out.append(int_len - digits.size(), '0');
            out += ".0";
        } else {
            out += digits.substr(0, int_len);
            out += '.';
            out += digits.substr(int_len);
        }
    } else {
        // A negative exponent puts -exp - 1 zeros after "0.": 0.001 (digits "1", exp -3) gives
        // "0.001".
        out += "0.";
        out.append(static_cast<std::size_t>(-exp - 1), '0');
        out += digits;
    }
    return debug_atom(std::move(out));
}

DebugValue debug_i64(std::int64_t n) { return debug_atom(std::to_string(n)); }
DebugValue debug_u64(std::uint64_t n) { return debug_atom(std::to_string(n)); }

}  // namespace orvel

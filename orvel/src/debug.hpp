// The debug text form: one value tree, rendered on one line or on many.
//
// Every printed type has one overload `DebugValue fmt_debug(const T&)` built
// with the helpers below; `debug_line` and `debug_pretty` render any of them.
#pragma once

#include <concepts>
#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <tuple>
#include <unordered_map>
#include <utility>
#include <vector>

namespace orvel {

struct DebugValue {
    enum class Shape : std::uint8_t {
        Atom,    // printed as `name` verbatim (numbers, truth values, plain variants, quoted texts)
        Record,  // name { key: value, ... }
        Items,   // name(value, ...)
        Tuple,   // (value, ...)
        List,    // [value, ...]
        Map,     // {key: value, ...}; parts hold key, value, key, value, ...
    };
    Shape shape = Shape::Atom;
    std::string name;
    std::vector<std::string> keys;  // Record: field names, one per part
    std::vector<DebugValue> parts;
};

std::string debug_line(const DebugValue& v);
std::string debug_pretty(const DebugValue& v);

// Leaves.
DebugValue debug_atom(std::string text);           // plain variant name or preformatted token
DebugValue debug_text(std::string_view utf8);      // quoted, escaped text
DebugValue debug_f32(float f);                     // shortest round-trip float
DebugValue debug_i64(std::int64_t n);
DebugValue debug_u64(std::uint64_t n);

// Generic overloads for the building blocks.
inline DebugValue fmt_debug(bool b) { return debug_atom(b ? "true" : "false"); }
inline DebugValue fmt_debug(float f) { return debug_f32(f); }
inline DebugValue fmt_debug(const std::string& s) { return debug_text(s); }
inline DebugValue fmt_debug(std::string_view s) { return debug_text(s); }
inline DebugValue fmt_debug(const char* s) { return debug_text(s); }
template <std::integral I>
    requires(!std::same_as<I, bool>)
DebugValue fmt_debug(I n) {
    if constexpr (std::is_signed_v<I>) return debug_i64(static_cast<std::int64_t>(n));
    else return debug_u64(static_cast<std::uint64_t>(n));
}

// The generic overloads are declared before any of them is defined, so that they can nest in
// each other (a list of tuples, an optional list, ...) whatever the order of the definitions.
template <class T>
DebugValue fmt_debug(const std::vector<T>& xs);
template <class T>
DebugValue fmt_debug(const std::optional<T>& x);
template <class T>
DebugValue fmt_debug(const std::shared_ptr<T>& p);
template <class A, class B>
DebugValue fmt_debug(const std::pair<A, B>& p);
template <class... T>
DebugValue fmt_debug(const std::tuple<T...>& t);
template <class K, class V, class H, class E, class Al>
DebugValue fmt_debug(const std::unordered_map<K, V, H, E, Al>& m);
template <class K, class V, class C, class Al>
DebugValue fmt_debug(const std::map<K, V, C, Al>& m);

// Record builder: DebugRecord("Config").field("send_clock", cfg.send_clock).done()
class DebugRecord {
public:
    explicit DebugRecord(std::string name) { v_.shape = DebugValue::Shape::Record; v_.name = std::move(name); }
    template <class T>
    DebugRecord& field(std::string key, const T& value) {
        v_.keys.push_back(std::move(key));
        v_.parts.push_back(fmt_debug(value));
        return *this;
    }
    DebugRecord& field_value(std::string key, DebugValue value) {
        v_.keys.push_back(std::move(key));
        v_.parts.push_back(std::move(value));
        return *this;
    }
    DebugValue done() { return std::move(v_); }

private:
    DebugValue v_;
};

inline DebugValue debug_items(std::string name, std::vector<DebugValue> items) {
    DebugValue v;
    v.shape = DebugValue::Shape::Items;
    v.name = std::move(name);
    v.parts = std::move(items);
    return v;
}
inline DebugValue debug_tuple(std::vector<DebugValue> items) {
    DebugValue v;
    v.shape = DebugValue::Shape::Tuple;
    v.parts = std::move(items);
    return v;
}
inline DebugValue debug_list(std::vector<DebugValue> items) {
    DebugValue v;
    v.shape = DebugValue::Shape::List;
    v.parts = std::move(items);
    return v;
}

// Item variant with items formatted by their own overloads: debug_variant("InsertChanMap", lane, chan)
template <class... T>
DebugValue debug_variant(std::string name, const T&... items) {
    return debug_items(std::move(name), std::vector<DebugValue>{fmt_debug(items)...});
}

template <class T>
DebugValue fmt_debug(const std::vector<T>& xs) {
    std::vector<DebugValue> parts;
    parts.reserve(xs.size());
    for (const auto& x : xs) parts.push_back(fmt_debug(x));
    return debug_list(std::move(parts));
}

template <class T>
DebugValue fmt_debug(const std::optional<T>& x) {
    if (!x) return debug_atom("None");
    return debug_items("Some", {fmt_debug(*x)});
}

// A shared value prints as the value itself.
template <class T>
DebugValue fmt_debug(const std::shared_ptr<T>& p) {
    return fmt_debug(*p);
}

template <class A, class B>
DebugValue fmt_debug(const std::pair<A, B>& p) {
    return debug_tuple({fmt_debug(p.first), fmt_debug(p.second)});
}

// A tuple prints as "(a, b, ...)": fmt_debug(std::tuple{0, 74, std::pair{0, 127}}) is "(0, 74, (0, 127))".
template <class... T>
DebugValue fmt_debug(const std::tuple<T...>& t) {
    return std::apply([](const auto&... x) { return debug_tuple(std::vector<DebugValue>{fmt_debug(x)...}); }, t);
}

template <class K, class V, class H, class E, class Al>
DebugValue fmt_debug(const std::unordered_map<K, V, H, E, Al>& m) {
    DebugValue v;
    v.shape = DebugValue::Shape::Map;
    for (const auto& [k, val] : m) {
        v.parts.push_back(fmt_debug(k));
        v.parts.push_back(fmt_debug(val));
    }
    return v;
}

template <class K, class V, class C, class Al>
DebugValue fmt_debug(const std::map<K, V, C, Al>& m) {
    DebugValue v;
    v.shape = DebugValue::Shape::Map;
    for (const auto& [k, val] : m) {
        v.parts.push_back(fmt_debug(k));
        v.parts.push_back(fmt_debug(val));
    }
    return v;
}

template <class T>
std::string debug_line_of(const T& x) {
    return debug_line(fmt_debug(x));
}
template <class T>
std::string debug_pretty_of(const T& x) {
    return debug_pretty(fmt_debug(x));
}

}  // namespace orvel

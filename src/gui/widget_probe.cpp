/*
 * Keeps one process-wide probe made of an on flag and a map from label to item rectangle.
 * `record_item` fills the map only while the flag is on, `set_item_probe` and
 * `begin_item_probe_frame` empty it, and `find_item` reads it.
 */
#include "gui/widget_probe.hpp"

#include <map>

namespace cantovia {
namespace {

struct Probe {
    bool on = false;
    // The transparent `std::less<>` lets `find` take a `string_view` without building a
    // `std::string`.
    std::map<std::string, ItemRect, std::less<>> items;
};

Probe& probe() {
    static Probe p;
    return p;
}

}  // namespace

void set_item_probe(bool on) {
    probe().on = on;
    probe().items.clear();
}

bool item_probe_enabled() { return probe().on; }

void begin_item_probe_frame() { probe().items.clear(); }

void record_item(std::string_view label) {
    Probe& p = probe();
    if (!p.on) return;
    ItemRect rect{ImGui::GetItemRectMin(), ImGui::GetItemRectMax(), ImGui::IsItemVisible(), 1};
    auto it = p.items.find(label);
    if (it == p.items.end()) {
        p.items.emplace(std::string(label), rect);
    } else {
        ++it->second.count;  // the first one stays; a click on an ambiguous label is refused
    }
}

std::optional<ItemRect> find_item(std::string_view label) {
    const Probe& p = probe();
    auto it = p.items.find(label);
    if (it == p.items.end()) return std::nullopt;
    return it->second;
}

}  // namespace cantovia

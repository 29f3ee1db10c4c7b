// Program entry: builds the App, runs its first engine start, prepares the window icon and
// options, and hands everything to the window's event loop.
#include <imgui.h>

#include <atomic>
#include <iostream>
#include <memory>
#include <optional>
#include <utility>

#include "engine/alsa_backend.hpp"
#include "gui/app.hpp"
#include "gui/assets.hpp"
#include "gui/fonts.hpp"
#include "gui/window.hpp"
#include "units.hpp"

namespace {

// Adds our fonts (the icon glyphs merged into every size) before the first frame, then
// makes the App the per-frame update. The App goes, its engine shut down and joined,
// when the update is released at the end of the event loop.
cantovia::AppCreator create_app(std::unique_ptr<cantovia::App> app) {
    return [app = std::move(app)](cantovia::CreationContext& cc) mutable -> cantovia::FrameUpdate {
        cantovia::install_fonts(*cc.io.Fonts);
        return [app = std::move(app)](cantovia::Frame& frame) { app->update(frame); };
    };
}

}  // namespace

int main() {
    // 1. The stop flag, shared with every engine the App starts.
    auto stop_flag = std::make_shared<std::atomic<bool>>(false);

    // 2. The App with its defaults; each engine gets an ALSA backend of its own and runs at
    //    real-time priority where the system grants it.
    auto app = std::make_unique<cantovia::App>(
        stop_flag, cantovia::AppHooks{[] { return std::make_unique<cantovia::AlsaBackend>(); },
                                      [](cantovia::Engine e, cantovia::Receiver<cantovia::Request> rq,
                                         cantovia::Sender<cantovia::Reply> rs) {
                                          return cantovia::spawn_engine(std::move(e), std::move(rq), std::move(rs),
                                                                        cantovia::EnginePriority::RealTime);
                                      }});

    // 3. The first engine start: configuration, population, engine thread, first requests.
    //    Its failures (configuration, a tempo of 0) end the program before any window.
    try {
        app->start_engine();
    } catch (const orvel::FatalError& e) {
        std::cerr << e.message << '\n';
        return 1;
    }

    // 4. The window icon; one that does not decode leaves the window without.
    std::optional<cantovia::IconImage> icon;
    if (auto decoded = cantovia::decode_icon(cantovia::icon_png())) icon = std::move(*decoded);

    // 5. Window options: no initial size, position or title of their own.
    cantovia::NativeOptions options;
    options.min_inner_size = {660, 550};
    options.resizable = true;
    options.icon = std::move(icon);

    // 6. The event loop, until the window closes.
    auto result = cantovia::run_native("Cantovia", std::move(options), create_app(std::move(app)));

    // 7. The App has been dropped by now. A window system that could not be set up: status 1.
    if (!result) {
        std::cerr << "Error: " << result.error() << '\n';
        return 1;
    }
    return 0;
}

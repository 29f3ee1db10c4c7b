// The native window shell: one GLFW window with an OpenGL 3 context, Dear ImGui on top,
// and an event loop that calls the application's per-frame update.
//
//     auto result = run_native("Cantovia", options, [](CreationContext& cc) {
//         install_fonts(*cc.io.Fonts);
//         return FrameUpdate([](Frame& frame) { ... draw with ImGui ...; frame.request_repaint(); });
//     });
//
// The creator runs once, after the ImGui context exists and before the first frame; the
// update it returns runs inside every ImGui frame. Both are destroyed (and with them
// whatever they own) before `run_native` returns, also when the window system failed
// before the creator could run.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "debug.hpp"
#include "gui/input_queue.hpp"
#include "units.hpp"

struct GLFWwindow;
struct ImGuiContext;
struct ImGuiIO;

namespace cantovia {

// Decoded RGBA pixels, 4 bytes per pixel, rows top to bottom.
struct IconImage {
    int width = 0;
    int height = 0;
    std::vector<unsigned char> rgba;
};

// Decodes a PNG (or any image stb_image reads) into 8-bit RGBA; the error names the cause.
orvel::Result<IconImage> decode_icon(std::span<const unsigned char> png);

struct NativeOptions {
    // Smallest inner size in screen coordinates; none leaves it free.
    std::optional<std::pair<int, int>> min_inner_size;
    // Inner size at opening. GLFW needs one, so none means `DEFAULT_INNER_SIZE`.
    std::optional<std::pair<int, int>> initial_inner_size;
    bool resizable = true;
    std::optional<IconImage> icon;
    // Window title; none means the application name.
    std::optional<std::string> title;
};

// The size a window opens with when the options name none.
inline constexpr std::pair<int, int> DEFAULT_INNER_SIZE{800, 600};

// The handle an update gets for its frame. A window-less frame (tests) only records the requests.
//
// Shortcuts read the presses of the frame's input batch (`feed_next_batch`) rather than
// ImGui's key state, so they also count the window system's auto-repeats.
class Frame {
public:
    explicit Frame(GLFWwindow* window = nullptr, std::vector<KeyPress> key_presses = {}, bool ctrl_down = false)
        : window_(window), key_presses_(std::move(key_presses)), ctrl_down_(ctrl_down) {}

    // Ends the event loop after this frame: the window closes as if by its close button.
    void request_close();
    bool close_requested() const { return close_requested_; }

    // Asks for the next frame at the display's next refresh instead of waiting for the next
    // input event.
    void request_repaint() { repaint_requested_ = true; }
    bool repaint_requested() const { return repaint_requested_; }

    // The key presses handed to this frame, in arrival order.
    const std::vector<KeyPress>& key_presses() const { return key_presses_; }
    // At least one press of `key` was handed to this frame.
    bool key_pressed(int key) const;
    // Ctrl is down as the frame starts, or was down at one of its key presses.
    bool ctrl_held() const;

    GLFWwindow* window() const { return window_; }

private:
    GLFWwindow* window_;
    std::vector<KeyPress> key_presses_;
    bool ctrl_down_;
    bool close_requested_ = false;
    bool repaint_requested_ = false;
};

// The time between two frames on a display refreshing `refresh_hz` times a second; a rate
// the window system does not know (0 or less) counts as 60.
std::chrono::nanoseconds frame_period(int refresh_hz);

// The schedule of continuous redrawing: frame n after the anchor is due at anchor + n periods,
// so frames do not drift with the time each one takes. A frame that starts more than a period
// late re-anchors the schedule at its own start, so a stall is followed by no burst of
// catching-up frames.
class FramePacer {
public:
    using Clock = std::chrono::steady_clock;

    explicit FramePacer(std::chrono::nanoseconds period) : period_(period) {}

    // When the next frame is due; before the first frame, at once.
    Clock::time_point due() const { return due_; }
    // A frame starts at `now`: the one after it is due one slot later.
    void frame_started(Clock::time_point now);

    std::chrono::nanoseconds period() const { return period_; }
    // Takes effect from the next frame on, which is due one new period after the last one.
    void set_period(std::chrono::nanoseconds period);

private:
    std::chrono::nanoseconds period_;
    Clock::time_point due_{};  // the epoch: due at once
    Clock::time_point last_{};
    bool started_ = false;
};

struct CreationContext {
    ImGuiContext* imgui;
    ImGuiIO& io;
    GLFWwindow* window;
};

using FrameUpdate = std::move_only_function<void(Frame&)>;
using AppCreator = std::move_only_function<FrameUpdate(CreationContext&)>;

// What failed while the window was set up.
struct WindowError {
    enum class Stage : std::uint8_t { Init, CreateWindow, Renderer };
    Stage stage;
    int code;  // GLFW error code, 0 when GLFW reported none
    std::string description;
};
orvel::DebugValue fmt_debug(const WindowError& e);

// Opens the window named `app_name` (also its X11 class and instance name), runs the event
// loop until the window is closed and returns nothing; a failure to set up the window
// system, the window or its OpenGL context returns the error's one-line debug form.
orvel::Result<void> run_native(std::string_view app_name, NativeOptions options, AppCreator create_app);

}  // namespace cantovia

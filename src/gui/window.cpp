#include "gui/window.hpp"

#include <imgui.h>
#include <backends/imgui_impl_glfw.h>
#include <backends/imgui_impl_opengl3.h>

#define GLFW_INCLUDE_NONE
#include <GLFW/glfw3.h>
#include <GL/gl.h>

#include <algorithm>
#include <climits>
#include <expected>
#include <utility>

#include <stb/stb_image.h>

namespace cantovia {

orvel::Result<IconImage> decode_icon(std::span<const unsigned char> png) {
    if (png.empty() || png.size() > static_cast<std::size_t>(INT_MAX)) {
        return std::unexpected(std::string("no image data"));
    }
    int w = 0, h = 0, channels = 0;
    unsigned char* pixels = stbi_load_from_memory(png.data(), static_cast<int>(png.size()), &w, &h, &channels, 4);
    if (pixels == nullptr) {
        const char* why = stbi_failure_reason();
        return std::unexpected(std::string(why != nullptr ? why : "cannot decode image"));
    }
    IconImage image{w, h, std::vector<unsigned char>(pixels, pixels + static_cast<std::size_t>(w) * h * 4)};
    stbi_image_free(pixels);
    return image;
}

void Frame::request_close() {
    close_requested_ = true;
    if (window_ != nullptr) glfwSetWindowShouldClose(window_, GLFW_TRUE);
}

bool Frame::key_pressed(int key) const {
    for (const KeyPress& p : key_presses_) {
        if (p.key == key) return true;
    }
    return false;
}

bool Frame::ctrl_held() const {
    if (ctrl_down_) return true;
    for (const KeyPress& p : key_presses_) {
        if ((p.mods & GLFW_MOD_CONTROL) != 0) return true;
    }
    return false;
}

std::chrono::nanoseconds frame_period(int refresh_hz) {
    const int hz = refresh_hz > 0 ? refresh_hz : 60;
    return std::chrono::nanoseconds(1'000'000'000 / hz);
}

void FramePacer::frame_started(Clock::time_point now) {
    if (!started_ || now - due_ > period_) {
        due_ = now + period_;  // the first frame, or one after a stall: a new anchor
    } else if (now >= due_) {
        due_ += period_;
    }
    // A frame before its slot (input woke a window that was not redrawing) keeps the slot.
    started_ = true;
    last_ = now;
}

void FramePacer::set_period(std::chrono::nanoseconds period) {
    period_ = period;
    if (started_) due_ = last_ + period_;
}

namespace {

const char* glfw_error_name(int code) {
    switch (code) {
        case GLFW_NOT_INITIALIZED: return "NotInitialized";
        case GLFW_NO_CURRENT_CONTEXT: return "NoCurrentContext";
        case GLFW_INVALID_ENUM: return "InvalidEnum";
        case GLFW_INVALID_VALUE: return "InvalidValue";
        case GLFW_OUT_OF_MEMORY: return "OutOfMemory";
        case GLFW_API_UNAVAILABLE: return "ApiUnavailable";
        case GLFW_VERSION_UNAVAILABLE: return "VersionUnavailable";
        case GLFW_PLATFORM_ERROR: return "PlatformError";
        case GLFW_FORMAT_UNAVAILABLE: return "FormatUnavailable";
        case GLFW_NO_WINDOW_CONTEXT: return "NoWindowContext";
        default: return nullptr;
    }
}

// GLFW reports failures through a callback; the last one explains the call that failed.
struct LastGlfwError {
    int code = 0;
    std::string description;
};
LastGlfwError last_error;

void on_glfw_error(int code, const char* description) {
    last_error.code = code;
    last_error.description = description != nullptr ? description : "";
}

// Input events not yet handed to ImGui; these callbacks replace the backend's.
InputQueue input_queue;

void on_key(GLFWwindow*, int key, int scancode, int action, int mods) {
    input_queue.push_key(key, scancode, action, mods);
}
void on_char(GLFWwindow*, unsigned int codepoint) { input_queue.push_char(codepoint); }
void on_focus(GLFWwindow*, int focused) { input_queue.push_focus(focused != 0); }
void on_mouse_button(GLFWwindow*, int button, int action, int mods) {
    input_queue.push_mouse_button(button, action, mods);
}
void on_cursor_pos(GLFWwindow*, double x, double y) { input_queue.push_cursor_pos(x, y); }
void on_scroll(GLFWwindow*, double dx, double dy) { input_queue.push_scroll(dx, dy); }
void on_cursor_enter(GLFWwindow*, int entered) { input_queue.push_cursor_enter(entered != 0); }

// Takes the window's input through the queue from now on, starting from where the cursor is.
void install_input_callbacks(GLFWwindow* window) {
    input_queue.clear();
    glfwSetKeyCallback(window, on_key);
    glfwSetCharCallback(window, on_char);
    glfwSetWindowFocusCallback(window, on_focus);
    glfwSetMouseButtonCallback(window, on_mouse_button);
    glfwSetCursorPosCallback(window, on_cursor_pos);
    glfwSetScrollCallback(window, on_scroll);
    glfwSetCursorEnterCallback(window, on_cursor_enter);
    if (glfwGetWindowAttrib(window, GLFW_HOVERED) == GLFW_TRUE) {
        double x = 0.0, y = 0.0;
        glfwGetCursorPos(window, &x, &y);
        input_queue.push_cursor_pos(x, y);
        input_queue.push_cursor_enter(true);
    }
}

// Set when the window moved or a monitor came or went: the refresh rate may be another.
bool refresh_rate_stale = true;

void on_window_pos(GLFWwindow*, int, int) { refresh_rate_stale = true; }
void on_monitor(GLFWmonitor*, int) { refresh_rate_stale = true; }

// The refresh rate of the monitor that shows most of the window (the primary one when none
// does); 0 when the window system tells none.
int refresh_rate(GLFWwindow* window) {
    GLFWmonitor* monitor = glfwGetWindowMonitor(window);  // full screen
    if (monitor == nullptr) {
        int x = 0, y = 0, w = 0, h = 0;
        glfwGetWindowPos(window, &x, &y);
        glfwGetWindowSize(window, &w, &h);
        int count = 0;
        GLFWmonitor** monitors = glfwGetMonitors(&count);
        long best = 0;
        for (int i = 0; i < count; ++i) {
            const GLFWvidmode* mode = glfwGetVideoMode(monitors[i]);
            if (mode == nullptr) continue;
            int mx = 0, my = 0;
            glfwGetMonitorPos(monitors[i], &mx, &my);
            const long across = std::max(0, std::min(x + w, mx + mode->width) - std::max(x, mx));
            const long down = std::max(0, std::min(y + h, my + mode->height) - std::max(y, my));
            if (across * down > best) {
                best = across * down;
                monitor = monitors[i];
            }
        }
        if (monitor == nullptr) monitor = glfwGetPrimaryMonitor();
    }
    const GLFWvidmode* mode = monitor != nullptr ? glfwGetVideoMode(monitor) : nullptr;
    return mode != nullptr ? mode->refreshRate : 0;
}

// Waits until `due`, taking the input events that arrive meanwhile: their callbacks queue
// them for the next frame. Ends early when the window is to close.
void wait_until(GLFWwindow* window, FramePacer::Clock::time_point due) {
    bool waited = false;
    for (;;) {
        const auto rest = due - FramePacer::Clock::now();
        if (rest <= FramePacer::Clock::duration::zero()) break;
        glfwWaitEventsTimeout(std::chrono::duration<double>(rest).count());
        waited = true;
        if (glfwWindowShouldClose(window) == GLFW_TRUE) break;
    }
    if (!waited) glfwPollEvents();
}

WindowError failure(WindowError::Stage stage, std::string fallback) {
    if (last_error.code == 0) return WindowError{stage, 0, std::move(fallback)};
    return WindowError{stage, last_error.code, last_error.description};
}

struct GlfwSession {
    bool ok = false;
    GlfwSession() {
        last_error = {};
        glfwSetErrorCallback(on_glfw_error);
        ok = glfwInit() == GLFW_TRUE;
    }
    ~GlfwSession() {
        glfwTerminate();  // also right after a failed glfwInit
        glfwSetErrorCallback(nullptr);
    }
    GlfwSession(const GlfwSession&) = delete;
    GlfwSession& operator=(const GlfwSession&) = delete;
};

struct WindowHandle {
    GLFWwindow* w = nullptr;
    ~WindowHandle() {
        if (w != nullptr) glfwDestroyWindow(w);
    }
};

struct ImGuiSession {
    ImGuiContext* ctx = ImGui::CreateContext();
    bool glfw_backend = false;
    bool gl_backend = false;
    ~ImGuiSession() {
        if (gl_backend) ImGui_ImplOpenGL3_Shutdown();
        if (glfw_backend) ImGui_ImplGlfw_Shutdown();
        ImGui::DestroyContext(ctx);
    }
};

// Frames drawn after an input event even when the update asks for none: ImGui settles
// layouts (auto-sized windows, popups) one frame after they first appear.
constexpr int SETTLE_FRAMES = 2;

}  // namespace

orvel::DebugValue fmt_debug(const WindowError& e) {
    const char* stage = "Init";
    if (e.stage == WindowError::Stage::CreateWindow) stage = "CreateWindow";
    if (e.stage == WindowError::Stage::Renderer) stage = "Renderer";
    if (e.code == 0) return orvel::debug_items(stage, {orvel::debug_text(e.description)});
    const char* name = glfw_error_name(e.code);
    auto code = name != nullptr ? orvel::debug_atom(name) : orvel::debug_i64(e.code);
    return orvel::debug_items(
        stage, {orvel::DebugRecord("Glfw").field_value("code", code).field("description", e.description).done()});
}

orvel::Result<void> run_native(std::string_view app_name, NativeOptions options, AppCreator create_app) {
    // On failure the creator, and whatever it owns (the App with its engine link), is
    // released before the error goes back to the caller.
    auto fail = [&](WindowError::Stage stage, std::string fallback) {
        create_app = nullptr;
        return std::unexpected(orvel::debug_line(fmt_debug(failure(stage, std::move(fallback)))));
    };

    GlfwSession glfw;
    if (!glfw.ok) return fail(WindowError::Stage::Init, "the window system cannot be initialised");

    const std::string name(app_name);
    glfwWindowHint(GLFW_CONTEXT_VERSION_MAJOR, 3);
    glfwWindowHint(GLFW_CONTEXT_VERSION_MINOR, 0);
    glfwWindowHint(GLFW_RESIZABLE, options.resizable ? GLFW_TRUE : GLFW_FALSE);
    glfwWindowHintString(GLFW_X11_CLASS_NAME, name.c_str());
    glfwWindowHintString(GLFW_X11_INSTANCE_NAME, name.c_str());

    const auto [width, height] = options.initial_inner_size.value_or(DEFAULT_INNER_SIZE);
    const std::string title = options.title.value_or(name);
    WindowHandle window;
    window.w = glfwCreateWindow(width, height, title.c_str(), nullptr, nullptr);
    if (window.w == nullptr) return fail(WindowError::Stage::CreateWindow, "the window cannot be created");

    if (options.min_inner_size) {
        glfwSetWindowSizeLimits(window.w, options.min_inner_size->first, options.min_inner_size->second,
                                GLFW_DONT_CARE, GLFW_DONT_CARE);
    }
    if (options.icon && !options.icon->rgba.empty()) {
        GLFWimage image{options.icon->width, options.icon->height, options.icon->rgba.data()};
        glfwSetWindowIcon(window.w, 1, &image);
    }
    glfwMakeContextCurrent(window.w);
    glfwSwapInterval(1);
    last_error = {};  // a window system without icons reports one; nothing else that matters

    ImGuiSession imgui;
    ImGuiIO& io = ImGui::GetIO();
    io.IniFilename = nullptr;  // the program writes no settings
    io.LogFilename = nullptr;
    imgui.glfw_backend = ImGui_ImplGlfw_InitForOpenGL(window.w, true);
    imgui.gl_backend = imgui.glfw_backend && ImGui_ImplOpenGL3_Init("#version 130");
    if (!imgui.gl_backend) {
        return fail(WindowError::Stage::Renderer, "the OpenGL 3 renderer cannot be set up");
    }
    // Keyboard and mouse go through the queue instead of the backend's callbacks, which would
    // set ImGui's state as events arrive (and its NewFrame, which reads the mouse live).
    install_input_callbacks(window.w);
    // After the backend: its own monitor callback (which the backend restores when it goes)
    // does nothing and calls no earlier one.
    glfwSetMonitorCallback(on_monitor);
    glfwSetWindowPosCallback(window.w, on_window_pos);
    refresh_rate_stale = true;

    // Declared after the ImGui session, so the application goes before the context and the
    // window on every way out.
    CreationContext cc{imgui.ctx, io, window.w};
    FrameUpdate update = create_app(cc);
    create_app = nullptr;

    // Continuous redrawing goes at the display's refresh rate, paced here: swapping waits for
    // the refresh only where the driver honours the swap interval (not on a virtual X server).
    bool repaint = true;
    int settle = SETTLE_FRAMES;
    FramePacer pacer(frame_period(0));
    while (glfwWindowShouldClose(window.w) == GLFW_FALSE) {
        if (refresh_rate_stale) {
            refresh_rate_stale = false;
            pacer.set_period(frame_period(refresh_rate(window.w)));
        }
        // Events still queued are handed on at the next slot, not after the next input event.
        if (repaint || settle > 0 || !input_queue.empty()) {
            wait_until(window.w, pacer.due());
            if (settle > 0) --settle;
        } else {
            glfwWaitEvents();
            settle = SETTLE_FRAMES;
        }
        pacer.frame_started(FramePacer::Clock::now());

        ImGui_ImplOpenGL3_NewFrame();
        ImGui_ImplGlfw_NewFrame();
        std::vector<KeyPress> presses = feed_next_batch(input_queue, io);
        ImGui::NewFrame();
        Frame frame(window.w, std::move(presses), io.KeyCtrl);
        if (update) update(frame);
        ImGui::Render();

        int fb_w = 0, fb_h = 0;
        glfwGetFramebufferSize(window.w, &fb_w, &fb_h);
        glViewport(0, 0, fb_w, fb_h);
        const ImVec4 bg = ImGui::GetStyle().Colors[ImGuiCol_WindowBg];
        glClearColor(bg.x, bg.y, bg.z, 1.0f);
        glClear(GL_COLOR_BUFFER_BIT);
        ImGui_ImplOpenGL3_RenderDrawData(ImGui::GetDrawData());
        glfwSwapBuffers(window.w);
        repaint = frame.repaint_requested();
    }
    update = nullptr;  // the application goes while its window is still there
    input_queue.clear();
    return {};
}

}  // namespace cantovia

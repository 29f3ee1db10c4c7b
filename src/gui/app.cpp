// The frame update: replies, keyboard shortcuts, the window's layout, the next frame.
#include <imgui.h>
#include <imgui_internal.h>  // ImGuiViewportP::GetBuildWorkRect: the work area left by the menu bar

#define GLFW_INCLUDE_NONE
#include <GLFW/glfw3.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <expected>
#include <iostream>
#include <string>
#include <type_traits>
#include <utility>
#include <variant>

#include "gui/app.hpp"
#include "gui/icons.hpp"
#include "gui/window.hpp"

namespace cantovia {

namespace {

// Panel frames.
const ImVec2 STATUS_BAR_MARGIN{8.0f, 4.0f};
const ImVec2 CENTRAL_PANEL_MARGIN{10.0f, 10.0f};
const ImVec2 ABOUT_WINDOW_SIZE{420.0f, 480.0f};

constexpr ImGuiWindowFlags PANEL_FLAGS = ImGuiWindowFlags_NoTitleBar | ImGuiWindowFlags_NoResize |
                                         ImGuiWindowFlags_NoMove | ImGuiWindowFlags_NoCollapse |
                                         ImGuiWindowFlags_NoScrollbar | ImGuiWindowFlags_NoScrollWithMouse |
                                         ImGuiWindowFlags_NoSavedSettings | ImGuiWindowFlags_NoBringToFrontOnFocus;

void report(std::string_view what) { std::cerr << what << '\n'; }

}  // namespace

void App::update(Frame& frame) {
    // The edge for failures inside a frame (a restart's configuration, a vanished engine):
    // the message on standard error and status 1, as at launch.
    try {
        drain_replies();
        read_shortcuts(frame);
        layout(frame);
    } catch (const orvel::FatalError& e) {
        std::cerr << e.message << '\n';
        std::exit(1);
    }
    frame.request_repaint();
}

// ---- 1. Replies ---------------------------------------------------------------------------

void App::drain_replies(std::chrono::nanoseconds budget) {
    if (!engine.reply_rx) return;
    // In arrival order until the channel is empty or the frame's share is spent: an engine
    // that answers the requests sent here at once may keep the channel from being empty.
    // The rest waits for the next frame.
    const auto now = [this] { return hooks.now ? hooks.now() : std::chrono::steady_clock::now(); };
    const auto start = now();
    for (;;) {
        std::expected<Reply, TryRecvError> next = engine.reply_rx->try_recv();
        if (!next) {
            if (next.error() == TryRecvError::Disconnected) throw orvel::FatalError{"engine disconnected"};
            return;
        }
        apply_reply(std::move(*next));
        if (now() - start >= budget) return;
    }
}

void App::apply_reply(Reply reply) {
    if (!reply) {
        EngineError& error = reply.error();
        if (error.is<EngineError::OperationNotAvailable>()) {
            // Refusals are expected now and then (a request that crossed a state change).
            report(error.to_text());
            return;
        }
        if (error.is<EngineError::MidiDeviceIo>()) selected_port.reset();
        // Memory ran out in the engine (the window sends no request that fails otherwise
        // with this error): what played has ended and its notes are off, and an evolution
        // step it answered is lost, so evolving stops until the user starts it again.
        if (error.is<EngineError::MidiSequencer>()) {
            now_playing.reset();
            play = false;
            evolving = false;
        }
        error_text = error.to_text();
        return;
    }
    std::visit(
        [&](auto& r) {
            using R = std::remove_cvref_t<decltype(r)>;
            if constexpr (std::is_same_v<R, Response::Ack>) {
                if (engine.pending_acks > 0)
                    --engine.pending_acks;
                else
                    report("unexpected Ack: no acknowledgement was awaited");
            } else if constexpr (std::is_same_v<R, Response::MidiOutputPorts>) {
                midi_ports = std::move(r.ports);
            } else if constexpr (std::is_same_v<R, Response::GenerationAdvanced>) {
                generation_stats = r.stats;
                if (evolving) engine.send(Request::EvolveGeneration{});
            } else if constexpr (std::is_same_v<R, Response::ClipsNeedEvaluation>) {
                for (const ClipInfo& info : r.clips) {
                    if (!info.clip_ref) {
                        report("unexpected reply: a clip to evaluate without a handle");
                        continue;
                    }
                    engine.send(Request::AutoScoreClip{*info.clip_ref});
                    ++engine.pending_acks;
                }
                engine.send(Request::EvolveGeneration{});
            } else if constexpr (std::is_same_v<R, Response::ClipGenome>) {
                stashed_clip = std::move(r.clip);
                stashed_generation = now_playing ? now_playing->generation : std::nullopt;
            } else if constexpr (std::is_same_v<R, Response::PlaybackStarted>) {
                now_playing = std::move(r.info);
                stash_queued = false;
            } else if constexpr (std::is_same_v<R, Response::PlaybackStopped>) {
                now_playing.reset();
            } else if constexpr (std::is_same_v<R, Response::None> || std::is_same_v<R, Response::PlaybackProgress> ||
                                 std::is_same_v<R, Response::AutoEvaluationScheduled> ||
                                 std::is_same_v<R, Response::AutoEvolutionComplete> ||
                                 std::is_same_v<R, Response::AutoEvaluatingClip>) {
                // Nothing to show.
            } else {
                // Answers to requests this window never sends.
                report("unexpected reply: " + orvel::debug_line(fmt_debug(Response{std::move(r)})));
            }
        },
        reply->v);
}

// ---- 2. Shortcuts -------------------------------------------------------------------------

void App::read_shortcuts(const Frame& frame) {
    if (frame.ctrl_held()) {
        // Only the first of these that was pressed acts.
        if (frame.key_pressed(GLFW_KEY_E)) {
            evolving = !evolving;
            if (evolving) engine.send(Request::EvolveGeneration{});
        } else if (frame.key_pressed(GLFW_KEY_R)) {
            restart_engine();
        } else if (frame.key_pressed(GLFW_KEY_S)) {
            if (play) engine.send(Request::GetCurrentClip{});
        } else if (frame.key_pressed(GLFW_KEY_Q)) {
            if (stashed_clip && !stash_queued) {
                engine.send(Request::LoopNext{stashed_clip});
                ++engine.pending_acks;
                stash_queued = true;
            }
        }
        return;
    }
    if (frame.key_pressed(GLFW_KEY_SPACE) && selected_port) {
        if (play) {
            engine.send(Request::StopPlayback{});
            play = false;
        } else {
            engine.send(Request::LoopClips{ClipSelector::BestClip});
            play = true;
        }
    }
}

void App::finish_cc_editor(bool cancel, bool apply) {
    if (cancel) cc_editor_open = false;
    if (apply) {
        cc_editor_open = false;
        cc_ranges = commit_cc_ranges(cc_ranges_edit);  // min and max in order
        restart_engine();
    }
}

// ---- 3. Layout ----------------------------------------------------------------------------

void App::layout(Frame& frame) {
    // Top panel: the menu bar takes its strip off the work area.
    menu_bar(frame);

    ImGuiViewport* viewport = ImGui::GetMainViewport();
    const ImRect work = static_cast<ImGuiViewportP*>(viewport)->GetBuildWorkRect();
    const ImGuiStyle& style = ImGui::GetStyle();

    ImGui::PushStyleVar(ImGuiStyleVar_WindowRounding, 0.0f);
    ImGui::PushStyleVar(ImGuiStyleVar_WindowBorderSize, 0.0f);
    ImGui::PushStyleVar(ImGuiStyleVar_WindowMinSize, ImVec2(1.0f, 1.0f));

    // Bottom panel: one widget line inside its margin, in the panel colour.
    const float status_height = ImGui::GetFrameHeight() + 2.0f * STATUS_BAR_MARGIN.y;
    ImGui::SetNextWindowPos(ImVec2(work.Min.x, work.Max.y - status_height));
    ImGui::SetNextWindowSize(ImVec2(work.GetWidth(), status_height));
    ImGui::PushStyleVar(ImGuiStyleVar_WindowPadding, STATUS_BAR_MARGIN);
    ImGui::PushStyleColor(ImGuiCol_WindowBg, style.Colors[ImGuiCol_MenuBarBg]);
    if (ImGui::Begin("##status_panel", nullptr, PANEL_FLAGS)) status_bar(selected_port, play, evolving);
    ImGui::End();
    ImGui::PopStyleColor();
    ImGui::PopStyleVar();

    // Central panel: the rest, in the window background colour.
    ImGui::SetNextWindowPos(work.Min);
    ImGui::SetNextWindowSize(ImVec2(work.GetWidth(), std::max(1.0f, work.GetHeight() - status_height)));
    ImGui::PushStyleVar(ImGuiStyleVar_WindowPadding, CENTRAL_PANEL_MARGIN);
    if (ImGui::Begin("##central_panel", nullptr, PANEL_FLAGS)) central_panel();
    ImGui::End();
    ImGui::PopStyleVar();

    ImGui::PopStyleVar(3);

    const ImVec2 center = viewport->GetCenter();

    // About: fixed size, pinned to the centre.
    if (about_open) {
        ImGui::SetNextWindowPos(center, ImGuiCond_Always, ImVec2(0.5f, 0.5f));
        ImGui::SetNextWindowSize(ABOUT_WINDOW_SIZE, ImGuiCond_Always);
        if (ImGui::Begin("About Cantovia", &about_open,
                         ImGuiWindowFlags_NoCollapse | ImGuiWindowFlags_NoResize | ImGuiWindowFlags_NoMove |
                             ImGuiWindowFlags_NoSavedSettings))
            about_window_body(engine.config, bpm);
        ImGui::End();
    }

    // MIDI CC Editor: movable and resizable; commits only by Apply.
    if (cc_editor_open) {
        bool cancel = false;
        bool apply = false;
        const std::string title = std::string(ICON_CC_EDITOR) + "  MIDI CC Editor";
        if (ImGui::Begin(title.c_str(), &cc_editor_open,
                         ImGuiWindowFlags_NoCollapse | ImGuiWindowFlags_NoSavedSettings))
            cc_editor_body(lanes, cc_ranges_edit, cancel, apply);
        ImGui::End();
        finish_cc_editor(cancel, apply);
    }

    // Error: no close button, sized to its content, pinned to the centre.
    if (error_text) {
        const std::string title = std::string(ICON_ERROR) + "  Error";
        ImGui::SetNextWindowPos(center, ImGuiCond_Always, ImVec2(0.5f, 0.5f));
        if (ImGui::Begin(title.c_str(), nullptr,
                         ImGuiWindowFlags_NoCollapse | ImGuiWindowFlags_NoResize | ImGuiWindowFlags_NoMove |
                             ImGuiWindowFlags_AlwaysAutoResize | ImGuiWindowFlags_NoSavedSettings))
            error_window_body(error_text);
        ImGui::End();
    }
}

}  // namespace cantovia

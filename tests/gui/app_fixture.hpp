// An App for headless tests whose engine is the test itself: engine starts build the
// configuration and the population as usual, but instead of an engine thread the test
// gets the engine's channel ends, reads every request the App sent and answers with the
// replies it chooses.
//
//     CapturedLink link;                       // declared before the App: outlives it
//     App app(captured_hooks(link));
//     app.start_engine();
//     std::vector<Request> sent = link.take_requests();
//     link.reply(Response::Ack{});
//     app.drain_replies();                     // or a frame: harness.frame(draw)
//
// A restart replaces the ends (the former engine's unread replies go with them).
#pragma once

#include <memory>
#include <optional>
#include <thread>
#include <utility>
#include <vector>

#include "engine/channel.hpp"
#include "engine/messages.hpp"
#include "gui/app.hpp"
#include "support/fake_backend.hpp"

namespace cantovia::gui_test {

struct CapturedLink {
    std::optional<Receiver<Request>> requests;
    std::optional<Sender<Reply>> replies;
    int starts = 0;

    // Every request sent since the last call, in order.
    std::vector<Request> take_requests() {
        std::vector<Request> out;
        if (!requests) return out;
        while (auto r = requests->try_recv()) out.push_back(std::move(*r));
        return out;
    }
    // Puts a reply into the App's reply channel.
    void reply(Reply r) {
        if (replies) replies->send(std::move(r));
    }
    // The engine side goes away (the App then sees "engine disconnected").
    void disconnect() {
        requests.reset();
        replies.reset();
    }
};

inline AppHooks captured_hooks(CapturedLink& link) {
    return AppHooks{
        [] { return std::make_unique<FakeBackend>(); },
        [&link](Engine, Receiver<Request> requests, Sender<Reply> replies) {
            link.requests = std::move(requests);
            link.replies = std::move(replies);
            ++link.starts;
            return std::thread();  // not joinable: nothing to wait for
        },
    };
}

}  // namespace cantovia::gui_test

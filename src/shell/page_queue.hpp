#pragma once
// What every window toolkit does with the page's traffic, whatever carries it: commands run one
// at a time on the UI thread, in order, never re-entered and never while a question is open;
// events from any thread wait, in order, until the page says it is ready.
#include <cstddef>
#include <deque>
#include <mutex>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "shell/shell.hpp"

namespace kestrum::shell {

class CommandRouter;

// UI thread only.
class CommandQueue {
public:
    void push(std::string name, std::string args, Reply reply);
    bool empty() const { return commands_.empty(); }

    // While a question is open the queue waits; questions may nest.
    void pause() { ++paused_; }
    void resume() { --paused_; }

    // Runs the queued commands through the router; a call from inside a command returns at once.
    void run(const CommandRouter& router);

private:
    struct Pending {
        std::string name;
        std::string args;
        Reply reply;
    };
    std::deque<Pending> commands_;
    int paused_ = 0;
    bool running_ = false;
};

class EventQueue {
public:
    using Event = std::pair<std::string, std::string>;  // name, payload JSON

    // Any thread. True when the caller must schedule a delivery on the UI thread (none is pending).
    bool push(std::string_view event, std::string payload_json);

    // UI thread: the page loaded anew (not ready) or said it is ready.
    void set_page_ready(bool ready);

    // UI thread, from a scheduled delivery: what may be delivered now, in order. Nothing while the
    // page is not ready or cannot receive (`deliverable` false): the events wait for the next call.
    std::vector<Event> take(bool deliverable);

private:
    std::mutex mutex_;
    std::vector<Event> events_;
    bool scheduled_ = false;
    bool page_ready_ = false;
};

}  // namespace kestrum::shell

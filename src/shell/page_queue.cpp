/*
 * Holds page commands until the router may run them and events until the page can receive them;
 * the command side has no lock and relies on the UI thread, while a mutex guards the event state.
 */
#include "shell/page_queue.hpp"

#include "shell/router.hpp"

namespace kestrum::shell {

void CommandQueue::push(std::string name, std::string args, Reply reply) {
    commands_.push_back({std::move(name), std::move(args), std::move(reply)});
}

void CommandQueue::run(const CommandRouter& router) {
    if (running_) return;
    running_ = true;
    // Checked again after each command, since a handler may pause the queue or push more.
    while (paused_ == 0 && !commands_.empty()) {
        Pending c = std::move(commands_.front());
        commands_.pop_front();
        router.dispatch(c.name, c.args, std::move(c.reply));
    }
    running_ = false;
}

bool EventQueue::push(std::string_view event, std::string payload_json) {
    std::lock_guard lock(mutex_);
    events_.emplace_back(std::string(event), std::move(payload_json));
    if (scheduled_) return false;
    scheduled_ = true;
    return true;
}

void EventQueue::set_page_ready(bool ready) {
    std::lock_guard lock(mutex_);
    page_ready_ = ready;
}

std::vector<EventQueue::Event> EventQueue::take(bool deliverable) {
    std::lock_guard lock(mutex_);
    // Cleared even when nothing is handed out, so the next push schedules a delivery again.
    scheduled_ = false;
    if (!page_ready_ || !deliverable) return {};
    return std::exchange(events_, {});
}

}  // namespace kestrum::shell

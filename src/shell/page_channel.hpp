#pragma once
// The page's traffic as every shell handles it, whatever carries it: a message from the page says
// it is ready or invokes a command; commands run on the UI thread from the shell's own queue, one
// at a time, never inside the toolkit's callback and never while a question is open; a reply goes
// back on the UI thread from whichever thread answers; events wait, in order, until the page is
// ready. A shell supplies only how work reaches its UI thread and how a batch of events reaches
// the page (a Carrier), and the bridge script's transport.
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "shell/page_queue.hpp"
#include "shell/shell.hpp"

namespace kestrum::shell {

class CommandRouter;

// The script a shell adds to every document of the page, before the page's own scripts: the
// shared bridge and the shell's transport (its source), in one function of their own.
std::string bridge_script(std::string_view transport);

class PageChannel {
public:
    using Event = EventQueue::Event;

    class Carrier {
    public:
        virtual ~Carrier() = default;
        virtual bool on_ui_thread() const = 0;
        // Any thread: runs `fn` later on the UI thread, after everything posted before it; dropped
        // once the window is gone.
        virtual void post(std::function<void()> fn) = 0;
        // UI thread: whether a page exists that can take events now.
        virtual bool can_deliver() const = 0;
        // UI thread: hands events to the page, in order.
        virtual void deliver(const std::vector<Event>& batch) = 0;
    };

    explicit PageChannel(Carrier& carrier) : carrier_(carrier) {}
    PageChannel(const PageChannel&) = delete;
    PageChannel& operator=(const PageChannel&) = delete;

    void set_router(const CommandRouter& router) { router_ = &router; }

    // UI thread: one message from the page's bridge, its members as it sent them. `send` is called
    // once on the UI thread with the answer (for a command: later, from any thread's reply).
    void receive(const std::optional<std::string>& kind, std::optional<std::string> cmd,
                 std::optional<std::string> args, Reply::Send send);

    // UI thread: a new document is loading; it has no bridge until it says it is ready.
    void page_loading() { events_.set_page_ready(false); }

    // Any thread; see Shell::emit.
    void emit(std::string_view event, std::string payload_json);

    // UI thread, around a modal question: commands wait until it is answered, then run.
    void pause() { commands_.pause(); }
    void resume();

private:
    void schedule_commands();
    void deliver_events();

    Carrier& carrier_;
    const CommandRouter* router_ = nullptr;
    CommandQueue commands_;
    bool commands_scheduled_ = false;
    EventQueue events_;
};

}  // namespace kestrum::shell

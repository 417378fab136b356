// delay_proxy --listen PORT --to HOST:PORT --delay-ms D: a TCP forwarder that makes a loopback
// server look D milliseconds away in each direction, for the benchmarks (this kernel has no
// netem). Every piece of data read from one side leaves for the other D ms after it arrived, in
// order, with no bandwidth cap; a half-close travels the same way, a new connection costs one
// round trip before the client's first bytes can leave (the handshake a real link would need),
// and nothing else is touched, so TLS passes through. --listen 0 takes a free port; either way
// the first line on standard output is "listening on PORT" once connections are accepted.
//
// One thread, epoll and a timerfd armed for the earliest piece due.
#include <arpa/inet.h>
#include <netdb.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/epoll.h>
#include <sys/socket.h>
#include <sys/timerfd.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <list>
#include <string>
#include <vector>

namespace {

using Clock = std::chrono::steady_clock;

constexpr std::size_t kReadBytes = 256 * 1024;
// Reading from a side stops while this much is waiting to leave towards the other: the delay line
// holds what a fast link holds in flight, not whatever a stalled reader leaves behind.
constexpr std::size_t kQueueCap = 64 * 1024 * 1024;

[[noreturn]] void die(const std::string& what) {
    std::fprintf(stderr, "delay_proxy: %s: %s\n", what.c_str(), std::strerror(errno));
    std::exit(1);
}

struct Piece {
    Clock::time_point due;
    std::vector<char> bytes;  // empty: the source's end of data
    std::size_t sent = 0;
};

struct Pair;

// One direction of a connection: what `from` sent, on its way to `to`.
struct Line {
    int from = -1, to = -1;
    std::deque<Piece> queue;
    std::size_t queued = 0;
    bool read_done = false;   // end of data (or an error) read from `from`
    bool write_done = false;  // the end was passed on to `to`
    bool blocked = false;     // `to` took no more; waiting for it to be writable
    Clock::time_point earliest;  // nothing leaves before this (the handshake's round trip)
};

struct Side {
    Pair* pair;
    int fd;
    std::uint32_t events = 0;
    bool watched = true;  // still in the epoll set
};

struct Pair {
    Side client{this, -1}, server{this, -1};
    Line up, down;  // client to server, server to client
    bool connecting = true;
    bool dead = false;
};

class Proxy {
public:
    Proxy(int listen_port, const sockaddr_storage& target, socklen_t target_len, Clock::duration delay)
        : target_(target), target_len_(target_len), delay_(delay) {
        epoll_ = epoll_create1(EPOLL_CLOEXEC);
        if (epoll_ < 0) die("epoll_create1");
        timer_ = timerfd_create(CLOCK_MONOTONIC, TFD_NONBLOCK | TFD_CLOEXEC);
        if (timer_ < 0) die("timerfd_create");
        add(timer_, EPOLLIN, &timer_);

        listener_ = socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
        if (listener_ < 0) die("socket");
        const int one = 1;
        setsockopt(listener_, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
        sockaddr_in at{};
        at.sin_family = AF_INET;
        at.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        at.sin_port = htons(static_cast<std::uint16_t>(listen_port));
        if (bind(listener_, reinterpret_cast<sockaddr*>(&at), sizeof at) != 0) die("bind");
        if (listen(listener_, 128) != 0) die("listen");
        socklen_t len = sizeof at;
        getsockname(listener_, reinterpret_cast<sockaddr*>(&at), &len);
        add(listener_, EPOLLIN, &listener_);
        std::printf("listening on %d\n", ntohs(at.sin_port));
        std::fflush(stdout);
    }

    [[noreturn]] void run() {
        std::vector<epoll_event> events(64);
        for (;;) {
            pass_on_due();
            const int n = epoll_wait(epoll_, events.data(), static_cast<int>(events.size()), -1);
            if (n < 0) {
                if (errno == EINTR) continue;
                die("epoll_wait");
            }
            for (int i = 0; i < n; ++i) {
                void* tag = events[static_cast<std::size_t>(i)].data.ptr;
                const std::uint32_t ev = events[static_cast<std::size_t>(i)].events;
                if (tag == &timer_) {
                    std::uint64_t expirations;
                    (void)!read(timer_, &expirations, sizeof expirations);
                } else if (tag == &listener_) {
                    accept_all();
                } else {
                    on_socket(*static_cast<Side*>(tag), ev);
                }
            }
        }
    }

private:
    void add(int fd, std::uint32_t events, void* tag) {
        epoll_event e{};
        e.events = events;
        e.data.ptr = tag;
        if (epoll_ctl(epoll_, EPOLL_CTL_ADD, fd, &e) != 0) die("epoll_ctl");
    }

    void accept_all() {
        for (;;) {
            const int c = accept4(listener_, nullptr, nullptr, SOCK_NONBLOCK | SOCK_CLOEXEC);
            if (c < 0) {
                if (errno == EAGAIN || errno == EWOULDBLOCK) return;
                if (errno == EINTR || errno == ECONNABORTED) continue;
                die("accept4");
            }
            const int s = socket(target_.ss_family, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
            if (s < 0) die("socket");
            const int one = 1;
            // Pieces leave as they are due, never held back to be merged with later ones.
            setsockopt(c, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
            setsockopt(s, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
            if (connect(s, reinterpret_cast<const sockaddr*>(&target_), target_len_) != 0 && errno != EINPROGRESS) {
                std::fprintf(stderr, "delay_proxy: connect: %s\n", std::strerror(errno));
                close(c);
                close(s);
                continue;
            }
            auto& p = pairs_.emplace_back();
            p.client.fd = c;
            p.server.fd = s;
            p.up.from = p.down.to = c;
            p.up.to = p.down.from = s;
            // The client's SYN and the SYN-ACK would take a round trip before its first byte.
            p.up.earliest = Clock::now() + 2 * delay_;
            p.down.earliest = Clock::now();
            add(c, 0, &p.client);
            add(s, 0, &p.server);
            update(p);
        }
    }

    void on_socket(Side& side, std::uint32_t ev) {
        Pair& p = *side.pair;
        if (p.dead) return;
        const bool is_server = &side == &p.server;
        if (is_server && p.connecting) {
            if (!(ev & (EPOLLOUT | EPOLLERR | EPOLLHUP))) return;
            int err = 0;
            socklen_t len = sizeof err;
            getsockopt(side.fd, SOL_SOCKET, SO_ERROR, &err, &len);
            if (err != 0) {
                std::fprintf(stderr, "delay_proxy: connect: %s\n", std::strerror(err));
                p.dead = true;
                return;
            }
            p.connecting = false;
        }
        Line& in = is_server ? p.down : p.up;   // read from this side
        Line& out = is_server ? p.up : p.down;  // written to this side
        if (ev & EPOLLOUT) out.blocked = false;
        if (ev & (EPOLLIN | EPOLLHUP | EPOLLERR)) take_in(in, is_server ? Clock::time_point{} : p.up.earliest);
        if ((ev & (EPOLLHUP | EPOLLERR)) && in.read_done) {
            // Nothing more can come from or go to this side: what waits for it is dropped, and
            // the socket leaves the epoll set, which would otherwise report the hang-up forever.
            out.queue.clear();
            out.queued = 0;
            out.write_done = true;
            epoll_ctl(epoll_, EPOLL_CTL_DEL, side.fd, nullptr);
            side.watched = false;
        }
        update(p);
    }

    // Reads what `line.from` has ready (a bounded amount per event, to stay fair among connections).
    void take_in(Line& line, Clock::time_point earliest) {
        for (std::size_t round = 0; round < 16 && !line.read_done && line.queued < kQueueCap; ++round) {
            const ssize_t n = recv(line.from, scratch_.data(), scratch_.size(), 0);
            if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) return;
            if (n < 0 && errno == EINTR) continue;
            const auto now = Clock::now();
            const auto due = std::max(now, earliest) + delay_;
            if (n <= 0) {
                line.read_done = true;  // an error ends the stream as an end of data does
                line.queue.push_back(Piece{due, {}, 0});
                return;
            }
            line.queued += static_cast<std::size_t>(n);
            line.queue.push_back(Piece{due, std::vector<char>(scratch_.data(), scratch_.data() + n), 0});
        }
    }

    // Writes every piece that is due; false when the pair must go (its receiver is gone).
    bool pass_on(Line& line, Clock::time_point now) {
        if (line.write_done) {  // its receiver is gone: whatever still arrives goes nowhere
            line.queue.clear();
            line.queued = 0;
            return true;
        }
        while (!line.blocked && !line.queue.empty() && line.queue.front().due <= now) {
            Piece& piece = line.queue.front();
            if (piece.bytes.empty()) {
                shutdown(line.to, SHUT_WR);
                line.write_done = true;
                line.queue.pop_front();
                continue;
            }
            const ssize_t n = send(line.to, piece.bytes.data() + piece.sent, piece.bytes.size() - piece.sent,
                                   MSG_NOSIGNAL);
            if (n < 0) {
                if (errno == EAGAIN || errno == EWOULDBLOCK) {
                    line.blocked = true;
                    return true;
                }
                if (errno == EINTR) continue;
                return false;
            }
            piece.sent += static_cast<std::size_t>(n);
            if (piece.sent == piece.bytes.size()) {
                line.queued -= piece.bytes.size();
                line.queue.pop_front();
            }
        }
        return true;
    }

    void pass_on_due() {
        const auto now = Clock::now();
        Clock::time_point next = Clock::time_point::max();
        for (auto it = pairs_.begin(); it != pairs_.end();) {
            Pair& p = *it;
            if (!p.dead && !p.connecting) {
                if (!pass_on(p.up, now) || !pass_on(p.down, now)) p.dead = true;
            }
            if (p.up.write_done && p.down.write_done) p.dead = true;
            if (p.dead) {
                close(p.client.fd);  // also leaves the epoll set
                close(p.server.fd);
                it = pairs_.erase(it);
                continue;
            }
            update(p);
            for (const Line* line : {&p.up, &p.down}) {
                if (!p.connecting && !line->blocked && !line->queue.empty()) next = std::min(next, line->queue.front().due);
            }
            ++it;
        }
        if (next == armed_) return;
        armed_ = next;
        itimerspec when{};
        if (next != Clock::time_point::max()) {
            // steady_clock is CLOCK_MONOTONIC; a due time already past fires at once.
            const auto ns = std::max<std::int64_t>(
                std::chrono::duration_cast<std::chrono::nanoseconds>(next.time_since_epoch()).count(), 1);
            when.it_value.tv_sec = ns / 1'000'000'000;
            when.it_value.tv_nsec = ns % 1'000'000'000;
        }
        if (timerfd_settime(timer_, TFD_TIMER_ABSTIME, &when, nullptr) != 0) die("timerfd_settime");
    }

    // Each socket waits for what its two lines need: reading while its outgoing line has room,
    // writing while a due piece is blocked (or while connecting).
    void update(Pair& p) {
        auto want = [&](Side& side, const Line& in, const Line& out) {
            if (!side.watched) return;
            std::uint32_t ev = 0;
            if (!in.read_done && in.queued < kQueueCap) ev |= EPOLLIN;
            if (out.blocked || (&side == &p.server && p.connecting)) ev |= EPOLLOUT;
            if (ev == side.events) return;
            epoll_event e{};
            e.events = ev;
            e.data.ptr = &side;
            if (epoll_ctl(epoll_, EPOLL_CTL_MOD, side.fd, &e) != 0) die("epoll_ctl");
            side.events = ev;
        };
        if (p.dead) return;
        want(p.client, p.up, p.down);
        want(p.server, p.down, p.up);
    }

    sockaddr_storage target_;
    socklen_t target_len_;
    Clock::duration delay_;
    int epoll_ = -1, timer_ = -1, listener_ = -1;
    Clock::time_point armed_ = Clock::time_point::max();  // what the timer is set for
    std::list<Pair> pairs_;  // stable addresses: epoll events point into them
    std::vector<char> scratch_ = std::vector<char>(kReadBytes);
};

[[noreturn]] void usage() {
    std::fprintf(stderr, "usage: delay_proxy --listen PORT --to HOST:PORT --delay-ms MS\n");
    std::exit(2);
}

}  // namespace

int main(int argc, char** argv) {
    int port = -1;
    std::string to;
    double delay_ms = -1;
    for (int i = 1; i + 1 < argc; i += 2) {
        const std::string flag = argv[i];
        if (flag == "--listen") {
            port = std::atoi(argv[i + 1]);
        } else if (flag == "--to") {
            to = argv[i + 1];
        } else if (flag == "--delay-ms") {
            delay_ms = std::atof(argv[i + 1]);
        } else {
            usage();
        }
    }
    const std::size_t colon = to.rfind(':');
    if (argc % 2 != 1 || port < 0 || port > 65535 || delay_ms < 0 || colon == std::string::npos) usage();

    addrinfo hints{};
    hints.ai_socktype = SOCK_STREAM;
    addrinfo* found = nullptr;
    const std::string host = to.substr(0, colon), service = to.substr(colon + 1);
    if (const int rc = getaddrinfo(host.c_str(), service.c_str(), &hints, &found); rc != 0) {
        std::fprintf(stderr, "delay_proxy: %s: %s\n", to.c_str(), gai_strerror(rc));
        return 1;
    }
    sockaddr_storage target{};
    std::memcpy(&target, found->ai_addr, found->ai_addrlen);
    const auto target_len = found->ai_addrlen;
    freeaddrinfo(found);

    const auto delay = std::chrono::duration_cast<Clock::duration>(std::chrono::duration<double, std::milli>(delay_ms));
    Proxy(port, target, target_len, delay).run();
}

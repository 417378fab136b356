#pragma once
// The memory that response bodies are received into, and the writer that hashes and writes a large one.
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <functional>
#include <optional>
#include <span>
#include <thread>
#include <vector>

#include "common/error.hpp"
#include "common/guarded.hpp"
#include "common/sha256.hpp"
#include "platform/fs.hpp"

namespace kestrum::transfer {

// A body up to this size is kept whole in memory; a larger one goes to the disk in blocks of it.
inline constexpr std::size_t kBlock = 1024 * 1024;

// An empty block with room for kBlock bytes, from those given back when there are any; any thread.
std::vector<std::byte> take_block();
// Keeps a block of at least kBlock bytes' room for a later take_block; any thread.
void give_block(std::vector<std::byte>&& block);

// Writes one block of a body to its file.
using BlockWrite = std::function<Status(platform::File&, std::span<const std::byte>)>;

// Hashes and writes a body of more than one block in large blocks, each on a thread of its own,
// so that receiving, hashing and writing overlap: a fast line then waits for the slower of the two
// rather than for both in turn. Many small writes would cost far more than the copy itself. (A
// smaller body is kept whole and written once it is in.) Adding never waits: the transfer asks
// has_room() before each piece and pauses while the disk is behind.
class HashingWriter {
public:
    static constexpr std::size_t kQueued = 4;

    // `on_room` is called from a writer's thread once the queue has room again after has_room()
    // said it had none. `write` (unset: File::write_all) puts each block in the file.
    HashingWriter(platform::File& file, Sha256& hasher, std::function<void()> on_room, BlockWrite write = {});
    ~HashingWriter();
    HashingWriter(const HashingWriter&) = delete;
    HashingWriter& operator=(const HashingWriter&) = delete;

    // Whether the blocks on their way leave room for another piece (of up to a block), or a write
    // has failed, which add() then reports.
    bool has_room() KS_EXCLUDES(mutex_);
    Status add(std::span<const std::byte> bytes) KS_EXCLUDES(mutex_);
    // Writes out everything added so far and stops the threads, waiting for them; returns the
    // first error. Never on the loop's thread.
    Status finish() KS_EXCLUDES(mutex_);

private:
    enum Stage : std::size_t { Hash = 0, Write = 1 };
    // A block on its way, and which of the two threads are done with it.
    struct Queued {
        std::vector<std::byte> block;
        bool done[2] = {false, false};
    };

    Status result() KS_EXCLUDES(mutex_);
    Status hand_over() KS_EXCLUDES(mutex_);
    void work(Stage stage) KS_EXCLUDES(mutex_);

    platform::File& file_;
    Sha256& hasher_;
    const std::function<void()> on_room_;
    const BlockWrite write_;
    std::vector<std::byte> current_;  // the adding thread's own
    Mutex mutex_;
    std::condition_variable cv_;
    std::deque<Queued> queue_ KS_GUARDED_BY(mutex_);
    std::vector<std::vector<std::byte>> spare_ KS_GUARDED_BY(mutex_);
    std::uint64_t front_number_ KS_GUARDED_BY(mutex_) = 0;  // the number of the block at the queue's front
    std::optional<Error> error_ KS_GUARDED_BY(mutex_);
    bool closing_ KS_GUARDED_BY(mutex_) = false;
    bool wants_room_ KS_GUARDED_BY(mutex_) = false;  // has_room() said no since room was last made
    bool failed_ = false;  // the writing thread's own: after a failed write it only marks blocks done
    std::thread hash_thread_, write_thread_;
};

}  // namespace kestrum::transfer

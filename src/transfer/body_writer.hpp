#pragma once
// The memory that response bodies are received into, and the writer that hashes and writes a large one.
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <mutex>
#include <optional>
#include <span>
#include <thread>
#include <vector>

#include "common/error.hpp"
#include "common/sha256.hpp"
#include "platform/fs.hpp"

namespace kestrum::transfer {

// A body up to this size is kept whole in memory; a larger one goes to the disk in blocks of it.
inline constexpr std::size_t kBlock = 1024 * 1024;

// An empty block with room for kBlock bytes, from those given back when there are any; any thread.
std::vector<std::byte> take_block();
// Keeps a block of at least kBlock bytes' room for a later take_block; any thread.
void give_block(std::vector<std::byte>&& block);

// Hashes and writes a body of more than one block in large blocks, each on a thread of its own,
// so that receiving, hashing and writing overlap: a fast line then waits for the slower of the two
// rather than for both in turn. Many small writes would cost far more than the copy itself. (A
// smaller body is kept whole and written once it is in.)
class HashingWriter {
public:
    static constexpr std::size_t kQueued = 4;

    HashingWriter(platform::File& file, Sha256& hasher);
    ~HashingWriter();
    HashingWriter(const HashingWriter&) = delete;
    HashingWriter& operator=(const HashingWriter&) = delete;

    Status add(std::span<const std::byte> bytes);
    // Writes out everything added so far and stops the threads; returns the first error.
    Status finish();

private:
    enum Stage : std::size_t { Hash = 0, Write = 1 };
    // A block on its way, and which of the two threads are done with it.
    struct Queued {
        std::vector<std::byte> block;
        bool done[2] = {false, false};
    };

    Status result();
    Status hand_over();
    void work(Stage stage);

    platform::File& file_;
    Sha256& hasher_;
    std::vector<std::byte> current_;
    std::mutex mutex_;
    std::condition_variable cv_;
    std::deque<Queued> queue_;
    std::vector<std::vector<std::byte>> spare_;
    std::uint64_t front_number_ = 0;  // the number of the block at the queue's front
    std::optional<Error> error_;
    bool closing_ = false;
    bool failed_ = false;  // the writer's own: after a failed write it only marks blocks done
    std::thread hash_thread_, write_thread_;
};

}  // namespace kestrum::transfer

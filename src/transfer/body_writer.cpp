#include "transfer/body_writer.hpp"

#include <algorithm>
#include <utility>

namespace kestrum::transfer {

namespace {

// Blocks are kept between files: a fresh megabyte for every file is a fresh set of page faults,
// which costs more than receiving a small file. One pool for every transfer thread, taken from
// once per file; the blocks were once kept per thread, but mingw's runtime frees a thread's
// storage before the destructors of its thread_local objects run, which crashed every download
// thread as it ended on Windows.
class SpareBlocks {
public:
    std::vector<std::byte> take() KS_EXCLUDES(mutex_) {
        {
            MutexLock lock(mutex_);
            if (!blocks_.empty()) {
                auto block = std::move(blocks_.back());
                blocks_.pop_back();
                block.clear();
                return block;
            }
        }
        std::vector<std::byte> block;
        block.reserve(kBlock);
        return block;
    }
    void give(std::vector<std::byte>&& block) KS_EXCLUDES(mutex_) {
        if (block.capacity() < kBlock) return;
        MutexLock lock(mutex_);
        if (blocks_.size() < kKept) blocks_.push_back(std::move(block));
    }

private:
    static constexpr std::size_t kKept = 24;
    Mutex mutex_;
    std::vector<std::vector<std::byte>> blocks_ KS_GUARDED_BY(mutex_);
};

// Lives until the process ends, so that no thread still transferring meets it destroyed.
SpareBlocks& spare_blocks() {
    static auto* blocks = new SpareBlocks;
    return *blocks;
}

}  // namespace

std::vector<std::byte> take_block() { return spare_blocks().take(); }

void give_block(std::vector<std::byte>&& block) { spare_blocks().give(std::move(block)); }

HashingWriter::HashingWriter(platform::File& file, Sha256& hasher, std::function<void()> on_room, BlockWrite write)
    : file_(file), hasher_(hasher), on_room_(std::move(on_room)), write_(std::move(write)), current_(take_block()),
      hash_thread_([this] { work(Stage::Hash); }), write_thread_([this] { work(Stage::Write); }) {}

HashingWriter::~HashingWriter() {
    (void)finish();
    give_block(std::move(current_));
    for (auto& block : spare_) give_block(std::move(block));
    for (auto& q : queue_) give_block(std::move(q.block));
}

bool HashingWriter::has_room() {
    MutexLock lock(mutex_);
    if (queue_.size() < kQueued || error_) return true;
    wants_room_ = true;
    return false;
}

Status HashingWriter::add(std::span<const std::byte> bytes) {
    while (!bytes.empty()) {
        const std::size_t n = std::min(bytes.size(), kBlock - current_.size());
        current_.insert(current_.end(), bytes.begin(), bytes.begin() + static_cast<std::ptrdiff_t>(n));
        bytes = bytes.subspan(n);
        if (current_.size() == kBlock) KS_TRY(hand_over());
    }
    return {};
}

Status HashingWriter::finish() {
    if (!hash_thread_.joinable()) return result();
    auto st = hand_over();
    {
        MutexLock lock(mutex_);
        closing_ = true;
    }
    cv_.notify_all();
    hash_thread_.join();
    write_thread_.join();
    if (!st) return st;
    return result();
}

Status HashingWriter::result() {
    MutexLock lock(mutex_);
    if (error_) return std::unexpected(*error_);
    return {};
}

// Never waits: has_room() keeps the queue at about kQueued blocks, a piece beyond it at most one more.
Status HashingWriter::hand_over() {
    if (current_.empty()) return {};
    {
        MutexLock lock(mutex_);
        if (error_) return std::unexpected(*error_);
        queue_.push_back(Queued{std::move(current_)});
        if (spare_.empty()) {
            current_.clear();
        } else {
            current_ = std::move(spare_.back());
            spare_.pop_back();
            current_.clear();
        }
    }
    cv_.notify_all();
    if (current_.capacity() < kBlock) current_ = take_block();
    return {};
}

// Each thread takes the blocks in order; a block is reused once both are done with it. Neither
// changes a block, so both read it at once without holding the lock (a deque keeps its other
// elements in place as blocks come and go).
void HashingWriter::work(Stage stage) {
    std::uint64_t next = 0;  // the number of the thread's next block, counted since the start
    for (;;) {
        Queued* q = nullptr;
        {
            MutexLock lock(mutex_);
            while (next - front_number_ >= queue_.size() && !closing_) lock.wait(cv_);
            if (next - front_number_ >= queue_.size()) return;
            q = &queue_[static_cast<std::size_t>(next - front_number_)];
        }
        Status st;
        if (stage == Stage::Hash) {
            hasher_.update(std::span(reinterpret_cast<const std::uint8_t*>(q->block.data()), q->block.size()));
        } else if (!failed_) {
            st = write_ ? write_(file_, q->block) : file_.write_all(q->block);
        }
        bool room = false;
        {
            MutexLock lock(mutex_);
            if (!st && !error_) {
                error_ = std::move(st).error();
                failed_ = true;
            }
            q->done[stage] = true;
            ++next;
            while (!queue_.empty() && queue_.front().done[Stage::Hash] && queue_.front().done[Stage::Write]) {
                spare_.push_back(std::move(queue_.front().block));
                queue_.pop_front();
                ++front_number_;
            }
            if (wants_room_ && (queue_.size() < kQueued || error_)) {
                wants_room_ = false;
                room = true;
            }
        }
        cv_.notify_all();
        if (room && on_room_) on_room_();
    }
}

}  // namespace kestrum::transfer

#pragma once
// A mutex that clang's thread-safety analysis knows, and the annotations that name what it guards.
#include <condition_variable>
#include <mutex>

#if defined(__clang__)
#define KS_THREAD_ANNOTATION(x) __attribute__((x))
#else
#define KS_THREAD_ANNOTATION(x)
#endif

// A member that only a thread holding `m` may touch.
#define KS_GUARDED_BY(m) KS_THREAD_ANNOTATION(guarded_by(m))
// A pointer member whose target only a thread holding `m` may touch.
#define KS_PT_GUARDED_BY(m) KS_THREAD_ANNOTATION(pt_guarded_by(m))
// A function that its caller must call with `m` held.
#define KS_REQUIRES(...) KS_THREAD_ANNOTATION(requires_capability(__VA_ARGS__))
// A function that takes `m` itself, and so must not be called with it held.
#define KS_EXCLUDES(...) KS_THREAD_ANNOTATION(locks_excluded(__VA_ARGS__))

namespace kestrum {

class KS_THREAD_ANNOTATION(capability("mutex")) Mutex {
public:
    void lock() KS_THREAD_ANNOTATION(acquire_capability()) { m_.lock(); }
    void unlock() KS_THREAD_ANNOTATION(release_capability()) { m_.unlock(); }

private:
    friend class MutexLock;
    std::mutex m_;
};

// Holds a Mutex for its scope, and waits on a condition variable with it.
class KS_THREAD_ANNOTATION(scoped_lockable) MutexLock {
public:
    explicit MutexLock(Mutex& m) KS_THREAD_ANNOTATION(acquire_capability(m)) : lock_(m.m_) {}
    ~MutexLock() KS_THREAD_ANNOTATION(release_capability()) = default;
    MutexLock(const MutexLock&) = delete;
    MutexLock& operator=(const MutexLock&) = delete;

    // Lets go of the mutex until `cv` is notified (or wakes on its own): callers wait in a loop
    // that checks what they wait for, with the mutex held, where the analysis sees it.
    void wait(std::condition_variable& cv) { cv.wait(lock_); }
    template <class Duration>
    std::cv_status wait_for(std::condition_variable& cv, Duration d) {
        return cv.wait_for(lock_, d);
    }
    // Lets go of the mutex before the scope ends.
    void unlock() KS_THREAD_ANNOTATION(release_capability()) { lock_.unlock(); }

private:
    std::unique_lock<std::mutex> lock_;
};

}  // namespace kestrum

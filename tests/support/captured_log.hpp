#pragma once
// A log sink that keeps the entries instead of writing them.
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "config/log.hpp"

namespace kestrum::test {

class CapturedLog final : public config::LogSink {
public:
    void write(config::LogLevel level, std::string_view message) override {
        std::lock_guard lock(mutex_);
        entries_.push_back("[" + std::string(config::log_level_name(level)) + "] " + std::string(message));
    }

    void clear() {
        std::lock_guard lock(mutex_);
        entries_.clear();
    }

    // "[LEVEL] message" per entry, in order.
    std::vector<std::string> entries() const {
        std::lock_guard lock(mutex_);
        return entries_;
    }
    // The entries as lines of the log file without their time stamps.
    std::string text() const {
        std::string out;
        for (const auto& e : entries()) out += e + "\n";
        return out;
    }

private:
    mutable std::mutex mutex_;
    std::vector<std::string> entries_;
};

}  // namespace kestrum::test

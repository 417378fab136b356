#pragma once
// One owner for what GLib, GTK and WebKit hand over with their ownership: it moves, never copies,
// and gives back what it holds exactly once. Only for transfer-full returns and references taken
// on purpose; what is lent (transfer none), and floating widgets a container sinks, stay raw.
#include <glib-object.h>

#include <utility>

namespace kestrum::shell::gtk {

template <class T, auto Release>
class GOwner {
public:
    GOwner() = default;
    explicit GOwner(T* p) : p_(p) {}
    GOwner(GOwner&& other) noexcept : p_(other.release()) {}
    GOwner& operator=(GOwner&& other) noexcept {
        if (this != &other) reset(other.release());
        return *this;
    }
    GOwner(const GOwner&) = delete;
    GOwner& operator=(const GOwner&) = delete;
    ~GOwner() { reset(); }

    T* get() const { return p_; }
    explicit operator bool() const { return p_ != nullptr; }
    // Gives the object up without releasing it, for calls that take ownership.
    T* release() { return std::exchange(p_, nullptr); }
    void reset(T* p = nullptr) {
        if (T* old = std::exchange(p_, p)) Release(old);
    }
    // For an out-argument such as GError**: the call fills the emptied owner.
    T** out() {
        reset();
        return &p_;
    }

private:
    T* p_ = nullptr;
};

template <class T>
using ObjectOwner = GOwner<T, g_object_unref>;
using ErrorOwner = GOwner<GError, g_error_free>;
using CharsOwner = GOwner<gchar, g_free>;

}  // namespace kestrum::shell::gtk

#pragma once
// One owner for a handle that is not memory: a descriptor, a GLib reference, a library's object.
//
// `unique_handle<T, Release>` holds one value of T and hands it to `Release` exactly once, when the
// owner lets go of it (destroyed, reset, assigned over), unless it was taken back with release().
// `Release` is a default-constructible policy with `void operator()(T) noexcept`. The value that
// means "nothing held" is `Release::invalid` when the policy names one, else `T{}` (a null
// pointer). Moving hands the value over and leaves the source holding nothing; there are no copies.
#include <concepts>
#include <type_traits>
#include <utility>

#include <unistd.h>

namespace ks {

namespace handle_detail {

template <class T, class Release>
constexpr T invalid_value() noexcept {
    if constexpr (requires { Release::invalid; })
        return Release::invalid;
    else
        return T{};
}

} // namespace handle_detail

template <class T, class Release>
requires std::is_nothrow_invocable_v<Release&, T> && std::equality_comparable<T>
class unique_handle {
public:
    // The value held by an owner of nothing.
    static constexpr T invalid = handle_detail::invalid_value<T, Release>();

    constexpr unique_handle() noexcept = default;
    // Takes ownership of `value` (the invalid value gives an owner of nothing).
    constexpr explicit unique_handle(T value) noexcept : value_(std::move(value)) {}

    unique_handle(unique_handle&& other) noexcept : value_(other.release()) {}
    unique_handle& operator=(unique_handle&& other) noexcept {
        if (this != &other) reset(other.release());
        return *this;
    }
    unique_handle(const unique_handle&) = delete;
    unique_handle& operator=(const unique_handle&) = delete;

    ~unique_handle() { reset(); }

    // The value held, still owned here.
    [[nodiscard]] T get() const noexcept { return value_; }
    explicit operator bool() const noexcept { return value_ != invalid; }

    // For pointer handles: the object pointed to.
    T operator->() const noexcept requires std::is_pointer_v<T> { return value_; }

    // Gives up ownership without releasing: the caller owns the value now.
    [[nodiscard]] T release() noexcept { return std::exchange(value_, invalid); }

    // Releases what is held (unless it is `value` itself) and takes `value`.
    void reset(T value = invalid) noexcept {
        T old = std::exchange(value_, std::move(value));
        if (old != invalid && old != value_) Release{}(std::move(old));
    }

    // For a call that hands back a new handle through an out-parameter (a C library's `T*`
    // argument, GLib's `GError**`): releases what is held and gives the slot to fill.
    [[nodiscard]] T* out() noexcept {
        reset();
        return &value_;
    }

    void swap(unique_handle& other) noexcept { std::swap(value_, other.value_); }

private:
    T value_ = invalid;
};

// The policy that hands the value to a C function of one argument, such as `g_object_unref`.
template <auto Free>
struct release_with {
    template <class T>
    void operator()(T value) const noexcept {
        Free(value);
    }
};

// Closes a file descriptor; -1 is no descriptor.
struct close_fd {
    static constexpr int invalid = -1;
    void operator()(int fd) const noexcept { ::close(fd); }
};

using unique_fd = unique_handle<int, close_fd>;

} // namespace ks

// The one owner of handles: each value held is released exactly once, by whoever holds it last.
#include "ks/base/glib_handle.hpp"
#include "ks/base/unique_handle.hpp"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <unistd.h>

#include <functional>
#include <map>
#include <string>
#include <type_traits>
#include <vector>

namespace {

// How many times each handle value was released, by a policy whose "nothing" is -1.
std::map<int, int> released;

struct count_release {
    static constexpr int invalid = -1;
    void operator()(int value) const noexcept { ++released[value]; }
};
using Counted = ks::unique_handle<int, count_release>;

static_assert(!std::is_copy_constructible_v<Counted> && !std::is_copy_assignable_v<Counted>);
static_assert(std::is_nothrow_move_constructible_v<Counted> && std::is_nothrow_move_assignable_v<Counted>);

struct Case {
    std::string name;
    std::function<void()> steps;
    std::map<int, int> releases; // by the end of the case, every owner gone
};

TEST(UniqueHandle, ReleasesEachValueExactlyOnce) {
    const std::vector<Case> cases = {
        {"nothing held", [] { Counted none; }, {}},
        {"the invalid value is nothing", [] { Counted none(-1); }, {}},
        {"zero is a value when -1 is nothing", [] { Counted zero(0); }, {{0, 1}}},
        {"destroyed", [] { Counted one(1); }, {{1, 1}}},
        {"moved: only the last owner releases",
         [] {
             Counted one(1);
             Counted other(std::move(one));
             EXPECT_FALSE(one);
             EXPECT_EQ(one.get(), -1);
             EXPECT_EQ(other.get(), 1);
             EXPECT_TRUE(released.empty());
         },
         {{1, 1}}},
        {"move-assigned over a value: the old one goes at once",
         [] {
             Counted one(1);
             Counted two(2);
             two = std::move(one);
             EXPECT_EQ(released, (std::map<int, int>{{2, 1}}));
             EXPECT_EQ(two.get(), 1);
         },
         {{1, 1}, {2, 1}}},
        {"moved onto itself",
         [] {
             Counted one(1);
             Counted& same = one;
             one = std::move(same);
             EXPECT_EQ(one.get(), 1);
             EXPECT_TRUE(released.empty());
         },
         {{1, 1}}},
        {"reset to another value, then to nothing",
         [] {
             Counted h(1);
             h.reset(2);
             EXPECT_EQ(released, (std::map<int, int>{{1, 1}}));
             h.reset();
             EXPECT_FALSE(h);
             EXPECT_EQ(released, (std::map<int, int>{{1, 1}, {2, 1}}));
         },
         {{1, 1}, {2, 1}}},
        {"reset to the value it holds keeps it",
         [] {
             Counted h(1);
             h.reset(h.get());
             EXPECT_TRUE(released.empty());
             EXPECT_EQ(h.get(), 1);
         },
         {{1, 1}}},
        {"released: the caller owns it",
         [] {
             Counted h(1);
             EXPECT_EQ(h.release(), 1);
             EXPECT_FALSE(h);
         },
         {}},
        {"out() releases what it held and owns what the call writes",
         [] {
             Counted h(1);
             int* slot = h.out();
             EXPECT_EQ(*slot, -1);
             EXPECT_EQ(released, (std::map<int, int>{{1, 1}}));
             *slot = 3;
             EXPECT_EQ(h.get(), 3);
         },
         {{1, 1}, {3, 1}}},
        {"swapped",
         [] {
             Counted one(1);
             Counted two(2);
             one.swap(two);
             EXPECT_EQ(one.get(), 2);
             EXPECT_EQ(two.get(), 1);
         },
         {{1, 1}, {2, 1}}},
    };
    for (const auto& c : cases) {
        released.clear();
        c.steps();
        EXPECT_EQ(released, c.releases) << c.name;
    }
}

TEST(UniqueHandle, PointerHandlesAreNullWhenEmpty) {
    static_assert(ks::GErrorPtr::invalid == nullptr);
    ks::GErrorPtr error;
    EXPECT_FALSE(error);
    g_set_error_literal(error.out(), G_FILE_ERROR, G_FILE_ERROR_NOENT, "no such file");
    ASSERT_TRUE(error);
    EXPECT_STREQ(error->message, "no such file");
    // A second call through out() frees the first error (GLib wants an empty slot).
    g_set_error_literal(error.out(), G_FILE_ERROR, G_FILE_ERROR_EXIST, "exists");
    EXPECT_EQ(error->code, G_FILE_ERROR_EXIST);
}

TEST(UniqueFd, ClosesTheDescriptorItHolds) {
    int fd = ::open("/dev/null", O_RDONLY | O_CLOEXEC);
    ASSERT_GE(fd, 0);
    {
        ks::unique_fd owner(fd);
        EXPECT_TRUE(owner);
        EXPECT_EQ(::fcntl(fd, F_GETFD), FD_CLOEXEC);
    }
    EXPECT_EQ(::fcntl(fd, F_GETFD), -1);
    EXPECT_EQ(errno, EBADF);
}

} // namespace

// What evdev answers to EVIOCGBIT(type, 96), as the kernel was seen to answer it: the bytes of
// the type's own bitmap (whole longs of its range, the caller's longs: a 32-bit caller on a
// 64-bit kernel gets 32-bit ones), or EINVAL (0 here) for a type it keeps no bitmap for. The
// sandbox's /dev/input answers the same; a test holds it against the sandbox on every machine and
// against the kernel where /dev/uinput can make real devices.
#pragma once

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <gtest/gtest.h>
#include <linux/input.h>
#include <sys/ioctl.h>
#include <unistd.h>

#include "support/sandbox.h"

// In a test's SetUp: the kernel's own evdev and uinput must be there, and not hidden by the
// sandbox's /dev/input; the case skips where they are not, and fails where they must be
// (PLINTH_REQUIRE_UINPUT, as scripts/vm-test sets it).
#define REQUIRE_KERNEL_INPUT()                                                                     \
    do {                                                                                           \
        const bool required_ = getenv("PLINTH_REQUIRE_UINPUT") != nullptr;                         \
        if (access("/dev/uinput", W_OK) != 0) {                                                    \
            if (required_)                                                                         \
                FAIL() << "/dev/uinput should be there (PLINTH_REQUIRE_UINPUT): "                  \
                       << strerror(errno);                                                         \
            GTEST_SKIP() << "needs /dev/uinput, which this kernel lacks (scripts/vm-test runs "    \
                            "these cases on a real kernel)";                                       \
        }                                                                                          \
        if (sandbox::available()) {                                                                \
            if (required_)                                                                         \
                FAIL() << "the sandbox's /dev/input hides the kernel's: run with "                 \
                          "PLINTH_NO_SANDBOX";                                                     \
            GTEST_SKIP() << "the sandbox's /dev/input hides the kernel's (PLINTH_NO_SANDBOX=1 "    \
                            "runs these)";                                                         \
        }                                                                                          \
    } while (0)

namespace evdev {

struct BitmapLength {
    int type;
    int bytes; // 0: refused with EINVAL
};

// 8 bytes on LP64, 4 on a 32-bit ABI: what a range of up to 32 bits takes.
inline constexpr int kShort = static_cast<int>(sizeof(unsigned long));
inline constexpr BitmapLength kBitmapLengths[] = {
    {0, kShort},      {EV_KEY, 96},    {EV_REL, kShort}, {EV_ABS, 8},
    {EV_MSC, kShort}, {EV_SW, kShort}, {EV_LED, kShort}, {EV_SND, kShort},
    {EV_FF, 16},      {EV_REP, 0},     {EV_PWR, 0},      {31, 0},
};

// Asks the node open as `fd` for every type of the table, into a buffer filled with 0x11: each
// answer must have the table's length (or EINVAL), and nothing past it may be written. With
// `fill` >= 0, the answered bytes must all be `fill` (a node whose bitmaps were set so).
inline void expect_answer_lengths(int fd, int fill = -1)
{
    for (const BitmapLength &c : kBitmapLengths) {
        unsigned char buf[96];
        memset(buf, 0x11, sizeof(buf));
        errno = 0;
        const int rc = ioctl(fd, EVIOCGBIT(c.type, 96), buf);
        if (c.bytes == 0) {
            EXPECT_EQ(rc, -1) << "type " << c.type;
            EXPECT_EQ(errno, EINVAL) << "type " << c.type;
            continue;
        }
        EXPECT_EQ(rc, c.bytes) << "type " << c.type;
        for (int i = 0; i < 96; i++) {
            const int want = i >= c.bytes ? 0x11 : fill;
            if (want >= 0) {
                ASSERT_EQ(buf[i], want) << "type " << c.type << ": byte " << i
                                        << (i >= c.bytes ? " written past the answer" : "");
            }
        }
    }
}

} // namespace evdev

// What evdev answers to EVIOCGBIT(type, 96), as the kernel was seen to answer it: the bytes of
// the type's own bitmap (whole longs of its range), or EINVAL (0 here) for a type it keeps no
// bitmap for. The sandbox's /dev/input answers the same; a test holds it against the sandbox on
// every machine and against the kernel where /dev/uinput can make real devices.
#pragma once

#include <linux/input.h>

namespace evdev {

struct BitmapLength {
    int type;
    int bytes; // 0: refused with EINVAL
};

inline constexpr BitmapLength kBitmapLengths[] = {
    {0, 8},      {EV_KEY, 96}, {EV_REL, 8}, {EV_ABS, 8}, {EV_MSC, 8}, {EV_SW, 8},
    {EV_LED, 8}, {EV_SND, 8},  {EV_FF, 16}, {EV_REP, 0}, {EV_PWR, 0}, {31, 0},
};

} // namespace evdev

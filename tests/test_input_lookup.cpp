// Finding the evdev node that reports an event code, against the real /dev/input of the sandbox:
// its event nodes answer EVIOCGBIT with bitmaps each test chooses, and count what was done to them.

#include <cerrno>
#include <climits>
#include <cstring>
#include <fcntl.h>
#include <functional>
#include <gtest/gtest.h>
#include <linux/input.h>
#include <string>
#include <sys/ioctl.h>
#include <tuple>
#include <unistd.h>
#include <vector>

#include "plinth.h"
#include "support/evdev.h"
#include "support/helpers.h"
#include "support/log_capture.h"
#include "support/sandbox.h"

using helpers::eventually;
using sandbox::Op;

namespace {

constexpr char kUntouched[] = "untouched";

// Leaves set bits in the stack below the caller, where the lookup's own bitmap will lie when the
// caller calls it next: a lookup that does not clear its bitmap before a request then sees bits
// no node reported, past the bytes a node's answer covers.
__attribute__((noinline)) void dirty_stack()
{
    volatile unsigned char junk[16 * 1024];
    for (size_t i = 0; i < sizeof(junk); i++)
        junk[i] = 0xff;
}

class InputLookup : public ::testing::Test {
  protected:
    void SetUp() override
    {
        log_capture::clear();
        REQUIRE_SANDBOX();
        sandbox::reset();
        strcpy(path_, kUntouched);
    }
    void TearDown() override
    {
        if (sandbox::available())
            sandbox::restore_dev_input();
        EXPECT_TRUE(log_capture::lines().empty()) << "the input lookup logs nothing";
    }

    int32_t lookup(int32_t type, int32_t code, int32_t size = sizeof(path_))
    {
        const auto before = helpers::open_fds();
        dirty_stack();
        const int32_t rc = input_dev_path_by_keycode(type, code, path_, size);
        EXPECT_EQ(helpers::open_fds(), before) << "a descriptor leaked";
        return rc;
    }

    // Every node that was opened was queried once and closed once.
    static void expect_touched(const std::string &node, int times)
    {
        const std::string file = "input/" + node;
        EXPECT_TRUE(eventually([&] { return sandbox::counts(file).releases == times; })) << node;
        EXPECT_EQ(sandbox::counts(file).opens, times) << node;
    }

    char path_[64];
};

// The kernel's published bitmaps decide which nodes are opened; a node without them is opened,
// queried and closed, as is the one whose bitmap has the code.
TEST_F(InputLookup, NodesWhoseBitmapLacksTheCodeAreNeverOpened)
{
    REQUIRE_EVDEV_IOCTL();
    sandbox::set_input_bit("event0", EV_KEY, KEY_VOLUMEUP);
    sandbox::InputNode unpublished{"event1", false, 0, 0, {}};
    unpublished.bits[EV_KEY] = std::vector<uint8_t>(1, 0x02); // KEY_ESC alone
    unpublished.capabilities = false;
    sandbox::add_input_node(unpublished);
    sandbox::set_input_bit("event2", EV_KEY, KEY_POWER);
    sandbox::set_input_bit("event3", EV_KEY, KEY_POWER);
    EXPECT_EQ(lookup(EV_KEY, KEY_POWER), 0);
    EXPECT_STREQ(path_, "/dev/input/event2");
    EXPECT_EQ(sandbox::counts("input/event0").opens, 0);
    expect_touched("event1", 1);
    expect_touched("event2", 1);
    EXPECT_EQ(sandbox::counts("input/event3").opens, 0); // after the match
    for (const char *n : {"input/event1", "input/event2"}) {
        const auto ioctls = sandbox::events(Op::Ioctl, n);
        ASSERT_EQ(ioctls.size(), 1u) << n;
        EXPECT_EQ(ioctls[0].cmd, static_cast<unsigned>(EVIOCGBIT(EV_KEY, 96))) << n;
        EXPECT_EQ(ioctls[0].cloexec, sandbox::Event::Cloexec::Yes) << n;
        EXPECT_EQ(sandbox::events(Op::Open, n)[0].cmd & O_ACCMODE, static_cast<unsigned>(O_RDONLY));
    }
    // The bitmaps are read through descriptors of their own, close-on-exec too.
    const auto reads = sandbox::events(Op::Read, "class-input/event0/device/capabilities/key");
    ASSERT_EQ(reads.size(), 1u);
    EXPECT_EQ(reads[0].cloexec, sandbox::Event::Cloexec::Yes);
    EXPECT_EQ(sandbox::events(Op::Open, "class-input/event0/device/capabilities/key")[0].cmd &
                  O_ACCMODE,
              static_cast<unsigned>(O_RDONLY));
}

// Where a bitmap cannot be read or makes no sense, the node is opened as if sysfs were not there,
// and nothing is said.
TEST_F(InputLookup, UnreadableOrStrangeBitmapsFallBackToOpening)
{
    REQUIRE_EVDEV_IOCTL();
    const std::string caps = "class-input/event0/device/capabilities/key";
    struct Case {
        const char *label;
        std::function<void()> spoil;
        int code = KEY_POWER; // in the second word of either width
    };
    const auto text = [&](const char *t) { return [&caps, t] { sandbox::add_file(caps, t); }; };
    // Spoiled text whose low words, which hold the code, are well formed: no part of a text
    // that makes no sense is trusted.
    const Case cases[] = {
        {"refused read", [&] { sandbox::fail_read(caps, EACCES); }},
        {"empty", text("")},
        {"a newline alone", text("\n")},
        {"not hex", text("zz 0\n")},
        {"a word too long", text("10000000000000000 0\n")},
        {"high words not hex", text("zz 0\n"), KEY_ESC},
        {"a high word too long", text("10000000000000000 0\n"), KEY_ESC},
        {"two blanks", text("1  0\n"), KEY_ESC},
        {"a trailing blank", text("0 \n"), KEY_ESC},
        {"a leading blank", text(" 0\n"), KEY_ESC},
        {"two newlines", text("0\n\n"), KEY_ESC},
        {"a tab", text("1\t0\n"), KEY_ESC},
        {"a NUL", [&] { sandbox::add_file(caps, std::string("1\0 0\n", 5)); }, KEY_ESC},
    };
    for (const Case &k : cases) {
        SCOPED_TRACE(k.label);
        sandbox::reset();
        sandbox::set_input_bit("event0", EV_KEY, k.code);
        k.spoil();
        EXPECT_EQ(lookup(EV_KEY, k.code), 0);
        EXPECT_STREQ(path_, "/dev/input/event0");
        expect_touched("event0", 1);
    }
}

// EVIOCGBIT has the last word: a published bit the node does not report finds nothing.
TEST_F(InputLookup, TheNodesOwnAnswerDecides)
{
    REQUIRE_EVDEV_IOCTL();
    sandbox::set_input_bit("event0", EV_KEY, KEY_VOLUMEUP);
    sandbox::add_file("class-input/event0/device/capabilities/key",
                      "ffffffffffffffff ffffffffffffffff\n");
    EXPECT_EQ(lookup(EV_KEY, KEY_POWER), -1);
    expect_touched("event0", 1);
}

// The files' words are the reader's unsigned longs, most significant first, with leading zero
// words left out: a bit is found in its word, counted from the end.
TEST_F(InputLookup, PublishedWordsAreCountedFromTheEnd)
{
    REQUIRE_EVDEV_IOCTL();
    for (const int code : {0, 1, 63, 64, 127, 128, 700, 767}) {
        SCOPED_TRACE(code);
        sandbox::reset();
        sandbox::set_input_bit("event0", EV_KEY, code == 0 ? 1 : code - 1);
        sandbox::set_input_bit("event1", EV_KEY, code);
        EXPECT_EQ(lookup(EV_KEY, code), 0);
        EXPECT_STREQ(path_, "/dev/input/event1");
        EXPECT_EQ(sandbox::counts("input/event0").opens, 0);
        // A code above every published word is not there either.
        if (code < 700) {
            EXPECT_EQ(lookup(EV_KEY, 700), -1);
            EXPECT_EQ(sandbox::counts("input/event1").opens, 1);
        }
    }
}

TEST_F(InputLookup, OtherEntriesAreNeverOpened)
{
    REQUIRE_EVDEV_IOCTL();
    // Names sharing only part of the prefix ("e", "even") count as others.
    const char *const others[] = {"by-path", "mouse0", "js0", "mice", "evdev0", "even7"};
    for (const char *n : others) {
        sandbox::InputNode node;
        node.name = n;
        node.directory = std::string(n) == "by-path";
        node.bits[EV_KEY] = std::vector<uint8_t>(96, 0xff);
        sandbox::add_input_node(node);
    }
    // Any name that begins with "event" is tried; this one is listed before event5.
    sandbox::InputNode unpublished{"event-x", false, 0, 0, {}};
    unpublished.capabilities = false; // else its bitmap would keep it closed
    sandbox::add_input_node(unpublished);
    sandbox::set_input_bit("event5", EV_KEY, KEY_POWER);
    EXPECT_EQ(lookup(EV_KEY, KEY_POWER), 0);
    EXPECT_STREQ(path_, "/dev/input/event5");
    for (const char *n : others)
        EXPECT_EQ(sandbox::counts(std::string("input/") + n).opens, 0) << n;
    expect_touched("event-x", 1);
}

struct BitCase {
    const char *label;
    int type;
    int set_type;
    int set_code;
    int code;
    bool found;
};

// Each case twice: with the node's bitmaps published in sysfs, and without them, when the node
// is opened whatever it reports (the stack is dirtied below the lookup either way).
class Bits : public InputLookup, public ::testing::WithParamInterface<std::tuple<BitCase, bool>> {};

TEST_P(Bits, TestsExactlyTheCodesBitOfTheTypesBitmap)
{
    REQUIRE_EVDEV_IOCTL();
    const auto [c, published] = GetParam();
    sandbox::InputNode node{"event0", false, 0, 0, {}};
    node.capabilities = published;
    sandbox::add_input_node(node);
    sandbox::set_input_bit("event0", c.set_type, c.set_code);
    EXPECT_EQ(lookup(c.type, c.code), c.found ? 0 : -1);
    if (c.found) {
        EXPECT_STREQ(path_, "/dev/input/event0");
    }
    // Types without a bitmap file (31 here) leave the node to be asked.
    const bool asked = !published || c.found || c.type == 31;
    const auto ioctls = sandbox::events(Op::Ioctl, "input/event0");
    ASSERT_EQ(ioctls.size(), asked ? 1u : 0u);
    if (asked) {
        EXPECT_EQ(ioctls[0].cmd, static_cast<unsigned>(EVIOCGBIT(c.type, 96)));
    }
}

INSTANTIATE_TEST_SUITE_P(
    Table, Bits,
    ::testing::Combine(
        ::testing::Values(BitCase{"Code0", EV_KEY, EV_KEY, 0, 0, true},
                          BitCase{"Code767", EV_KEY, EV_KEY, 767, 767, true},
                          BitCase{"Code766IsNot767", EV_KEY, EV_KEY, 766, 767, false},
                          BitCase{"Code1IsNot0", EV_KEY, EV_KEY, 1, 0, false},
                          BitCase{"Code8IsByte1Bit0", EV_KEY, EV_KEY, 8, 8, true},
                          BitCase{"SwitchLid", EV_SW, EV_SW, SW_LID, SW_LID, true},
                          BitCase{"KeyBitIsNotASwitch", EV_SW, EV_KEY, SW_LID, SW_LID, false},
                          BitCase{"EventTypes", 0, 0, EV_KEY, EV_KEY, true},
                          // evdev answers a switch query with 8 bytes: code 100 is beyond them.
                          BitCase{"SwitchBeyondTheAnswer", EV_SW, EV_SW, 100, 100, false},
                          BitCase{"EventTypeBeyondTheAnswer", 0, 0, 200, 200, false},
                          // evdev refuses a type it has no bitmap for.
                          BitCase{"Type31Refused", 31, 31, 100, 100, false}),
        ::testing::Bool()),
    [](const auto &p) {
        return std::string(std::get<0>(p.param).label) +
               (std::get<1>(p.param) ? "Published" : "Unpublished");
    });

// The sandbox's nodes answer EVIOCGBIT as evdev does: as many bytes as the type's bitmap has
// (whole longs of its range), the count as the result, nothing written past it; EINVAL for a
// type without a bitmap.
TEST_F(InputLookup, NodesAnswerWithTheBytesOfTheTypesBitmap)
{
    REQUIRE_EVDEV_IOCTL();
    sandbox::InputNode node{"event0", false, 0, 0, {}};
    for (const auto &c : evdev::kBitmapLengths)
        node.bits[c.type] = std::vector<uint8_t>(96, 0xa5);
    sandbox::add_input_node(node);
    const int fd = open("/dev/input/event0", O_RDONLY | O_CLOEXEC);
    ASSERT_GE(fd, 0) << strerror(errno);
    evdev::expect_answer_lengths(fd, 0xa5);
    close(fd);
}

TEST_F(InputLookup, NodesThatFailAreSkippedSilently)
{
    REQUIRE_EVDEV_IOCTL();
    sandbox::InputNode refused{"event0", false, EACCES, 0, {}};
    refused.bits[EV_KEY] = std::vector<uint8_t>(96, 0xff);
    sandbox::add_input_node(refused);
    sandbox::InputNode not_evdev{"event1", false, 0, ENOTTY, {}};
    not_evdev.capabilities = false;
    sandbox::add_input_node(not_evdev);
    sandbox::set_input_bit("event2", EV_KEY, KEY_POWER);
    EXPECT_EQ(lookup(EV_KEY, KEY_POWER), 0);
    EXPECT_STREQ(path_, "/dev/input/event2");
    EXPECT_EQ(sandbox::counts("input/event0").opens, 0);
    expect_touched("event1", 1); // its ioctl failed, and it was closed all the same
    EXPECT_EQ(sandbox::counts("input/event1").ioctls, 1);
}

TEST_F(InputLookup, ACallerThatMayOpenNoNodeGetsMinusOne)
{
    for (const char *n : {"event0", "event1", "event2"}) {
        sandbox::InputNode node{n, false, EACCES, 0, {}};
        node.bits[EV_KEY] = std::vector<uint8_t>(96, 0xff);
        sandbox::add_input_node(node);
    }
    EXPECT_EQ(lookup(EV_KEY, KEY_POWER), -1);
    EXPECT_EQ(sandbox::events(Op::Open, "input/event2").size(), 1u); // every node was tried
}

TEST_F(InputLookup, NodeVanishingMidScanIsSkipped)
{
    REQUIRE_EVDEV_IOCTL();
    sandbox::set_input_bit("event0", EV_KEY, KEY_POWER);
    sandbox::vanish("input/event0");
    sandbox::set_input_bit("event1", EV_KEY, KEY_POWER);
    EXPECT_EQ(lookup(EV_KEY, KEY_POWER), 0);
    EXPECT_STREQ(path_, "/dev/input/event1");
}

TEST_F(InputLookup, CutPathIsOpenedAsItStands)
{
    REQUIRE_EVDEV_IOCTL();
    // event12 is listed; event1 is there but not listed. A bound that cuts "event12" to "event1"
    // queries event1, and on a match returns its path.
    sandbox::set_input_bit("event12", EV_KEY, KEY_VOLUMEDOWN);
    sandbox::set_input_bit("event1", EV_KEY, KEY_POWER);
    sandbox::hide("input/event1");
    const auto cut = static_cast<int32_t>(strlen("/dev/input/event1") + 1);
    EXPECT_EQ(lookup(EV_KEY, KEY_POWER, cut), 0);
    EXPECT_STREQ(path_, "/dev/input/event1");
    EXPECT_EQ(sandbox::counts("input/event12").opens, 0);
    expect_touched("event1", 1);

    // A bound that cuts it to a name nothing answers to skips the entry.
    EXPECT_EQ(lookup(EV_KEY, KEY_VOLUMEDOWN, cut - 2), -1);
    EXPECT_STREQ(path_, "/dev/input/even");
}

TEST_F(InputLookup, SizeOneOpensNothing)
{
    sandbox::set_input_bit("event0", EV_KEY, KEY_POWER);
    EXPECT_EQ(lookup(EV_KEY, KEY_POWER, 1), -1);
    EXPECT_STREQ(path_, "");
    EXPECT_EQ(sandbox::counts("input/event0").opens, 0);
}

TEST_F(InputLookup, NoDevInputAtAll)
{
    sandbox::set_input_bit("event0", EV_KEY, KEY_POWER);
    sandbox::remove_dev_input();
    EXPECT_EQ(lookup(EV_KEY, KEY_POWER), -1);
    EXPECT_STREQ(path_, kUntouched);
}

TEST_F(InputLookup, EmptyDevInputFindsNothing)
{
    EXPECT_EQ(lookup(EV_KEY, KEY_POWER), -1);
    EXPECT_STREQ(path_, kUntouched);
}

struct BadInput {
    const char *label;
    int32_t type;
    int32_t code;
    int32_t size;
};

class OutOfRange : public InputLookup, public ::testing::WithParamInterface<BadInput> {};

TEST_P(OutOfRange, IsMinusOneAtOnceTouchingNothing)
{
    const BadInput c = GetParam();
    sandbox::InputNode node{"event0", false, 0, 0, {}};
    for (int t = 0; t < 32; t++)
        node.bits[t] = std::vector<uint8_t>(96, 0xff);
    sandbox::add_input_node(node);
    EXPECT_EQ(lookup(c.type, c.code, c.size), -1);
    EXPECT_STREQ(path_, kUntouched);
    EXPECT_TRUE(sandbox::events().empty());
}

INSTANTIATE_TEST_SUITE_P(
    Table, OutOfRange,
    ::testing::Values(BadInput{"CodeMinus1", EV_KEY, -1, 64}, BadInput{"Code768", EV_KEY, 768, 64},
                      BadInput{"CodeMax", EV_KEY, INT32_MAX, 64}, BadInput{"TypeMinus1", -1, 0, 64},
                      BadInput{"Type32", 32, 0, 64}, BadInput{"TypeMin", INT32_MIN, 0, 64},
                      BadInput{"Size0", EV_KEY, 0, 0}, BadInput{"SizeMinus1", EV_KEY, 0, -1},
                      BadInput{"SizeMin", EV_KEY, 0, INT32_MIN}),
    [](const auto &p) { return std::string(p.param.label); });

} // namespace

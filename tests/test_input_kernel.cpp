// The input lookup against the kernel's own evdev: real devices made through /dev/uinput with
// libevdev, found under the kernel's /dev/input (devtmpfs), with the kernel's answers, lengths
// and permission checks. Machines whose kernel has no uinput skip these; scripts/vm-test runs
// them on Debian's kernel under qemu-system, with PLINTH_REQUIRE_UINPUT set so that they cannot
// skip there, and without the sandbox, whose /dev/input would hide the kernel's.

#include <cerrno>
#include <cstring>
#include <dirent.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <libevdev/libevdev-uinput.h>
#include <libevdev/libevdev.h>
#include <linux/input.h>
#include <memory>
#include <sched.h>
#include <string>
#include <sys/ioctl.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>
#include <utility>
#include <vector>

#include "plinth.h"
#include "support/evdev.h"
#include "support/helpers.h"
#include "support/sandbox.h"

namespace {

using helpers::read_file;

struct Device {
    libevdev *dev = nullptr;
    libevdev_uinput *ui = nullptr;
    std::string node;
};

class KernelInput : public ::testing::Test {
  protected:
    void SetUp() override { REQUIRE_KERNEL_INPUT(); }
    void TearDown() override
    {
        for (Device &d : devices_) {
            libevdev_uinput_destroy(d.ui);
            libevdev_free(d.dev);
        }
    }

    // A device with the given (type, code) pairs enabled.
    const Device &make(const char *name, const std::vector<std::pair<int, int>> &codes)
    {
        Device d;
        d.dev = libevdev_new();
        libevdev_set_name(d.dev, name);
        const input_absinfo abs = {0, 0, 100, 0, 0, 1};
        for (const auto &[type, code] : codes) {
            libevdev_enable_event_type(d.dev, static_cast<unsigned>(type));
            libevdev_enable_event_code(d.dev, static_cast<unsigned>(type),
                                       static_cast<unsigned>(code),
                                       type == EV_ABS ? &abs : nullptr);
        }
        const int rc =
            libevdev_uinput_create_from_device(d.dev, LIBEVDEV_UINPUT_OPEN_MANAGED, &d.ui);
        EXPECT_EQ(rc, 0) << name << ": " << strerror(-rc);
        if (rc == 0 && libevdev_uinput_get_devnode(d.ui) != nullptr)
            d.node = libevdev_uinput_get_devnode(d.ui);
        EXPECT_FALSE(d.node.empty()) << name << ": no /dev/input node";
        devices_.push_back(d);
        return devices_.back();
    }

    std::string lookup(int type, int code)
    {
        char path[64] = "untouched";
        if (input_dev_path_by_keycode(type, code, path, sizeof(path)) != 0)
            return "(none)";
        return path;
    }

    std::vector<Device> devices_;
};

TEST_F(KernelInput, EachDeviceIsFoundByItsOwnCode)
{
    const std::string power = make("plinth power button", {{EV_KEY, KEY_POWER}}).node;
    const std::string lid = make("plinth lid", {{EV_SW, SW_LID}}).node;
    const std::string last = make("plinth last key", {{EV_KEY, KEY_MAX}}).node;
    const std::string low = make("plinth low keys", {{EV_KEY, KEY_ESC}, {EV_KEY, KEY_1}}).node;
    ASSERT_FALSE(HasFailure());
    const struct {
        int type, code;
        const std::string &want;
    } cases[] = {
        {EV_KEY, KEY_POWER, power}, {EV_SW, SW_LID, lid}, {EV_KEY, KEY_MAX, last},
        {EV_KEY, KEY_ESC, low},     {EV_KEY, KEY_1, low}, {0, EV_SW, lid},
    };
    for (const auto &c : cases)
        EXPECT_EQ(lookup(c.type, c.code), c.want) << c.type << "/" << c.code;
    // Codes nobody reports: one no device has, and one beyond a switch bitmap's 8 bytes.
    EXPECT_EQ(lookup(EV_KEY, KEY_VOLUMEUP), "(none)");
    EXPECT_EQ(lookup(EV_SW, 100), "(none)");
    // A type evdev keeps no bitmap for is refused by every node.
    EXPECT_EQ(lookup(EV_REP, 0), "(none)");
}

// KEY_RESERVED (code 0) is cleared by the kernel when a device registers: no device reports it,
// whatever it asked for.
TEST_F(KernelInput, KeyReservedIsNeverReported)
{
    make("plinth reserved", {{EV_KEY, KEY_RESERVED}, {EV_KEY, KEY_A}});
    ASSERT_FALSE(HasFailure());
    EXPECT_EQ(lookup(EV_KEY, KEY_RESERVED), "(none)");
    EXPECT_NE(lookup(EV_KEY, KEY_A), "(none)");
}

// The lengths the sandbox answers with are the kernel's.
TEST_F(KernelInput, AnswersCarryTheTypesBitmapLength)
{
    const Device &d = make("plinth lengths", {{EV_KEY, KEY_POWER}, {EV_SW, SW_LID}});
    ASSERT_FALSE(HasFailure());
    const int fd = open(d.node.c_str(), O_RDONLY | O_CLOEXEC);
    ASSERT_GE(fd, 0) << d.node << ": " << strerror(errno);
    evdev::expect_answer_lengths(fd);
    close(fd);
}

// The kernel's own permission checks: a node the caller may not open is passed over.
TEST_F(KernelInput, NodesTheCallerCannotOpenArePassedOver)
{
    const std::string older = make("plinth power readable", {{EV_KEY, KEY_POWER}}).node;
    const std::string newer = make("plinth power locked", {{EV_KEY, KEY_POWER}}).node;
    ASSERT_FALSE(HasFailure());
    ASSERT_EQ(chmod(older.c_str(), 0644), 0);
    ASSERT_EQ(chmod(newer.c_str(), 0600), 0);
    EXPECT_EQ(lookup(EV_KEY, KEY_POWER), newer) << "root opens both; the newest is listed first";

    int out[2];
    ASSERT_EQ(pipe(out), 0);
    const pid_t pid = fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
        // No threads run in this test process, so the child may call the library.
        if (setgid(65534) != 0 || setuid(65534) != 0)
            _exit(3);
        char path[64] = "";
        const int rc = input_dev_path_by_keycode(EV_KEY, KEY_POWER, path, sizeof(path));
        (void)!write(out[1], path, strlen(path));
        _exit(rc == 0 ? 0 : 1);
    }
    close(out[1]);
    char got[64] = "";
    (void)!read(out[0], got, sizeof(got) - 1);
    close(out[0]);
    int status = 0;
    waitpid(pid, &status, 0);
    ASSERT_TRUE(WIFEXITED(status));
    EXPECT_EQ(WEXITSTATUS(status), 0);
    EXPECT_EQ(std::string(got), older) << "as nobody, the locked node must be passed over";
}

// Devices of every type that has a bitmap file, the key bitmap's highest word among them.
const std::vector<std::pair<int, int>> kEveryType = {
    {EV_KEY, KEY_MAX},   {EV_KEY, KEY_POWER}, {EV_SW, SW_LID},    {EV_SW, SW_MAX},
    {EV_LED, LED_CAPSL}, {EV_SND, SND_BELL},  {EV_MSC, MSC_SCAN}, {EV_REL, REL_WHEEL},
    {EV_ABS, ABS_X},     {EV_ABS, ABS_MAX},
};

// What sysfs publishes for each event node is that node's EVIOCGBIT answer, written the way the
// sandbox writes it: the sandbox's capability files are held against the kernel's here.
TEST_F(KernelInput, PublishedBitmapsAreTheNodesAnswers)
{
    for (size_t i = 0; i < kEveryType.size(); i++)
        make(("plinth caps " + std::to_string(i)).c_str(), {kEveryType[i]});
    make("plinth caps all", kEveryType);
    ASSERT_FALSE(HasFailure());
    int nodes = 0;
    DIR *d = opendir("/dev/input");
    ASSERT_NE(d, nullptr);
    while (const dirent *de = readdir(d)) {
        const std::string name = de->d_name;
        if (name.compare(0, 5, "event") != 0)
            continue;
        const int fd = open(("/dev/input/" + name).c_str(), O_RDONLY | O_CLOEXEC);
        ASSERT_GE(fd, 0) << name << ": " << strerror(errno);
        nodes++;
        for (const auto &[type, file] : sandbox::kCapabilityFiles) {
            std::vector<uint8_t> answer(96);
            const int n = ioctl(fd, EVIOCGBIT(type, 96), answer.data());
            ASSERT_GT(n, 0) << name << " type " << type;
            answer.resize(static_cast<size_t>(n));
            EXPECT_EQ(read_file("/sys/class/input/" + name + "/device/capabilities/" + file),
                      sandbox::capability_text(answer))
                << name << ": " << file;
        }
        close(fd);
    }
    closedir(d);
    EXPECT_GE(nodes, static_cast<int>(kEveryType.size()) + 1);
}

// On real devices, reading the bitmaps first finds exactly what opening every node finds: the
// same lookups are made by a child that sees an empty /sys/class/input, where no bitmap can be
// read and every node is opened.
TEST_F(KernelInput, TheBitmapsFindWhatOpeningEveryNodeFinds)
{
    for (size_t i = 0; i < kEveryType.size(); i++)
        make(("plinth agree " + std::to_string(i)).c_str(), {kEveryType[i]});
    make("plinth agree all", kEveryType);
    make("plinth agree power", {{EV_KEY, KEY_POWER}});
    ASSERT_FALSE(HasFailure());
    std::vector<std::pair<int, int>> queries = kEveryType;
    const std::vector<std::pair<int, int>> more = {
        {EV_KEY, KEY_VOLUMEUP},
        {EV_KEY, KEY_RESERVED},
        {EV_SW, 100},
        {EV_REP, 0},
        {0, EV_KEY},
        {0, EV_SW},
        {0, EV_FF},
        {EV_FF, 0x50},
        {EV_ABS, ABS_Y},
        {EV_LED, LED_MAX},
    };
    queries.insert(queries.end(), more.begin(), more.end());
    std::string published;
    for (const auto &[type, code] : queries)
        published += lookup(type, code) + "\n";

    int out[2];
    ASSERT_EQ(pipe(out), 0);
    const pid_t pid = fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
        // No threads run in this test process, so the child may call the library.
        if (unshare(CLONE_NEWNS) != 0 ||
            mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) ||
            mount("tmpfs", "/sys/class/input", "tmpfs", 0, nullptr) != 0)
            _exit(3);
        std::string opened;
        for (const auto &[type, code] : queries)
            opened += lookup(type, code) + "\n";
        (void)!write(out[1], opened.data(), opened.size());
        _exit(0);
    }
    close(out[1]);
    std::string opened;
    char buf[512];
    for (ssize_t n; (n = read(out[0], buf, sizeof(buf))) > 0;)
        opened.append(buf, static_cast<size_t>(n));
    close(out[0]);
    int status = 0;
    waitpid(pid, &status, 0);
    ASSERT_TRUE(WIFEXITED(status));
    ASSERT_EQ(WEXITSTATUS(status), 0) << "the child could not hide /sys/class/input";
    EXPECT_EQ(published, opened);
    EXPECT_NE(published.find("/dev/input/"), std::string::npos) << "nothing found at all";
}

#ifdef PLINTH_TOOL
TEST_F(KernelInput, TheToolFindsTheLid)
{
    const std::string lid = make("plinth tool lid", {{EV_SW, SW_LID}}).node;
    ASSERT_FALSE(HasFailure());
    const std::string cmd = std::string(PLINTH_TOOL) + " input EV_SW SW_LID";
    FILE *p = popen(cmd.c_str(), "r");
    ASSERT_NE(p, nullptr);
    char line[128] = "";
    const bool got = fgets(line, sizeof(line), p) != nullptr;
    EXPECT_EQ(pclose(p), 0);
    ASSERT_TRUE(got);
    EXPECT_EQ(std::string(line), lid + "\n");
}
#endif

} // namespace

// Finding a device directory by an attribute: on trees built like sysfs (class entries that are
// symbolic links to device folders), on the sandbox's file system where reads can fail, and once
// on the machine's real /sys.

#include <cerrno>
#include <climits>
#include <cstring>
#include <dirent.h>
#include <fcntl.h>
#include <fstream>
#include <gtest/gtest.h>
#include <string>
#include <sys/stat.h>
#include <unistd.h>
#include <vector>

#include "plinth.h"
#include "support/helpers.h"
#include "support/log_capture.h"
#include "support/sandbox.h"

using helpers::open_fds;
using log_capture::Line;

namespace {

// Checks the device lookup's return code, the path it leaves in the caller's buffer, the log lines
// it writes and the descriptors it opens. A test first builds its devices, then calls lookup(),
// which passes the fixture's path_ buffer and compares the open descriptors from before and after.
// SetUp clears the captured log and fills path_ with a marker, so an untouched buffer can be told
// from a written one. The later fixture swaps the temporary tree for the sandbox, where a test can
// make a read fail or an entry vanish.
constexpr char kUntouched[] = "untouched";

// A class folder "<root>/class" whose entries link to "<root>/devices/<name>".
class SysfsTree : public ::testing::Test {
  protected:
    void SetUp() override
    {
        log_capture::clear();
        // mkdtemp replaces the X's in place, so the template has to be a writable array and not a
        // pointer to a literal.
        char tmpl[] = "/tmp/plinth-sysfs.XXXXXX";
        ASSERT_NE(mkdtemp(tmpl), nullptr);
        root_ = tmpl;
        ASSERT_EQ(mkdir((root_ + "/class").c_str(), 0755), 0);
        ASSERT_EQ(mkdir((root_ + "/devices").c_str(), 0755), 0);
        strcpy(path_, kUntouched);
    }
    void TearDown() override
    {
        // rm removes symbolic links themselves without following them, so one command clears both
        // the links and the device folders.
        const std::string cmd = "rm -rf '" + root_ + "'";
        EXPECT_EQ(system(cmd.c_str()), 0);
    }

    // A device with attribute files; linked from the class folder, or a plain folder in it.
    void device(const std::string &name,
                const std::vector<std::pair<std::string, std::string>> &attrs, bool linked = true)
    {
        // Linked, "lo" is created as root_/devices/lo and reached through a link; otherwise it is
        // the folder root_/class/lo itself.
        const std::string dev = (linked ? root_ + "/devices/" : cls() + "/") + name;
        ASSERT_EQ(mkdir(dev.c_str(), 0755), 0);
        // Each stream is a temporary that closes at the end of its statement, so the content is in
        // the file before a lookup reads it.
        for (const auto &[attr, content] : attrs)
            std::ofstream(dev + "/" + attr) << content;
        if (linked) {
            // The target is relative to the folder holding the link: from root_/class,
            // "../devices/lo" leads to root_/devices/lo.
            ASSERT_EQ(symlink(("../devices/" + name).c_str(), (cls() + "/" + name).c_str()), 0);
        }
    }
    void file(const std::string &name) { std::ofstream(cls() + "/" + name) << "772\n"; }

    std::string cls() const { return root_ + "/class"; }

    // The lookup, with the descriptor table checked around it.
    int32_t lookup(const char *attr, const char *value, const std::string &dir,
                   int32_t size = sizeof(path_))
    {
        // The comparison covers the whole process, so a descriptor opened elsewhere during the
        // call would fail it too.
        const auto before = open_fds();
        const int32_t rc = dev_phys_path_by_attr(attr, value, dir.c_str(), path_, size);
        EXPECT_EQ(open_fds(), before) << "a descriptor leaked";
        return rc;
    }

    // Entry names in the order the directory delivers them.
    std::vector<std::string> delivery_order()
    {
        // The file system chooses the readdir order, so tests derive their expected results from
        // this list instead of assuming sorted names. The folder must not change between this call
        // and the lookup.
        std::vector<std::string> names;
        DIR *d = opendir(cls().c_str());
        while (const dirent *de = readdir(d))
            if (de->d_name[0] != '.')
                names.push_back(de->d_name);
        closedir(d);
        return names;
    }

    static std::vector<Line> lines() { return log_capture::lines("plinth"); }

    std::string root_;
    // Has to stay an array: lookup() takes its default size, 256, from sizeof.
    char path_[256];
};

// The content is a std::string with its own length because one case carries a NUL byte in the
// middle.
struct MatchCase {
    const char *label;
    std::string content;
    std::string value;
    bool matches;
};

class Contents : public SysfsTree, public ::testing::WithParamInterface<MatchCase> {};

TEST_P(Contents, MatchOnTheBeginningOfTheFirst31Bytes)
{
    const MatchCase c = GetParam();
    device("dev0", {{"type", c.content}});
    const int32_t rc = lookup("type", c.value.c_str(), cls());
    if (c.matches) {
        EXPECT_EQ(rc, 0);
        EXPECT_EQ(std::string(path_), cls() + "/dev0/");
    } else {
        // The last comparison's result, whose sign follows the first differing byte.
        const std::string read = c.content.substr(0, 31);
        // "771\n" against "772" differs at the third byte, '1' below '2', so both results must be
        // negative. Only the sign is compared, since strncmp does not fix the magnitude.
        const int want = strncmp(read.c_str(), c.value.c_str(), c.value.size());
        EXPECT_NE(rc, 0);
        EXPECT_EQ(rc < 0, want < 0);
    }
    EXPECT_TRUE(lines().empty());
}

// The two long values sit on either side of the limit: 31 bytes of 'v' equal what is read, while
// the 32nd byte of the longer value meets the terminator. The literal holding a NUL is split
// because "\072" would be read as one octal escape.
INSTANTIATE_TEST_SUITE_P(
    Table, Contents,
    ::testing::Values(MatchCase{"TrailingNewline", "772\n", "772", true},
                      MatchCase{"NoNewline", "772", "772", true},
                      MatchCase{"LongerContent", "7720 and more", "772", true},
                      MatchCase{"Different", "1\n", "772", false},
                      MatchCase{"Smaller", "771\n", "772", false},
                      MatchCase{"ValueLongerThanContent", "77", "772", false},
                      MatchCase{"Value31", std::string(40, 'v'), std::string(31, 'v'), true},
                      MatchCase{"Value32NeverMatches", std::string(40, 'v'), std::string(32, 'v'),
                                false},
                      MatchCase{"EmptyValueMatchesAnything", "whatever", "", true},
                      MatchCase{"EmptyValueMatchesEmptyFile", "", "", true},
                      MatchCase{"NulInContentEndsComparison",
                                std::string("7\0"
                                            "72",
                                            4),
                                "772", false}),
    [](const auto &p) { return std::string(p.param.label); });

TEST_F(SysfsTree, FirstDeliveredMatchWinsAmongLinksAndFolders)
{
    device("eth0", {{"type", "1\n"}});
    device("lo", {{"type", "772\n"}});
    device("lo2", {{"type", "772\n"}}, false);
    device("wlan0", {{"type", "1\n"}}, false);
    std::string first;
    // Both lo and lo2 match, one a link and one a folder, so whichever is delivered first is the
    // expected winner.
    for (const std::string &n : delivery_order())
        if (first.empty() && (n == "lo" || n == "lo2"))
            first = n;
    EXPECT_EQ(lookup("type", "772", cls()), 0);
    EXPECT_EQ(std::string(path_), cls() + "/" + first + "/");
}

TEST_F(SysfsTree, OnlyFilesAndDotNamesFindNothingAndTouchNothing)
{
    file("regular");
    // Its attribute holds the wanted value, so the lookup would return 0 if it did not pass over
    // names that begin with a dot.
    device(".hidden", {{"type", "772\n"}}, false);
    EXPECT_EQ(lookup("type", "772", cls()), 1);
    EXPECT_STREQ(path_, kUntouched);
    EXPECT_TRUE(lines().empty());
}

TEST_F(SysfsTree, MissingAttributeIsLoggedWithItsFullPathAndSkipped)
{
    device("bare", {{"other", "x"}});
    device("eth0", {{"type", "1\n"}});
    // The entry without the attribute makes no comparison, so the result is the same whichever of
    // the two is delivered first.
    EXPECT_LT(lookup("type", "772", cls()), 0); // eth0 was still read and compared
    EXPECT_EQ(lines(), (std::vector<Line>{
                           {ANDROID_LOG_ERROR, "plinth",
                            "dev_phys_path_by_attr: Unable to open '" + cls() + "/bare/type'"}}));
}

TEST_F(SysfsTree, EmptyAttrNamesTheEntryFolderWhichCannotBeRead)
{
    device("a", {{"type", "772"}});
    device("b", {{"type", "772"}});
    // A directory can be opened for reading but read() on it fails, hence "Unable to read" for
    // both entries. With no comparison made, the result is 1.
    EXPECT_EQ(lookup("", "772", cls()), 1);
    std::vector<Line> want;
    for (const std::string &n : delivery_order())
        want.push_back({ANDROID_LOG_ERROR, "plinth",
                        "dev_phys_path_by_attr: Unable to read '" + cls() + "/" + n + "/'"});
    EXPECT_EQ(lines(), want);
}

TEST_F(SysfsTree, TrailingSlashInDirIsDoubled)
{
    device("lo", {{"type", "772\n"}});
    EXPECT_EQ(lookup("type", "772", cls() + "/"), 0);
    EXPECT_EQ(std::string(path_), cls() + "//lo/");
}

TEST_F(SysfsTree, PathsMustFitWhole)
{
    device("lo", {{"type", "772\n"}});
    const std::string attr_path = cls() + "/lo/type";
    // The buffer must take the whole attribute path and its terminator, though the path returned
    // is four bytes shorter, without "type".
    const auto fit = static_cast<int32_t>(attr_path.size() + 1);

    EXPECT_EQ(lookup("type", "772", cls(), fit), 0);
    EXPECT_EQ(std::string(path_), cls() + "/lo/");

    // The first size lacks room just for the terminator. Negative sizes are tried because one
    // converted to an unsigned type would turn into a huge limit.
    for (const int32_t size : {fit - 1, 1, 0, -1, INT32_MIN}) {
        strcpy(path_, kUntouched);
        EXPECT_EQ(lookup("type", "772", cls(), size), 1) << size;
        if (size <= 0) {
            EXPECT_STREQ(path_, kUntouched) << size;
        }
    }
    EXPECT_TRUE(lines().empty());
}

TEST_F(SysfsTree, UnopenableDirIsMinusOneWithItsLine)
{
    const std::string missing = root_ + "/nope";
    // A mismatch can give a negative result as well, so the log line is what identifies this
    // failure.
    EXPECT_EQ(lookup("type", "772", missing), -1);
    EXPECT_STREQ(path_, kUntouched);
    EXPECT_EQ(lines(),
              (std::vector<Line>{{ANDROID_LOG_ERROR, "plinth",
                                  "dev_phys_path_by_attr: Unable to open '" + missing + "'"}}));
}

TEST_F(SysfsTree, FindsTheLoopbackInterfaceInTheRealSysfs)
{
    struct stat st;
    if (stat("/sys/class/net/lo/type", &st) != 0)
        GTEST_SKIP() << "this machine has no /sys/class/net/lo";
    EXPECT_EQ(lookup("type", "772", "/sys/class/net"), 0);
    const std::string p = path_;
    // Without four characters the subtraction below would wrap around and substr would throw.
    ASSERT_GE(p.size(), 4u);
    EXPECT_EQ(p.substr(p.size() - 4), "/lo/");
    EXPECT_EQ(p.rfind("/sys/class/net/", 0), 0u);
}

// On the sandbox's file system, which lists entries in name order and counts opens.
class SysfsFaults : public SysfsTree {
  protected:
    void SetUp() override
    {
        // The temporary tree is still made, as the inherited TearDown removes root_.
        SysfsTree::SetUp();
        REQUIRE_SANDBOX();
        sandbox::reset();
        sandbox::add_dir("class");
    }
    void dev(const std::string &name, const std::string &type)
    {
        sandbox::add_dir("class/" + name);
        sandbox::add_file("class/" + name + "/type", type);
    }
    // Sandbox calls take paths relative to its root, such as "class/dev0/type", while the lookup
    // needs this full path.
    std::string dir() const { return sandbox::root() + "/class"; }
};

TEST_F(SysfsFaults, SecondMatchIsNeverOpened)
{
    dev("dev0", "772\n");
    dev("dev1", "772\n");
    EXPECT_EQ(lookup("type", "772", dir()), 0);
    EXPECT_EQ(std::string(path_), dir() + "/dev0/");
    EXPECT_TRUE(
        helpers::eventually([] { return sandbox::counts("class/dev0/type").releases == 1; }));
    EXPECT_EQ(sandbox::counts("class/dev0/type").opens, 1);
    EXPECT_EQ(sandbox::counts("class/dev1/type").opens, 0);
    const auto reads = sandbox::events(sandbox::Op::Read, "class/dev0/type");
    // Stops the test here if the count is wrong, before reads[0] could index an empty vector.
    ASSERT_EQ(reads.size(), 1u);
    EXPECT_EQ(reads[0].cloexec, sandbox::Event::Cloexec::Yes);
}

TEST_F(SysfsFaults, FailedReadIsLoggedClosedAndSkipped)
{
    dev("dev0", "772\n");
    sandbox::fail_read("class/dev0/type", EIO);
    // Names come in order, so dev0's failure is met before this match.
    dev("dev1", "772\n");
    EXPECT_EQ(lookup("type", "772", dir()), 0);
    EXPECT_EQ(std::string(path_), dir() + "/dev1/");
    EXPECT_EQ(lines(), (std::vector<Line>{
                           {ANDROID_LOG_ERROR, "plinth",
                            "dev_phys_path_by_attr: Unable to read '" + dir() + "/dev0/type'"}}));
    EXPECT_TRUE(
        helpers::eventually([] { return sandbox::counts("class/dev0/type").releases == 1; }));
}

TEST_F(SysfsFaults, EntryVanishingMidScanIsLoggedAndSkipped)
{
    dev("dev0", "772\n");
    // dev0 is still met in the scan, but its attribute can no longer be opened.
    sandbox::vanish("class/dev0");
    dev("dev1", "1\n");
    const int32_t rc = lookup("type", "772", dir());
    EXPECT_LT(rc, 0); // the last comparison made: "1" sorts before "7"
    EXPECT_EQ(lines(), (std::vector<Line>{
                           {ANDROID_LOG_ERROR, "plinth",
                            "dev_phys_path_by_attr: Unable to open '" + dir() + "/dev0/type'"}}));
}

} // namespace

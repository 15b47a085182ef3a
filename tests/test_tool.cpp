// The plinth tool, run as a user runs it: a process, its output and its exit status. It runs in
// this test's mount namespace, so it sees the sandbox's /dev/input and /sys/power.

#include <cstring>
#include <fcntl.h>
#include <fstream>
#include <gtest/gtest.h>
#include <linux/input.h>
#include <spawn.h>
#include <sstream>
#include <string>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>
#include <vector>

#include "plinth.h"
#include "support/log_capture.h"
#include "support/sandbox.h"

// Runs the command line program in a child process and compares its exit status, standard output
// and standard error with what a user should see. plinth() starts the child, waits for it and
// hands back a ToolRun, so the sandbox state set up before the call is what the child meets, and
// its recorded events are read after it has ended. The fixtures build on one another: the base one
// skips under emulation, and the derived ones call its SetUp first and stop if it skipped. The
// tests expect status 0 for success, 1 when nothing is found or the system refuses, and 2 for a
// usage error.
extern char **environ;

namespace {

struct ToolRun {
    // The exit code, 128 plus the signal number if a signal ended the process, or -1 if it could
    // not be started. A tool killed by signal 9 gives 137, so a crash cannot pass for one of the
    // expected codes 0, 1 and 2.
    int status;
    std::string out;
    std::string err;
};

std::string slurp(const std::string &path)
{
    std::ifstream f(path);
    std::stringstream ss;
    // If the file could not be opened nothing is inserted, and the result is an empty string, the
    // same as for an empty file.
    ss << f.rdbuf();
    return ss.str();
}

ToolRun plinth(const std::vector<std::string> &args)
{
    char dir[] = "/tmp/plinth-tool.XXXXXX";
    EXPECT_NE(mkdtemp(dir), nullptr);
    // The output goes to files and not pipes: the parent reads nothing until the child has ended,
    // and a full pipe would leave both waiting for each other.
    const std::string out = std::string(dir) + "/out", err = std::string(dir) + "/err";
    posix_spawn_file_actions_t fa;
    posix_spawn_file_actions_init(&fa);
    // These actions are carried out in the child, in the order they were added. An empty standard
    // input keeps the tool from waiting on a terminal.
    posix_spawn_file_actions_addopen(&fa, 0, "/dev/null", O_RDONLY, 0);
    posix_spawn_file_actions_addopen(&fa, 1, out.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    posix_spawn_file_actions_addopen(&fa, 2, err.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    // The first element is the program's own name, as main() expects, so the caller passes just
    // the arguments that follow it.
    std::vector<char *> argv{const_cast<char *>(PLINTH_TOOL)};
    for (const std::string &a : args)
        argv.push_back(const_cast<char *>(a.c_str()));
    // posix_spawn finds the end of the list by this null pointer.
    argv.push_back(nullptr);
    pid_t pid;
    ToolRun r{-1, {}, {}};
    // posix_spawn returns an error number directly and does not search PATH. On failure the status
    // keeps its initial -1.
    if (posix_spawn(&pid, PLINTH_TOOL, &fa, nullptr, argv.data(), environ) == 0) {
        int st = 0;
        waitpid(pid, &st, 0);
        // WEXITSTATUS has a meaning just for a normal exit, so WIFEXITED must be asked first.
        r.status = WIFEXITED(st) ? WEXITSTATUS(st) : 128 + WTERMSIG(st);
    }
    posix_spawn_file_actions_destroy(&fa);
    // Read after waitpid, when the child has written everything it is going to write.
    r.out = slurp(out);
    r.err = slurp(err);
    unlink(out.c_str());
    unlink(err.c_str());
    // rmdir takes an empty directory, so both files have to be unlinked before it.
    rmdir(dir);
    return r;
}

bool contains(const std::string &hay, const std::string &needle)
{
    return hay.find(needle) != std::string::npos;
}

std::string first_line(const std::string &s)
{
    // Without a newline find() returns npos, and substr then yields the whole string.
    return s.substr(0, s.find('\n'));
}

// Runs the tool as a process; an emulator running this test cannot start another foreign program.
class Tool : public ::testing::Test {
  protected:
    void SetUp() override
    {
        // The variable counts as set whatever its value, even an empty one. The skip leaves this
        // SetUp and keeps the test body from running, but a derived SetUp that called it carries
        // on unless it asks IsSkipped().
        if (getenv("PLINTH_EMULATED") != nullptr)
            GTEST_SKIP()
                << "under qemu-user the tool, a program of another architecture, cannot be "
                   "started from the test";
    }
};

TEST_F(Tool, HelpForTheToolAndEachCommand)
{
    const ToolRun top = plinth({"--help"});
    EXPECT_EQ(top.status, 0);
    for (const char *cmd : {"input", "device", "wake-lock", "wake-unlock", "demo"})
        EXPECT_TRUE(contains(top.out, cmd)) << cmd;
    for (const char *cmd : {"input", "device", "wake-lock", "wake-unlock", "demo"}) {
        const ToolRun r = plinth({cmd, "--help"});
        EXPECT_EQ(r.status, 0) << cmd;
        EXPECT_TRUE(contains(first_line(r.out), "usage: plinth ")) << cmd << r.out;
        // The trailing blank makes this match the whole command word, so "wake-lock" is not
        // satisfied by a longer name that starts the same way.
        EXPECT_TRUE(contains(r.out, std::string("plinth ") + cmd + " ")) << cmd << r.out;
        EXPECT_TRUE(r.err.empty()) << cmd;
    }
    // Each help's paragraphs wrap at word boundaries, as a greedy fill does: no line of a
    // paragraph ends before a word that would still have fitted on it. Indented lines (lists,
    // examples) and the usage line stand as they are.
    for (const char *cmd : {"", "input", "device", "wake-lock", "wake-unlock", "demo"}) {
        SCOPED_TRACE(cmd);
        // The empty string in the list stands for the tool's own help.
        const ToolRun r = *cmd != '\0' ? plinth({cmd, "--help"}) : plinth({"--help"});
        std::vector<std::string> lines;
        std::istringstream in(r.out);
        for (std::string l; std::getline(in, l);)
            lines.push_back(l);
        // The fill column is not known here, so the longest line of the output stands in for it.
        // An estimate that is too small makes the check milder and cannot fail a correct fill.
        size_t width = 0;
        for (const std::string &l : lines)
            width = std::max(width, l.size());
        // An empty line does not count as prose, so the last line of a paragraph, which may be
        // short, is not measured against the first word of the next one.
        const auto prose = [](const std::string &l) {
            return !l.empty() && l[0] != ' ' && l.rfind("usage:", 0) != 0;
        };
        // Written as i + 1 < size() because size() - 1 would wrap around for empty output.
        for (size_t i = 0; i + 1 < lines.size(); i++) {
            if (!prose(lines[i]) || !prose(lines[i + 1]))
                continue;
            const std::string next = lines[i + 1].substr(0, lines[i + 1].find(' '));
            // The 1 is the blank that would join the two. With a width of 80, a line of 70
            // followed by a 9-letter word gives 80 and fails, since the word would have fitted; a
            // 10-letter word gives 81 and passes.
            EXPECT_GT(lines[i].size() + 1 + next.size(), width)
                << "'" << next << "' would still fit after: " << lines[i];
        }
    }
    // The demo's help gives both limits of its duration, as its usage errors do.
    const ToolRun demo = plinth({"demo", "--help"});
    EXPECT_TRUE(contains(demo.out, "at least 300") && contains(demo.out, "at most 3600000"))
        << demo.out;
}

// The arguments leave out the program name, and the error is the text between "plinth: " and the
// line's end.
struct UsageCase {
    const char *label;
    std::vector<std::string> args;
    const char *error;
};

class Usage : public Tool, public ::testing::WithParamInterface<UsageCase> {};

TEST_P(Usage, IsExitStatusTwoWithOneLineAndAHint)
{
    const UsageCase c = GetParam();
    const ToolRun r = plinth(c.args);
    EXPECT_EQ(r.status, 2);
    // The command's own help, or the tool's when no command was understood.
    const std::string hint =
        c.args.empty() || c.args[0] == "blink" || c.args[0] == "--version" || c.args[0] == "--help"
            ? "Try 'plinth --help'.\n"
            : "Try 'plinth " + c.args[0] + " --help'.\n";
    // Comparing all of standard error, not a part of it, shows that nothing else was printed.
    EXPECT_EQ(r.err, std::string("plinth: ") + c.error + "\n" + hint);
    EXPECT_TRUE(r.out.empty());
}

// Range cases sit one past the limit: 32 and 0x20 follow 31, and 768 and 0x300 follow 767. The
// message quotes the argument as typed, not its converted value. The 20-digit number is too large
// for 64 bits and still has to be called out of range, not "not a number". The cases with a sign
// or a blank after "0x" matter because strtol, given just the part behind the prefix, would accept
// both.
INSTANTIATE_TEST_SUITE_P(
    Table, Usage,
    ::testing::Values(
        UsageCase{"NoCommand", {}, "a command is needed"},
        UsageCase{"UnknownCommand", {"blink"}, "unknown command 'blink'"},
        UsageCase{"InputArgs", {"input", "EV_KEY"}, "input takes TYPE and CODE"},
        UsageCase{"InputExtra",
                  {"input", "1", "1", "extra"},
                  "input takes TYPE and CODE, not also 'extra'"},
        UsageCase{
            "VersionExtra", {"--version", "extra"}, "--version takes no argument, not 'extra'"},
        UsageCase{"HelpExtra", {"--help", "extra"}, "--help takes no argument, not 'extra'"},
        UsageCase{"InputHelpExtra",
                  {"input", "--help", "extra"},
                  "--help takes no argument, not 'extra'"},
        UsageCase{"DemoExtraHelp", {"demo", "--fast", "-h"}, "-h takes no argument, not '--fast'"},
        UsageCase{"UnknownType", {"input", "EV_NOPE", "KEY_POWER"}, "unknown event type 'EV_NOPE'"},
        UsageCase{"UnknownCode",
                  {"input", "EV_KEY", "KEY_NOPE"},
                  "unknown code 'KEY_NOPE' for event type EV_KEY"},
        UsageCase{"UnknownCodeOfANumberedType",
                  {"input", "1", "abc"},
                  "unknown code 'abc' for event type 1"},
        UsageCase{"CodeOfAnotherType",
                  {"input", "EV_SW", "KEY_POWER"},
                  "unknown code 'KEY_POWER' for event type EV_SW"},
        UsageCase{"TypeOutOfRange", {"input", "32", "1"}, "event type '32' is out of range 0..31"},
        UsageCase{
            "HexTypeOutOfRange", {"input", "0x20", "1"}, "event type '0x20' is out of range 0..31"},
        UsageCase{"NegativeType", {"input", "-1", "1"}, "event type '-1' is out of range 0..31"},
        UsageCase{"HugeType",
                  {"input", "99999999999999999999", "1"},
                  "event type '99999999999999999999' is out of range 0..31"},
        UsageCase{"TypeNotANumber", {"input", "1x", "1"}, "event type '1x' is not a number"},
        UsageCase{"HexPrefixAlone", {"input", "0x", "1"}, "event type '0x' is not a number"},
        UsageCase{"HexWithASign", {"input", "0x-1", "1"}, "event type '0x-1' is not a number"},
        UsageCase{"HexWithABlank", {"input", "0x 1", "1"}, "event type '0x 1' is not a number"},
        UsageCase{"CodeOutOfRange",
                  {"input", "EV_KEY", "768"},
                  "event code '768' is out of range 0..767"},
        UsageCase{"HexCodeOutOfRange",
                  {"input", "EV_KEY", "0x300"},
                  "event code '0x300' is out of range 0..767"},
        UsageCase{
            "CodeNotANumber", {"input", "EV_KEY", "11.5"}, "event code '11.5' is not a number"},
        UsageCase{
            "DeviceArgs", {"device", "/sys/class/net", "type"}, "device takes DIR, ATTR and VALUE"},
        UsageCase{"DeviceEmptyValue",
                  {"device", "/sys/class/net", "type", ""},
                  "VALUE is empty: it would match any device"},
        UsageCase{"WakeArgs", {"wake-lock"}, "wake-lock takes NAME"},
        UsageCase{"WakeExtra", {"wake-lock", "a", "b c"}, "wake-lock takes NAME, not also 'b c'"},
        UsageCase{"DeviceExtra",
                  {"device", "/sys/class/net", "type", "772", "x"},
                  "device takes DIR, ATTR and VALUE, not also 'x'"},
        UsageCase{"WakeEmptyName", {"wake-lock", ""}, "wake-lock: NAME is empty"},
        UsageCase{"UnwakeEmptyName", {"wake-unlock", ""}, "wake-unlock: NAME is empty"},
        UsageCase{"DemoDurationNotANumber",
                  {"demo", "--duration", "abc"},
                  "duration (ms) 'abc' is not a number"},
        UsageCase{"DemoDurationTooShort",
                  {"demo", "--duration=299"},
                  "duration (ms) '299' is out of range 300..3600000"},
        UsageCase{"DemoDurationEmpty", {"demo", "--duration="}, "duration (ms) '' is not a number"},
        UsageCase{"DemoDurationMissing", {"demo", "--duration"}, "--duration needs a value (MS)"},
        UsageCase{"DemoArgument", {"demo", "--fast"}, "unknown argument '--fast'"}),
    [](const auto &p) { return std::string(p.param.label); });

TEST_F(Tool, VersionIsTheLibrarysOwn)
{
    const ToolRun r = plinth({"--version"});
    EXPECT_EQ(r.status, 0);
    // The expected text is the version string this test was compiled with, so a tool built with a
    // different one fails here.
    EXPECT_EQ(r.out, std::string("plinth ") + PLINTH_VERSION_STRING + "\n");
    EXPECT_TRUE(r.err.empty());
}

class ToolSandbox : public Tool {
  protected:
    void SetUp() override
    {
        Tool::SetUp();
        // A skip in the base SetUp returns from that function alone; without this check the code
        // below would still run.
        if (IsSkipped())
            return;
        REQUIRE_SANDBOX();
        sandbox::reset();
    }
    void TearDown() override
    {
        // TearDown runs after a skipped SetUp as well, when there may be no sandbox. Restoring
        // here undoes a test's remove_dev_input(), so that later tests find the directory again.
        if (sandbox::available())
            sandbox::restore_dev_input();
    }
};

TEST_F(ToolSandbox, InputFindsTheNodeByNamesOrNumbers)
{
    REQUIRE_EVDEV_IOCTL();
    // Three nodes with one capability apiece, so the path printed tells which type and code the
    // tool understood. KEY_POWER is 116 or 0x74 and KEY_VOLUMEUP is 115 or 0x73. Read as octal,
    // "0116" would be 78, which none of the nodes reports.
    sandbox::set_input_bit("event2", EV_KEY, KEY_VOLUMEUP);
    sandbox::set_input_bit("event3", EV_KEY, KEY_POWER);
    sandbox::set_input_bit("event4", EV_SW, SW_LID);
    const std::vector<std::pair<std::vector<std::string>, std::string>> cases = {
        {{"input", "EV_KEY", "KEY_POWER"}, "/dev/input/event3\n"},
        {{"input", "1", "116"}, "/dev/input/event3\n"},
        {{"input", "0x1", "0x74"}, "/dev/input/event3\n"},
        {{"input", "0X01", "0X74"}, "/dev/input/event3\n"},
        {{"input", "01", "0116"}, "/dev/input/event3\n"}, // a leading zero is still decimal
        {{"input", "EV_KEY", "0x73"}, "/dev/input/event2\n"},
        {{"input", "EV_SW", "SW_LID"}, "/dev/input/event4\n"},
        {{"input", "EV_KEY", "KEY_VOLUMEUP"}, "/dev/input/event2\n"},
    };
    for (const auto &[args, want] : cases) {
        const ToolRun r = plinth(args);
        EXPECT_EQ(r.status, 0) << args[2] << r.err;
        EXPECT_EQ(r.out, want) << args[2];
    }
}

TEST_F(ToolSandbox, InputReportsNothingFoundAndAMissingDevInput)
{
    // One node is present but has a different key, so the search has something to examine and
    // still ends without a match.
    sandbox::set_input_bit("event0", EV_KEY, KEY_VOLUMEUP);
    ToolRun r = plinth({"input", "EV_KEY", "KEY_POWER"});
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.err, "plinth: no input device that can be opened reports EV_KEY KEY_POWER\n");
    // The status stays 1 once the directory is gone; the message is what separates an unreadable
    // directory from a search without a match.
    sandbox::remove_dev_input();
    r = plinth({"input", "EV_KEY", "KEY_POWER"});
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.err, "plinth: cannot read /dev/input/: No such file or directory\n");
}

TEST_F(ToolSandbox, WakeLockAndUnlock)
{
    ToolRun r = plinth({"wake-lock", "tool"});
    EXPECT_EQ(r.status, 0) << r.err;
    // The lock belongs to its name and not to the process: the tool has already exited here, and a
    // second run can release it.
    EXPECT_EQ(sandbox::held_wake_locks(), std::set<std::string>{"tool"});
    r = plinth({"wake-unlock", "tool"});
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_TRUE(sandbox::held_wake_locks().empty());
}

// One report per failure, the tool's, with the system's reason; the library's line about the
// same file is not repeated.
TEST_F(ToolSandbox, WakeLockFailureSaysWhyOnce)
{
    const struct {
        const char *cmd, *file;
        int err;
    } cases[] = {
        {"wake-lock", "wake_lock", EACCES},
        {"wake-lock", "wake_lock", ENOENT},
        {"wake-unlock", "wake_unlock", EACCES},
        {"wake-unlock", "wake_unlock", ENOENT},
    };
    for (const auto &c : cases) {
        // Drops the fault set by the previous round, since two successive cases use the same file
        // with different errors.
        sandbox::reset();
        // The sandbox path "power/wake_lock" is what the child opens as /sys/power/wake_lock.
        sandbox::fail_open(std::string("power/") + c.file, c.err);
        const ToolRun r = plinth({c.cmd, "tool"});
        EXPECT_EQ(r.status, 1) << c.cmd;
        // The full comparison leaves no room for a second line about the same file.
        EXPECT_EQ(r.err, std::string("plinth: cannot open /sys/power/") + c.file + ": " +
                             strerror(c.err) + "\n")
            << c.cmd;
        EXPECT_TRUE(r.out.empty());
    }
}

TEST_F(ToolSandbox, DemoRunsTheQueueAndReleasesItsWakeLock)
{
    // Long enough that the blink has run twice before the ramp starts, at half the duration,
    // however late a loaded machine starts it: the ramp holds the worker for 200 ms.
    const ToolRun r = plinth({"demo", "--duration", "1500"});
    EXPECT_EQ(r.status, 0) << r.err;
    // Each text is looked for on its own, with no check of order or count, because timing decides
    // how the output interleaves.
    for (const char *want :
         {"queue 'lights' ALIVE", "blink    LED on", "blink    LED off",
          "already DELAYED and keeps its deadline", "pattern off: blink is IDLE",
          "ramp scheduled again while it runs: 0",
          // The ramp holds the worker 200 ms, so a slow line comes: the ramp's, or one before it
          // that a loaded machine stretched (the line is once a minute).
          "lights-worker W: worker: '", "' on 'lights' ran ", "\n  runs: ", "demo     counters: ",
          " holds (", "the queue now:\nwork queue 'lights': alive\n  flags: 0x1 wake-lock\n",
          "\n  pending: ", "\n  delayed: ", "cancel_work_sync returned: ramp finished and is IDLE",
          "wake lock 'lights' released: the worker is idle",
          "work_queue_kill(lights, sync) = 0: worker joined, queue DEAD",
          "scheduling on the stopped queue: -38"})
        EXPECT_TRUE(contains(r.out, want)) << want << "\n" << r.out;
    // The sandbox provides the wake lock files, so a failed open in this run would be unexpected.
    EXPECT_FALSE(contains(r.out, "Unable to open")) << r.out;
    EXPECT_FALSE(sandbox::writes("power/wake_lock").empty());
    // The worker lets the lock go each time it goes idle, and the demo waits for that before its
    // kill, however late a loaded machine lets the worker run. Should the worker take the lock
    // again later (a blink still in flight), a kill leaves it held, as documented: then the last
    // write is an acquire, made after a release.
    int last_lock = -1, last_unlock = -1, first_unlock_after_lock = -1;
    std::vector<sandbox::Event> writes;
    // Other operations are left out first, so that the positions compare the order of the writes
    // alone.
    for (const sandbox::Event &e : sandbox::events())
        if (e.op == sandbox::Op::Write)
            writes.push_back(e);
    for (int i = 0; i < static_cast<int>(writes.size()); i++) {
        if (writes[i].file == "power/wake_lock") {
            last_lock = i;
        } else if (writes[i].file == "power/wake_unlock") {
            last_unlock = i;
            // An unlock written before the first lock does not count, and once set the position is
            // kept.
            if (first_unlock_after_lock < 0 && last_lock >= 0)
                first_unlock_after_lock = i;
        }
    }
    EXPECT_GE(first_unlock_after_lock, 0) << "never released once it was taken";
    // A lock still held is accepted if the last write took it: lock, unlock, lock gives 2 for the
    // last lock and 1 for the last unlock.
    if (!sandbox::held_wake_locks().empty()) {
        EXPECT_GT(last_lock, last_unlock) << "held, though released after the last acquire";
    }
}

TEST_F(Tool, DemoGoesOnWithoutTheWakeLockFiles)
{
    // This test uses the plain fixture so that it also runs where there is no sandbox. With one,
    // both files are taken away first.
    if (sandbox::available()) {
        sandbox::reset();
        sandbox::vanish("power/wake_lock");
        sandbox::vanish("power/wake_unlock");
    }
    // 300 is the shortest duration the tool accepts, and the value is joined with "=" here, where
    // the other demo run passes it as a separate argument.
    const ToolRun r = plinth({"demo", "--duration=300"});
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_TRUE(contains(r.out, "no writable /sys/power/wake_lock here")) << r.out;
    EXPECT_TRUE(
        contains(r.out, "plinth E: power_wake_lock: Unable to open: '/sys/power/wake_lock'"));
    EXPECT_TRUE(contains(r.out, "worker joined, queue DEAD"));
    // Both parts of the demo, the light's and the input helper's, print the library's lines in
    // one format: "log", the tag, its priority's letter, the message.
    std::istringstream lines(r.out);
    int library_lines = 0;
    for (std::string line; std::getline(lines, line);) {
        const size_t at = line.find("log      ");
        if (at == std::string::npos)
            continue;
        library_lines++;
        // The marker is 9 characters long, so the rest starts at the tag.
        const std::string rest = line.substr(at + 9);
        const size_t space = rest.find(' ');
        // For "plinth E: ..." the blank is at 6, the letter at 7 and the colon at 8. The first two
        // conditions must come before the indexing, as they rule out a missing blank and a line
        // that ends too early.
        EXPECT_TRUE(space != std::string::npos && space + 2 < rest.size() &&
                    std::string("VDIWEF").find(rest[space + 1]) != std::string::npos &&
                    rest[space + 2] == ':')
            << line;
    }
    // The loop would pass without having checked anything if no line carried the marker, so the
    // count is tested as well.
    EXPECT_GE(library_lines, 2) << r.out;
}

class ToolDevice : public Tool {
  protected:
    void SetUp() override
    {
        Tool::SetUp();
        if (IsSkipped())
            return;
        char tmpl[] = "/tmp/plinth-tool-tree.XXXXXX";
        ASSERT_NE(mkdtemp(tmpl), nullptr);
        // Set after mkdtemp has succeeded, so a non-empty root_ tells TearDown that there is a
        // tree to remove.
        root_ = tmpl;
        // Parents come before children, because mkdir does not create missing levels.
        for (const char *d : {"/leds", "/leds/red", "/leds/green"})
            ASSERT_EQ(mkdir((root_ + d).c_str(), 0755), 0);
        std::ofstream(root_ + "/leds/red/color") << "red\n";
        std::ofstream(root_ + "/leds/green/color") << "green\n";
    }
    void TearDown() override
    {
        // With an empty root_ the paths below would become absolute ones such as
        // "/leds/red/color", outside any temporary folder.
        if (root_.empty())
            return;
        for (const char *f : {"/leds/red/color", "/leds/green/color"})
            unlink((root_ + f).c_str());
        // Children go before their parents, and the empty string names root_ itself. rmdir refuses
        // a folder that still has entries, so a test that adds one must remove it.
        for (const char *d : {"/leds/red", "/leds/green", "/leds", ""})
            rmdir((root_ + d).c_str());
    }
    std::string root_;
};

TEST_F(ToolDevice, FindsMissesAndCannotRead)
{
    ToolRun r = plinth({"device", root_ + "/leds", "color", "green"});
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.out, root_ + "/leds/green/\n");

    // Both devices are readable here and neither matches. The missing directory further down gives
    // the same status 1 but a different message, with the system's reason.
    r = plinth({"device", root_ + "/leds", "color", "blue"});
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.err,
              "plinth: no device below " + root_ + "/leds has color beginning with 'blue'\n");

    r = plinth({"device", root_ + "/none", "color", "red"});
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.err,
              "plinth: cannot read directory " + root_ + "/none: No such file or directory\n");
}

// The library's lines about other files than the one the tool reports stay, marked as the
// library's: here an entry whose attribute cannot be opened, passed over in a scan that misses.
TEST_F(ToolDevice, LibraryLinesAreMarkedAsTheLibrarys)
{
    // The new folder has no color file, so opening its attribute fails while the other two are
    // read normally.
    ASSERT_EQ(mkdir((root_ + "/leds/blue").c_str(), 0755), 0);
    const ToolRun r = plinth({"device", root_ + "/leds", "color", "purple"});
    // Removed before the checks, so that TearDown can delete the leds folder even when one of them
    // fails.
    rmdir((root_ + "/leds/blue").c_str());
    EXPECT_EQ(r.status, 1);
    // The tool's own line comes first and the library's follows, although the library met its
    // failure during the scan.
    EXPECT_EQ(r.err, "plinth: no device below " + root_ +
                         "/leds has color beginning with 'purple'\n"
                         "plinth[lib] E/plinth: dev_phys_path_by_attr: Unable to open '" +
                         root_ + "/leds/blue/color'\n");
}

TEST_F(Tool, FindsTheLoopbackInterface)
{
    struct stat st;
    if (stat("/sys/class/net/lo/type", &st) != 0)
        GTEST_SKIP() << "this machine has no /sys/class/net/lo";
    const ToolRun r = plinth({"device", "/sys/class/net", "type", "772"});
    EXPECT_EQ(r.status, 0) << r.err;
    // The path printed goes through the class folder, not to the device folder that the entry
    // links to.
    EXPECT_EQ(r.out, "/sys/class/net/lo/\n");
}

} // namespace

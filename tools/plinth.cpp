// plinth: the library's questions asked from a shell, and its demonstration.
//
// Exit status: 0 on a match or success, 1 when nothing was found or the system refused, 2 on bad
// usage. The library's own log lines are printed to stderr, marked "plinth[lib] E/<tag>: ".

#include <android/log.h>
#include <cctype>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <dirent.h>
#include <libevdev/libevdev.h>
#include <string>
#include <vector>

#include "args.h"
#include "plinth.hpp"

// examples/lights_demo.c, built into the tool without its main().
extern "C" int lights_demo(int duration_ms, FILE *out);
// examples/input_helper.c, likewise.
extern "C" int input_helper_demo(int wait_ms, FILE *out);

using namespace plinth_tool;

namespace {

constexpr int kFound = 0;
constexpr int kNotFound = 1;
constexpr int kUsage = 2;

constexpr char kHelp[] =
    "usage: plinth COMMAND [ARGS]\n"
    "\n"
    "Ask what libplinth answers, from a shell.\n"
    "\n"
    "commands:\n"
    "  input TYPE CODE          print the /dev/input/event* node that reports CODE of TYPE\n"
    "  device DIR ATTR VALUE    print the first device folder below DIR whose ATTR file\n"
    "                           begins with VALUE\n"
    "  wake-lock NAME           acquire the kernel wake lock NAME\n"
    "  wake-unlock NAME         release the kernel wake lock NAME\n"
    "  demo [--duration MS]     run the work queue the way a lights service does\n"
    "\n"
    "'plinth COMMAND --help' describes a command, 'plinth --version' prints the version. Numbers\n"
    "are decimal, or hexadecimal with 0x. Exit status: 0 on a match or success, 1 when nothing\n"
    "was found or the system refused, 2 on bad usage.\n";

constexpr char kInputHelp[] =
    "usage: plinth input TYPE CODE\n"
    "\n"
    "Print the first /dev/input/event* node, in directory order, whose capability bitmap for\n"
    "event type TYPE has CODE set. TYPE is a name such as EV_KEY or EV_SW, or a number from 0\n"
    "to 31; CODE a name such as KEY_POWER or SW_LID, or a number from 0 to 767 (0x2ff). Numbers\n"
    "are decimal or, with 0x, hexadecimal. Names are those of the kernel's input headers.\n"
    "\n"
    "examples:\n"
    "  plinth input EV_KEY KEY_POWER\n"
    "  plinth input EV_SW SW_LID\n"
    "  plinth input 1 116\n"
    "  plinth input 0x1 0x74\n"
    "\n"
    "Exit status 1 when no node reports the code, /dev/input cannot be read, or no node can be\n"
    "opened (input devices usually need the input group or root).\n";

constexpr char kDeviceHelp[] =
    "usage: plinth device DIR ATTR VALUE\n"
    "\n"
    "Print DIR/ENTRY/ for the first entry of DIR (a folder or a symbolic link, such as the\n"
    "entries of a sysfs class) whose attribute file ATTR begins with VALUE. At most 31 bytes of\n"
    "each attribute file are compared, so a VALUE longer than that never matches.\n"
    "\n"
    "example:\n"
    "  plinth device /sys/class/net type 772      # the loopback interface\n"
    "\n"
    "Exit status 1 when nothing matches or DIR cannot be read.\n";

constexpr char kWakeHelp[] =
    "usage: plinth wake-lock NAME\n"
    "       plinth wake-unlock NAME\n"
    "\n"
    "Write NAME to /sys/power/wake_lock or /sys/power/wake_unlock. The kernel holds the lock\n"
    "until it is released, however often it was acquired. Exit status 1 when the file cannot be\n"
    "opened; a write the kernel refuses (releasing a lock that is not held) is not reported.\n";

constexpr char kDemoHelp[] =
    "usage: plinth demo [--duration MS]\n"
    "\n"
    "Drive a notification light with the work queue, printing a timeline in milliseconds: a\n"
    "queue holding the wake lock, a blinking pattern keeping its period, a one-shot timeout that\n"
    "ends it (pushed back once by a touch), a cancel with sync while a callback runs, and a stop\n"
    "with join. Runs for MS milliseconds: 3000 by default, at least 300 and at most 3600000 (an\n"
    "hour). Works without the wake-lock files: the library then says once that it cannot open\n"
    "each of them. Then an input helper: a queue watching the input node that reports the power\n"
    "key, the device held awake while a press is handled, for 5 s; where no node reports it, a\n"
    "pipe stands in and the helper writes a press and a release itself.\n";

// The library's log lines. Each is printed marked as the library's, priority and tag first, so
// that it is told apart from the tool's own messages ("plinth: ..."). A command that explains a
// failure itself drops the library's line about the same path, so nothing is said twice.
struct LibraryLine {
    std::string text;
    int saved_errno; // errno when the line was logged: the failed call's
};
std::vector<LibraryLine> library_lines;
bool holding_lines = false;
int library_errors = 0;

char priority_letter(int priority)
{
    switch (priority) {
    case ANDROID_LOG_VERBOSE:
        return 'V';
    case ANDROID_LOG_DEBUG:
        return 'D';
    case ANDROID_LOG_INFO:
        return 'I';
    case ANDROID_LOG_WARN:
        return 'W';
    case ANDROID_LOG_ERROR:
        return 'E';
    case ANDROID_LOG_FATAL:
        return 'F';
    default:
        return '?';
    }
}

void to_stderr(const struct __android_logger_data *data, const char *message)
{
    const int saved = errno;
    if (data->priority >= ANDROID_LOG_ERROR)
        library_errors++;
    std::string line = std::string("plinth[lib] ") + priority_letter(data->priority) + "/" +
                       data->tag + ": " + message + "\n";
    if (holding_lines)
        library_lines.push_back({std::move(line), saved});
    else
        fputs(line.c_str(), stderr);
    errno = saved;
}

// Prints the held library lines, but for those about `path` (quoted, as the library names
// paths), which the caller reports itself.
void release_library_lines(const std::string &path)
{
    const std::string quoted = "'" + path + "'";
    for (const LibraryLine &l : library_lines)
        if (path.empty() || l.text.find(quoted) == std::string::npos)
            fputs(l.text.c_str(), stderr);
    library_lines.clear();
    holding_lines = false;
}

// The errno the library saw when it logged its line about `path`, or 0.
int library_errno_for(const std::string &path)
{
    const std::string quoted = "'" + path + "'";
    for (const LibraryLine &l : library_lines)
        if (l.text.find(quoted) != std::string::npos)
            return l.saved_errno;
    return 0;
}

// One line saying what was wrong, and where to read more: `command` is the command's name, or
// null for the tool's own usage.
int usage_error(const char *command, const std::string &what)
{
    fprintf(stderr, "plinth: %s\nTry 'plinth%s%s --help'.\n", what.c_str(), command ? " " : "",
            command ? command : "");
    return kUsage;
}

// A command given `argc` arguments that takes `want`: "" when that many, else what to say.
std::string count_error(const char *takes, int argc, char **argv, int want)
{
    if (argc < want)
        return takes;
    if (argc > want)
        return std::string(takes) + ", not also " + quoted(argv[want]);
    return "";
}

// A command asked for its help: -1 when it was not. Else prints `text` and returns 0 when --help
// (or -h) is the command's only argument, and is a usage error when others come with it, as
// for --version.
int help(const char *command, const char *text, int argc, char **argv)
{
    const int at = plinth_tool::help_at(argc, argv);
    if (at < 0)
        return -1;
    if (argc > 1)
        return usage_error(command, std::string(argv[at]) + " takes no argument, not " +
                                        quoted(argv[at == 0 ? 1 : 0]));
    fputs(text, stdout);
    return kFound;
}

int cmd_input(int argc, char **argv)
{
    if (const int rc = help("input", kInputHelp, argc, argv); rc >= 0)
        return rc;
    if (const std::string e = count_error("input takes TYPE and CODE", argc, argv, 2); !e.empty())
        return usage_error("input", e);

    long type = 0, code = 0;
    if (const std::string error = input_args(argv[0], argv[1], &type, &code); !error.empty())
        return usage_error("input", error);

    if (const auto node =
            plinth::find_input_node(static_cast<int32_t>(type), static_cast<int32_t>(code))) {
        printf("%s\n", node->c_str());
        return kFound;
    }
    if (DIR *d = opendir("/dev/input/")) {
        closedir(d);
        fprintf(stderr, "plinth: no input device that can be opened reports %s %s\n", argv[0],
                argv[1]);
    } else {
        fprintf(stderr, "plinth: cannot read /dev/input/: %s\n", strerror(errno));
    }
    return kNotFound;
}

int cmd_device(int argc, char **argv)
{
    if (const int rc = help("device", kDeviceHelp, argc, argv); rc >= 0)
        return rc;
    if (const std::string e = count_error("device takes DIR, ATTR and VALUE", argc, argv, 3);
        !e.empty())
        return usage_error("device", e);
    // An empty VALUE begins every attribute file: it would name the first device of all.
    if (argv[2][0] == '\0')
        return usage_error("device", "VALUE is empty: it would match any device");
    holding_lines = true;
    if (const auto found = plinth::find_device(argv[0], argv[1], argv[2])) {
        release_library_lines("");
        printf("%s\n", found->c_str());
        return kFound;
    }
    // The tool's own line first; the library's lines about other paths follow, marked.
    if (DIR *d = opendir(argv[0])) {
        closedir(d);
        fprintf(stderr, "plinth: no device below %s has %s beginning with '%s'\n", argv[0], argv[1],
                argv[2]);
        release_library_lines("");
    } else {
        const int err = errno;
        fprintf(stderr, "plinth: cannot read directory %s: %s\n", argv[0], strerror(err));
        release_library_lines(argv[0]);
    }
    return kNotFound;
}

int cmd_wake(int argc, char **argv, bool acquire)
{
    const char *cmd = acquire ? "wake-lock" : "wake-unlock";
    if (const int rc = help(cmd, kWakeHelp, argc, argv); rc >= 0)
        return rc;
    if (const std::string e =
            count_error((std::string(cmd) + " takes NAME").c_str(), argc, argv, 1);
        !e.empty())
        return usage_error(cmd, e);
    if (argv[0][0] == '\0')
        return usage_error(cmd, std::string(cmd) + ": NAME is empty");
    const char *file = acquire ? "/sys/power/wake_lock" : "/sys/power/wake_unlock";
    holding_lines = true;
    if (acquire)
        plinth::acquire_wake_lock(argv[0]);
    else
        plinth::release_wake_lock(argv[0]);
    const int err = library_errno_for(file);
    const bool failed = library_errors != 0;
    release_library_lines(file);
    if (!failed)
        return kFound;
    fprintf(stderr, "plinth: cannot open %s: %s\n", file,
            err != 0 ? strerror(err) : "the library could not open it");
    return kNotFound;
}

int cmd_demo(int argc, char **argv)
{
    if (const int rc = help("demo", kDemoHelp, argc, argv); rc >= 0)
        return rc;
    long duration = 3000;
    for (int i = 0; i < argc; i++) {
        const char *value = nullptr;
        if (strcmp(argv[i], "--duration") == 0) {
            if (i + 1 == argc)
                return usage_error("demo", "--duration needs a value (MS)");
            value = argv[++i];
        } else if (strncmp(argv[i], "--duration=", 11) == 0) {
            value = argv[i] + 11;
        } else {
            return usage_error("demo", "unknown argument " + quoted(argv[i]));
        }
        const Number n = parse_number(value, 300, 3600 * 1000, &duration);
        if (n != Number::Ok)
            return usage_error("demo", number_error(n, "duration (ms)", 300, 3600 * 1000, value));
    }
    if (lights_demo(static_cast<int>(duration), stdout) != 0)
        return kNotFound;
    // An input helper after the light: a watch on the power key's node, or a pipe for it.
    printf("\nan input helper, watching the power key:\n");
    fflush(stdout);
    return input_helper_demo(5000, stdout) == 0 ? kFound : kNotFound;
}

} // namespace

int main(int argc, char **argv)
{
    __android_log_set_logger(to_stderr);
    if (argc < 2)
        return usage_error(nullptr, "a command is needed");
    const std::string cmd = argv[1];
    if (cmd == "--help" || cmd == "-h" || cmd == "help") {
        if (argc > 2)
            return usage_error(nullptr, cmd + " takes no argument, not " + quoted(argv[2]));
        fputs(kHelp, stdout);
        return kFound;
    }
    if (cmd == "--version") {
        if (argc > 2)
            return usage_error(nullptr, "--version takes no argument, not " + quoted(argv[2]));
        printf("plinth %s\n", PLINTH_VERSION_STRING);
        return kFound;
    }
    argc -= 2;
    argv += 2;
    if (cmd == "input")
        return cmd_input(argc, argv);
    if (cmd == "device")
        return cmd_device(argc, argv);
    if (cmd == "wake-lock")
        return cmd_wake(argc, argv, true);
    if (cmd == "wake-unlock")
        return cmd_wake(argc, argv, false);
    if (cmd == "demo")
        return cmd_demo(argc, argv);
    return usage_error(nullptr, "unknown command " + quoted(cmd.c_str()));
}

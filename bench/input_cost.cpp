// plinth-input-cost: what one input_dev_path_by_keycode call costs on this kernel, with the
// capability bitmaps read first (as the library does) and with /sys/class/input hidden, where no
// bitmap can be read and every node is opened until one matches (as the lookup did before it read
// them). Both under the kernel's default RCU and under expedited RCU, switched at run time through
// /sys/kernel/rcu_expedited, side by side in one run.
//
// It makes its own devices through /dev/uinput (libevdev), each reporting one button code of its
// own, and looks up the code of the oldest device, of the newest, and a code that none reports.
// Needs root and a kernel with uinput; scripts/vm-test x86_64 --input-cost runs it on Debian's
// kernel under qemu. Every lookup runs in a child process, so that the hidden /sys/class/input
// stays in the child's own mount namespace.
//
//   plinth-input-cost [--devices N] [--repeat R]

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <dirent.h>
#include <fcntl.h>
#include <libevdev/libevdev-uinput.h>
#include <libevdev/libevdev.h>
#include <linux/input.h>
#include <sched.h>
#include <string>
#include <sys/mount.h>
#include <sys/wait.h>
#include <unistd.h>
#include <vector>

#include "plinth.h"

namespace {

constexpr char kRcuExpedited[] = "/sys/kernel/rcu_expedited";

struct Target {
    const char *what;
    int code;
    std::string want; // the node that must be found, "" for none
};

struct Sample {
    double mean_ms = 0, min_ms = 0, max_ms = 0;
    bool agrees = true;
};

double now_ms()
{
    timespec ts;
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return static_cast<double>(ts.tv_sec) * 1e3 + static_cast<double>(ts.tv_nsec) / 1e6;
}

bool write_text(const char *path, const char *text)
{
    const int fd = open(path, O_WRONLY | O_CLOEXEC);
    if (fd < 0)
        return false;
    const bool ok = write(fd, text, strlen(text)) == static_cast<ssize_t>(strlen(text));
    close(fd);
    return ok;
}

std::string read_text(const char *path)
{
    char buf[64] = "";
    const int fd = open(path, O_RDONLY | O_CLOEXEC);
    if (fd < 0)
        return "";
    const ssize_t n = read(fd, buf, sizeof(buf) - 1);
    close(fd);
    return n > 0 ? std::string(buf, static_cast<size_t>(n)) : "";
}

// Times `repeat` lookups of each target in a child; with `hidden`, the child first hides
// /sys/class/input under an empty tmpfs. False when the child failed.
bool measure(bool hidden, const std::vector<Target> &targets, int repeat, std::vector<Sample> &out)
{
    int pipefd[2];
    if (pipe(pipefd) != 0)
        return false;
    const pid_t pid = fork();
    if (pid < 0)
        return false;
    if (pid == 0) {
        close(pipefd[0]);
        if (hidden && (unshare(CLONE_NEWNS) != 0 ||
                       mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0 ||
                       mount("tmpfs", "/sys/class/input", "tmpfs", 0, nullptr) != 0)) {
            perror("plinth-input-cost: hiding /sys/class/input");
            _exit(2);
        }
        for (const Target &t : targets) {
            Sample s;
            s.min_ms = 1e9;
            for (int i = 0; i < repeat; i++) {
                char path[64] = "";
                const double start = now_ms();
                const int rc = input_dev_path_by_keycode(EV_KEY, t.code, path, sizeof(path));
                const double took = now_ms() - start;
                s.mean_ms += took / repeat;
                s.min_ms = took < s.min_ms ? took : s.min_ms;
                s.max_ms = took > s.max_ms ? took : s.max_ms;
                if ((rc == 0 ? std::string(path) : std::string()) != t.want)
                    s.agrees = false;
            }
            if (write(pipefd[1], &s, sizeof(s)) != sizeof(s))
                _exit(2);
        }
        _exit(0);
    }
    close(pipefd[1]);
    out.clear();
    Sample s;
    while (read(pipefd[0], &s, sizeof(s)) == sizeof(s))
        out.push_back(s);
    close(pipefd[0]);
    int status = 0;
    waitpid(pid, &status, 0);
    return WIFEXITED(status) && WEXITSTATUS(status) == 0 && out.size() == targets.size();
}

int count_event_nodes()
{
    DIR *d = opendir("/dev/input");
    if (d == nullptr)
        return 0;
    int n = 0;
    while (const dirent *de = readdir(d))
        n += strncmp(de->d_name, "event", 5) == 0;
    closedir(d);
    return n;
}

} // namespace

int main(int argc, char **argv)
{
    int devices = 16, repeat = 5;
    for (int i = 1; i < argc; i++) {
        if (strcmp(argv[i], "--devices") == 0 && i + 1 < argc)
            devices = atoi(argv[++i]);
        else if (strcmp(argv[i], "--repeat") == 0 && i + 1 < argc)
            repeat = atoi(argv[++i]);
        else {
            fprintf(stderr, "usage: plinth-input-cost [--devices N] [--repeat R]\n");
            return 2;
        }
    }
    // The codes: one button each, and one more that no device reports.
    if (devices < 2 || devices > 39 || repeat < 1) {
        fprintf(stderr, "plinth-input-cost: 2 to 39 devices, at least one lookup each\n");
        return 2;
    }
    const std::string saved = read_text(kRcuExpedited);
    if (saved.empty()) {
        fprintf(stderr, "plinth-input-cost: cannot read %s: %s\n", kRcuExpedited, strerror(errno));
        return 1;
    }

    std::vector<libevdev *> devs;
    std::vector<libevdev_uinput *> uis;
    std::vector<std::string> nodes;
    for (int i = 0; i < devices; i++) {
        libevdev *dev = libevdev_new();
        const std::string name = "plinth cost " + std::to_string(i);
        libevdev_set_name(dev, name.c_str());
        libevdev_enable_event_type(dev, EV_KEY);
        libevdev_enable_event_code(dev, EV_KEY, static_cast<unsigned>(BTN_TRIGGER_HAPPY1 + i),
                                   nullptr);
        libevdev_uinput *ui = nullptr;
        const int rc = libevdev_uinput_create_from_device(dev, LIBEVDEV_UINPUT_OPEN_MANAGED, &ui);
        if (rc != 0 || libevdev_uinput_get_devnode(ui) == nullptr) {
            fprintf(stderr, "plinth-input-cost: cannot make %s: %s\n", name.c_str(), strerror(-rc));
            return 1;
        }
        devs.push_back(dev);
        uis.push_back(ui);
        nodes.push_back(libevdev_uinput_get_devnode(ui));
    }
    const std::vector<Target> targets = {
        {"oldest device", BTN_TRIGGER_HAPPY1, nodes.front()},
        {"newest device", BTN_TRIGGER_HAPPY1 + devices - 1, nodes.back()},
        {"a code nobody reports", BTN_TRIGGER_HAPPY1 + 39, ""},
    };

    printf("%d uinput devices, %d event nodes in all; %d lookups each, ms per lookup: mean "
           "(min..max)\n",
           devices, count_event_nodes(), repeat);
    printf("%-10s %-22s %-26s %-26s\n", "RCU", "lookup of", "every node opened",
           "bitmaps read first");
    int status = 0;
    for (const char *rcu : {"0", "1"}) {
        if (!write_text(kRcuExpedited, rcu)) {
            fprintf(stderr, "plinth-input-cost: cannot write %s: %s\n", kRcuExpedited,
                    strerror(errno));
            status = 1;
            break;
        }
        std::vector<Sample> opened, bitmaps;
        if (!measure(true, targets, repeat, opened) || !measure(false, targets, repeat, bitmaps)) {
            fprintf(stderr, "plinth-input-cost: a measuring child failed\n");
            status = 1;
            break;
        }
        for (size_t i = 0; i < targets.size(); i++) {
            char a[40], b[40];
            snprintf(a, sizeof(a), "%.1f (%.1f..%.1f)", opened[i].mean_ms, opened[i].min_ms,
                     opened[i].max_ms);
            snprintf(b, sizeof(b), "%.1f (%.1f..%.1f)", bitmaps[i].mean_ms, bitmaps[i].min_ms,
                     bitmaps[i].max_ms);
            printf("%-10s %-22s %-26s %-26s\n", rcu[0] == '0' ? "default" : "expedited",
                   targets[i].what, a, b);
            if (!opened[i].agrees || !bitmaps[i].agrees) {
                fprintf(stderr, "plinth-input-cost: %s: a lookup found another node than %s\n",
                        targets[i].what,
                        targets[i].want.empty() ? "none" : targets[i].want.c_str());
                status = 1;
            }
        }
    }
    write_text(kRcuExpedited, saved.c_str());
    for (size_t i = 0; i < uis.size(); i++) {
        libevdev_uinput_destroy(uis[i]);
        libevdev_free(devs[i]);
    }
    return status;
}

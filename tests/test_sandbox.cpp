// The sandbox itself: a test process that ends while one of its threads waits in a request of
// the sandbox's file system must still end, whichever way it ends, or a faulty library would
// hang the suite instead of failing it.

#include <cerrno>
#include <csignal>
#include <cstdio>
#include <dirent.h>
#include <fcntl.h>
#include <fstream>
#include <gtest/gtest.h>
#include <poll.h>
#include <spawn.h>
#include <string>
#include <sys/wait.h>
#include <unistd.h>
#include <vector>

#include "support/helpers.h"
#include "support/sandbox.h"

extern char **environ;

namespace {

// The children of `pid`, recursively, as CTest finds them when it kills a test on a time-out.
void descendants(pid_t pid, std::vector<pid_t> *out)
{
    const std::string tasks = "/proc/" + std::to_string(pid) + "/task";
    DIR *d = opendir(tasks.c_str());
    if (d == nullptr)
        return;
    while (const dirent *de = readdir(d)) {
        if (de->d_name[0] == '.')
            continue;
        std::ifstream f(tasks + "/" + de->d_name + "/children");
        pid_t child;
        while (f >> child) {
            out->push_back(child);
            descendants(child, out);
        }
    }
    closedir(d);
}

// Whether `pid` is a process that has not been reaped and is not a zombie.
bool alive(pid_t pid)
{
    std::ifstream f("/proc/" + std::to_string(pid) + "/stat");
    std::string line;
    if (!std::getline(f, line))
        return false;
    const size_t paren = line.rfind(')');
    return paren != std::string::npos && paren + 2 < line.size() && line[paren + 2] != 'Z';
}

// The tasks of `pid` in uninterruptible sleep, as "tid:wchan".
std::string d_state_tasks(pid_t pid)
{
    std::string found;
    const std::string tasks = "/proc/" + std::to_string(pid) + "/task";
    DIR *d = opendir(tasks.c_str());
    if (d == nullptr)
        return found;
    while (const dirent *de = readdir(d)) {
        if (de->d_name[0] == '.')
            continue;
        std::ifstream stat(tasks + "/" + de->d_name + "/stat"),
            wchan(tasks + "/" + de->d_name + "/wchan");
        std::string line, where;
        std::getline(stat, line);
        std::getline(wchan, where);
        const size_t paren = line.rfind(')');
        if (paren != std::string::npos && paren + 2 < line.size() && line[paren + 2] == 'D')
            found += std::string(de->d_name) + ":" + where + " ";
    }
    closedir(d);
    return found;
}

struct Ending {
    const char *name;
    const char *mode; // what sandbox_end does once its thread waits
    bool kill_tree;   // whether the test then kills its whole process tree with SIGKILL
    int signal;       // the signal it must die of, 0 for a normal exit
};

const Ending kEndings[] = {
    {"ReturnsFromMain", "exit", false, 0},
    {"Crashes", "crash", false, SIGABRT},
    {"IsKilledWithItsTreeOnATimeOut", "wait", true, SIGKILL},
};

class Ends : public ::testing::TestWithParam<Ending> {};

TEST_P(Ends, WithinSecondsThoughAThreadWaitsInARequest)
{
    REQUIRE_SANDBOX();
    if (getenv("PLINTH_EMULATED") != nullptr)
        GTEST_SKIP() << "an emulator running this test cannot start another foreign program";
    const Ending &e = GetParam();

    int out[2];
    ASSERT_EQ(pipe2(out, O_CLOEXEC), 0);
    posix_spawn_file_actions_t fa;
    posix_spawn_file_actions_init(&fa);
    posix_spawn_file_actions_adddup2(&fa, out[1], 1);
    char *argv[] = {const_cast<char *>(SANDBOX_END), const_cast<char *>(e.mode), nullptr};
    pid_t pid;
    ASSERT_EQ(posix_spawn(&pid, SANDBOX_END, &fa, nullptr, argv, environ), 0);
    posix_spawn_file_actions_destroy(&fa);
    close(out[1]);

    std::string line;
    pollfd p = {out[0], POLLIN, 0};
    while (line.find('\n') == std::string::npos && poll(&p, 1, 20000) > 0) {
        char buf[64];
        const ssize_t n = read(out[0], buf, sizeof(buf));
        if (n <= 0)
            break;
        line.append(buf, static_cast<size_t>(n));
    }
    close(out[0]);
    int conn = -1, watcher = -1;
    const bool started = sscanf(line.c_str(), "%d %d", &conn, &watcher) == 2;
    if (!started) {
        kill(pid, SIGKILL);
        waitpid(pid, nullptr, 0);
        FAIL() << "sandbox_end never reported a waiting request; it printed '" << line << "'";
    }
    EXPECT_GT(watcher, 0) << "no watcher was started";

    if (e.kill_tree) {
        std::vector<pid_t> tree{pid};
        descendants(pid, &tree);
        for (const pid_t t : tree)
            kill(t, SIGKILL);
    }

    int status = 0;
    const bool ended = helpers::eventually([&] { return waitpid(pid, &status, WNOHANG) == pid; },
                                           std::chrono::seconds(10));
    if (!ended) {
        const std::string stuck = d_state_tasks(pid);
        // End it ourselves, so that a broken watcher fails this case instead of hanging it.
        std::ofstream("/sys/fs/fuse/connections/" + std::to_string(conn) + "/abort") << "1";
        waitpid(pid, &status, 0);
        FAIL() << "the process was still there 10 s after it ended; tasks in D state: " << stuck;
    }
    if (e.signal == 0) {
        EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << "status " << status;
    } else {
        EXPECT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == e.signal) << "status " << status;
    }
    EXPECT_TRUE(helpers::eventually([&] { return !alive(watcher); }, std::chrono::seconds(10)))
        << "the watcher outlived the process it watched";
}

INSTANTIATE_TEST_SUITE_P(Table, Ends, ::testing::ValuesIn(kEndings),
                         [](const auto &p) { return std::string(p.param.name); });

} // namespace

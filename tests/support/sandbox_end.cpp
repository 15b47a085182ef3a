// A process that ends while one of its threads waits in a request of its own file system, the
// way a faulty case of the suite can: the watcher has to abort the connection, or the process
// can never finish dying.
//
//   sandbox_end exit|crash|wait
//
// It prints "<connection> <watcher pid>" once the request is waiting, then returns from main
// (exit), aborts (crash), or waits to be killed (wait).

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <thread>
#include <unistd.h>

#include "support/sandbox.h"

// Ending with the file systems' threads never joined is the point here, not a leak to report.
extern "C" __attribute__((used)) const char *__tsan_default_options()
{
    return "report_thread_leaks=0";
}

int main(int argc, char **argv)
{
    if (argc != 2) {
        fprintf(stderr, "usage: sandbox_end exit|crash|wait\n");
        return 2;
    }
    sandbox::enter();
    if (!sandbox::available()) {
        fprintf(stderr, "sandbox_end: %s\n", sandbox::why_unavailable().c_str());
        return 3;
    }
    sandbox::add_file("held", "x");
    sandbox::hold_reads("held");
    // The path is made here: the sandbox's own strings go away while the process exits.
    std::thread reader([path = sandbox::root() + "/held"] {
        const int fd = open(path.c_str(), O_RDONLY);
        char c;
        (void)!read(fd, &c, 1);
    });
    reader.detach();
    for (int i = 0; i < 20000 && !sandbox::read_is_held(); i++)
        usleep(500);
    if (!sandbox::read_is_held()) {
        fprintf(stderr, "sandbox_end: the read never reached the file system\n");
        return 3;
    }
    printf("%d %d\n", sandbox::connection(), static_cast<int>(sandbox::watcher()));
    fflush(stdout);
    if (strcmp(argv[1], "crash") == 0)
        abort();
    if (strcmp(argv[1], "wait") == 0)
        for (;;)
            pause();
    exit(0);
}

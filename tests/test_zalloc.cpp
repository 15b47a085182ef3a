// Zero-filled allocation.

#include <climits>
#include <cstdlib>
#include <cstring>
#include <gtest/gtest.h>
#include <string>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include "plinth.h"

namespace {

TEST(Zalloc, BlocksAreZeroEvenWhereMemoryWasUsedBefore)
{
    // The sizes run from a single byte to 1 MiB; 31 is not a multiple of a word, so a fill by
    // whole words would leave its tail dirty.
    for (const int32_t size : {1, 31, 4096, 1 << 20}) {
        // Dirty a block of the same size first, so the allocator is likely to hand it back.
        void *dirty = malloc(static_cast<size_t>(size));
        ASSERT_NE(dirty, nullptr);
        memset(dirty, 0xa5, static_cast<size_t>(size));
        free(dirty);

        auto *p = static_cast<unsigned char *>(zalloc(size));
        ASSERT_NE(p, nullptr) << size;
        for (int32_t i = 0; i < size; i++)
            ASSERT_EQ(p[i], 0) << "size " << size << " byte " << i;
        free(p);
    }
}

TEST(Zalloc, SizeZeroIsWhatMallocGives)
{
    void *m = malloc(0);
    void *z = zalloc(0);
    // The C standard lets malloc(0) return either null or a pointer that may only be freed, so
    // just the nullness is compared. Both results can go to free, which ignores null.
    EXPECT_EQ(z == nullptr, m == nullptr);
    free(m);
    free(z);
}

TEST(Zalloc, NegativeSizesCannotBeMet)
{
    // Converted to size_t unchecked, -1 would become the largest size there is.
    for (const int32_t size : {-1, -4096, INT32_MIN})
        EXPECT_EQ(zalloc(size), nullptr) << size;
}

TEST(Zalloc, RefusedAllocationIsNull)
{
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
    GTEST_SKIP() << "a sanitizer's shadow memory does not fit under an address-space limit";
#else
    if (getenv("PLINTH_EMULATED") != nullptr)
        GTEST_SKIP()
            << "under qemu-user an address-space limit binds the emulator, not the program";
    // The limit is set in a child, so the test process keeps its own address space.
    const pid_t pid = fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
        const rlimit lim = {64 << 20, 64 << 20};
        setrlimit(RLIMIT_AS, &lim);
        // 256 MiB cannot fit under the 64 MiB limit. The verdict travels as the exit status, and
        // _exit skips the exit handlers and stdio buffers inherited from the parent.
        _exit(zalloc(256 << 20) == nullptr ? 0 : 1);
    }
    int status = 0;
    ASSERT_EQ(waitpid(pid, &status, 0), pid);
    ASSERT_TRUE(WIFEXITED(status));
    EXPECT_EQ(WEXITSTATUS(status), 0);
#endif
}

TEST(Zalloc, RecordsHoldTerminatedNamesAfterInitialisation)
{
    const std::string long_name(40, 'n');
    auto *w = static_cast<work *>(zalloc(sizeof(work)));
    auto *q = static_cast<work_queue *>(zalloc(sizeof(work_queue)));
    ASSERT_NE(w, nullptr);
    ASSERT_NE(q, nullptr);
    EXPECT_EQ(w->expire_ns, 0);
    EXPECT_EQ(q->tid, 0);
    work_init(w, long_name.c_str(), [](work *) {});
    // Of the 40 characters 31 remain; building the string reads up to the NUL, so a missing
    // terminator would show as a longer name.
    EXPECT_EQ(std::string(w->name), long_name.substr(0, 31));
    ASSERT_EQ(work_queue_init(q, long_name.c_str(), 0), 0);
    EXPECT_EQ(std::string(q->name), long_name.substr(0, 31));
    // The queue is stopped before its record is freed below.
    EXPECT_EQ(work_queue_kill(q, 1), 0);
    free(w);
    free(q);
}

} // namespace

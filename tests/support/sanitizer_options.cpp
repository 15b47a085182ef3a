// Sanitizer settings of the test executable. Tests ask for allocations no allocator can meet
// (zalloc of a negative size) and expect null, as from malloc; every report is fatal.

extern "C" const char *__asan_default_options()
{
    return "allocator_may_return_null=1:detect_leaks=1:abort_on_error=1";
}

// A work-queue line is logged with its queue's mutex held, and liblog calls the process's logger
// with a read lock of its own held; a logger that schedules work takes a queue's mutex under that
// read lock. Read locks do not exclude each other, and the library's own locks are never held
// across the logger (Faults/WakeLockLogger.*): the order between a queue's mutex and liblog's
// read lock is not reported.
extern "C" const char *__tsan_default_suppressions()
{
    return "deadlock:__android_log_write_logger_data\n";
}

extern "C" const char *__tsan_default_options()
{
    return "allocator_may_return_null=1:halt_on_error=1:second_deadlock_stack=1";
}

extern "C" const char *__ubsan_default_options()
{
    return "halt_on_error=1:print_stacktrace=1";
}

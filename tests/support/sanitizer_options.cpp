// Sanitizer settings of the test executable. Tests ask for allocations no allocator can meet
// (zalloc of a negative size) and expect null, as from malloc; every report is fatal.

extern "C" const char *__asan_default_options()
{
    return "allocator_may_return_null=1:detect_leaks=1:abort_on_error=1";
}

extern "C" const char *__tsan_default_options()
{
    return "allocator_may_return_null=1:halt_on_error=1:second_deadlock_stack=1";
}

extern "C" const char *__ubsan_default_options()
{
    return "halt_on_error=1:print_stacktrace=1";
}

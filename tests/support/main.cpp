#include <cstring>
#include <gtest/gtest.h>

#include "support/log_capture.h"
#include "support/sandbox.h"

int main(int argc, char **argv)
{
    bool listing = false;
    for (int i = 1; i < argc; i++)
        listing = listing || strncmp(argv[i], "--gtest_list_tests", 18) == 0;
    // The namespace has to be entered before any thread exists.
    if (!listing)
        sandbox::enter();
    log_capture::install();
    testing::InitGoogleTest(&argc, argv);
    const int rc = RUN_ALL_TESTS();
    sandbox::leave();
    return rc;
}

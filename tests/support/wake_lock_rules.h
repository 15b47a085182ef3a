// What the kernel's own wake-lock files make of a write (kernel/power/wakelock.c), as scripts of
// writes with the result and the held locks after each: the sandbox's files are held against it
// on every machine, and a kernel built with them is held against it where one runs.
#pragma once

#include <set>
#include <string>
#include <vector>

namespace wake_lock_rules {

struct Step {
    bool lock;                  // a write to wake_lock, else to wake_unlock; see sleep_ms
    std::string data;           // written whole, in one write
    int err;                    // 0: the write succeeds; else its errno
    std::set<std::string> held; // the locks of the script held afterwards
    int sleep_ms = 0;           // instead of a write: wait this long, then look at `held`
};

struct Script {
    const char *label;
    std::vector<Step> steps;
};

inline Step wait_then(int ms, std::set<std::string> held)
{
    return {true, "", 0, std::move(held), ms};
}

inline const std::vector<Script> &scripts()
{
    static const std::vector<Script> all = {
        {"a plain name", {{true, "lights", 0, {"lights"}}, {false, "lights", 0, {}}}},
        {"a trailing newline", {{true, "line\n", 0, {"line"}}, {false, "line\n", 0, {}}}},
        {"a blank and a word", {{true, "lights service", EINVAL, {}}}},
        {"a tab and a word", {{true, "tab\tname", EINVAL, {}}}},
        {"no name", {{true, "\n", EINVAL, {}}, {true, " x", EINVAL, {}}}},
        {"a timeout", {{true, "burst 1500000000", 0, {"burst"}}, wait_then(2500, {})}},
        {"blanks, then a timeout and a newline",
         {{true, "spaced \t 100000000000\n", 0, {"spaced"}}, {false, "spaced", 0, {}}}},
        {"a tail that is no timeout", {{true, "burst2 10x", EINVAL, {}}}},
        {"the no-break space is a blank",
         {{true,
           "nb\xa0"
           "100000000000",
           0,
           {"nb"}},
          {false, "nb", 0, {}}}},
        {"not counted",
         {{true, "twin", 0, {"twin"}}, {true, "twin", 0, {"twin"}}, {false, "twin", 0, {}}}},
        {"a release of a name never taken", {{false, "never-taken", EINVAL, {}}}},
        {"a release takes the whole string",
         {{true, "whole", 0, {"whole"}},
          {false, "whole ", EINVAL, {"whole"}},
          {false, "whole", 0, {}},
          {false, "whole", 0, {}}}},
    };
    return all;
}

} // namespace wake_lock_rules

// Thread-creation faults, injected by interposing pthread_create in the test executable: the
// library's call resolves to ours, which fails once when told to, or holds the new thread at its
// start, and otherwise forwards to the real one.
#pragma once

namespace thread_faults {

// The next pthread_create made on this thread returns `err`.
void fail_next_create(int err);

// The next thread created from this thread waits, before it runs its start routine, until
// release_held_start() is called.
void hold_next_start();
void release_held_start();

} // namespace thread_faults

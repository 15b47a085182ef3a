// Thread-creation failure, injected by interposing pthread_create in the test executable: the
// library's call resolves to ours, which fails once when told to and otherwise forwards to the
// real one.
#pragma once

namespace thread_faults {

// The next pthread_create made on this thread returns `err`.
void fail_next_create(int err);

} // namespace thread_faults

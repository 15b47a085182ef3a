// A real kernel wakeup source, held from user space without /sys/power/wake_lock: an eventfd
// made readable in an epoll set with EPOLLWAKEUP that nobody waits on. While it is held, reading
// /sys/power/wakeup_count blocks and the kernel refuses to suspend. Needs CAP_BLOCK_SUSPEND (the
// kernel ignores EPOLLWAKEUP silently without it) and a kernel with sleep support.
#pragma once

namespace sandbox {

class WakeupSource {
  public:
    WakeupSource();
    ~WakeupSource();
    WakeupSource(const WakeupSource &) = delete;
    WakeupSource &operator=(const WakeupSource &) = delete;
    // Its two descriptors: the process's own, not the library's.
    int epoll_fd() const { return epoll_fd_; }
    int event_fd() const { return event_fd_; }

  private:
    int epoll_fd_ = -1;
    int event_fd_ = -1;
};

} // namespace sandbox

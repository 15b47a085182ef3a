#include "support/wakeup_source.h"

#include <cstdint>
#include <sys/epoll.h>
#include <sys/eventfd.h>
#include <unistd.h>

namespace sandbox {

WakeupSource::WakeupSource()
    : epoll_fd_(epoll_create1(EPOLL_CLOEXEC)), event_fd_(eventfd(1, EFD_CLOEXEC | EFD_NONBLOCK))
{
    if (epoll_fd_ < 0 || event_fd_ < 0)
        return;
    // Registering a readable descriptor activates the source at once; it stays active until the
    // event is returned by an epoll_wait and the next one finds nothing, which never comes.
    epoll_event ev = {};
    ev.events = EPOLLIN | EPOLLWAKEUP;
    ev.data.fd = event_fd_;
    epoll_ctl(epoll_fd_, EPOLL_CTL_ADD, event_fd_, &ev);
}

WakeupSource::~WakeupSource()
{
    // Closing the epoll descriptor destroys its sources.
    if (epoll_fd_ >= 0)
        close(epoll_fd_);
    if (event_fd_ >= 0)
        close(event_fd_);
}

} // namespace sandbox

// Process ids, for busy flags and for telling a live run from a dead one.
#include <signal.h>
#include <unistd.h>

#include <cerrno>
#include <ctime>

#include "host/host.h"

namespace host {

int current_process_id() { return static_cast<int>(getpid()); }

bool process_running(int process_id) {
    if (process_id <= 0) return false;
    // EPERM: it exists, under another user.
    return kill(static_cast<pid_t>(process_id), 0) == 0 || errno == EPERM;
}

void pause_milliseconds(int milliseconds) {
    timespec wait{milliseconds / 1000, static_cast<long>(milliseconds % 1000) * 1000000L};
    while (nanosleep(&wait, &wait) != 0 && errno == EINTR) {
    }
}

}  // namespace host

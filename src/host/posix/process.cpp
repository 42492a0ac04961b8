// Process ids on POSIX.
#include <signal.h>
#include <unistd.h>

#include <cerrno>
#include <ctime>

#include "host/host.h"

namespace host {

int current_process_id() {
    static const int id = static_cast<int>(getpid());  // the run never forks
    return id;
}

// A process that exists but is not ours to signal still runs.
bool process_running(int pid) { return pid > 0 && (kill(pid, 0) == 0 || errno == EPERM); }

void pause_milliseconds(int milliseconds) {
    timespec wait{milliseconds / 1000, static_cast<long>(milliseconds % 1000) * 1000000L};
    while (nanosleep(&wait, &wait) != 0 && errno == EINTR) {
    }
}

}  // namespace host

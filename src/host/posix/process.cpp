// Processes and stop requests on POSIX. SIGINT, SIGTERM and SIGHUP are
// noted, never acted on at once, so that a step in progress always ends
// whole. SIGPIPE is no request: a report's reader that went away stops
// nothing (console.cpp ignores it).
#include <signal.h>
#include <unistd.h>

#include <cerrno>
#include <csignal>
#include <initializer_list>

#include "host/host.h"

namespace host {

namespace {

volatile std::sig_atomic_t requested = 0;

void note_request(int) { requested = 1; }

}  // namespace

int current_process_id() {
    static const int id = static_cast<int>(getpid());  // the run never forks
    return id;
}

// A process that exists but is not ours to signal still runs.
bool process_running(int pid) { return pid > 0 && (kill(pid, 0) == 0 || errno == EPERM); }

void note_stop_requests() {
    struct sigaction action = {};
    action.sa_handler = note_request;
    sigemptyset(&action.sa_mask);
    // Restarted, so that no call of a step fails for the signal.
    action.sa_flags = SA_RESTART;
    for (int signal_number : {SIGINT, SIGTERM, SIGHUP}) {
        struct sigaction before = {};
        if (sigaction(signal_number, nullptr, &before) == 0 && before.sa_handler == SIG_IGN) continue;
        sigaction(signal_number, &action, nullptr);
    }
}

bool stop_requested() { return requested != 0; }

}  // namespace host

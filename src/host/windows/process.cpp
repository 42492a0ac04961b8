// Processes and stop requests on Windows: the console's control events are
// noted, never acted on at once, so that a step in progress always ends whole.
#include <windows.h>

#include <atomic>

#include "host/host.h"

namespace host {

namespace {

std::atomic<bool> requested{false};

// Runs on a thread of its own.
BOOL WINAPI note_request(DWORD event) {
    requested = true;
    if (event == CTRL_C_EVENT || event == CTRL_BREAK_EVENT) return TRUE;
    // A closed console, a logoff or a shutdown ends the process once this
    // returns: it waits, as long as Windows lets it, for the run to stop
    // between two steps, which ends every thread.
    Sleep(INFINITE);
    return TRUE;
}

}  // namespace

int current_process_id() { return static_cast<int>(GetCurrentProcessId()); }

// A process that exists but may not be asked about still runs.
bool process_running(int pid) {
    if (pid <= 0) return false;
    HANDLE process = OpenProcess(SYNCHRONIZE | PROCESS_QUERY_LIMITED_INFORMATION, FALSE, static_cast<DWORD>(pid));
    if (!process) return GetLastError() == ERROR_ACCESS_DENIED;
    bool running = WaitForSingleObject(process, 0) == WAIT_TIMEOUT;
    CloseHandle(process);
    return running;
}

void note_stop_requests() { SetConsoleCtrlHandler(note_request, TRUE); }

bool stop_requested() { return requested; }

}  // namespace host

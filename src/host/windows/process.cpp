// Process ids on Windows.
#include <windows.h>

#include "host/host.h"

namespace host {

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

void pause_milliseconds(int milliseconds) { Sleep(static_cast<DWORD>(milliseconds)); }

}  // namespace host

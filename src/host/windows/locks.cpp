// What held files and the run's process need of Windows: the record's lock is a byte range lock
// far behind its content, so that reading the record is never refused, and
// Windows releases it when the process ends, however it ends; a name is
// taken without replacing by MoveFileEx without MOVEFILE_REPLACE_EXISTING.
#include <windows.h>

#include <atomic>
#include <cstdio>
#include <cstring>

#include "host/host_internal.h"

namespace host::os {

namespace {

unsigned long long joined(DWORD high, DWORD low) { return static_cast<unsigned long long>(high) << 32 | low; }

unsigned long long filetime_value(const FILETIME& time) { return joined(time.dwHighDateTime, time.dwLowDateTime); }

// The last component of a host path begins with '.': a hidden name.
bool hidden_name(const char* host_path) {
    const char* slash = std::strrchr(host_path, '/');
    return (slash ? slash[1] : host_path[0]) == '.';
}

}  // namespace

LockAnswer lock_file(File file) {
    OVERLAPPED at{};
    at.Offset = 0;
    at.OffsetHigh = 0x7FFFFFFF;
    if (LockFileEx(handle_of(file), LOCKFILE_EXCLUSIVE_LOCK | LOCKFILE_FAIL_IMMEDIATELY, 0, 1, 0, &at)) {
        return LockAnswer::locked;
    }
    DWORD error = GetLastError();
    if (error == ERROR_LOCK_VIOLATION || error == ERROR_IO_PENDING) return LockAnswer::held_elsewhere;
    if (error == ERROR_NOT_SUPPORTED || error == ERROR_INVALID_FUNCTION) return LockAnswer::refused;
    return LockAnswer::failed;
}

Moved move_without_replacing(const char* from, const char* to) {
    wchar_t wide_from[host_path_size];
    wchar_t wide_to[host_path_size];
    if (!wide_path(from, wide_from) || !wide_path(to, wide_to)) return Moved::failed;
    if (!MoveFileExW(wide_from, wide_to, MOVEFILE_WRITE_THROUGH)) {
        DWORD error = GetLastError();
        bool taken = error == ERROR_ALREADY_EXISTS || error == ERROR_FILE_EXISTS || error == ERROR_FILE_NOT_FOUND;
        return taken ? Moved::name_taken : Moved::failed;
    }
    // A name searches must find loses the hidden mark of its temporary name.
    if (!hidden_name(to)) SetFileAttributesW(wide_to, FILE_ATTRIBUTE_NORMAL);
    return Moved::moved;
}

// 100 ns ticks since 1601 as nanoseconds since 1970.
long long unix_nanoseconds(unsigned long long ticks) {
    constexpr unsigned long long epoch = 116444736000000000ULL;
    return ticks < epoch ? -1 : static_cast<long long>((ticks - epoch) * 100);
}

bool file_status(File file, FileStatus& status) {
    BY_HANDLE_FILE_INFORMATION names;
    FILE_BASIC_INFO times;
    if (!GetFileInformationByHandle(handle_of(file), &names) ||
        !GetFileInformationByHandleEx(handle_of(file), FileBasicInfo, &times, sizeof times)) {
        return false;
    }
    // Access is the directory's ACL's to decide: no bits to copy.
    status = {static_cast<long long>(names.nNumberOfLinks),
              unix_nanoseconds(static_cast<unsigned long long>(times.ChangeTime.QuadPart)),
              unix_nanoseconds(static_cast<unsigned long long>(times.LastWriteTime.QuadPart)), created_permissions};
    return true;
}

long long written_at(const char* host_path) {
    wchar_t path[host_path_size];
    WIN32_FILE_ATTRIBUTE_DATA data;
    if (!wide_path(host_path, path) || !GetFileAttributesExW(path, GetFileExInfoStandard, &data)) return -1;
    return unix_nanoseconds(filetime_value(data.ftLastWriteTime));
}

long long clock_now() {
    FILETIME now;
    GetSystemTimeAsFileTime(&now);
    return unix_nanoseconds(filetime_value(now));
}

// Flags are placed whole here: a second name through a handle is not to be had.
Linked link_file(File, const char*) { return Linked::refused; }

bool touch_file(File file) {
    FILETIME now;
    GetSystemTimeAsFileTime(&now);
    return SetFileTime(handle_of(file), nullptr, nullptr, &now);
}

unsigned long long process_start(int pid) {
    HANDLE process = OpenProcess(PROCESS_QUERY_LIMITED_INFORMATION, FALSE, static_cast<DWORD>(pid));
    if (!process) return 0;
    FILETIME created, ended, kernel, user;
    DWORD code = 0;
    bool ok = GetProcessTimes(process, &created, &ended, &kernel, &user) && GetExitCodeProcess(process, &code) &&
              code == STILL_ACTIVE;
    CloseHandle(process);
    return ok ? filetime_value(created) : 0;
}

// The boot is named by its time in minutes since 1601, read from two clocks.
void boot_and_host(char* boot, std::size_t boot_size, char* host, std::size_t host_size) {
    FILETIME now;
    GetSystemTimeAsFileTime(&now);
    unsigned long long uptime = GetTickCount64() * 10000ULL;
    std::snprintf(boot, boot_size, "%llu", (filetime_value(now) - uptime) / 600000000ULL);
    char name[MAX_COMPUTERNAME_LENGTH + 1];
    DWORD length = sizeof name;
    if (!GetComputerNameA(name, &length)) name[0] = '\0';
    std::snprintf(host, host_size, "%s", name[0] ? name : "-");
}

// Two readings a minute or two apart name one boot.
bool same_boot(const char* one, const char* other) {
    unsigned long long a = 0;
    unsigned long long b = 0;
    if (std::sscanf(one, "%llu", &a) != 1 || std::sscanf(other, "%llu", &b) != 1) return false;
    return a + 2 >= b && b + 2 >= a;
}

}  // namespace host::os

// Processes and stop requests on Windows: the console's control events are
// noted, never acted on at once, so that a step in progress always ends whole.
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

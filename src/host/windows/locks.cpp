// Held files on Windows: written beside their name and moved into place
// without replacing, kept open while held, and the record's lock a byte
// range lock far behind its content, so that reading it is never refused;
// Windows releases it when the process ends, however it ends.
#include <windows.h>

#include <cstdio>
#include <cstring>
#include <ctime>
#include <random>

#include "host/host_internal.h"

namespace host {

struct Held {
    bool in_use;
    HANDLE handle;
    DWORD volume;
    unsigned long long index;
    char host_path[host_path_size];
};

namespace {

Held held_files[6];
constexpr DWORD share_all = FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE;
constexpr int wide_path_size = static_cast<int>(host_path_size);
constexpr DWORD lock_offset_high = 0x7FFFFFFF;

bool wide_path(const char* path, wchar_t* wide) {
    int length = MultiByteToWideChar(CP_ACP, MB_ERR_INVALID_CHARS, path, -1, wide, wide_path_size);
    if (length <= 0) return false;
    for (wchar_t* c = wide; *c; ++c) {
        if (*c == L'/') *c = L'\\';
    }
    return true;
}

unsigned long long joined(DWORD high, DWORD low) { return static_cast<unsigned long long>(high) << 32 | low; }

HANDLE open_wide(const char* host_path, DWORD access, DWORD disposition, DWORD attributes) {
    wchar_t path[wide_path_size];
    if (!wide_path(host_path, path)) return INVALID_HANDLE_VALUE;
    return CreateFileW(path, access, share_all, nullptr, disposition, attributes, nullptr);
}

bool information_of(const char* host_path, BY_HANDLE_FILE_INFORMATION& information) {
    HANDLE handle = open_wide(host_path, 0, OPEN_EXISTING, FILE_FLAG_BACKUP_SEMANTICS);
    if (handle == INVALID_HANDLE_VALUE) return false;
    bool ok = GetFileInformationByHandle(handle, &information) &&
              !(information.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY);
    CloseHandle(handle);
    return ok;
}

// 0: locked; 1: another holds it; -1: the file system refuses locks; -2: an error.
int try_lock(HANDLE handle) {
    OVERLAPPED at{};
    at.Offset = 0;
    at.OffsetHigh = lock_offset_high;
    if (LockFileEx(handle, LOCKFILE_EXCLUSIVE_LOCK | LOCKFILE_FAIL_IMMEDIATELY, 0, 1, 0, &at)) return 0;
    DWORD error = GetLastError();
    if (error == ERROR_LOCK_VIOLATION || error == ERROR_IO_PENDING) return 1;
    if (error == ERROR_NOT_SUPPORTED || error == ERROR_INVALID_FUNCTION) return -1;
    return -2;
}

// What the layer has seen of the name is looked at again. A held file is
// not added to the kept listing of its directory: a point directory's
// search that replays it goes on, and the file is gone before the
// directory's emptiness is asked.
void seen_changed(const char* host_path) {
    detail::names_changed();
    detail::forget_path(host_path);
}

// The file is its handle's; its volume is what its name shows, as
// names_held asks it later: a handle's own answer may lack it (wine gives 0).
Held* take_slot(HANDLE handle, const char* host_path) {
    Held* held = detail::free_slot(held_files);
    BY_HANDLE_FILE_INFORMATION information;
    BY_HANDLE_FILE_INFORMATION named;
    std::size_t length = std::strlen(host_path);
    if (!held || length >= sizeof held->host_path || !GetFileInformationByHandle(handle, &information) ||
        !information_of(host_path, named)) {
        return nullptr;
    }
    information.dwVolumeSerialNumber = named.dwVolumeSerialNumber;
    std::memcpy(held->host_path, host_path, length + 1);
    held->in_use = true;
    held->handle = handle;
    held->volume = information.dwVolumeSerialNumber;
    held->index = joined(information.nFileIndexHigh, information.nFileIndexLow);
    return held;
}

bool names_held(const Held* held) {
    BY_HANDLE_FILE_INFORMATION information;
    return information_of(held->host_path, information) && information.dwVolumeSerialNumber == held->volume &&
           joined(information.nFileIndexHigh, information.nFileIndexLow) == held->index;
}

void directory_of(const char* host_path, char* directory) {
    const char* slash = std::strrchr(host_path, '/');
    std::size_t length = slash ? static_cast<std::size_t>(slash - host_path) : 0;
    std::memcpy(directory, host_path, length);
    directory[length] = '\0';
}

bool write_all(HANDLE handle, const char* bytes, std::size_t size, long long offset) {
    while (size > 0) {
        OVERLAPPED at{};
        at.Offset = static_cast<DWORD>(offset & 0xFFFFFFFF);
        at.OffsetHigh = static_cast<DWORD>(static_cast<unsigned long long>(offset) >> 32);
        DWORD chunk = size > 0x40000000 ? 0x40000000 : static_cast<DWORD>(size);
        DWORD written = 0;
        if (!WriteFile(handle, bytes, chunk, &written, &at) || written == 0) return false;
        bytes += written;
        size -= written;
        offset += written;
    }
    return true;
}

unsigned long long filetime_value(const FILETIME& time) { return joined(time.dwHighDateTime, time.dwLowDateTime); }

unsigned long long process_start(DWORD pid) {
    HANDLE process = OpenProcess(PROCESS_QUERY_LIMITED_INFORMATION, FALSE, pid);
    if (!process) return 0;
    FILETIME created, ended, kernel, user;
    DWORD code = 0;
    bool ok = GetProcessTimes(process, &created, &ended, &kernel, &user) && GetExitCodeProcess(process, &code) &&
              code == STILL_ACTIVE;
    CloseHandle(process);
    return ok ? filetime_value(created) : 0;
}

// The boot's time in minutes since 1601, steady across the run.
unsigned long long boot_minute() {
    FILETIME now;
    GetSystemTimeAsFileTime(&now);
    unsigned long long uptime = GetTickCount64() * 10000ULL;
    return (filetime_value(now) - uptime) / 600000000ULL;
}

}  // namespace

const char* run_token() {
    static char token[64] = "";
    if (token[0] == '\0') {
        FILETIME now;
        GetSystemTimeAsFileTime(&now);
        LARGE_INTEGER counter;
        QueryPerformanceCounter(&counter);
        std::random_device random;
        unsigned long long part = (static_cast<unsigned long long>(random()) << 32) ^ random() ^
                                  static_cast<unsigned long long>(counter.QuadPart);
        std::snprintf(token, sizeof token, "%lu-%llx-%016llx", static_cast<unsigned long>(GetCurrentProcessId()),
                      filetime_value(now), part);
    }
    return token;
}

long long clock_seconds() { return static_cast<long long>(std::time(nullptr)); }

namespace {

// The temporary file beside the name, created exclusively and locked; one
// of that name that no one holds was left by a run that ended, and goes.
HANDLE open_temporary(const wchar_t* temporary, Placed& refused) {
    refused = Placed::failed;
    for (int attempt = 0; attempt < 2; ++attempt) {
        HANDLE handle = CreateFileW(temporary, GENERIC_READ | GENERIC_WRITE, share_all, nullptr, CREATE_NEW,
                                    FILE_ATTRIBUTE_HIDDEN, nullptr);
        if (handle != INVALID_HANDLE_VALUE) {
            if (try_lock(handle) != 1) return handle;
            CloseHandle(handle);
            return INVALID_HANDLE_VALUE;
        }
        DWORD error = GetLastError();
        if (error != ERROR_FILE_EXISTS && error != ERROR_ALREADY_EXISTS) return INVALID_HANDLE_VALUE;
        HANDLE left = CreateFileW(temporary, GENERIC_READ | GENERIC_WRITE, share_all, nullptr, OPEN_EXISTING,
                                  FILE_ATTRIBUTE_NORMAL, nullptr);
        if (left != INVALID_HANDLE_VALUE) {
            int locked = try_lock(left);
            CloseHandle(left);
            if (locked == 1) {
                refused = Placed::taken;
                return INVALID_HANDLE_VALUE;
            }
        }
        DeleteFileW(temporary);
    }
    return INVALID_HANDLE_VALUE;
}

// The host path to make `path` under: its directory as on disk, its name in
// lower case. `taken` when a file of that name is there as given or in upper
// case, the spellings peers write besides lower case; the move into place
// refuses the lower-case name itself, and on a case-insensitive host any.
Placed path_to_place(const char* path, char* host_path, std::size_t size) {
    char directory[host_path_size];
    char leaf[host_path_size];
    if (!detail::resolve_parent(path, directory, sizeof directory, leaf, sizeof leaf)) return Placed::failed;
    char lower[host_path_size];
    char upper[host_path_size];
    std::size_t length = std::strlen(leaf);
    for (std::size_t i = 0; i <= length; ++i) {
        lower[i] = detail::to_lower_ascii(leaf[i]);
        upper[i] = detail::to_upper_ascii(leaf[i]);
    }
    const char* spellings[] = {leaf, upper};
    for (int i = 0; i < (os::case_insensitive_names ? 0 : 2); ++i) {
        if (std::strcmp(spellings[i], lower) == 0 || (i > 0 && std::strcmp(spellings[i], leaf) == 0)) continue;
        char probe[host_path_size];
        long long probe_size = 0;
        if (!detail::join_host(directory, spellings[i], probe, sizeof probe)) return Placed::failed;
        if (os::stat_path(probe, &probe_size) != EntryKind::missing) return Placed::taken;
    }
    return detail::join_host(directory, lower, host_path, size) ? Placed::placed : Placed::failed;
}

}  // namespace

Placed place_file(const char* path, const char* content, std::size_t size, Held*& held) {
    held = nullptr;
    char host_path[host_path_size];
    Placed free = path_to_place(path, host_path, sizeof host_path);
    if (free != Placed::placed) return free;
    const char* slash = std::strrchr(host_path, '/');
    std::size_t directory_length = slash ? static_cast<std::size_t>(slash - host_path) + 1 : 0;
    const char* leaf = host_path + directory_length;
    char temporary[host_path_size];
    int length = std::snprintf(temporary, sizeof temporary, "%.*s.%s.new", static_cast<int>(directory_length),
                               host_path, leaf);
    if (length < 0 || static_cast<std::size_t>(length) >= sizeof temporary) return Placed::failed;
    wchar_t wide_temporary[wide_path_size];
    wchar_t wide_target[wide_path_size];
    if (!wide_path(temporary, wide_temporary) || !wide_path(host_path, wide_target)) return Placed::failed;

    Placed placed = Placed::failed;
    HANDLE handle = open_temporary(wide_temporary, placed);
    if (handle == INVALID_HANDLE_VALUE) return placed;
    bool ok = write_all(handle, content, size, 0) && FlushFileBuffers(handle);
    // A file searches must find loses the hidden mark of its temporary name.
    if (ok && leaf[0] != '.') {
        FILE_BASIC_INFO basic{};
        basic.FileAttributes = FILE_ATTRIBUTE_NORMAL;
        SetFileInformationByHandle(handle, FileBasicInfo, &basic, sizeof basic);
    }
    placed = Placed::failed;
    if (ok) {
        // Without MOVEFILE_REPLACE_EXISTING an existing name is refused.
        if (MoveFileExW(wide_temporary, wide_target, MOVEFILE_WRITE_THROUGH)) {
            placed = Placed::placed;
        } else {
            DWORD error = GetLastError();
            bool made = error == ERROR_ALREADY_EXISTS || error == ERROR_FILE_EXISTS || error == ERROR_FILE_NOT_FOUND;
            placed = made ? Placed::taken : Placed::failed;
        }
    }
    if (placed != Placed::placed) {
        DeleteFileW(wide_temporary);
        CloseHandle(handle);
        return placed;
    }
    seen_changed(host_path);
    held = take_slot(handle, host_path);
    if (!held) {
        CloseHandle(handle);
        DeleteFileW(wide_target);
        seen_changed(host_path);
        return Placed::failed;
    }
    return Placed::placed;
}

bool still_held(const Held* held) { return held && names_held(held); }

bool touch_held(Held* held) {
    FILETIME now;
    GetSystemTimeAsFileTime(&now);
    return SetFileTime(held->handle, nullptr, nullptr, &now);
}

bool read_held(Held* held, long long offset, void* bytes, std::size_t size) {
    char* at = static_cast<char*>(bytes);
    while (size > 0) {
        OVERLAPPED position{};
        position.Offset = static_cast<DWORD>(offset & 0xFFFFFFFF);
        position.OffsetHigh = static_cast<DWORD>(static_cast<unsigned long long>(offset) >> 32);
        DWORD chunk = size > 0x40000000 ? 0x40000000 : static_cast<DWORD>(size);
        DWORD got = 0;
        if (!ReadFile(held->handle, at, chunk, &got, &position) || got == 0) return false;
        at += got;
        size -= got;
        offset += got;
    }
    return true;
}

bool write_held(Held* held, long long offset, const void* bytes, std::size_t size) {
    return write_all(held->handle, static_cast<const char*>(bytes), size, offset) && FlushFileBuffers(held->handle);
}

bool remove_held(Held* held, bool durable) {
    if (names_held(held)) {
        wchar_t path[wide_path_size];
        if (!wide_path(held->host_path, path) || !DeleteFileW(path)) return false;
        seen_changed(held->host_path);
        if (durable) {
            char directory[host_path_size];
            directory_of(held->host_path, directory);
            if (!os::sync_directory(directory)) return false;
        }
    }
    close_held(held);
    return true;
}

void close_held(Held* held) {
    CloseHandle(held->handle);
    held->in_use = false;
}

RecordLock lock_record(const char* path, Held*& held) {
    held = nullptr;
    char host_path[host_path_size];
    if (detail::resolve(path, host_path, sizeof host_path) != detail::Lookup::found) return RecordLock::missing;
    for (int attempt = 0; attempt < 3; ++attempt) {
        HANDLE handle = open_wide(host_path, GENERIC_READ | GENERIC_WRITE, OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL);
        if (handle == INVALID_HANDLE_VALUE) {
            DWORD error = GetLastError();
            return error == ERROR_FILE_NOT_FOUND || error == ERROR_PATH_NOT_FOUND ? RecordLock::missing
                                                                                  : RecordLock::failed;
        }
        int locked = try_lock(handle);
        if (locked == 1 || locked == -2) {
            CloseHandle(handle);
            return locked == 1 ? RecordLock::live : RecordLock::failed;
        }
        held = take_slot(handle, host_path);
        if (!held) {
            CloseHandle(handle);
            return RecordLock::failed;
        }
        if (names_held(held)) return locked == 0 ? RecordLock::dead : RecordLock::no_locks;
        close_held(held);
        held = nullptr;
    }
    return RecordLock::failed;
}

void run_facts(char* text, std::size_t size) {
    char name[MAX_COMPUTERNAME_LENGTH + 1] = "-";
    DWORD length = sizeof name;
    if (!GetComputerNameA(name, &length)) std::strcpy(name, "-");
    std::snprintf(text, size, "start %llu boot %llu host %s", process_start(GetCurrentProcessId()), boot_minute(),
                  name);
}

bool run_alive(int pid, const char* facts) {
    unsigned long long start = 0;
    unsigned long long boot = 0;
    char name[80];
    if (std::sscanf(facts, "start %llu boot %llu host %79s", &start, &boot, name) != 3) return true;
    char ours[200];
    run_facts(ours, sizeof ours);
    unsigned long long our_start = 0;
    unsigned long long our_boot = 0;
    char our_name[80];
    if (std::sscanf(ours, "start %llu boot %llu host %79s", &our_start, &our_boot, our_name) != 3) return true;
    if (std::strcmp(name, our_name) != 0) return true;
    // The boot's time is read from two clocks: a minute or two apart is the same boot.
    if (boot + 2 < our_boot || our_boot + 2 < boot) return false;
    return pid > 0 && process_start(static_cast<DWORD>(pid)) == start;
}

bool lasting_identity(const char* path, unsigned long long& identity) {
    char host_path[host_path_size];
    BY_HANDLE_FILE_INFORMATION information;
    if (detail::resolve(path, host_path, sizeof host_path) != detail::Lookup::found ||
        !information_of(host_path, information)) {
        return false;
    }
    // NTFS gives a file index a new sequence number when it is used again,
    // so volume and index tell files apart. The creation time would not do:
    // a name made again within seconds gets the old one back (tunnelling).
    identity = os::identity_mix(os::identity_seed, information.dwVolumeSerialNumber);
    identity = os::identity_mix(identity, joined(information.nFileIndexHigh, information.nFileIndexLow));
    return true;
}

}  // namespace host

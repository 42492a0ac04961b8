// The OS layer's files and directories on Windows: wide-character calls only,
// binary handles, 64-bit sizes and offsets. Names are converted in the ANSI
// code page, as the program's own bytes would be by the narrow calls.
#include <windows.h>

#include <cstring>

#include "host/host_internal.h"

namespace host::os {

namespace {

constexpr DWORD share_all = FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE;
constexpr int wide_path_size = static_cast<int>(host_path_size);

}  // namespace

// The host path as a wide path with '\' separators; false when it does not convert.
bool wide_path(const char* path, wchar_t* wide) {
    int length = MultiByteToWideChar(CP_ACP, MB_ERR_INVALID_CHARS, path, -1, wide, wide_path_size);
    if (length <= 0) return false;
    for (wchar_t* c = wide; *c; ++c) {
        if (*c == L'/') *c = L'\\';
    }
    return true;
}

namespace {

// A name read from disk in the program's bytes; false when the ANSI code page
// cannot hold it exactly, since another name would then be opened.
bool narrow_name(const wchar_t* wide, char* name, std::size_t size) {
    BOOL lossy = FALSE;
    int length =
        WideCharToMultiByte(CP_ACP, WC_NO_BEST_FIT_CHARS, wide, -1, name, static_cast<int>(size), nullptr, &lossy);
    return length > 0 && !lossy;
}

const char* last_component(const char* path) {
    const char* leaf = path;
    for (const char* c = path; *c; ++c) {
        if (*c == '/' || *c == '\\' || *c == ':') leaf = c + 1;
    }
    return leaf;
}

// NUL, CON, COM1 and the like name devices in every directory, with any extension.
bool names_device(const char* path) {
    const char* leaf = last_component(path);
    char base[8];
    std::size_t length = 0;
    for (const char* c = leaf; *c && *c != '.' && *c != ' '; ++c) {
        if (length + 1 >= sizeof base) return false;
        base[length++] = detail::to_upper_ascii(*c);
    }
    base[length] = '\0';
    static const char* const devices[] = {"CON", "PRN", "AUX", "NUL", "CONIN$", "CONOUT$", "CLOCK$"};
    for (const char* device : devices) {
        if (std::strcmp(base, device) == 0) return true;
    }
    bool numbered = (std::strncmp(base, "COM", 3) == 0 || std::strncmp(base, "LPT", 3) == 0) && length == 4;
    return numbered && base[3] >= '1' && base[3] <= '9';
}

bool ends_with_separator(const char* path) {
    std::size_t length = std::strlen(path);
    return length > 0 && (path[length - 1] == '/' || path[length - 1] == '\\');
}

// After a failed look: only "no such file or path" is no entry.
EntryKind missing_or_failed() {
    DWORD error = GetLastError();
    bool missing = error == ERROR_FILE_NOT_FOUND || error == ERROR_PATH_NOT_FOUND || error == ERROR_INVALID_NAME ||
                   error == ERROR_BAD_NETPATH || error == ERROR_BAD_NET_NAME || error == ERROR_INVALID_DRIVE;
    return missing ? EntryKind::missing : EntryKind::failed;
}

unsigned long long joined(DWORD high, DWORD low) { return static_cast<unsigned long long>(high) << 32 | low; }

// An NTFS file index carries a reuse count: a new file at a freed index differs.
FileIdentity identity_of(const BY_HANDLE_FILE_INFORMATION& information) {
    return identity_mix(identity_mix(identity_seed, information.dwVolumeSerialNumber),
                        joined(information.nFileIndexHigh, information.nFileIndexLow)) |
           lasting_bit;
}

EntryKind kind_of_attributes(DWORD attributes) {
    if (attributes & FILE_ATTRIBUTE_DIRECTORY) return EntryKind::directory;
    if (attributes & FILE_ATTRIBUTE_DEVICE) return EntryKind::other;
    return EntryKind::file;
}

// The target of a reparse point (a symbolic link, a junction); missing when dangling.
EntryKind follow_reparse_point(const wchar_t* path, long long* size) {
    HANDLE handle = CreateFileW(path, 0, share_all, nullptr, OPEN_EXISTING, FILE_FLAG_BACKUP_SEMANTICS, nullptr);
    if (handle == INVALID_HANDLE_VALUE) return EntryKind::missing;
    BY_HANDLE_FILE_INFORMATION information;
    bool ok = GetFileInformationByHandle(handle, &information) && GetFileType(handle) == FILE_TYPE_DISK;
    CloseHandle(handle);
    if (!ok) return EntryKind::other;
    *size = static_cast<long long>(joined(information.nFileSizeHigh, information.nFileSizeLow));
    return kind_of_attributes(information.dwFileAttributes);
}

EntryKind stat_wide(const char* host_path, const wchar_t* path, long long* size) {
    if (names_device(host_path)) return EntryKind::other;
    WIN32_FILE_ATTRIBUTE_DATA data;
    if (!GetFileAttributesExW(path, GetFileExInfoStandard, &data)) return missing_or_failed();
    if (data.dwFileAttributes & FILE_ATTRIBUTE_REPARSE_POINT) return follow_reparse_point(path, size);
    *size = static_cast<long long>(joined(data.nFileSizeHigh, data.nFileSizeLow));
    return kind_of_attributes(data.dwFileAttributes);
}

// The kind and size of an entry, links followed.
EntryKind stat_path(const char* host_path, long long* size) {
    wchar_t path[wide_path_size];
    if (!wide_path(host_path, path)) return EntryKind::missing;
    EntryKind kind = stat_wide(host_path, path, size);
    // A trailing separator names a directory: "file/" is no entry.
    if (kind != EntryKind::directory && ends_with_separator(host_path)) return EntryKind::missing;
    return kind;
}

}  // namespace

EntryFacts path_facts(const char* host_path) {
    EntryFacts facts{EntryFacts::all, EntryKind::missing, 0, 0};
    wchar_t path[wide_path_size];
    if (!wide_path(host_path, path)) return facts;
    if (names_device(host_path)) {
        facts.kind = EntryKind::other;
        return facts;
    }
    // One open tells the kind, the size and which file it is, links followed.
    HANDLE handle = CreateFileW(path, FILE_READ_ATTRIBUTES, share_all, nullptr, OPEN_EXISTING,
                                FILE_FLAG_BACKUP_SEMANTICS, nullptr);
    BY_HANDLE_FILE_INFORMATION information;
    bool known = false;
    bool on_disk = false;
    if (handle != INVALID_HANDLE_VALUE) {
        known = GetFileInformationByHandle(handle, &information);
        on_disk = GetFileType(handle) == FILE_TYPE_DISK;
        CloseHandle(handle);
    } else if (missing_or_failed() == EntryKind::missing) {
        return facts;
    }
    if (!known) {
        // Held by another program that shares nothing, say: its kind and
        // size still show, which file it is does not.
        facts.kind = stat_path(host_path, &facts.size);
        if (facts.kind == EntryKind::file) facts.known = EntryFacts::nothing;
        return facts;
    }
    facts.kind = on_disk ? kind_of_attributes(information.dwFileAttributes) : EntryKind::other;
    // A trailing separator names a directory: "file/" is no entry.
    if (facts.kind != EntryKind::directory && ends_with_separator(host_path)) facts.kind = EntryKind::missing;
    if (facts.kind != EntryKind::file) return facts;
    facts.size = static_cast<long long>(joined(information.nFileSizeHigh, information.nFileSizeLow));
    facts.identity = identity_of(information);
    return facts;
}

EntryKind name_kind(const char* host_path) {
    wchar_t path[wide_path_size];
    if (!wide_path(host_path, path)) return EntryKind::missing;
    if (names_device(host_path)) return EntryKind::other;
    WIN32_FILE_ATTRIBUTE_DATA data;
    if (!GetFileAttributesExW(path, GetFileExInfoStandard, &data)) return missing_or_failed();
    if (data.dwFileAttributes & FILE_ATTRIBUTE_REPARSE_POINT) return EntryKind::other;
    return kind_of_attributes(data.dwFileAttributes);
}

Probe probe_name(const char* host_directory, const char* name, char* real_name, std::size_t size, EntryFacts& facts) {
    facts.known = EntryFacts::nothing;                   // the layer asks again when it needs them
    if (std::strpbrk(name, "*?")) return Probe::absent;  // no Windows name holds a wildcard
    char joined[host_path_size];
    wchar_t path[wide_path_size];
    if (!detail::join_host(host_directory, name, joined, sizeof joined) || !wide_path(joined, path)) {
        return Probe::unknown;
    }
    std::size_t length = std::strlen(name);
    if (names_device(name)) {
        if (length >= size) return Probe::unknown;
        std::memcpy(real_name, name, length + 1);
        return Probe::found;
    }
    // One lookup answers for every spelling and gives the name as on disk.
    WIN32_FIND_DATAW data;
    HANDLE find = FindFirstFileExW(path, FindExInfoBasic, &data, FindExSearchNameMatch, nullptr, 0);
    if (find == INVALID_HANDLE_VALUE) {
        DWORD error = GetLastError();
        return error == ERROR_FILE_NOT_FOUND || error == ERROR_PATH_NOT_FOUND ? Probe::absent : Probe::unknown;
    }
    FindClose(find);
    if (narrow_name(data.cFileName, real_name, size)) return Probe::found;
    if (length >= size) return Probe::unknown;
    std::memcpy(real_name, name, length + 1);
    return Probe::found;
}

bool delete_file(const char* host_path) {
    wchar_t path[wide_path_size];
    return wide_path(host_path, path) && DeleteFileW(path);
}

bool remove_directory(const char* host_path) {
    wchar_t path[wide_path_size];
    return wide_path(host_path, path) && RemoveDirectoryW(path);
}

// ---- Directory iteration -----------------------------------------------------

struct Directory {
    bool in_use;
    HANDLE find;         // INVALID_HANDLE_VALUE for a directory with no entries
    bool first_pending;  // the entry FindFirstFileExW returned is still to be read
    WIN32_FIND_DATAW data;
    char name[MAX_PATH * 4];
    char host_directory[host_path_size];
};

namespace {

Directory directories[detail::open_directory_slots];

}  // namespace

Directory* open_directory(const char* host_directory) {
    Directory* slot = detail::free_slot(directories);
    char pattern[host_path_size];
    wchar_t path[wide_path_size];
    if (!slot || std::strlen(host_directory) >= sizeof slot->host_directory ||
        !detail::join_host(host_directory, "*", pattern, sizeof pattern) || !wide_path(pattern, path)) {
        return nullptr;
    }
    slot->find = FindFirstFileExW(path, FindExInfoBasic, &slot->data, FindExSearchNameMatch, nullptr, 0);
    if (slot->find == INVALID_HANDLE_VALUE && GetLastError() != ERROR_FILE_NOT_FOUND) return nullptr;
    slot->first_pending = slot->find != INVALID_HANDLE_VALUE;
    std::strcpy(slot->host_directory, host_directory);
    slot->in_use = true;
    return slot;
}

bool read_directory(Directory* directory, DirectoryEntry& entry) {
    for (;;) {
        if (directory->first_pending) {
            directory->first_pending = false;
        } else if (directory->find == INVALID_HANDLE_VALUE || !FindNextFileW(directory->find, &directory->data)) {
            return false;
        }
        // A name the program's bytes cannot hold is passed over.
        if (!narrow_name(directory->data.cFileName, directory->name, sizeof directory->name)) continue;
        DWORD attributes = directory->data.dwFileAttributes;
        entry.name = directory->name;
        entry.hidden = (attributes & (FILE_ATTRIBUTE_HIDDEN | FILE_ATTRIBUTE_SYSTEM)) ||
                       std::strcmp(directory->name, ".") == 0 || std::strcmp(directory->name, "..") == 0;
        entry.kind_hint = attributes;
        return true;
    }
}

EntryKind entry_kind(Directory* directory, const DirectoryEntry& entry) {
    if (!(entry.kind_hint & FILE_ATTRIBUTE_REPARSE_POINT)) return kind_of_attributes(entry.kind_hint);
    char joined[host_path_size];
    long long size = 0;
    if (!detail::join_host(directory->host_directory, entry.name, joined, sizeof joined)) return EntryKind::missing;
    return stat_path(joined, &size);
}

void close_directory(Directory* directory) {
    if (!directory) return;
    if (directory->find != INVALID_HANDLE_VALUE) FindClose(directory->find);
    directory->in_use = false;
}

// ---- Files -------------------------------------------------------------------

File open_file(const char* host_path, FileMode mode, bool checked, EntryFacts& facts, unsigned) {
    facts.known = EntryFacts::nothing;
    wchar_t path[wide_path_size];
    if (!wide_path(host_path, path) || names_device(host_path) || ends_with_separator(host_path)) return no_file;
    long long size = 0;
    DWORD access = GENERIC_READ | GENERIC_WRITE;
    DWORD disposition = OPEN_EXISTING;
    DWORD attributes = FILE_ATTRIBUTE_NORMAL;
    switch (mode) {
        case FileMode::read:
            access = GENERIC_READ;
            break;
        case FileMode::update:
            break;
        case FileMode::create_new:
            disposition = CREATE_NEW;  // the exclusive create
            break;
        case FileMode::append:
        case FileMode::append_create:
            access = FILE_APPEND_DATA | FILE_READ_ATTRIBUTES | SYNCHRONIZE;
            if (mode == FileMode::append_create) disposition = OPEN_ALWAYS;
            break;
    }
    if (disposition == OPEN_EXISTING && !checked && stat_wide(host_path, path, &size) != EntryKind::file) {
        return no_file;
    }
    // A created name beginning with '.' is hidden, as it is on POSIX.
    if (disposition != OPEN_EXISTING && last_component(host_path)[0] == '.') attributes = FILE_ATTRIBUTE_HIDDEN;
    HANDLE handle = CreateFileW(path, access, share_all, nullptr, disposition, attributes, nullptr);
    if (handle == INVALID_HANDLE_VALUE) return no_file;
    if (GetFileType(handle) != FILE_TYPE_DISK) {
        CloseHandle(handle);
        return no_file;
    }
    return reinterpret_cast<File>(handle);
}

namespace {

// An OVERLAPPED that places a read or a write at `offset`; none for a
// negative one, which goes at the file position.
struct At {
    OVERLAPPED overlapped{};
    explicit At(long long offset) {
        overlapped.Offset = static_cast<DWORD>(offset & 0xFFFFFFFF);
        overlapped.OffsetHigh = static_cast<DWORD>(static_cast<unsigned long long>(offset) >> 32);
    }
};

DWORD chunk_of(std::size_t size) { return size > 0x40000000 ? 0x40000000 : static_cast<DWORD>(size); }

}  // namespace

File create_nameless(const char*, EntryFacts& facts) {
    facts.known = EntryFacts::nothing;
    return no_file;  // made under a temporary name instead
}

long long read_file(File file, void* buffer, std::size_t size, long long offset) {
    At at(offset);
    DWORD got = 0;
    if (ReadFile(handle_of(file), buffer, chunk_of(size), &got, offset < 0 ? nullptr : &at.overlapped)) return got;
    return GetLastError() == ERROR_HANDLE_EOF ? 0 : -1;
}

bool write_file(File file, const void* buffer, std::size_t size, long long offset) {
    const char* bytes = static_cast<const char*>(buffer);
    while (size > 0) {
        At at(offset);
        DWORD written = 0;
        if (!WriteFile(handle_of(file), bytes, chunk_of(size), &written, offset < 0 ? nullptr : &at.overlapped) ||
            written == 0) {
            return false;
        }
        bytes += written;
        size -= written;
        if (offset >= 0) offset += written;
    }
    return true;
}

bool seek_file(File file, long long offset, SeekFrom from) {
    LARGE_INTEGER distance;
    distance.QuadPart = offset;
    return SetFilePointerEx(handle_of(file), distance, nullptr, from == SeekFrom::start ? FILE_BEGIN : FILE_END);
}

long long file_length(File file) {
    LARGE_INTEGER size;
    return GetFileSizeEx(handle_of(file), &size) ? size.QuadPart : -1;
}

// Sets the end of the file without moving the file position, as ftruncate does.
bool truncate_file(File file, long long length) {
    FILE_END_OF_FILE_INFO end;
    end.EndOfFile.QuadPart = length;
    return SetFileInformationByHandle(handle_of(file), FileEndOfFileInfo, &end, sizeof end);
}

// Windows has no flush of the data alone.
bool sync_file(File file) { return FlushFileBuffers(handle_of(file)); }

// NTFS gives a file index a new sequence number when it is used again, so
// volume and index tell files apart. The creation time would not do: a name
// made again within seconds gets the old one back (tunnelling).
bool identify_file(File file, FileIdentity& identity) {
    BY_HANDLE_FILE_INFORMATION information;
    if (!GetFileInformationByHandle(handle_of(file), &information)) return false;
    identity = identity_of(information);
    return true;
}

bool close_file(File file) { return CloseHandle(handle_of(file)); }

// A directory is flushed through a handle opened with backup semantics. Where
// the file system refuses to flush a directory (access denied or not
// supported), Windows gives no further guarantee than the flush of the file
// itself, and that refusal is not a failure of the run.
bool sync_directory(const char* host_directory) {
    const char* directory = *host_directory ? host_directory : ".";
    wchar_t path[wide_path_size];
    if (!wide_path(directory, path)) return false;
    HANDLE handle = CreateFileW(path, GENERIC_READ | GENERIC_WRITE, share_all, nullptr, OPEN_EXISTING,
                                FILE_FLAG_BACKUP_SEMANTICS, nullptr);
    if (handle == INVALID_HANDLE_VALUE) {
        DWORD error = GetLastError();
        long long size = 0;
        return error == ERROR_ACCESS_DENIED && stat_path(directory, &size) == EntryKind::directory;
    }
    bool ok = FlushFileBuffers(handle);
    DWORD error = ok ? 0 : GetLastError();
    CloseHandle(handle);
    return ok || error == ERROR_ACCESS_DENIED || error == ERROR_INVALID_FUNCTION || error == ERROR_NOT_SUPPORTED;
}

}  // namespace host::os

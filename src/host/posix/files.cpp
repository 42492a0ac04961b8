// The OS layer's files and directories on POSIX.
#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "host/host_internal.h"

namespace host::os {

namespace {

EntryKind kind_of_mode(mode_t mode) {
    if (S_ISREG(mode)) return EntryKind::file;
    if (S_ISDIR(mode)) return EntryKind::directory;
    return EntryKind::other;
}

bool open_found_existing = false;

File open_regular(const char* host_path, int flags) {
    // O_NONBLOCK keeps a FIFO from blocking the open; it is refused below.
    int descriptor = open(host_path, flags | O_NONBLOCK | O_CLOEXEC, 0666);
    open_found_existing = descriptor < 0 && errno == EEXIST;
    if (descriptor < 0) return no_file;
    struct stat status;
    if (fstat(descriptor, &status) != 0 || !S_ISREG(status.st_mode)) {
        close(descriptor);
        return no_file;
    }
    return descriptor;
}

// A FIFO or a device is never opened, not even to be refused: opening one can
// block or act. The check after the open only closes the race.
bool is_regular(const char* host_path) {
    struct stat status;
    return stat(host_path, &status) == 0 && S_ISREG(status.st_mode);
}

int descriptor_of(File file) { return static_cast<int>(file); }

}  // namespace

EntryKind stat_path(const char* host_path, long long* size) {
    struct stat status;
    if (stat(host_path, &status) != 0) return EntryKind::missing;
    *size = static_cast<long long>(status.st_size);
    return kind_of_mode(status.st_mode);
}

Probe probe_name(const char* host_directory, const char* name, char* real_name, std::size_t size) {
    char path[host_path_size];
    if (!detail::join_host(host_directory, name, path, sizeof path)) return Probe::unknown;
    struct stat status;
    if (stat(path, &status) != 0) return Probe::unknown;
    std::size_t length = std::strlen(name);
    if (length >= size) return Probe::unknown;
    std::memcpy(real_name, name, length + 1);
    return Probe::found;
}

bool delete_file(const char* host_path) { return unlink(host_path) == 0; }  // refuses directories by itself

bool remove_directory(const char* host_path) { return rmdir(host_path) == 0; }

// ---- Directory iteration -----------------------------------------------------

Directory* open_directory(const char* host_directory) {
    return reinterpret_cast<Directory*>(opendir(*host_directory ? host_directory : "."));
}

bool read_directory(Directory* directory, DirectoryEntry& entry) {
    dirent* next = readdir(reinterpret_cast<DIR*>(directory));
    if (!next) return false;
    entry.name = next->d_name;
    entry.hidden = next->d_name[0] == '.';  // and . and ..
    entry.kind_hint = next->d_type;
    return true;
}

EntryKind entry_kind(Directory* directory, const DirectoryEntry& entry) {
    if (entry.kind_hint == DT_REG) return EntryKind::file;
    if (entry.kind_hint == DT_DIR) return EntryKind::directory;
    if (entry.kind_hint != DT_LNK && entry.kind_hint != DT_UNKNOWN) return EntryKind::other;
    struct stat status;  // links are followed; a dangling one is no entry
    if (fstatat(dirfd(reinterpret_cast<DIR*>(directory)), entry.name, &status, 0) != 0) return EntryKind::missing;
    return kind_of_mode(status.st_mode);
}

void close_directory(Directory* directory) {
    if (directory) closedir(reinterpret_cast<DIR*>(directory));
}

// ---- Files -------------------------------------------------------------------

File open_file(const char* host_path, FileMode mode) {
    switch (mode) {
        case FileMode::read:
            return is_regular(host_path) ? open_regular(host_path, O_RDONLY) : no_file;
        case FileMode::update:
            return is_regular(host_path) ? open_regular(host_path, O_RDWR) : no_file;
        case FileMode::create_new:
            return open_regular(host_path, O_RDWR | O_CREAT | O_EXCL);
        case FileMode::append:
            return is_regular(host_path) ? open_regular(host_path, O_WRONLY | O_APPEND) : no_file;
        case FileMode::append_create:
            return open_regular(host_path, O_WRONLY | O_APPEND | O_CREAT);
    }
    return no_file;
}

long long read_file(File file, void* buffer, std::size_t size) {
    for (;;) {
        ssize_t got = read(descriptor_of(file), buffer, size);
        if (got < 0 && errno == EINTR) continue;
        return got;
    }
}

bool write_file(File file, const void* buffer, std::size_t size) {
    const char* bytes = static_cast<const char*>(buffer);
    while (size > 0) {
        ssize_t written = write(descriptor_of(file), bytes, size);
        if (written < 0 && errno == EINTR) continue;
        if (written <= 0) return false;
        bytes += written;
        size -= static_cast<std::size_t>(written);
    }
    return true;
}

bool seek_file(File file, long long offset, SeekFrom from) {
    return lseek(descriptor_of(file), static_cast<off_t>(offset), from == SeekFrom::start ? SEEK_SET : SEEK_END) >= 0;
}

long long file_length(File file) {
    struct stat status;
    if (fstat(descriptor_of(file), &status) != 0) return -1;
    return static_cast<long long>(status.st_size);
}

bool truncate_file(File file, long long length) {
    return ftruncate(descriptor_of(file), static_cast<off_t>(length)) == 0;
}

bool sync_file(File file) { return fsync(descriptor_of(file)) == 0; }

bool sync_file_data(File file) { return fdatasync(descriptor_of(file)) == 0; }

bool write_file_at(File file, long long offset, const void* buffer, std::size_t size) {
    const char* bytes = static_cast<const char*>(buffer);
    while (size > 0) {
        ssize_t written = pwrite(descriptor_of(file), bytes, size, static_cast<off_t>(offset));
        if (written < 0 && errno == EINTR) continue;
        if (written <= 0) return false;
        bytes += written;
        size -= static_cast<std::size_t>(written);
        offset += written;
    }
    return true;
}

namespace {

unsigned long long mix(unsigned long long hash, unsigned long long value) {
    for (int i = 0; i < 8; ++i) {
        hash ^= (value >> (8 * i)) & 0xFF;
        hash *= 1099511628211ULL;  // FNV-1a
    }
    return hash;
}

FileIdentity identity_of(const struct stat& status) {
    unsigned long long file = mix(mix(14695981039346656037ULL, status.st_dev), status.st_ino);
    unsigned long long version = mix(file, static_cast<unsigned long long>(status.st_size));
    version = mix(mix(version, status.st_mtim.tv_sec), status.st_mtim.tv_nsec);
    version = mix(mix(version, status.st_ctim.tv_sec), status.st_ctim.tv_nsec);
    return {file, version};
}

}  // namespace

bool identify_file(File file, FileIdentity& identity) {
    struct stat status;
    if (fstat(descriptor_of(file), &status) != 0) return false;
    identity = identity_of(status);
    return true;
}

bool identify_path(const char* host_path, FileIdentity& identity) {
    struct stat status;
    if (stat(host_path, &status) != 0 || !S_ISREG(status.st_mode)) return false;
    identity = identity_of(status);
    return true;
}

bool last_open_found_existing() { return open_found_existing; }

bool close_file(File file) { return close(descriptor_of(file)) == 0; }

bool sync_directory(const char* host_directory) {
    int descriptor = open(*host_directory ? host_directory : ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (descriptor < 0) return false;
    bool ok = fsync(descriptor) == 0;
    return close(descriptor) == 0 && ok;
}

}  // namespace host::os

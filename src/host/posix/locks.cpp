// Held files on POSIX: written beside their name and linked into place, kept
// open while held, and the record's lock an open file description lock,
// which the kernel releases with the last descriptor, in any pid namespace.
#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <random>

#include "host/host_internal.h"

namespace host {

struct Held {
    bool in_use;
    int descriptor;
    dev_t device;
    ino_t inode;
    char host_path[host_path_size];
};

namespace {

Held held_files[6];

// A classic fcntl lock would go with any descriptor of the file this process
// closes; an open file description lock only with its own.
#ifdef F_OFD_SETLK
constexpr int set_lock = F_OFD_SETLK;
#else
constexpr int set_lock = F_SETLK;
#endif

// 0: locked; 1: another holds it; -1: the file system refuses locks; -2: an error.
int try_lock(int descriptor) {
    struct flock whole{};
    whole.l_type = F_WRLCK;
    whole.l_whence = SEEK_SET;
    if (fcntl(descriptor, set_lock, &whole) == 0) return 0;
    if (errno == EAGAIN || errno == EACCES) return 1;
    if (errno == EINVAL || errno == ENOLCK || errno == EOPNOTSUPP || errno == ENOSYS) return -1;
    return -2;
}

bool copy_text(const char* text, char* out, std::size_t size) {
    std::size_t length = std::strlen(text);
    if (length >= size) return false;
    std::memcpy(out, text, length + 1);
    return true;
}

// What the layer has seen of the name is looked at again. A held file is
// not added to the kept listing of its directory: a point directory's
// search that replays it goes on, and the file is gone before the
// directory's emptiness is asked.
void seen_changed(const char* host_path) {
    detail::names_changed();
    detail::forget_path(host_path);
}

Held* take_slot(int descriptor, const char* host_path) {
    Held* held = detail::free_slot(held_files);
    struct stat status;
    if (!held || fstat(descriptor, &status) != 0 || !S_ISREG(status.st_mode) ||
        !copy_text(host_path, held->host_path, sizeof held->host_path)) {
        return nullptr;
    }
    held->in_use = true;
    held->descriptor = descriptor;
    held->device = status.st_dev;
    held->inode = status.st_ino;
    return held;
}

bool names_held(const Held* held) {
    struct stat status;
    return stat(held->host_path, &status) == 0 && status.st_dev == held->device && status.st_ino == held->inode;
}

// The directory part of a host path ("" for the current directory).
void directory_of(const char* host_path, char* directory) {
    const char* slash = std::strrchr(host_path, '/');
    std::size_t length = slash ? static_cast<std::size_t>(slash - host_path) : 0;
    if (slash == host_path) length = 1;  // the root
    std::memcpy(directory, host_path, length);
    directory[length] = '\0';
}

bool write_all(int descriptor, const char* bytes, std::size_t size, long long offset) {
    while (size > 0) {
        ssize_t written = pwrite(descriptor, bytes, size, static_cast<off_t>(offset));
        if (written < 0 && errno == EINTR) continue;
        if (written <= 0) return false;
        bytes += written;
        size -= static_cast<std::size_t>(written);
        offset += written;
    }
    return true;
}

bool read_file_text(const char* path, char* text, std::size_t size) {
    int descriptor = open(path, O_RDONLY | O_CLOEXEC);
    if (descriptor < 0) return false;
    ssize_t got = read(descriptor, text, size - 1);
    close(descriptor);
    if (got <= 0) return false;
    text[got] = '\0';
    while (got > 0 && (text[got - 1] == '\n' || text[got - 1] == ' ')) text[--got] = '\0';
    return true;
}

// A process's start time in clock ticks after boot, from /proc; 0 when unknown.
unsigned long long process_start(int pid) {
    char path[64];
    std::snprintf(path, sizeof path, "/proc/%d/stat", pid);
    char text[1024];
    if (!read_file_text(path, text, sizeof text)) return 0;
    // The command name may hold blanks: the fields count from its ')'.
    const char* at = std::strrchr(text, ')');
    unsigned long long start = 0;
    if (!at || std::sscanf(at + 1, " %*c %*d %*d %*d %*d %*d %*u %*u %*u %*u %*u %*u %*u %*d %*d %*d %*d %*d %*d %llu",
                           &start) != 1) {
        return 0;
    }
    return start;
}

}  // namespace

const char* run_token() {
    static char token[64] = "";
    if (token[0] == '\0') {
        timespec now{};
        clock_gettime(CLOCK_REALTIME, &now);
        std::random_device random;
        unsigned long long part = (static_cast<unsigned long long>(random()) << 32) ^ random();
        std::snprintf(token, sizeof token, "%d-%llx%08lx-%016llx", static_cast<int>(getpid()),
                      static_cast<unsigned long long>(now.tv_sec), static_cast<unsigned long>(now.tv_nsec), part);
    }
    return token;
}

long long clock_seconds() { return static_cast<long long>(std::time(nullptr)); }

namespace {

// Moves the temporary file to its name unless that name exists: in one call
// where the kernel has it, else by a link and an unlink.
int place_name(const char* temporary, const char* host_path) {
#ifdef RENAME_NOREPLACE
    if (renameat2(AT_FDCWD, temporary, AT_FDCWD, host_path, RENAME_NOREPLACE) == 0) return 0;
    if (errno != EINVAL && errno != ENOSYS) return errno;
#endif
    if (link(temporary, host_path) != 0) return errno;
    unlink(temporary);
    return 0;
}

// The temporary file beside `host_path`, created exclusively and locked. A
// temporary file of that name that no one holds was left by a run that
// ended: it goes. One that is held is another run's, making the same name.
int open_temporary(const char* temporary, Placed& refused) {
    refused = Placed::failed;
    for (int attempt = 0; attempt < 2; ++attempt) {
        int descriptor = open(temporary, O_RDWR | O_CREAT | O_EXCL | O_CLOEXEC, 0666);
        if (descriptor >= 0) {
            if (try_lock(descriptor) != 1) return descriptor;  // refused locks: the run's facts stand in
            close(descriptor);
            return -1;
        }
        if (errno != EEXIST) return -1;
        int left = open(temporary, O_RDWR | O_CLOEXEC);
        if (left >= 0) {
            int locked = try_lock(left);
            close(left);
            if (locked == 1) {
                refused = Placed::taken;
                return -1;
            }
        }
        unlink(temporary);
    }
    return -1;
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
    char temporary[host_path_size];
    int length = std::snprintf(temporary, sizeof temporary, "%.*s.%s.new", static_cast<int>(directory_length),
                               host_path, host_path + directory_length);
    if (length < 0 || static_cast<std::size_t>(length) >= sizeof temporary) return Placed::failed;

    Placed placed = Placed::failed;
    int descriptor = open_temporary(temporary, placed);
    if (descriptor < 0) return placed;
    int error = EIO;
    if (write_all(descriptor, content, size, 0) && fdatasync(descriptor) == 0) error = place_name(temporary, host_path);
    // A name made meanwhile, or a temporary file another run took for a leftover.
    placed = error == 0 ? Placed::placed : error == EEXIST || error == ENOENT ? Placed::taken : Placed::failed;
    if (placed != Placed::placed) {
        unlink(temporary);
        close(descriptor);
        return placed;
    }
    seen_changed(host_path);
    held = take_slot(descriptor, host_path);
    if (!held) {
        close(descriptor);
        unlink(host_path);
        seen_changed(host_path);
        return Placed::failed;
    }
    return Placed::placed;
}

bool still_held(const Held* held) { return held && names_held(held); }

bool touch_held(Held* held) { return futimens(held->descriptor, nullptr) == 0; }

bool read_held(Held* held, long long offset, void* bytes, std::size_t size) {
    char* at = static_cast<char*>(bytes);
    while (size > 0) {
        ssize_t got = pread(held->descriptor, at, size, static_cast<off_t>(offset));
        if (got < 0 && errno == EINTR) continue;
        if (got <= 0) return false;
        at += got;
        size -= static_cast<std::size_t>(got);
        offset += got;
    }
    return true;
}

bool write_held(Held* held, long long offset, const void* bytes, std::size_t size) {
    return write_all(held->descriptor, static_cast<const char*>(bytes), size, offset) &&
           fdatasync(held->descriptor) == 0;
}

bool remove_held(Held* held, bool durable) {
    if (names_held(held)) {
        if (unlink(held->host_path) != 0) return false;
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
    close(held->descriptor);
    held->in_use = false;
}

RecordLock lock_record(const char* path, Held*& held) {
    held = nullptr;
    char host_path[host_path_size];
    if (detail::resolve(path, host_path, sizeof host_path) != detail::Lookup::found) return RecordLock::missing;
    // A record removed or replaced between the open and the lock is looked at again.
    for (int attempt = 0; attempt < 3; ++attempt) {
        int descriptor = open(host_path, O_RDWR | O_CLOEXEC);
        if (descriptor < 0) return errno == ENOENT ? RecordLock::missing : RecordLock::failed;
        int locked = try_lock(descriptor);
        if (locked == 1 || locked == -2) {
            close(descriptor);
            return locked == 1 ? RecordLock::live : RecordLock::failed;
        }
        held = take_slot(descriptor, host_path);
        if (!held) {
            close(descriptor);
            return RecordLock::failed;
        }
        if (names_held(held)) return locked == 0 ? RecordLock::dead : RecordLock::no_locks;
        close_held(held);
        held = nullptr;
    }
    return RecordLock::failed;
}

void run_facts(char* text, std::size_t size) {
    char boot[64] = "-";
    read_file_text("/proc/sys/kernel/random/boot_id", boot, sizeof boot);
    char name[256] = "-";
    if (gethostname(name, sizeof name) != 0) std::strcpy(name, "-");
    name[sizeof name - 1] = '\0';
    name[64] = '\0';
    std::snprintf(text, size, "start %llu boot %s host %s", process_start(static_cast<int>(getpid())), boot, name);
}

bool run_alive(int pid, const char* facts) {
    unsigned long long start = 0;
    char boot[64];
    char name[80];
    if (std::sscanf(facts, "start %llu boot %63s host %79s", &start, boot, name) != 3) return true;
    char ours[400];
    run_facts(ours, sizeof ours);
    unsigned long long our_start = 0;
    char our_boot[64];
    char our_name[80];
    if (std::sscanf(ours, "start %llu boot %63s host %79s", &our_start, our_boot, our_name) != 3) return true;
    if (std::strcmp(name, our_name) != 0) return true;    // another host's process cannot be asked about
    if (std::strcmp(boot, our_boot) != 0) return false;   // every process of another boot has ended
    if (start == 0) return pid > 0 && (kill(pid, 0) == 0 || errno == EPERM);
    return process_start(pid) == start;
}

bool lasting_identity(const char* path, unsigned long long& identity) {
    char host_path[host_path_size];
    if (detail::resolve(path, host_path, sizeof host_path) != detail::Lookup::found) return false;
#ifdef STATX_BTIME
    struct statx status;
    if (statx(AT_FDCWD, host_path, 0, STATX_INO | STATX_BTIME, &status) != 0 || !S_ISREG(status.stx_mode)) {
        return false;
    }
    identity = os::identity_mix(os::identity_seed, (static_cast<unsigned long long>(status.stx_dev_major) << 32) |
                                                       status.stx_dev_minor);
    identity = os::identity_mix(identity, status.stx_ino);
    if (status.stx_mask & STATX_BTIME) {
        identity = os::identity_mix(identity, static_cast<unsigned long long>(status.stx_btime.tv_sec));
        identity = os::identity_mix(identity, status.stx_btime.tv_nsec);
    }
#else
    struct stat status;
    if (stat(host_path, &status) != 0 || !S_ISREG(status.st_mode)) return false;
    identity = os::identity_mix(os::identity_mix(os::identity_seed, status.st_dev), status.st_ino);
#endif
    return true;
}

}  // namespace host

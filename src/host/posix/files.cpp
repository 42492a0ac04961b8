// The OS layer's files and directories on Linux.
#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <utility>

#include "host/host_internal.h"

namespace host::os {

namespace {

EntryKind kind_of_mode(unsigned mode) {
    if (S_ISREG(mode)) return EntryKind::file;
    if (S_ISDIR(mode)) return EntryKind::directory;
    return EntryKind::other;
}

// Not the device number: a disk may come back under another one after a
// reboot, and the undo record must still know the files it names. The
// birth time where the file system keeps it: a new file may get the inode
// of one just deleted.
FileIdentity identity_of(const struct statx& status) {
    unsigned long long identity = identity_mix(identity_seed, status.stx_ino);
    bool lasting = (status.stx_mask & STATX_BTIME) != 0;
    if (lasting) {
        identity = identity_mix(identity, static_cast<unsigned long long>(status.stx_btime.tv_sec));
        identity = identity_mix(identity, status.stx_btime.tv_nsec);
    }
    return lasting ? identity | lasting_bit : identity & ~lasting_bit;
}

// What one statx tells: the kind, and of a file its size and identity;
// `nothing` when it fails, errno telling why.
EntryFacts statx_facts(int directory, const char* path, int flags) {
    struct statx status;
    if (statx(directory, path, flags, STATX_TYPE | STATX_SIZE | STATX_INO | STATX_BTIME, &status) != 0) {
        return {EntryFacts::nothing, EntryKind::missing, 0, 0};
    }
    EntryKind kind = kind_of_mode(status.stx_mode);
    if (kind != EntryKind::file) return {EntryFacts::all, kind, 0, 0};
    return {EntryFacts::all, kind, static_cast<long long>(status.stx_size), identity_of(status),
            static_cast<unsigned>(status.stx_mode & 07777)};
}

long long nanoseconds(const struct statx_timestamp& time) {
    return static_cast<long long>(time.tv_sec) * 1000000000LL + time.tv_nsec;
}

void give_to_directory_owner(int descriptor, const char* host_path);

// Whether the umask takes any of `permissions` away. Asked once: the run
// never sets it, and the answer costs two calls.
bool umask_narrows(unsigned permissions) {
    static int mask = -1;
    if (mask < 0) {
        mask = static_cast<int>(umask(0));
        umask(static_cast<mode_t>(mask));
    }
    return (static_cast<unsigned>(mask) & permissions) != 0;
}

File open_regular(const char* host_path, int flags, EntryFacts& facts, unsigned permissions = created_permissions) {
    // A new file never exists with more access than it is made with, not
    // even for an instant: another user could open it then and read it later.
    bool creates = (flags & O_EXCL) != 0;
    // O_NONBLOCK keeps a FIFO from blocking the open; it is refused below.
    int descriptor = open(host_path, flags | O_NONBLOCK | O_CLOEXEC, creates ? permissions : 0666);
    if (descriptor < 0) return no_file;
    if (creates && umask_narrows(permissions) && fchmod(descriptor, permissions) != 0) {
        close(descriptor);
        unlink(host_path);
        return no_file;
    }
    facts = statx_facts(descriptor, "", AT_EMPTY_PATH);
    if (facts.kind != EntryKind::file) {
        close(descriptor);
        return no_file;
    }
    if (creates) give_to_directory_owner(descriptor, host_path);
    return descriptor;
}

// A file made while running as root takes the owner and group of its
// directory, before it gets its name where it is made under a temporary
// one: a root run then leaves nothing the node's own user cannot use. The
// owners of the last directories are kept, so that a run does not look at
// its outbound again for every file it makes there: in a root run that
// saves 0.7 of 29.5 system calls per handled file, leaving 28.8 (200 point directories of
// 3 packets and a flow file, each directory another user's).
void give_to_directory_owner(int descriptor, const char* host_path) {
    static const uid_t user = geteuid();
    static const gid_t group = getegid();
    if (user != 0) return;
    struct Owner {
        char directory[host_path_size];
        uid_t user;
        gid_t group;
        unsigned long last_use;
    };
    static Owner owners[4];
    static unsigned long clock = 0;
    char directory[host_path_size];
    if (!detail::host_directory_of(host_path, directory, sizeof directory)) return;
    if (!*directory) std::strcpy(directory, ".");
    Owner* owner = nullptr;
    for (Owner& known : owners) {
        if (std::strcmp(known.directory, directory) == 0) owner = &known;
    }
    if (!owner) {
        struct stat status;
        if (stat(directory, &status) != 0) return;
        owner = &owners[0];  // the one used longest ago: the outbound stays
        for (Owner& known : owners) {
            if (known.last_use < owner->last_use) owner = &known;
        }
        std::strcpy(owner->directory, directory);
        owner->user = status.st_uid;
        owner->group = status.st_gid;
    }
    owner->last_use = ++clock;
    // A directory of root's own: the file has its owners already.
    if (owner->user == user && owner->group == group) return;
    // Where the file system keeps no owners (vfat), the file stays root's.
    if (fchown(descriptor, owner->user, owner->group) != 0) return;
}

}  // namespace

EntryFacts path_facts(const char* host_path) {
    EntryFacts facts = statx_facts(AT_FDCWD, host_path, 0);
    // A dangling link is no entry either; a look that failed otherwise tells nothing.
    if (facts.known == EntryFacts::nothing && errno != ENOENT && errno != ENOTDIR) facts.kind = EntryKind::failed;
    facts.known = EntryFacts::all;
    return facts;
}

EntryKind name_kind(const char* host_path) {
    EntryFacts facts = statx_facts(AT_FDCWD, host_path, AT_SYMLINK_NOFOLLOW);
    if (facts.known != EntryFacts::nothing) return facts.kind;
    return errno == ENOENT || errno == ENOTDIR ? EntryKind::missing : EntryKind::failed;
}

Probe probe_name(const char* host_directory, const char* name, char* real_name, std::size_t size, EntryFacts& facts) {
    char path[host_path_size];
    facts.known = EntryFacts::nothing;
    if (!detail::join_host(host_directory, name, path, sizeof path)) return Probe::unknown;
    facts = statx_facts(AT_FDCWD, path, 0);
    if (facts.known == EntryFacts::nothing) {
        // Only "no such entry" frees the spelling: a look that failed otherwise
        // may hide a boss file there, and a second one would be made beside it.
        if (errno != ENOENT && errno != ENOTDIR) return Probe::failed;
        facts.known = EntryFacts::all;
    }
    if (facts.kind == EntryKind::missing || !detail::copy_text(name, real_name, size)) return Probe::unknown;
    return Probe::found;
}

bool delete_file(const char* host_path) { return unlink(host_path) == 0; }  // refuses directories by itself

void forget_synced_directory(const char* host_path);

bool remove_directory(const char* host_path) {
    forget_synced_directory(host_path);
    return rmdir(host_path) == 0;
}

// ---- Directory iteration -----------------------------------------------------
//
// The entries are read with getdents64 into the layer's own buffer: opendir
// would ask for the directory's status first, one call more for every
// directory a run reads.

struct Directory {
    bool in_use;
    int descriptor;
    char path[host_path_size];  // as opened, for a sync through the same descriptor
    std::size_t position;
    std::size_t length;
    alignas(8) char buffer[32 * 1024];
};

namespace {

Directory directories[detail::open_directory_slots];

}  // namespace

Directory* open_directory(const char* host_directory) {
    Directory* slot = detail::free_slot(directories);
    if (!slot) return nullptr;
    int descriptor = open(*host_directory ? host_directory : ".", O_RDONLY | O_DIRECTORY | O_NONBLOCK | O_CLOEXEC);
    if (descriptor < 0) return nullptr;
    slot->in_use = true;
    slot->descriptor = descriptor;
    slot->position = slot->length = 0;
    if (!detail::copy_text(*host_directory ? host_directory : ".", slot->path, sizeof slot->path)) slot->path[0] = '\0';
    return slot;
}

bool read_directory(Directory* directory, DirectoryEntry& entry) {
    if (directory->position >= directory->length) {
        ssize_t got;
        do {
            got = getdents64(directory->descriptor, directory->buffer, sizeof directory->buffer);
        } while (got < 0 && errno == EINTR);
        // An error ends the listing, as readdir ends it.
        if (got <= 0) return false;
        directory->position = 0;
        directory->length = static_cast<std::size_t>(got);
    }
    const dirent64* next = reinterpret_cast<const dirent64*>(directory->buffer + directory->position);
    directory->position += next->d_reclen;
    entry.name = next->d_name;
    entry.hidden = next->d_name[0] == '.';  // and . and ..
    entry.kind_hint = next->d_type;
    return true;
}

void close_directory(Directory* directory) {
    if (!directory) return;
    close(directory->descriptor);
    directory->in_use = false;
}

EntryKind entry_kind(Directory* directory, const DirectoryEntry& entry) {
    if (entry.kind_hint == DT_REG) return EntryKind::file;
    if (entry.kind_hint == DT_DIR) return EntryKind::directory;
    if (entry.kind_hint != DT_LNK && entry.kind_hint != DT_UNKNOWN) return EntryKind::other;
    return statx_facts(directory->descriptor, entry.name, 0).kind;  // links followed; a dangling one is missing
}

// ---- Files -------------------------------------------------------------------

File open_file(const char* host_path, FileMode mode, bool checked, EntryFacts& facts, unsigned permissions) {
    facts.known = EntryFacts::nothing;
    // A FIFO or a device is never opened, not even to be refused: opening one
    // can block or act. The check after the open only closes the race.
    bool creates = mode == FileMode::create_new || mode == FileMode::append_create;
    if (!checked && !creates && path_facts(host_path).kind != EntryKind::file) return no_file;
    switch (mode) {
        case FileMode::read:
            return open_regular(host_path, O_RDONLY, facts);
        case FileMode::update:
            return open_regular(host_path, O_RDWR, facts);
        case FileMode::create_new:
            return open_regular(host_path, O_RDWR | O_CREAT | O_EXCL, facts, permissions);
        case FileMode::append:
            return open_regular(host_path, O_WRONLY | O_APPEND, facts);
        case FileMode::append_create:
            // Never made through a dangling link, nor is whatever holds the name opened.
            if (statx_facts(AT_FDCWD, host_path, AT_SYMLINK_NOFOLLOW).kind != EntryKind::missing &&
                path_facts(host_path).kind != EntryKind::file) {
                return no_file;
            }
            {
                // Made exclusively, so that only a log this run creates changes hands.
                File created = open_regular(host_path, O_WRONLY | O_APPEND | O_CREAT | O_EXCL, facts);
                if (created != no_file || errno != EEXIST) return created;
                return open_regular(host_path, O_WRONLY | O_APPEND, facts);
            }
    }
    return no_file;
}

File create_nameless(const char* host_path, EntryFacts& facts) {
    facts.known = EntryFacts::nothing;
    char directory[host_path_size];
    if (!detail::host_directory_of(host_path, directory, sizeof directory)) return no_file;
    int descriptor = open(*directory ? directory : ".", O_TMPFILE | O_RDWR | O_CLOEXEC, created_permissions);
    if (descriptor < 0) return no_file;  // an older kernel, or a file system without (vfat, NFS)
    if (umask_narrows(created_permissions) && fchmod(descriptor, created_permissions) != 0) {
        close(descriptor);
        return no_file;
    }
    // A regular file by its making: its identity is asked with its first file_status.
    give_to_directory_owner(descriptor, host_path);
    return descriptor;
}

long long read_file(File file, void* buffer, std::size_t size, long long offset) {
    for (;;) {
        ssize_t got = offset < 0 ? read(descriptor_of(file), buffer, size)
                                 : pread(descriptor_of(file), buffer, size, static_cast<off_t>(offset));
        if (got < 0 && errno == EINTR) continue;
        return got;
    }
}

bool write_file(File file, const void* buffer, std::size_t size, long long offset) {
    const char* bytes = static_cast<const char*>(buffer);
    while (size > 0) {
        ssize_t written = offset < 0 ? write(descriptor_of(file), bytes, size)
                                     : pwrite(descriptor_of(file), bytes, size, static_cast<off_t>(offset));
        if (written < 0 && errno == EINTR) continue;
        if (written <= 0) return false;
        bytes += written;
        size -= static_cast<std::size_t>(written);
        if (offset >= 0) offset += written;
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

bool sync_file(File file) { return fdatasync(descriptor_of(file)) == 0; }

bool file_status(File file, FileStatus& status) {
    struct statx facts;
    constexpr unsigned wanted = STATX_NLINK | STATX_CTIME | STATX_MTIME | STATX_MODE | STATX_INO | STATX_BTIME;
    if (statx(descriptor_of(file), "", AT_EMPTY_PATH, wanted, &facts) != 0) return false;
    status = {static_cast<long long>(facts.stx_nlink), nanoseconds(facts.stx_ctime), nanoseconds(facts.stx_mtime),
              static_cast<unsigned>(facts.stx_mode) & 07777, S_ISREG(facts.stx_mode), identity_of(facts)};
    return true;
}

bool identify_file(File file, FileIdentity& identity) {
    EntryFacts facts = statx_facts(descriptor_of(file), "", AT_EMPTY_PATH);
    identity = facts.identity;
    return facts.kind == EntryKind::file;
}

bool close_file(File file) { return close(descriptor_of(file)) == 0; }

namespace {

// The two directories synced last stay open: a run syncs its zone outbound
// directory several times for every boss node, and the point directory after
// every point file it deletes, in turn. May sync a directory another program
// has replaced under the run instead of the one the path names now.
// Forgotten when the run removes the directory or one above it, or when a
// sync fails. Saves 3.4 of 39 system calls per handled file, and on a tmpfs
// 12 to 15% of the time at 10,000 point directories.
struct SyncedDirectory {
    int descriptor = -1;
    char path[host_path_size] = "";
};
SyncedDirectory synced[2];  // the last one synced first

void close_synced(SyncedDirectory& directory) {
    if (directory.descriptor >= 0) close(directory.descriptor);
    directory.descriptor = -1;
}

}  // namespace

void forget_synced_directory(const char* host_path) {
    std::size_t length = std::strlen(host_path);
    while (length > 1 && host_path[length - 1] == '/') --length;
    // The directory, or one above it, may go: the descriptor would name no path.
    for (SyncedDirectory& directory : synced) {
        if (directory.descriptor >= 0 && detail::within_directory(directory.path, host_path, length)) {
            close_synced(directory);
        }
    }
}

bool sync_directory(const char* host_directory) {
    const char* path = *host_directory ? host_directory : ".";
    // A directory being listed is synced through the listing's descriptor.
    for (Directory& listing : directories) {
        if (listing.in_use && std::strcmp(listing.path, path) == 0) return fsync(listing.descriptor) == 0;
    }
    for (SyncedDirectory& directory : synced) {
        if (directory.descriptor < 0 || std::strcmp(directory.path, path) != 0) continue;
        if (fsync(directory.descriptor) != 0) {
            close_synced(directory);  // opened afresh next time
            return false;
        }
        if (&directory != &synced[0]) std::swap(synced[0], synced[1]);
        return true;
    }
    int descriptor = open(path, O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (descriptor < 0) return false;
    if (fsync(descriptor) != 0) {
        close(descriptor);
        return false;
    }
    std::size_t length = std::strlen(path);
    if (length >= sizeof synced[0].path) return close(descriptor) == 0;
    close_synced(synced[1]);
    synced[1] = synced[0];
    synced[0].descriptor = descriptor;
    std::memcpy(synced[0].path, path, length + 1);
    return true;
}

}  // namespace host::os

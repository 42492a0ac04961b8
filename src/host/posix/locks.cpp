// What held files and the run's process need of POSIX: the record's lock is
// an open file description lock, which the kernel releases with the last
// descriptor, in any pid namespace; a name is taken without replacing by
// renameat2 or link.
#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <time.h>
#include <unistd.h>

#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstring>
#include <initializer_list>

#include "host/host_internal.h"

namespace host::os {

namespace {

// The first line of a small file, without its line end.
bool read_line_of(const char* path, char* text, std::size_t size) {
    int descriptor = open(path, O_RDONLY | O_CLOEXEC);
    if (descriptor < 0) return false;
    ssize_t got = read(descriptor, text, size - 1);
    close(descriptor);
    if (got <= 0) return false;
    text[got] = '\0';
    text[std::strcspn(text, "\n")] = '\0';
    return true;
}

}  // namespace

LockAnswer lock_file(File file) {
    struct flock whole {};
    whole.l_type = F_WRLCK;
    whole.l_whence = SEEK_SET;
    // A classic fcntl lock would go with any descriptor of the file this
    // process closes; an open file description lock only with its own.
    if (fcntl(descriptor_of(file), F_OFD_SETLK, &whole) == 0) return LockAnswer::locked;
    if (errno == EAGAIN || errno == EACCES) return LockAnswer::held_elsewhere;
    if (errno == EINVAL || errno == ENOLCK || errno == EOPNOTSUPP || errno == ENOSYS) return LockAnswer::refused;
    return LockAnswer::failed;
}

// In one call where the kernel has it, else by a link and an unlink. A
// temporary name gone meanwhile was taken for a leftover by a run making
// the same name.
Moved move_without_replacing(const char* from, const char* to) {
    if (renameat2(AT_FDCWD, from, AT_FDCWD, to, RENAME_NOREPLACE) == 0) return Moved::moved;
    if (errno != EINVAL && errno != ENOSYS)
        return errno == EEXIST || errno == ENOENT ? Moved::name_taken : Moved::failed;
    if (link(from, to) != 0) return errno == EEXIST || errno == ENOENT ? Moved::name_taken : Moved::failed;
    unlink(from);
    return Moved::moved;
}

long long nanoseconds(const struct timespec& time) {
    return static_cast<long long>(time.tv_sec) * 1000000000LL + time.tv_nsec;
}

long long written_at(const char* host_path) {
    struct stat facts;
    return lstat(host_path, &facts) == 0 ? nanoseconds(facts.st_mtim) : -1;
}

long long clock_now() {
    struct timespec now;
    return clock_gettime(CLOCK_REALTIME, &now) == 0 ? nanoseconds(now) : -1;
}

namespace {

Linked link_refusal(File file, int error) {
    if (error == EEXIST) return Linked::name_taken;
    if (error == ENOENT) {
        // No name left to link, no /proc, or no directory for the new name.
        FileStatus status{};
        bool known = file_status(file, status);
        if (known && access("/proc/self/fd", F_OK) != 0) return Linked::refused;
        if (known && status.links == 0) return Linked::source_gone;
        errno = error;
        return Linked::failed;
    }
    bool refused = error == EPERM || error == EXDEV || error == EMLINK || error == EOPNOTSUPP || error == ENOSYS ||
                   error == EACCES;
    return refused ? Linked::refused : Linked::failed;
}

}  // namespace

Linked link_file(File file, const char* to) {
    // By the descriptor itself where the run has the capability that takes
    // (root, as most nodes run): a walk through /proc instead costs 4% of a
    // run's time on a tmpfs at 10,000 point directories of one packet.
    // Without the capability the answer is ENOENT, and once /proc then
    // links, the descriptor is not asked again.
    static bool by_descriptor = true;
    if (by_descriptor) {
        if (linkat(descriptor_of(file), "", AT_FDCWD, to, AT_EMPTY_PATH) == 0) return Linked::linked;
        if (errno != ENOENT) return link_refusal(file, errno);
    }
    // Through /proc, which any user may.
    char from[64];
    std::snprintf(from, sizeof from, "/proc/self/fd/%d", descriptor_of(file));
    if (linkat(AT_FDCWD, from, AT_FDCWD, to, AT_SYMLINK_FOLLOW) != 0) return link_refusal(file, errno);
    by_descriptor = false;
    return Linked::linked;
}

bool touch_file(File file) { return futimens(descriptor_of(file), nullptr) == 0; }

// In clock ticks after boot, from /proc.
unsigned long long process_start(int pid) {
    char path[64];
    std::snprintf(path, sizeof path, "/proc/%d/stat", pid);
    char text[1024];
    if (!read_line_of(path, text, sizeof text)) return 0;
    // The command name may hold blanks: the fields count from its ')'.
    const char* at = std::strrchr(text, ')');
    unsigned long long start = 0;
    if (!at || std::sscanf(at + 1, " %*c %*d %*d %*d %*d %*d %*u %*u %*u %*u %*u %*u %*u %*d %*d %*d %*d %*d %*d %llu",
                           &start) != 1) {
        return 0;
    }
    return start;
}

void boot_and_host(char* boot, std::size_t boot_size, char* host, std::size_t host_size) {
    if (!read_line_of("/proc/sys/kernel/random/boot_id", boot, boot_size) || !boot[0])
        std::snprintf(boot, boot_size, "-");
    char name[256];
    if (gethostname(name, sizeof name) != 0) name[0] = '\0';
    name[sizeof name - 1] = '\0';
    std::snprintf(host, host_size, "%s", name[0] ? name : "-");
    for (char* c = host; *c; ++c) {
        if (*c == ' ') *c = '_';
    }
}

bool same_boot(const char* one, const char* other) { return std::strcmp(one, other) == 0; }

}  // namespace host::os

// Processes and stop requests on POSIX. SIGINT, SIGTERM and SIGHUP are
// noted, never acted on at once, so that a step in progress always ends
// whole. SIGPIPE is no request: a report's reader that went away stops
// nothing (console.cpp ignores it).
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

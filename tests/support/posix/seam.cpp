// The test seam: loaded into the ravlo under test with LD_PRELOAD, it lets
// another program act at a chosen instant of the run, at one C library call.
//
//   RAVLO_SEAM_CALL  the call's name (open64 counts as open, openat64 as
//                    openat, pwrite as pwrite64, stat64 as stat)
//   RAVLO_SEAM_PATH  a text the call's path must hold; a call on a descriptor
//                    is matched by the descriptor's path as /proc/self/fd
//                    shows it, a call with two paths by either of them
//   RAVLO_SEAM_NTH   which matching call acts, from 1 (default 1)
//   RAVLO_SEAM_WHEN  "before" (default) or "after" the call is made
//   RAVLO_SEAM_RUN   a shell command, run with /bin/sh -c and waited for, its
//                    standard streams on /dev/null, in the environment less
//                    LD_PRELOAD
//   RAVLO_SEAM_NO_NAMELESS  set: every open of a nameless file (O_TMPFILE)
//                    fails with EOPNOTSUPP, as on a file system without them
//
// With RAVLO_SEAM_CALL unset the library only passes every call on.
#include <dlfcn.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <sys/types.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <initializer_list>

extern char** environ;

namespace {

struct Settings {
    bool read = false;
    const char* call = nullptr;
    const char* path = "";
    long nth = 1;
    bool after = false;
    const char* run = nullptr;
};

Settings settings;
long matched = 0;   // matching calls so far
bool busy = false;  // the seam's own calls pass straight through

const Settings& current() {
    if (!settings.read) {
        settings.read = true;
        settings.call = std::getenv("RAVLO_SEAM_CALL");
        // The names the C library gives the same call.
        static const char* const aliases[][2] = {{"open64", "open"},
                                                 {"openat64", "openat"},
                                                 {"pwrite", "pwrite64"},
                                                 {"stat64", "stat"},
                                                 {"lstat64", "lstat"}};
        for (const auto& alias : aliases) {
            if (settings.call && std::strcmp(settings.call, alias[0]) == 0) settings.call = alias[1];
        }
        if (const char* path = std::getenv("RAVLO_SEAM_PATH")) settings.path = path;
        if (const char* nth = std::getenv("RAVLO_SEAM_NTH")) settings.nth = std::strtol(nth, nullptr, 10);
        const char* when = std::getenv("RAVLO_SEAM_WHEN");
        settings.after = when && std::strcmp(when, "after") == 0;
        settings.run = std::getenv("RAVLO_SEAM_RUN");
    }
    return settings;
}

template <typename Function>
Function next(const char* name) {
    return reinterpret_cast<Function>(dlsym(RTLD_NEXT, name));
}

// The path a descriptor names, or "".
void descriptor_path(int descriptor, char* path, std::size_t size) {
    char link[64];
    std::snprintf(link, sizeof link, "/proc/self/fd/%d", descriptor);
    ssize_t length = readlink(link, path, size - 1);
    path[length > 0 ? length : 0] = '\0';
}

// A path given relative to a directory descriptor, as that directory's path
// joined with it.
void at_path(int directory, const char* name, char* path, std::size_t size) {
    if (!name) name = "";
    if (directory == AT_FDCWD || name[0] == '/') {
        std::snprintf(path, size, "%s", name);
        return;
    }
    descriptor_path(directory, path, size);
    std::size_t length = std::strlen(path);
    std::snprintf(path + length, size - length, "/%s", name);
}

void run_command(const char* command) {
    int saved = errno;
    pid_t child = fork();
    if (child == 0) {
        int nothing = open("/dev/null", O_RDWR);
        dup2(nothing, 0);
        dup2(nothing, 1);
        dup2(nothing, 2);
        static char* environment[4096];
        std::size_t count = 0;
        for (char** word = environ; *word && count + 1 < sizeof environment / sizeof *environment; ++word) {
            if (std::strncmp(*word, "LD_PRELOAD=", 11) != 0) environment[count++] = *word;
        }
        environment[count] = nullptr;
        char shell[] = "/bin/sh";
        char flag[] = "-c";
        char* arguments[] = {shell, flag, const_cast<char*>(command), nullptr};
        execve(shell, arguments, environment);
        _exit(127);
    }
    if (child > 0) {
        int status;
        while (waitpid(child, &status, 0) < 0 && errno == EINTR) {
        }
    }
    errno = saved;
}

// One call about to be made (or just made): does it act now? `first` and
// `second` are the call's paths; `descriptor`, when not -1, names a third.
bool acts(const char* name, bool after, const char* first, const char* second = nullptr, int descriptor = -1,
          int other_descriptor = -1) {
    if (busy) return false;
    const Settings& wanted = current();
    if (!wanted.call || !wanted.run || wanted.after != after || std::strcmp(wanted.call, name) != 0) return false;
    busy = true;
    char path[4096];
    bool hit = (first && std::strstr(first, wanted.path)) || (second && std::strstr(second, wanted.path));
    for (int held : {descriptor, other_descriptor}) {
        if (hit || held < 0) continue;
        descriptor_path(held, path, sizeof path);
        hit = std::strstr(path, wanted.path) != nullptr;
    }
    busy = false;
    return hit && ++matched == wanted.nth;
}

// Runs the command if this call is the one, before or after it is made.
struct Moment {
    const char* name;
    const char* first;
    const char* second;
    int descriptor;
    int other_descriptor;

    void at(bool after) const {
        if (!acts(name, after, first, second, descriptor, other_descriptor)) return;
        busy = true;
        run_command(current().run);
        busy = false;
    }
};

// Wraps one call: the moment before, the call, the moment after, errno kept.
template <typename Result, typename Call>
Result around(const Moment& moment, Call call) {
    moment.at(false);
    Result result = call();
    int saved = errno;
    moment.at(true);
    errno = saved;
    return result;
}

bool takes_mode(int flags) { return (flags & O_CREAT) || (flags & O_TMPFILE) == O_TMPFILE; }

// The mode an open is given only when it may create a file, after `flags`.
#define OPEN_MODE(mode)                                     \
    mode_t mode = 0;                                        \
    if (takes_mode(flags)) {                                \
        va_list arguments;                                  \
        va_start(arguments, flags);                         \
        mode = static_cast<mode_t>(va_arg(arguments, int)); \
        va_end(arguments);                                  \
    }

using OpenFunction = int (*)(const char*, int, ...);
using OpenAtFunction = int (*)(int, const char*, int, ...);

bool refused_nameless(int flags) {
    static const bool refuse = std::getenv("RAVLO_SEAM_NO_NAMELESS") != nullptr;
    if (!refuse || (flags & O_TMPFILE) != O_TMPFILE) return false;
    errno = EOPNOTSUPP;
    return true;
}

int open_with(const char* path, int flags, mode_t mode) {
    if (refused_nameless(flags)) return -1;
    static OpenFunction function = next<OpenFunction>("open");
    return around<int>({"open", path, nullptr, -1, -1}, [&] { return function(path, flags, mode); });
}

int openat_with(int directory, const char* name, int flags, mode_t mode) {
    if (refused_nameless(flags)) return -1;
    static OpenAtFunction function = next<OpenAtFunction>("openat");
    char path[4096];
    at_path(directory, name, path, sizeof path);
    return around<int>({"openat", path, nullptr, -1, -1}, [&] { return function(directory, name, flags, mode); });
}

}  // namespace

extern "C" {

int open(const char* path, int flags, ...) {
    OPEN_MODE(mode);
    return open_with(path, flags, mode);
}

// The same calls by their large-file names.
int open64(const char* path, int flags, ...) __attribute__((alias("open")));

int openat(int directory, const char* path, int flags, ...) {
    OPEN_MODE(mode);
    return openat_with(directory, path, flags, mode);
}

int openat64(int directory, const char* path, int flags, ...) __attribute__((alias("openat")));

int unlink(const char* path) {
    static auto function = next<int (*)(const char*)>("unlink");
    return around<int>({"unlink", path, nullptr, -1, -1}, [&] { return function(path); });
}

int unlinkat(int directory, const char* name, int flags) {
    static auto function = next<int (*)(int, const char*, int)>("unlinkat");
    char path[4096];
    at_path(directory, name, path, sizeof path);
    return around<int>({"unlinkat", path, nullptr, -1, -1}, [&] { return function(directory, name, flags); });
}

int rmdir(const char* path) {
    static auto function = next<int (*)(const char*)>("rmdir");
    return around<int>({"rmdir", path, nullptr, -1, -1}, [&] { return function(path); });
}

int mkdir(const char* path, mode_t mode) {
    static auto function = next<int (*)(const char*, mode_t)>("mkdir");
    return around<int>({"mkdir", path, nullptr, -1, -1}, [&] { return function(path, mode); });
}

int rename(const char* from, const char* to) {
    static auto function = next<int (*)(const char*, const char*)>("rename");
    return around<int>({"rename", from, to, -1, -1}, [&] { return function(from, to); });
}

int renameat(int from_directory, const char* from, int to_directory, const char* to) {
    static auto function = next<int (*)(int, const char*, int, const char*)>("renameat");
    char from_path[4096];
    char to_path[4096];
    at_path(from_directory, from, from_path, sizeof from_path);
    at_path(to_directory, to, to_path, sizeof to_path);
    return around<int>({"renameat", from_path, to_path, -1, -1},
                       [&] { return function(from_directory, from, to_directory, to); });
}

int link(const char* from, const char* to) {
    static auto function = next<int (*)(const char*, const char*)>("link");
    return around<int>({"link", from, to, -1, -1}, [&] { return function(from, to); });
}

int linkat(int from_directory, const char* from, int to_directory, const char* to, int flags) {
    static auto function = next<int (*)(int, const char*, int, const char*, int)>("linkat");
    char from_path[4096];
    char to_path[4096];
    at_path(from_directory, from, from_path, sizeof from_path);
    at_path(to_directory, to, to_path, sizeof to_path);
    return around<int>({"linkat", from_path, to_path, -1, -1},
                       [&] { return function(from_directory, from, to_directory, to, flags); });
}

int stat(const char* path, struct stat* status) {
    static auto function = next<int (*)(const char*, struct stat*)>("stat");
    return around<int>({"stat", path, nullptr, -1, -1}, [&] { return function(path, status); });
}

int lstat(const char* path, struct stat* status) {
    static auto function = next<int (*)(const char*, struct stat*)>("lstat");
    return around<int>({"lstat", path, nullptr, -1, -1}, [&] { return function(path, status); });
}

int fstatat(int directory, const char* name, struct stat* status, int flags) {
    static auto function = next<int (*)(int, const char*, struct stat*, int)>("fstatat");
    char path[4096];
    at_path(directory, name, path, sizeof path);
    return around<int>({"fstatat", path, nullptr, -1, -1}, [&] { return function(directory, name, status, flags); });
}

int fsync(int descriptor) {
    static auto function = next<int (*)(int)>("fsync");
    return around<int>({"fsync", nullptr, nullptr, descriptor, -1}, [&] { return function(descriptor); });
}

int fdatasync(int descriptor) {
    static auto function = next<int (*)(int)>("fdatasync");
    return around<int>({"fdatasync", nullptr, nullptr, descriptor, -1}, [&] { return function(descriptor); });
}

int ftruncate(int descriptor, off_t length) {
    static auto function = next<int (*)(int, off_t)>("ftruncate");
    return around<int>({"ftruncate", nullptr, nullptr, descriptor, -1}, [&] { return function(descriptor, length); });
}

ssize_t write(int descriptor, const void* bytes, size_t size) {
    static auto function = next<ssize_t (*)(int, const void*, size_t)>("write");
    return around<ssize_t>({"write", nullptr, nullptr, descriptor, -1},
                           [&] { return function(descriptor, bytes, size); });
}

ssize_t pwrite(int descriptor, const void* bytes, size_t size, off_t offset) {
    static auto function = next<ssize_t (*)(int, const void*, size_t, off_t)>("pwrite");
    return around<ssize_t>({"pwrite64", nullptr, nullptr, descriptor, -1},
                           [&] { return function(descriptor, bytes, size, offset); });
}

ssize_t pwrite64(int descriptor, const void* bytes, size_t size, off64_t offset) __attribute__((alias("pwrite")));

ssize_t getdents64(int descriptor, void* buffer, size_t size) {
    static auto function = next<ssize_t (*)(int, void*, size_t)>("getdents64");
    return around<ssize_t>({"getdents64", nullptr, nullptr, descriptor, -1},
                           [&] { return function(descriptor, buffer, size); });
}

int fcntl(int descriptor, int command, ...) {
    static auto function = next<int (*)(int, int, ...)>("fcntl");
    va_list arguments;
    va_start(arguments, command);
    void* argument = va_arg(arguments, void*);
    va_end(arguments);
    return around<int>({"fcntl", nullptr, nullptr, descriptor, -1},
                       [&] { return function(descriptor, command, argument); });
}

// The descriptor's path is read before it is closed, for both moments.
int close(int descriptor) {
    static auto function = next<int (*)(int)>("close");
    const Settings& wanted = current();
    if (busy || !wanted.call || std::strcmp(wanted.call, "close") != 0) return function(descriptor);
    char path[4096];
    busy = true;
    descriptor_path(descriptor, path, sizeof path);
    busy = false;
    return around<int>({"close", path, nullptr, -1, -1}, [&] { return function(descriptor); });
}

}  // extern "C"

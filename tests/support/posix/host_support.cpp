// Test support on POSIX: scratch directories, runs of programs through fork
// and exec, and the Linux means to make the host fail.
#include <dirent.h>
#include <fcntl.h>
#include <sys/mount.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <termios.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <sstream>
#include <stdexcept>

#include "support/host_support.h"
#include "support/scratch.h"

namespace ravlo_test {

// Builds scratch trees, starts programs in them and captures what they print, and makes file
// systems run full, turn read-only or hold unchangeable files. Scratch, SmallDisk and Immutable
// set up their state in the constructor and undo it in the destructor, so one made inside a
// scratch directory has to be destroyed before that directory is. The mount and the immutable flag
// can be refused by the host; each object remembers whether its own succeeded and undoes only
// that. Most other functions wrap one system call and report failure as false.
const char* const host_line_end = "\n";

namespace {

// Works depth first, since rmdir takes only an empty directory. lstat keeps a symbolic link from
// being followed: the link itself is unlinked and its target stays. A missing path returns at
// once, and failed removals are not reported.
void remove_tree(const std::string& path) {
    struct stat status;
    if (lstat(path.c_str(), &status) != 0) return;
    if (S_ISDIR(status.st_mode)) {
        if (DIR* directory = opendir(path.c_str())) {
            while (dirent* entry = readdir(directory)) {
                std::string name = entry->d_name;
                if (name != "." && name != "..") remove_tree(path + "/" + name);
            }
            closedir(directory);
        }
        rmdir(path.c_str());
    } else {
        unlink(path.c_str());
    }
}

// Appends one line per entry, in the order readdir gives: "sub/" for a directory, "sub/a.txt 5"
// for a file of five bytes, "l -> target" for a link. `relative` is empty only at the root, which
// keeps a leading slash out of the names.
void list_tree(const std::string& root, const std::string& relative, std::vector<std::string>& lines) {
    std::string here = relative.empty() ? root : root + "/" + relative;
    DIR* directory = opendir(here.c_str());
    if (!directory) return;
    std::vector<std::string> names;
    while (dirent* entry = readdir(directory)) {
        std::string name = entry->d_name;
        if (name != "." && name != "..") names.push_back(name);
    }
    // Closed before the recursion, so that only one directory is open at a time however deep the
    // tree is.
    closedir(directory);
    for (const std::string& name : names) {
        std::string child = relative.empty() ? name : relative + "/" + name;
        std::string full = root + "/" + child;
        struct stat status;
        if (lstat(full.c_str(), &status) != 0) continue;
        if (S_ISLNK(status.st_mode)) {
            char target[4096];
            ssize_t length = readlink(full.c_str(), target, sizeof target - 1);
            // readlink writes no NUL, hence the byte kept free in its size; a failed call yields
            // an empty target.
            target[length > 0 ? length : 0] = '\0';
            lines.push_back(child + " -> " + target);
        } else if (S_ISDIR(status.st_mode)) {
            lines.push_back(child + "/");
            list_tree(root, child, lines);
        } else if (S_ISREG(status.st_mode)) {
            lines.push_back(child + " " + std::to_string(status.st_size));
        } else {
            lines.push_back(child + " (special)");
        }
    }
}

std::string read_descriptor(int descriptor) {
    std::string bytes;
    char buffer[4096];
    for (;;) {
        ssize_t got = read(descriptor, buffer, sizeof buffer);
        if (got < 0 && errno == EINTR) continue;
        if (got <= 0) break;  // a pty master reports EIO once the terminal side is closed
        bytes.append(buffer, static_cast<std::size_t>(got));
    }
    return bytes;
}

}  // namespace

// Under $TMPDIR as set, else /tmp. The program refuses paths of more than 79
// characters, so a long TMPDIR makes the tests that name whole paths fail.
Scratch::Scratch() {
    const char* temporary = std::getenv("TMPDIR");
    std::string pattern = std::string(temporary && *temporary ? temporary : "/tmp") + "/ravlo-test-XXXXXX";
    // mkdtemp replaces the XXXXXX in place, so afterwards `pattern` holds the name of the
    // directory it made.
    if (!mkdtemp(pattern.data())) throw std::runtime_error("mkdtemp failed in " + pattern);
    // Without links on the way, as the program's current directory names it.
    char* real = realpath(pattern.c_str(), nullptr);
    root_ = real ? real : pattern;
    std::free(real);
}

Scratch::~Scratch() { remove_tree(root_); }

// Creates each level in turn: "a//b" makes a, then a/b, the empty part being skipped. The result
// of mkdir is ignored, so levels that exist already do no harm.
void Scratch::make_directory(const std::string& relative) const {
    std::string full = root_;
    std::stringstream parts(relative);
    std::string part;
    while (std::getline(parts, part, '/')) {
        if (part.empty()) continue;
        full += "/" + part;
        mkdir(full.c_str(), 0777);
    }
}

// lstat makes a dangling symbolic link count as existing.
bool Scratch::exists(const std::string& relative) const {
    struct stat status;
    return lstat(path(relative).c_str(), &status) == 0;
}

std::string Scratch::tree() const {
    std::vector<std::string> lines;
    list_tree(root_, "", lines);
    return tree_of(lines);
}

// The order is left as readdir gives it, unsorted; a directory that cannot be opened gives an
// empty list.
std::vector<std::string> directory_order(const std::string& path) {
    std::vector<std::string> names;
    if (DIR* directory = opendir(path.c_str())) {
        while (dirent* entry = readdir(directory)) {
            std::string name = entry->d_name;
            if (name != "." && name != "..") names.push_back(name);
        }
        closedir(directory);
    }
    return names;
}

bool running_as_root() { return geteuid() == 0; }

bool have_program(const std::string& name) {
    std::string command = "command -v " + name + " >/dev/null 2>&1";
    return std::system(command.c_str()) == 0;
}

bool have_terminal() { return true; }

bool case_sensitive_names() { return true; }

bool drive_letter_paths() { return false; }

bool make_fifo(const std::string& path) { return mkfifo(path.c_str(), 0666) == 0; }

bool set_creation_mask(unsigned mask, unsigned& former) {
    // umask cannot fail and returns the mask it replaces; the mask holds for the whole process, so
    // the caller needs `former` to restore it.
    former = static_cast<unsigned>(umask(static_cast<mode_t>(mask)));
    return true;
}

bool set_permission_bits(const std::string& path, unsigned bits) {
    return chmod(path.c_str(), static_cast<mode_t>(bits)) == 0;
}

bool permission_bits(const std::string& path, unsigned& bits) {
    struct stat status;
    if (stat(path.c_str(), &status) != 0) return false;
    // Drops the file type and keeps the set-id and sticky bits: 0100644 becomes 0644. stat follows
    // links, so a link reports its target's bits.
    bits = static_cast<unsigned>(status.st_mode) & 07777;
    return true;
}

bool make_symlink(const std::string& target, const std::string& path) {
    return symlink(target.c_str(), path.c_str()) == 0;
}

bool make_hard_link(const std::string& target, const std::string& path) {
    return link(target.c_str(), path.c_str()) == 0;
}

bool backslash_in_names() { return true; }

bool make_socket(const std::string& path) {
    int descriptor = socket(AF_UNIX, SOCK_STREAM, 0);
    if (descriptor < 0) return false;
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    if (path.size() >= sizeof address.sun_path) return false;
    std::strcpy(address.sun_path, path.c_str());
    bool ok = bind(descriptor, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0;
    // The name that bind created stays in the file system after the close.
    close(descriptor);
    return ok;
}

bool make_unlisted_file(const std::string&, bool) { return false; }

// Null removes the variable, while "" leaves it set but empty.
void set_environment(const std::string& name, const char* value) {
    if (value) {
        setenv(name.c_str(), value, 1);
    } else {
        unsetenv(name.c_str());
    }
}

bool local_time_follows_tz() { return true; }

bool scratch_follows_tmpdir() { return true; }

const char* skip_note() { return ""; }

SmallDisk::SmallDisk(const std::string& directory, const std::string& size) : directory_(directory), size_(size) {
    mkdir(directory.c_str(), 0777);
    std::string options = "size=" + size;
    mounted_ = mount("tmpfs", directory.c_str(), "tmpfs", 0, options.c_str()) == 0;
}

SmallDisk::~SmallDisk() {
    // MNT_DETACH takes the mount out of the tree even while something still has a file open on it.
    if (mounted_) umount2(directory_.c_str(), MNT_DETACH);
}

bool SmallDisk::set_read_only(bool read_only) const {
    std::string options = "size=" + size_;
    unsigned long flags = MS_REMOUNT | (read_only ? MS_RDONLY : 0);
    return mount("tmpfs", directory_.c_str(), "tmpfs", flags, options.c_str()) == 0;
}

// Reserves `room` bytes in a spare file, lets the filler take all the rest, then deletes the spare
// to give its space back. The spare has to come first, as nothing could be reserved on a full
// disk. With `room` 0 there is no spare and the disk stays full.
bool SmallDisk::fill(std::size_t room) const {
    if (!mounted_) return false;
    const std::string spare = directory_ + "/spare";
    const std::string filler = directory_ + "/filler";
    if (room > 0) {
        int held = open(spare.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
        if (held < 0) return false;
        const std::string bytes(room, 's');
        bool written = write(held, bytes.data(), bytes.size()) == static_cast<ssize_t>(bytes.size());
        close(held);
        if (!written) return false;
    }
    // Opened without O_TRUNC, so a later call writes over the old filler from its start and then
    // grows it into whatever has become free.
    int file = open(filler.c_str(), O_WRONLY | O_CREAT, 0644);
    if (file < 0) return false;
    // Whole blocks first, then single bytes into what is left of the last one.
    const std::string block(4096, 'f');
    while (write(file, block.data(), block.size()) > 0) {
    }
    while (write(file, "f", 1) > 0) {
    }
    close(file);
    return room == 0 || unlink(spare.c_str()) == 0;
}

Immutable::Immutable(const std::string& path) : path_(path) {
    set_ = std::system(("chattr +i '" + path + "' 2>/dev/null").c_str()) == 0;
}

// Undone, so that the scratch directory can be removed.
Immutable::~Immutable() {
    if (set_) std::system(("chattr -i '" + path_ + "' 2>/dev/null").c_str());
}

std::string this_program() {
    char path[4096];
    ssize_t length = readlink("/proc/self/exe", path, sizeof path - 1);
    if (length <= 0) throw std::runtime_error("cannot read /proc/self/exe");
    path[length] = '\0';
    return path;
}

// Runs words[0], found through PATH, in `directory` and collects its standard output and errors
// separately. For Output::terminal, standard output is a pseudo-terminal, while errors still go
// through a pipe.
RunResult run_program(const std::string& directory, const std::vector<std::string>& words,
                      const std::vector<std::string>& environment, Output output) {
    // execvp takes pointers to writable characters; they point into `copy`, which must stay
    // unchanged once `argv` is built.
    std::vector<std::string> copy = words;
    std::vector<char*> argv;
    for (std::string& word : copy) argv.push_back(word.data());
    argv.push_back(nullptr);

    int out_read = -1;
    int out_write = -1;
    std::string terminal_name;
    if (output == Output::terminal) {
        out_read = posix_openpt(O_RDWR | O_NOCTTY);
        if (out_read < 0 || grantpt(out_read) != 0 || unlockpt(out_read) != 0 || !ptsname(out_read)) {
            throw std::runtime_error("no pseudo-terminal");
        }
        // Copied because ptsname returns a static buffer.
        terminal_name = ptsname(out_read);
    } else {
        int pipe_ends[2];
        if (pipe(pipe_ends) != 0) throw std::runtime_error("pipe failed");
        out_read = pipe_ends[0];
        out_write = pipe_ends[1];
    }
    int err_pipe[2];
    if (pipe(err_pipe) != 0) throw std::runtime_error("pipe failed");

    pid_t child = fork();
    if (child == 0) {
        if (output == Output::terminal) {
            // Starts a session without a controlling terminal, so the terminal opened next can
            // become it.
            setsid();
            out_write = open(terminal_name.c_str(), O_RDWR);
            if (out_write < 0) _exit(125);
            termios modes;
            if (tcgetattr(out_write, &modes) == 0) {
                // Without raw mode the terminal would turn each "\n" of the output into "\r\n".
                cfmakeraw(&modes);
                tcsetattr(out_write, TCSANOW, &modes);
            }
        }
        int nothing = open("/dev/null", O_RDONLY);
        dup2(nothing, 0);
        dup2(out_write, 1);
        dup2(err_pipe[1], 2);
        close(out_read);
        close(err_pipe[0]);
        // "NAME=value" sets a variable, split at the first equals sign, so "A=b=c" gives A the
        // value "b=c"; a bare "NAME" removes it. This precedes execvp, so a PATH given here
        // already governs the search.
        for (const std::string& word : environment) {
            std::size_t equals = word.find('=');
            if (equals == std::string::npos) {
                unsetenv(word.c_str());
            } else {
                setenv(word.substr(0, equals).c_str(), word.substr(equals + 1).c_str(), 1);
            }
        }
        // Failures before the program starts show up as exit codes: 125 for the terminal, 126 for
        // the directory, 127 for the exec. A program that exits with one of these itself looks the
        // same.
        if (chdir(directory.c_str()) != 0) _exit(126);
        execvp(argv[0], argv.data());
        _exit(127);
    }
    // The parent must give up its write ends, or the reads below would never see the end of the
    // output. In terminal mode `out_write` is still -1 here, as only the child opened that side.
    if (out_write >= 0) close(out_write);
    close(err_pipe[1]);
    RunResult result;
    result.output = read_descriptor(out_read);
    result.errors = read_descriptor(err_pipe[0]);
    close(out_read);
    close(err_pipe[0]);
    int status = 0;
    waitpid(child, &status, 0);
    // A death by signal is moved beyond the exit codes 0 to 255: SIGKILL, 9, gives 1009.
    result.exit_code = WIFEXITED(status) ? WEXITSTATUS(status) : 1000 + WTERMSIG(status);
    return result;
}

}  // namespace ravlo_test

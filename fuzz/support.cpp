/*
 * Gives a harness a scratch directory, files to fill it with, one supervised run of the program,
 * and text snapshots to compare. The usual path is a Workspace, make_file or write_file for the
 * input, listing for the state before, run_ravlo_checked, and listing again. Failures don't travel
 * back as errors: most end in fail(), which aborts the process, so callers need few checks. State
 * passes between the functions through the file system alone.
 */
#include "support.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <sstream>

namespace ravlo_fuzz {

namespace {

// A run that takes longer than this hangs; a file that grows past this runs away.
constexpr unsigned run_seconds = 10;
// 16 << 20 is 16 MiB. Going past this limit raises SIGXFSZ and running out of time raises SIGALRM;
// by default both kill the child, so both surface as "ended by signal".
constexpr rlim_t largest_file = 16 << 20;

// An unset or empty variable falls back to the built-in path. execv searches no PATH and runs
// after the chdir, so a relative path is looked up from the run's directory.
std::string ravlo_binary() {
    const char* chosen = std::getenv("RAVLO_FUZZ_BINARY");
    return chosen && *chosen ? chosen : RAVLO_BINARY;
}

// Uses lstat, so a symbolic link is unlinked itself and what it points to stays.
void remove_tree(const std::string& path) {
    struct stat status;
    if (lstat(path.c_str(), &status) != 0) return;
    if (S_ISDIR(status.st_mode)) {
        // A directory without owner permissions could be neither read nor emptied.
        chmod(path.c_str(), 0700);
        if (DIR* directory = opendir(path.c_str())) {
            std::vector<std::string> names;
            while (dirent* entry = readdir(directory)) {
                if (std::strcmp(entry->d_name, ".") != 0 && std::strcmp(entry->d_name, "..") != 0) {
                    names.push_back(entry->d_name);
                }
            }
            // Names are gathered and the handle closed before recursing, so nothing is deleted
            // under an active readdir and deep trees don't pile up descriptors.
            closedir(directory);
            for (const std::string& name : names) remove_tree(path + "/" + name);
        }
        rmdir(path.c_str());
    } else {
        unlink(path.c_str());
    }
}

// FNV-1a: enough to tell a changed file.
unsigned long long hash(const std::string& bytes) {
    unsigned long long value = 1469598103934665603ull;
    for (unsigned char byte : bytes) value = (value ^ byte) * 1099511628211ull;
    return value;
}

// Paths are recorded relative to root. A directory that can't be opened adds nothing beyond the
// line its parent wrote for it.
void list_into(const std::string& root, const std::string& relative, std::vector<std::string>& lines) {
    std::string path = relative.empty() ? root : root + "/" + relative;
    DIR* directory = opendir(path.c_str());
    if (!directory) return;
    std::vector<std::string> names;
    while (dirent* entry = readdir(directory)) {
        if (std::strcmp(entry->d_name, ".") != 0 && std::strcmp(entry->d_name, "..") != 0)
            names.push_back(entry->d_name);
    }
    closedir(directory);
    for (const std::string& name : names) {
        std::string child = relative.empty() ? name : relative + "/" + name;
        std::string child_path = root + "/" + child;
        struct stat status;
        if (lstat(child_path.c_str(), &status) != 0) continue;
        std::ostringstream line;
        line << child << " mode=" << std::oct << status.st_mode << std::dec << " links=" << status.st_nlink;
        // Only regular files are read; opening a FIFO here would block with no writer.
        if (S_ISREG(status.st_mode)) {
            line << " size=" << status.st_size << " hash=" << hash(read_file(child_path));
        } else if (S_ISLNK(status.st_mode)) {
            char target[4096];
            ssize_t length = readlink(child_path.c_str(), target, sizeof target);
            line << " -> " << std::string(target, length > 0 ? static_cast<std::size_t>(length) : 0);
        }
        lines.push_back(line.str());
        if (S_ISDIR(status.st_mode)) list_into(root, child, lines);
    }
}

}  // namespace

void fail(const std::string& why) {
    std::fprintf(stderr, "ravlo fuzz harness: %s\n", why.c_str());
    std::fflush(stderr);
    // abort() runs no destructors, so a failed run leaves its Workspace on disk.
    std::abort();
}

// A file that can't be opened gives an empty string, the same as an empty file.
std::string read_file(const std::string& path) {
    std::ifstream file(path, std::ios::binary);
    std::ostringstream bytes;
    bytes << file.rdbuf();
    return bytes.str();
}

bool write_file(const std::string& path, const std::string& bytes) {
    std::ofstream file(path, std::ios::binary | std::ios::trunc);
    file.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
    return static_cast<bool>(file);
}

Workspace::Workspace() {
    const char* temporary = std::getenv("TMPDIR");
    std::string pattern = std::string(temporary && *temporary ? temporary : "/tmp") + "/ravlo-fuzz-XXXXXX";
    // mkdtemp replaces the X's in place, so it needs a writable buffer ending in NUL.
    std::vector<char> name(pattern.begin(), pattern.end());
    name.push_back('\0');
    if (!mkdtemp(name.data())) fail("cannot make a scratch directory");
    root_ = name.data();
}

Workspace::~Workspace() { remove_tree(root_); }

std::string listing(const std::string& directory) {
    std::vector<std::string> lines;
    list_into(directory, "", lines);
    // readdir promises no order; without sorting, equal trees could give different texts.
    std::sort(lines.begin(), lines.end());
    std::string text;
    for (const std::string& line : lines) text += line + "\n";
    return text;
}

int run_ravlo_checked(const std::string& directory, const std::vector<std::string>& arguments) {
    std::string binary = ravlo_binary();
    // The file lies beside the run's directory, so the directory's parent must be writable. It is
    // removed again before returning, so a listing of the parent doesn't show it.
    std::string errors_path = directory + "/../stderr";
    std::vector<char*> words;
    words.push_back(const_cast<char*>(binary.c_str()));
    for (const std::string& argument : arguments) words.push_back(const_cast<char*>(argument.c_str()));
    words.push_back(nullptr);

    pid_t child = fork();
    if (child < 0) fail("cannot fork");
    if (child == 0) {
        int input = open("/dev/null", O_RDONLY);
        int output = open("/dev/null", O_WRONLY);
        int errors = open(errors_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
        // _exit skips the stdio buffers and exit handlers copied from the parent by fork. 121 and
        // 122 are kept for failures before the program starts.
        if (input < 0 || output < 0 || errors < 0 || chdir(directory.c_str()) != 0) _exit(121);
        dup2(input, 0);
        dup2(output, 1);
        dup2(errors, 2);
        // Nothing of the harness's own (AFL++'s fork server pipes included)
        // reaches the program.
        for (int descriptor = 3; descriptor < 1024; ++descriptor) close(descriptor);
        struct rlimit file_size = {largest_file, largest_file};
        setrlimit(RLIMIT_FSIZE, &file_size);
        alarm(run_seconds);  // survives the exec
        execv(binary.c_str(), words.data());
        _exit(122);
    }
    int status = 0;
    while (waitpid(child, &status, 0) < 0) {
        if (errno != EINTR) fail("cannot wait for ravlo");
    }
    std::string errors = read_file(errors_path);
    unlink(errors_path.c_str());
    if (WIFSIGNALED(status)) fail("ravlo ended by signal " + std::to_string(WTERMSIG(status)) + "\n" + errors);
    // Only the low eight bits of an exit status arrive, so exit(-1) reads as 255.
    int code = WEXITSTATUS(status);
    if (code == 121 || code == 122) fail("cannot start " + binary);
    if (code != 0 && code != 255) fail("ravlo exit code " + std::to_string(code) + "\n" + errors);
    // Only the program's own lines for the sysop: whole lines, each its own,
    // and after a fatal stop its line (two when the log failed as well).
    std::size_t lines = 0;
    for (std::size_t at = 0; at < errors.size(); ++lines) {
        std::size_t end = errors.find('\n', at);
        // "ravlo: " is 7 characters, so "ravlo: x" with its LF at offset 8 passes, while a bare
        // "ravlo: " or a last line without LF fails.
        if (end == std::string::npos || errors.compare(at, 7, "ravlo: ") != 0 || end - at <= 7) {
            fail("ravlo wrote to standard error:\n" + errors);
        }
        at = end + 1;
    }
    if (code == 255 && (lines < 1 || lines > 2)) fail("a fatal stop without its line on standard error:\n" + errors);
    return code;
}

void make_file(const std::string& root, const std::string& relative, const std::string& bytes) {
    mkdir(root.c_str(), 0755);
    // For "out/a.PNT/b.CUT" this makes "out", then "out/a.PNT". mkdir results are ignored because
    // the directories may exist already; a real failure shows when the file is written.
    for (std::size_t slash = relative.find('/'); slash != std::string::npos; slash = relative.find('/', slash + 1)) {
        mkdir((root + "/" + relative.substr(0, slash)).c_str(), 0755);
    }
    if (!write_file(root + "/" + relative, bytes)) fail("cannot write " + relative);
}

}  // namespace ravlo_fuzz

#include "support/scratch.h"

#include <gtest/gtest.h>

#include <dirent.h>
#include <fcntl.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <sstream>
#include <stdexcept>

namespace ravlo_test {

namespace {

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

void list_tree(const std::string& root, const std::string& relative, std::vector<std::string>& lines) {
    std::string here = relative.empty() ? root : root + "/" + relative;
    DIR* directory = opendir(here.c_str());
    if (!directory) return;
    std::vector<std::string> names;
    while (dirent* entry = readdir(directory)) {
        std::string name = entry->d_name;
        if (name != "." && name != "..") names.push_back(name);
    }
    closedir(directory);
    for (const std::string& name : names) {
        std::string child = relative.empty() ? name : relative + "/" + name;
        std::string full = root + "/" + child;
        struct stat status;
        if (lstat(full.c_str(), &status) != 0) continue;
        if (S_ISLNK(status.st_mode)) {
            char target[4096];
            ssize_t length = readlink(full.c_str(), target, sizeof target - 1);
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

std::string read_all(int descriptor) {
    std::string bytes;
    char buffer[4096];
    for (;;) {
        ssize_t got = read(descriptor, buffer, sizeof buffer);
        if (got < 0 && errno == EINTR) continue;
        if (got <= 0) break;
        bytes.append(buffer, static_cast<std::size_t>(got));
    }
    return bytes;
}

}  // namespace

Scratch::Scratch() {
    char pattern[] = "/tmp/ravlo-test-XXXXXX";
    if (!mkdtemp(pattern)) throw std::runtime_error("mkdtemp failed");
    root_ = pattern;
}

Scratch::~Scratch() { remove_tree(root_); }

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

void Scratch::write(const std::string& relative, const std::string& bytes) const {
    std::size_t slash = relative.rfind('/');
    if (slash != std::string::npos) make_directory(relative.substr(0, slash));
    std::ofstream file(path(relative), std::ios::binary | std::ios::trunc);
    file.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
    if (!file) throw std::runtime_error("cannot write " + relative);
}

std::string Scratch::read(const std::string& relative) const {
    std::ifstream file(path(relative), std::ios::binary);
    if (!file) return "<missing>";
    std::ostringstream bytes;
    bytes << file.rdbuf();
    return bytes.str();
}

bool Scratch::exists(const std::string& relative) const {
    struct stat status;
    return lstat(path(relative).c_str(), &status) == 0;
}

std::string Scratch::tree() const {
    std::vector<std::string> lines;
    list_tree(root_, "", lines);
    return tree_of(lines);
}

RunResult run_ravlo(const std::string& directory, const std::vector<std::string>& arguments,
                    const std::vector<std::string>& wrapper) {
    std::vector<std::string> words = wrapper;
    words.push_back(RAVLO_BINARY);
    words.insert(words.end(), arguments.begin(), arguments.end());
    std::vector<char*> argv;
    for (std::string& word : words) argv.push_back(word.data());
    argv.push_back(nullptr);

    int out_pipe[2];
    int err_pipe[2];
    if (pipe(out_pipe) != 0 || pipe(err_pipe) != 0) throw std::runtime_error("pipe failed");
    pid_t child = fork();
    if (child == 0) {
        int nothing = open("/dev/null", O_RDONLY);
        dup2(nothing, 0);
        dup2(out_pipe[1], 1);
        dup2(err_pipe[1], 2);
        close(out_pipe[0]);
        close(err_pipe[0]);
        if (chdir(directory.c_str()) != 0) _exit(126);
        execvp(argv[0], argv.data());
        _exit(127);
    }
    close(out_pipe[1]);
    close(err_pipe[1]);
    RunResult result;
    // Standard error is small; read it after standard output has ended.
    result.output = read_all(out_pipe[0]);
    result.errors = read_all(err_pipe[0]);
    close(out_pipe[0]);
    close(err_pipe[0]);
    int status = 0;
    waitpid(child, &status, 0);
    result.exit_code = WIFEXITED(status) ? WEXITSTATUS(status) : 1000 + WTERMSIG(status);
    return result;
}

std::string banner() {
    return "\nRavlo/DOS v.1.10 \xFE Squish 'CM to Point' remapping tool \xFE Freeware version\n"
           "Moves the crash mail of points to their boss nodes - try it with -t first\n\n";
}

std::string test_mode_notice() { return "Testmode active - no changes will be made\n\n"; }

std::string syntax_help() {
    return "Syntax: Ravlo [-t] [-l<logfile>] [-c<cfgfile>]\n\n"
           "Every parameter may be preceeded by a '-' or a '/'.\n\n"
           "t           = Testmode. Ravlo will show you what it will do.\n"
           "l<logfile>  = Ravlo will log its actions - if any (!) - to a file\n"
           "              named <logfile>.\n"
           "c<cfgfile>  = Ravlo will scan <cfgfile> for your SQUISH settings.\n"
           "              By default Ravlo will try to open SQUISH.CFG in the\n"
           "              current directory.\n\n";
}

std::string mask_log_times(const std::string& log) {
    static const char* const months[] = {"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                         "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};
    // "DD Mon hh:mm:ss": digits, blank, month, blank, digits with colons.
    auto is_stamp = [&](std::size_t at) {
        if (at + 15 > log.size()) return false;
        // Each digit's highest value: day 3x, hour 2x, minutes and seconds 5x.
        const char* shape = "39 Mmm 29:59:59";
        for (std::size_t i = 0; i < 15; ++i) {
            char c = log[at + i];
            if (shape[i] >= '0' && shape[i] <= '9' && !(c >= '0' && c <= shape[i])) return false;
            if ((shape[i] == ' ' || shape[i] == ':') && c != shape[i]) return false;
        }
        std::string month = log.substr(at + 3, 3);
        return std::find(std::begin(months), std::end(months), month) != std::end(months);
    };
    std::string masked;
    for (std::size_t at = 0; at < log.size();) {
        if (is_stamp(at)) {
            masked += "DD Mon hh:mm:ss";
            at += 15;
        } else {
            masked += log[at++];
        }
    }
    return masked;
}

std::string log_entry(char tag, const std::string& text) {
    return std::string(1, tag) + " DD Mon hh:mm:ss RAVL " + text;
}

void expect_run(const RunResult& run, const std::string& output, int exit_code) {
    EXPECT_EQ(run.output, output);
    EXPECT_EQ(run.errors, "");
    EXPECT_EQ(run.exit_code, exit_code);
}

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

std::string tree_of(std::vector<std::string> lines) {
    std::sort(lines.begin(), lines.end());
    std::string text;
    for (const std::string& line : lines) text += line + "\n";
    return text;
}

std::vector<std::string> split_lines(const std::string& text) {
    std::vector<std::string> lines;
    std::size_t start = 0;
    for (std::size_t end; (end = text.find('\n', start)) != std::string::npos; start = end + 1) {
        lines.push_back(text.substr(start, end - start));
    }
    if (start < text.size()) lines.push_back(text.substr(start));
    return lines;
}

long first_line_with(const std::vector<std::string>& lines, const std::vector<std::string>& parts) {
    for (std::size_t i = 0; i < lines.size(); ++i) {
        bool all = true;
        for (const std::string& part : parts) all = all && lines[i].find(part) != std::string::npos;
        if (all) return static_cast<long>(i);
    }
    return -1;
}

std::string sized(const std::string& name, const std::string& bytes) { return name + " " + std::to_string(bytes.size()); }

bool running_as_root() { return geteuid() == 0; }

bool have_program(const std::string& name) {
    std::string command = "command -v " + name + " >/dev/null 2>&1";
    return std::system(command.c_str()) == 0;
}

SmallDisk::SmallDisk(const std::string& directory, const std::string& size) : directory_(directory), size_(size) {
    mkdir(directory.c_str(), 0777);
    std::string options = "size=" + size;
    mounted_ = mount("tmpfs", directory.c_str(), "tmpfs", 0, options.c_str()) == 0;
}

SmallDisk::~SmallDisk() {
    if (mounted_) umount2(directory_.c_str(), MNT_DETACH);
}

bool SmallDisk::set_read_only(bool read_only) const {
    std::string options = "size=" + size_;
    unsigned long flags = MS_REMOUNT | (read_only ? MS_RDONLY : 0);
    return mount("tmpfs", directory_.c_str(), "tmpfs", flags, options.c_str()) == 0;
}

Immutable::Immutable(const std::string& path) : path_(path) {
    set_ = std::system(("chattr +i '" + path + "' 2>/dev/null").c_str()) == 0;
}

// Undone, so that the scratch directory can be removed.
Immutable::~Immutable() {
    if (set_) std::system(("chattr -i '" + path_ + "' 2>/dev/null").c_str());
}

std::vector<std::string> inject_failure(const std::string& host_path, const std::string& syscall,
                                        const std::string& error, const std::string& when) {
    return {"strace", "-f", "-qq", "-o", "/dev/null", "-P", host_path, "-e", "trace=" + syscall,
            "-e", "inject=" + syscall + ":error=" + error + ":when=" + when};
}

}  // namespace ravlo_test

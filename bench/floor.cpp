// The floor for the benchmark: the same durable file work as a real Ravlo run
// on a tree of make_outbound, with the fewest system calls, and nothing else.
//
//   floor OUTBOUND lower|upper PASSWORD [checked]
//
// Per boss node: the busy flag created exclusively with "pid\n", synced,
// closed, and its directory entry synced; the node block of an undo record written and
// data-synced (the record itself created, written, synced and its entry synced
// before the first node). Per point file: a step block written and
// data-synced before the first change to the boss file; the point file and
// the boss file opened; the content copied in the kernel (copy_file_range);
// for a created packet its header rewritten with the password and the boss
// address; the boss file data-synced, its directory entry too when it is new;
// the point file unlinked and its directory synced. Then the point directory
// removed, the flag removed and the directory synced; at the end the record
// removed and the directory synced.
//
// It reads no configuration, writes no console or log, and knows the names
// from the tree's letter case. Flow files are copied as they are: the tree's
// lines already end in CR LF.
//
// `checked` adds the system calls that Ravlo's own promises cost, and no
// other work: a line in a log (floor.log) before each point file is moved
// and after each point directory is removed; the outbound read once more
// (the case-folded index); each point file but the first of its directory
// looked at before its open, and every one after it; both spellings of the
// boss node's flag asked for before it is raised; a boss file's existence
// asked for before its first move of the point directory.
#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cctype>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

namespace {

int outbound = -1;
int record = -1;
bool upper_case = false;
const char* password = "";
constexpr const char* record_name = ".floor-undo";
bool checked = false;
int log_file = -1;

void fail(const char* what) {
    std::perror(what);
    std::exit(1);
}

void check(bool ok, const char* what) {
    if (!ok) fail(what);
}

std::string named(unsigned net, unsigned node, const char* extension) {
    char name[32];
    std::snprintf(name, sizeof name, "%04x%04x.%s", net, node, extension);
    std::string text = name;
    for (char& c : text) c = static_cast<char>(upper_case ? std::toupper(c) : std::tolower(c));
    return text;
}

bool has_extension(const char* name, const char* extension) {
    const char* dot = std::strrchr(name, '.');
    return dot && strcasecmp(dot + 1, extension) == 0;
}

// The names in a directory, read with getdents64 directly: no stat of it.
struct LinuxEntry {
    unsigned long long inode;
    long long offset;
    unsigned short length;
    unsigned char type;
    char name[1];
};

std::vector<std::string> list(int directory) {
    std::vector<std::string> names;
    alignas(8) static char buffer[1 << 16];
    for (;;) {
        long got = syscall(SYS_getdents64, directory, buffer, sizeof buffer);
        check(got >= 0, "getdents64");
        if (got == 0) break;
        for (long at = 0; at < got;) {
            const LinuxEntry* entry = reinterpret_cast<const LinuxEntry*>(buffer + at);
            if (entry->name[0] != '.') names.emplace_back(entry->name);
            at += entry->length;
        }
    }
    return names;
}

void log_line(const char* text) {
    if (!checked) return;
    char line[128];
    int length = std::snprintf(line, sizeof line, "# 22 Dec 13:32:51 RAVL %s\n", text);
    check(write(log_file, line, static_cast<std::size_t>(length)) == length, "log write");
}

void look_at(int directory, const char* name) {
    struct stat status;
    fstatat(directory, name, &status, 0);  // the answer does not matter here
}

void write_block(int block, const char* text) {
    char bytes[512];
    std::memset(bytes, ' ', sizeof bytes);
    std::memcpy(bytes, text, std::strlen(text));
    check(pwrite(record, bytes, sizeof bytes, block * 512) == 512, "record write");
    check(fdatasync(record) == 0, "record sync");
}

void claim(unsigned net, unsigned node) {
    char text[64];
    std::snprintf(text, sizeof text, "node %04X%04X\n", net, node);
    if (record < 0) {
        record = openat(outbound, record_name, O_RDWR | O_CREAT | O_EXCL | O_CLOEXEC, 0666);
        check(record >= 0, "record create");
        char bytes[1536];
        std::memset(bytes, ' ', sizeof bytes);
        std::memcpy(bytes, text, std::strlen(text));
        check(write(record, bytes, sizeof bytes) == sizeof bytes, "record write");
        check(fsync(record) == 0 && fsync(outbound) == 0, "record sync");
    } else {
        write_block(1, text);
    }
    int flag = openat(outbound, named(net, node, "bsy").c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0666);
    check(flag >= 0, "flag create");
    std::snprintf(text, sizeof text, "%d\n", static_cast<int>(getpid()));
    check(write(flag, text, std::strlen(text)) == static_cast<ssize_t>(std::strlen(text)), "flag write");
    check(fsync(flag) == 0 && close(flag) == 0 && fsync(outbound) == 0, "flag sync");
}

void record_step(const char* point, long long length) {
    char text[128];
    std::snprintf(text, sizeof text, "step %s length %lld\n", point, length);
    write_block(2, text);
}

// Copies the point file from `from` on to the boss file at `to`, in the kernel.
void copy(int point, long long from, int boss, long long to) {
    loff_t in = from;
    loff_t out = to;
    for (;;) {
        ssize_t copied = copy_file_range(point, &in, boss, &out, 1 << 30, 0);
        check(copied >= 0, "copy_file_range");
        if (copied == 0) break;
    }
}

// A point file and its boss file, open; `length` is the boss file's.
struct Move {
    int point;
    int boss;
    long long length;
};

Move open_move(int directory, const char* name, bool first, unsigned net, unsigned node, const char* extension) {
    Move move{};
    static std::string boss_seen;
    if (checked) {
        log_line("Remapping message to 2:240/291.1 -> 2:240/291");
        if (!first) look_at(directory, name);
    }
    move.point = openat(directory, name, O_RDONLY | O_CLOEXEC);
    check(move.point >= 0, "point open");
    const std::string boss_name = named(net, node, extension);
    if (checked) {
        struct stat status;
        check(fstat(move.point, &status) == 0, "point stat");
        if (boss_name != boss_seen) look_at(outbound, boss_name.c_str());
        boss_seen = boss_name;
    }
    move.boss = openat(outbound, boss_name.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0666);
    check(move.boss >= 0, "boss open");
    struct stat status;
    check(fstat(move.boss, &status) == 0, "boss stat");
    move.length = status.st_size;
    return move;
}

void finish_move(const Move& move, int directory, const char* name) {
    check(close(move.boss) == 0 && close(move.point) == 0, "close");
    check(unlinkat(directory, name, 0) == 0 && fsync(directory) == 0, "point unlink");
}

void move_packet(int directory, const char* name, bool first, unsigned net, unsigned node) {
    const Move move = open_move(directory, name, first, net, node, "cut");
    const int point = move.point;
    const int boss = move.boss;
    const long long length = move.length;
    if (length == 0) {
        record_step(name, 0);
        copy(point, 0, boss, 0);
        unsigned char header[58];
        check(pread(point, header, sizeof header, 0) == sizeof header, "header read");
        std::memset(header + 26, 0, 8);
        std::memcpy(header + 26, password, std::strlen(password));
        header[52] = header[53] = 0;
        check(pwrite(boss, header, sizeof header, 0) == sizeof header, "header write");
        check(fdatasync(boss) == 0 && fsync(outbound) == 0, "boss sync");
    } else {
        unsigned char tail[2];
        check(pread(boss, tail, 2, length - 2) == 2, "tail read");
        record_step(name, length);
        copy(point, 58, boss, length - 2);
        check(fdatasync(boss) == 0, "boss sync");
    }
    finish_move(move, directory, name);
}

void move_flow(int directory, const char* name, bool first, unsigned net, unsigned node) {
    const Move move = open_move(directory, name, first, net, node, "clo");
    const int point = move.point;
    const int boss = move.boss;
    long long length = move.length;
    static char bytes[1 << 16];
    if (length > 0) {  // where the text ends: before any 0x1A
        long long start = length > 4096 ? length - 4096 : 0;
        ssize_t got = pread(boss, bytes, static_cast<std::size_t>(length - start), start);
        check(got == length - start, "boss read");
        while (length > start && bytes[length - start - 1] == 0x1A) --length;
    }
    ssize_t got = read(point, bytes, sizeof bytes);
    check(got >= 0, "point read");
    record_step(name, length);
    check(pwrite(boss, bytes, static_cast<std::size_t>(got), length) == got, "boss write");
    check(fdatasync(boss) == 0, "boss sync");
    if (move.length == 0) check(fsync(outbound) == 0, "directory sync");
    finish_move(move, directory, name);
}

void point_directory(const char* name) {
    unsigned net = 0;
    unsigned node = 0;
    if (std::sscanf(name, "%4x%4x", &net, &node) != 2) return;
    int directory = openat(outbound, name, O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    check(directory >= 0, "point directory open");
    std::vector<std::string> names = list(directory);
    if (checked) {
        look_at(outbound, named(net, node, "bsy").c_str());
        upper_case = !upper_case;
        look_at(outbound, named(net, node, "bsy").c_str());
        upper_case = !upper_case;
    }
    if (!names.empty()) {
        claim(net, node);
        bool first = true;
        for (const std::string& file : names) {
            if (!has_extension(file.c_str(), "cut")) continue;
            move_packet(directory, file.c_str(), first, net, node);
            first = false;
        }
        for (const std::string& file : names) {
            if (!has_extension(file.c_str(), "clo")) continue;
            move_flow(directory, file.c_str(), first, net, node);
            first = false;
        }
    }
    check(close(directory) == 0, "close");
    check(unlinkat(outbound, name, AT_REMOVEDIR) == 0, "point directory removal");
    log_line("Removed empty point directory");
    if (!names.empty()) {
        check(unlinkat(outbound, named(net, node, "bsy").c_str(), 0) == 0 && fsync(outbound) == 0, "flag removal");
    }
}

}  // namespace

int main(int argc, char** argv) {
    if (argc != 4 && !(argc == 5 && std::strcmp(argv[4], "checked") == 0)) {
        std::fprintf(stderr, "usage: floor OUTBOUND lower|upper PASSWORD [checked]\n");
        return 2;
    }
    checked = argc == 5;
    upper_case = std::strcmp(argv[2], "upper") == 0;
    password = argv[3];
    if (std::strlen(password) > 8) return 2;
    outbound = open(argv[1], O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    check(outbound >= 0, argv[1]);
    // The outbound is listed as a whole first: the removals below must not
    // disturb the listing.
    if (checked) {
        log_file = open("floor.log", O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0666);
        check(log_file >= 0, "floor.log");
        list(outbound);  // as the case-folded index reads it
        check(lseek(outbound, 0, SEEK_SET) == 0, "rewind");
    }
    std::vector<std::string> names = list(outbound);
    for (const std::string& name : names) {
        if (has_extension(name.c_str(), "pnt")) point_directory(name.c_str());
    }
    if (record >= 0) {
        check(close(record) == 0 && unlinkat(outbound, record_name, 0) == 0 && fsync(outbound) == 0,
              "record removal");
    }
    return 0;
}

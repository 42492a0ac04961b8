// The floor for the benchmark: the same durable file work as a real Ravlo run
// on a tree of make_outbound, with the fewest system calls, and nothing else.
//
//   floor OUTBOUND lower|upper PASSWORD [checked|promises]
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
//
// `promises` keeps the promises Ravlo keeps today, each at its cheapest
// sound cost, and does no other work:
//   - the undo record is created whole: written and data-synced in a nameless
//     file (O_TMPFILE), locked (an open file description lock), linked into
//     place and its directory synced; a node block written and data-synced
//     before each node's flag but the first; a step block (the boss file's
//     identity and length, where the step ends, the bytes before its end, the
//     point file's identity) written and data-synced before each step's first
//     change to the boss file; "step none" written and data-synced once per
//     node, before its flags go;
//   - the node's busy flag: the other spelling looked at, its text written
//     and data-synced in a nameless file, locked, linked into place (it
//     appears whole and never replaces a flag) and the directory synced;
//     touched at most once every few seconds, not per step;
//   - each point's flag NNNNnnnn.pnt/0000pppp.bsy is a second link of the
//     node flag's inode (the same run's text, already synced), made when the
//     point's first file is moved, and unlinked once the next step's block
//     (or "step none") no longer names its step; no sync of its own: before
//     the node's flag goes, the point directory's removal (made durable by
//     the outbound's sync after the node flag's unlink) takes it, and a point
//     directory that stays is synced once, through the listing's descriptor;
//   - each point flag's other spelling (upper case) looked at before it is
//     linked, and its name looked at before it is unlinked, and the node
//     flag's name before its unlink, so that only the run's own flag goes
//     (its inode from the look at the held flag's links);
//   - one fstat of the held node flag before each point file's delete: two
//     links, so both names still stand; and the boss file's name looked at,
//     so that the mail is in the file it names;
//   - a point packet read through memory, so that only one read to its end
//     is moved (Ravlo parses it on the way): one read and one write for the
//     tree's packets, the created packet's header rewritten in the buffer;
//   - each point file looked at by fstat of its open descriptor after the
//     open (a regular file, its size and identity for the step) and again
//     before its delete (its size must be what was copied);
//   - each boss file opened once per point directory (its other spelling
//     asked for, then created exclusively where it is new, its identity by
//     fstat of the open) and kept open
//     across the directory's steps, data-synced per step, its directory
//     synced once when it is new; the bytes before its end read per step;
//   - the point file unlinked and its directory synced through the listing's
//     descriptor; the point directory removed, the node flag unlinked and the
//     outbound synced; at the end the record unlinked and the outbound synced;
//   - the console and the log written a line at a time, as Ravlo writes them:
//     a line before each point file is moved, one after each point directory.
#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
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

// The point directory of a boss node opened and listed; -1 for another name.
int open_point_directory(const char* name, unsigned& net, unsigned& node, std::vector<std::string>& names) {
    if (std::sscanf(name, "%4x%4x", &net, &node) != 2) return -1;
    int directory = openat(outbound, name, O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    check(directory >= 0, "point directory open");
    names = list(directory);
    return directory;
}

void point_directory(const char* name) {
    unsigned net = 0;
    unsigned node = 0;
    std::vector<std::string> names;
    int directory = open_point_directory(name, net, node, names);
    if (directory < 0) return;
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

// ---- promises ----

bool promises = false;
int console_file = 1;
bool link_by_proc = false;  // AT_EMPTY_PATH needs a capability; /proc does not
constexpr long touch_every_ns = 4'000'000'000L;

long long monotonic_ns() {
    struct timespec now;
    clock_gettime(CLOCK_MONOTONIC_COARSE, &now);  // from the vDSO: no system call
    return now.tv_sec * 1'000'000'000LL + now.tv_nsec;
}

void put_line(int file, const char* text) {
    const std::size_t length = std::strlen(text);
    check(write(file, text, length) == static_cast<ssize_t>(length), "line write");
}

void promised_log(const char* text) {
    char line[128];
    std::snprintf(line, sizeof line, "# 22 Dec 13:32:51 RAVL %s\n", text);
    put_line(log_file, line);
}

// A held file's second name, made without replacing one.
void link_held(int file, int directory, const char* name) {
    if (!link_by_proc) {
        if (linkat(file, "", directory, name, AT_EMPTY_PATH) == 0) return;
        check(errno == ENOENT || errno == EPERM, "link");
        link_by_proc = true;
    }
    char path[40];
    std::snprintf(path, sizeof path, "/proc/self/fd/%d", file);
    check(linkat(AT_FDCWD, path, directory, name, AT_SYMLINK_FOLLOW) == 0, "link");
}

void lock_whole(int file) {
    struct flock whole {};
    whole.l_type = F_WRLCK;
    whole.l_whence = SEEK_SET;
    check(fcntl(file, F_OFD_SETLK, &whole) == 0, "lock");
}

// Written, data-synced and locked while it has no name; it appears whole.
int make_whole(int directory, const char* name, const char* text, std::size_t length) {
    int file = openat(directory, ".", O_TMPFILE | O_RDWR | O_CLOEXEC, 0666);
    check(file >= 0, "nameless create");
    check(pwrite(file, text, length, 0) == static_cast<ssize_t>(length), "nameless write");
    check(fdatasync(file) == 0, "nameless sync");
    lock_whole(file);
    link_held(file, directory, name);
    check(fsync(directory) == 0, "directory sync");
    return file;
}

void seal(char* block, std::size_t size, const char* text) {
    std::memset(block, ' ', size);
    std::memcpy(block, text, std::strlen(text));
}

void record_block(int block, const char* text) {
    char bytes[512];
    seal(bytes, sizeof bytes, text);
    check(pwrite(record, bytes, sizeof bytes, block * 512) == 512, "record write");
    check(fdatasync(record) == 0, "record sync");
}

// The node block, with a fresh "step none" after it.
void record_node(unsigned net, unsigned node) {
    char text[64];
    std::snprintf(text, sizeof text, "node %04X%04X %s\n", net, node, named(net, node, "pnt").c_str());
    if (record < 0) {
        struct stat status;
        check(fstatat(outbound, ".FLOOR-UNDO", &status, 0) != 0, "record's other spelling");
        char bytes[1536];
        seal(bytes, 512, "Ravlo undo record\npid 1\nrun 1-0-0\nsince 22 Dec 13:32:51\nnames escaped\n");
        seal(bytes + 512, 512, text);
        seal(bytes + 1024, 512, "step none\n");
        record = make_whole(outbound, record_name, bytes, sizeof bytes);
        return;
    }
    char bytes[1024];
    seal(bytes, 512, text);
    seal(bytes + 512, 512, "step none\n");
    check(pwrite(record, bytes, sizeof bytes, 512) == sizeof bytes, "record write");
    check(fdatasync(record) == 0, "record sync");
}

// A boss file, open for the point directory's steps.
struct Boss {
    int file = -1;
    long long length = 0;
    bool created = false;
    unsigned long long identity = 0;
    const char* extension = "";
};

// The run's claim on the node of the point directory in hand.
struct NodeClaim {
    int flag = -1;
    ino_t flag_inode = 0;  // from the look at the held flag's links
    long long touched_ns = 0;
    int point = -1;  // the point whose flag is linked, or -1
    std::string point_flag;
    bool step_recorded = false;
};

void open_boss(Boss& boss, unsigned net, unsigned node) {
    const std::string name = named(net, node, boss.extension);
    // A boss file in the other letter case, which an exclusive create of
    // this name would not see, is asked for first.
    struct stat other;
    upper_case = !upper_case;
    check(fstatat(outbound, named(net, node, boss.extension).c_str(), &other, 0) != 0, "boss file's other spelling");
    upper_case = !upper_case;
    boss.file = openat(outbound, name.c_str(), O_RDWR | O_CREAT | O_EXCL | O_CLOEXEC, 0666);
    boss.created = boss.file >= 0;
    if (!boss.created) {
        check(errno == EEXIST, "boss create");
        boss.file = openat(outbound, name.c_str(), O_RDWR | O_CLOEXEC);
        check(boss.file >= 0, "boss open");
    }
    struct stat status;
    check(fstat(boss.file, &status) == 0 && S_ISREG(status.st_mode), "boss stat");
    boss.length = status.st_size;
    boss.identity = status.st_ino;
}

// Ravlo's line before a move, and where the point's flag comes from.
void promised_move(int directory, const char* name, bool packet, unsigned net, unsigned node, Boss& boss,
                   NodeClaim& claim) {
    unsigned zero = 0;
    unsigned point = 0;
    check(std::sscanf(name, "%4x%4x", &zero, &point) == 2, "point name");
    char line[128];
    std::snprintf(line, sizeof line, "Remapping %s 2:%u/%u.%u -> 2:%u/%u", packet ? "message to" : "file attach", net,
                  node, point, net, node);
    put_line(console_file, (std::string(line) + "\n").c_str());
    promised_log(line);

    if (boss.file < 0) open_boss(boss, net, node);
    std::string old_flag;
    if (claim.point != static_cast<int>(point)) {
        old_flag = claim.point_flag;
        claim.point_flag = named(0, point, "bsy");
        // The flag's other spelling, as the MS-DOS kind of tracker writes it.
        struct stat other;
        upper_case = !upper_case;
        check(fstatat(directory, named(0, point, "bsy").c_str(), &other, AT_SYMLINK_NOFOLLOW) != 0,
              "point flag's other spelling");
        upper_case = !upper_case;
        link_held(claim.flag, directory, claim.point_flag.c_str());
        claim.point = static_cast<int>(point);
    }
    const long long now = monotonic_ns();
    if (now - claim.touched_ns >= touch_every_ns) {
        check(futimens(claim.flag, nullptr) == 0, "touch");
        claim.touched_ns = now;
    }

    const int file = openat(directory, name, O_RDONLY | O_NONBLOCK | O_CLOEXEC);
    check(file >= 0, "point open");
    struct stat status;
    check(fstat(file, &status) == 0 && S_ISREG(status.st_mode), "point stat");
    const long long size = status.st_size;
    static char bytes[1 << 16];

    // What the step keeps of the boss file, and the bytes before it.
    long long keep = boss.length;
    unsigned char before[18] = {};
    if (boss.length > 0) {
        const long long start = boss.length > 4096 ? boss.length - 4096 : 0;
        const std::size_t want = packet ? 18 : static_cast<std::size_t>(boss.length - start);
        const long long from = packet ? (boss.length >= 18 ? boss.length - 18 : 0) : start;
        const ssize_t got = pread(boss.file, bytes, want, from);
        check(got == static_cast<ssize_t>(want) || (packet && boss.length < 18), "boss tail read");
        if (packet) {
            keep = boss.length - 2;
            std::memcpy(before, bytes, sizeof before);
        } else {
            while (keep > start && bytes[keep - start - 1] == 0x1A) --keep;
            const long long first = keep - 16 > start ? keep - 16 : start;
            std::memcpy(before, bytes + (first - start), static_cast<std::size_t>(keep - first));
            before[16] = before[17] = 0x1A;
        }
    }
    const bool create = boss.length == 0;
    const long long skip = packet && !create ? 58 : 0;
    const long long end = keep + size - skip;

    char step[256];
    std::snprintf(step, sizeof step,
                  "step %04X%04X %s created %d file %llx keep %lld length %lld end %lld tail %02x%02x before "
                  "%02x%02x%02x%02x%02x%02x%02x%02x point %s %llx\n",
                  net, node, boss.extension, boss.created ? 1 : 0, boss.identity, keep, boss.length, end, before[16],
                  before[17], before[0], before[1], before[2], before[3], before[4], before[5], before[6], before[7],
                  name, static_cast<unsigned long long>(status.st_ino));
    if (packet) {
        // Read through memory, block by block, as only a packet read to its
        // end is moved; a created packet's header is rewritten in its first block.
        for (long long at = skip, to = keep; at < size;) {
            const std::size_t want = static_cast<std::size_t>(std::min<long long>(sizeof bytes, size - at));
            check(pread(file, bytes, want, at) == static_cast<ssize_t>(want), "point read");
            if (at == skip) record_block(2, step);
            if (create && at == 0) {
                std::memset(bytes + 26, 0, 8);
                std::memcpy(bytes + 26, password, std::strlen(password));
                bytes[52] = bytes[53] = 0;
            }
            check(pwrite(boss.file, bytes, want, to) == static_cast<ssize_t>(want), "boss write");
            at += static_cast<long long>(want);
            to += static_cast<long long>(want);
        }
    } else {
        const ssize_t got = pread(file, bytes, sizeof bytes, 0);  // refused by a FIFO
        check(got == size, "point read");
        record_block(2, step);
        check(pwrite(boss.file, bytes, static_cast<std::size_t>(got), keep) == got, "boss write");
    }
    claim.step_recorded = true;
    if (!old_flag.empty()) {
        // Removed only while its name still names the run's flag.
        struct stat named_now;
        check(fstatat(directory, old_flag.c_str(), &named_now, AT_SYMLINK_NOFOLLOW) == 0 &&
                  named_now.st_ino == claim.flag_inode,
              "point flag look");
        check(unlinkat(directory, old_flag.c_str(), 0) == 0, "point flag removal");
    }
    check(fdatasync(boss.file) == 0, "boss sync");
    if (create && boss.created) check(fsync(outbound) == 0, "directory sync");
    boss.length = end;

    check(fstat(claim.flag, &status) == 0 && status.st_nlink == 2, "flags stand");
    claim.flag_inode = status.st_ino;
    // The mail is in the file the boss path names.
    struct stat named_boss;
    check(fstatat(outbound, named(net, node, boss.extension).c_str(), &named_boss, 0) == 0 &&
              named_boss.st_ino == boss.identity,
          "boss file stands");
    struct stat after;
    check(fstat(file, &after) == 0 && after.st_size == size, "point file changed");
    check(close(file) == 0, "close");
    check(unlinkat(directory, name, 0) == 0 && fsync(directory) == 0, "point unlink");
}

void promised_point_directory(const char* name) {
    unsigned net = 0;
    unsigned node = 0;
    std::vector<std::string> names;
    int directory = open_point_directory(name, net, node, names);
    if (directory < 0) return;
    NodeClaim claim;
    Boss packets;
    packets.extension = upper_case ? "CUT" : "cut";
    Boss flows;
    flows.extension = upper_case ? "CLO" : "clo";
    if (!names.empty()) {
        struct stat status;
        upper_case = !upper_case;
        check(fstatat(outbound, named(net, node, "bsy").c_str(), &status, 0) != 0, "other flag spelling");
        upper_case = !upper_case;
        record_node(net, node);
        static const int pid = static_cast<int>(getpid());
        char text[64];
        std::snprintf(text, sizeof text, "%d\nRavlo %d-0-0\n", pid, pid);
        claim.flag = make_whole(outbound, named(net, node, "bsy").c_str(), text, std::strlen(text));
        claim.touched_ns = monotonic_ns();
        for (const std::string& file : names) {
            if (has_extension(file.c_str(), "cut")) promised_move(directory, file.c_str(), true, net, node, packets, claim);
        }
        for (const std::string& file : names) {
            if (has_extension(file.c_str(), "clo")) promised_move(directory, file.c_str(), false, net, node, flows, claim);
        }
        if (packets.file >= 0) check(close(packets.file) == 0, "close");
        if (flows.file >= 0) check(close(flows.file) == 0, "close");
        if (claim.step_recorded) record_block(2, "step none\n");
        if (claim.point >= 0) {
            struct stat named_now;
            check(fstatat(directory, claim.point_flag.c_str(), &named_now, AT_SYMLINK_NOFOLLOW) == 0 &&
                      named_now.st_ino == claim.flag_inode,
                  "point flag look");
            check(unlinkat(directory, claim.point_flag.c_str(), 0) == 0, "point flag removal");
        }
        put_line(console_file, "\n");
    }
    // The point flag's removal is durable before the node's flag goes: by the
    // directory's own removal, made durable with the node flag's, or where the
    // directory stays by one sync through the listing's descriptor.
    if (unlinkat(outbound, name, AT_REMOVEDIR) == 0) {
        promised_log("Removed empty point directory");
    } else {
        check(errno == ENOTEMPTY || errno == EEXIST, "point directory removal");
        if (claim.point >= 0) check(fsync(directory) == 0, "point directory sync");
    }
    check(close(directory) == 0, "close");
    if (claim.flag >= 0) {
        // Removed only while its name still names the run's flag.
        struct stat named_now;
        check(fstatat(outbound, named(net, node, "bsy").c_str(), &named_now, AT_SYMLINK_NOFOLLOW) == 0 &&
                  named_now.st_ino == claim.flag_inode,
              "flag look");
        check(unlinkat(outbound, named(net, node, "bsy").c_str(), 0) == 0, "flag removal");
        check(close(claim.flag) == 0 && fsync(outbound) == 0, "flag removal sync");
    }
}

}  // namespace

int main(int argc, char** argv) {
    checked = argc == 5 && std::strcmp(argv[4], "checked") == 0;
    promises = argc == 5 && std::strcmp(argv[4], "promises") == 0;
    if (argc != 4 && !checked && !promises) {
        std::fprintf(stderr, "usage: floor OUTBOUND lower|upper PASSWORD [checked|promises]\n");
        return 2;
    }
    upper_case = std::strcmp(argv[2], "upper") == 0;
    password = argv[3];
    if (std::strlen(password) > 8) return 2;
    outbound = open(argv[1], O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    check(outbound >= 0, argv[1]);
    // The outbound is listed as a whole first: the removals below must not
    // disturb the listing.
    if (checked || promises) {
        log_file = open("floor.log", O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0666);
        check(log_file >= 0, "floor.log");
    }
    if (checked) {
        list(outbound);  // as the case-folded index reads it
        check(lseek(outbound, 0, SEEK_SET) == 0, "rewind");
    }
    std::vector<std::string> names = list(outbound);
    for (const std::string& name : names) {
        if (!has_extension(name.c_str(), "pnt")) continue;
        if (promises) {
            promised_point_directory(name.c_str());
        } else {
            point_directory(name.c_str());
        }
    }
    if (record >= 0) {
        check(close(record) == 0 && unlinkat(outbound, record_name, 0) == 0 && fsync(outbound) == 0,
              "record removal");
    }
    return 0;
}

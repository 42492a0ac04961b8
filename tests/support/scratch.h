// Test support: a scratch directory, runs of the built ravlo in it, and the
// means to make the host fail (a full disk, a read-only mount, injected errors).
#pragma once

#include <cstddef>
#include <string>
#include <utility>
#include <vector>

#include "support/packets.h"

namespace ravlo_test {

// A fresh directory under $TMPDIR, else /tmp (on Windows the temporary
// directory, as TMP and TEMP name it), removed with everything in it at the end.
class Scratch {
public:
    Scratch();
    ~Scratch();
    Scratch(const Scratch&) = delete;
    Scratch& operator=(const Scratch&) = delete;

    const std::string& root() const { return root_; }
    std::string path(const std::string& relative) const { return root_ + "/" + relative; }

    // Writes a file, creating the directories on the way.
    void write(const std::string& relative, const std::string& bytes) const;
    void make_directory(const std::string& relative) const;
    std::string read(const std::string& relative) const;
    bool exists(const std::string& relative) const;

    // Every entry below the root, sorted, one a line: directories end with
    // "/", files show their size ("name 123"), links "name -> target".
    std::string tree() const;

private:
    std::string root_;
    bool owned_ = true;  // false in a Windows death-test child, which uses its parent's
};

struct RunResult {
    std::string output;  // standard output, byte for byte
    std::string errors;  // standard error, with LF line ends: the lines for the sysop beside the report
    int exit_code = -1;
};

// Runs the built ravlo with the arguments, in `directory`, with no standard
// input. `wrapper` goes in front of the program (for example strace).
RunResult run_ravlo(const std::string& directory, const std::vector<std::string>& arguments,
                    const std::vector<std::string>& wrapper = {});

// The console's fixed opening lines, and with -t the test-mode notice.
std::string banner();
std::string test_mode_notice();
std::string syntax_help();

// The line end of the console and the log on this host: "\n", or "\r\n" on Windows.
extern const char* const host_line_end;
// Console or log text with each host line end turned into LF, so that one
// expected text serves every host; an LF that lacks its CR on Windows shows
// as "<LF without CR>". run_ravlo and mask_log_times apply it.
std::string from_host_lines(const std::string& text);

// Replaces each log time stamp ("05 Dec 09:03:07") by "DD Mon hh:mm:ss", with
// the host's line ends as LF.
std::string mask_log_times(const std::string& log);
// A log entry line as mask_log_times shows it, its text as the log holds it.
std::string log_entry(char tag, const std::string& text);
// Program text as this host's log holds it: on Linux in UTF-8, the remap
// arrow's code page 437 bytes 0xC4 0x10 as U+2500 U+25BA; on Windows as it stands.
std::string log_text(const std::string& text);

// Checks a whole run: standard output, exit code, and on standard error only
// what such a run may write there: after a fatal stop its line (two when the
// log could not be opened either), in test mode the lines of boss nodes
// without a password, else nothing.
void expect_run(const RunResult& run, const std::string& output, int exit_code);
// The same with standard error given whole.
void expect_run(const RunResult& run, const std::string& output, int exit_code, const std::string& errors);
// "ravlo: <text>\n", a line on standard error.
std::string error_line(const std::string& text);
// The test-mode line for a boss node whose packet would carry no password.
std::string no_password_line(const Address& boss);
// A path as ravlo names it on standard error: the scratch path with the
// host's separators.
std::string shown(const std::string& path);
// The line about a file of `node`: "ravlo: <its path>: <text>\n".
std::string file_error(const Scratch& node, const std::string& relative, const std::string& text);
// The host's words for a name that does not exist.
std::string missing_reason();
// The line for a main outbound `relative` that does not exist.
std::string missing_main_outbound(const Scratch& node, const std::string& relative);

// ---- Expected console and log text ----------------------------------------------
//
// Built from the lines the program writes, each written out once here, so
// that a test says what the run did rather than how its lines are spelt.
// Log text is as mask_log_times shows it.

// What a point file holds; its remap line tells which.
enum class Mail { packet, flow_file };

// "Remapping message to 2:240/291.1 -> 2:240/291\n", or the file attach line.
std::string remap_line(Mail mail, const Address& point);
// "Scanning outbound: <outbound>\n".
std::string scanning_line(const std::string& outbound);
// The summary and its empty line: what was remapped (in test mode: would be),
// or "Nothing to do".
std::string summary(int messages, int attaches, bool test_mode = false);
// A fatal stop on the console.
std::string stop_text(const std::string& message);
// The log's Begin line (behind its empty line), the removal of a point
// directory, and the End line.
std::string log_begin();
std::string log_removed();
std::string log_end(int messages, int attaches);

// The console and log of a run over one outbound with one point directory of
// `boss`, whose point files of one kind are announced for `points` in this
// order, outside test mode.
struct PointDirectoryRun {
    Mail mail;
    Address boss;
    std::vector<int> points;
    std::string outbound = "out";

    std::string remaps() const;         // the console's remap lines
    std::string logged_remaps() const;  // the log's Begin and remap lines
    // All were moved: the point directory's empty line, then the summary.
    std::string moved_output() const;
    std::string moved_log(bool directory_removed = true) const;
    // The run stopped with `message` after the last one announced.
    std::string stopped_output(const std::string& message) const;
    std::string stopped_log(const std::string& message) const;
};

// Files as a run must leave them: their paths below the scratch root and their
// bytes ("<missing>" for none).
using FileBytes = std::vector<std::pair<std::string, std::string>>;

// The run stopped with `message` as `announced` tells, and left every file as
// it was: `tree_before` is the listing before the run, to which only the log
// ravlo.log is added; `kept` are files whose bytes it must not have changed.
void expect_undone(const Scratch& node, const RunResult& run, const PointDirectoryRun& announced,
                   const std::string& message, const std::string& tree_before, const FileBytes& kept);
// A point directory left alone for an error the run went on after: a line
// that names it with `what` and the system's reason (console, log and
// standard error), exit code 255, and every file as before.
void expect_directory_left(const Scratch& node, const RunResult& run, const std::string& what,
                           const std::string& tree_before, const FileBytes& kept);

// The names in a directory in the order the host's reads deliver them, which
// is the order the program's searches see.
std::vector<std::string> directory_order(const std::string& path);
// A listing as Scratch::tree() gives it, from its lines in any order.
std::string tree_of(std::vector<std::string> lines);
// The lines of a text (a strace record, say), without their line ends.
std::vector<std::string> split_lines(const std::string& text);
// The index of the first line that holds every one of `parts`, or -1.
long first_line_with(const std::vector<std::string>& lines, const std::vector<std::string>& parts);

// A file's line of such a listing, without its line end.
std::string sized(const std::string& name, const std::string& bytes);
// The same for a log or a console capture, from its text with LF line ends.
std::string sized_log(const std::string& name, const std::string& masked_log);

// ---- Making the host fail -----------------------------------------------------

bool running_as_root();
bool have_program(const std::string& name);
// Host facilities some tests need; false where the host has none.
bool have_terminal();         // a pseudo-terminal
bool case_sensitive_names();  // two names differing only in case can stand side by side
bool drive_letter_paths();    // C:, C:/ and device names such as NUL
bool make_fifo(const std::string& path);
// POSIX permission bits: the process's umask for the files its children
// create (the former one into `former`), and a file's bits. False where the
// host keeps none (Windows).
bool set_creation_mask(unsigned mask, unsigned& former);
bool set_permission_bits(const std::string& path, unsigned bits);
bool permission_bits(const std::string& path, unsigned& bits);
bool make_symlink(const std::string& target, const std::string& path);
bool make_hard_link(const std::string& target, const std::string& path);
bool backslash_in_names();                  // '\\' is a character of a name, not a separator
bool make_socket(const std::string& path);  // a Unix socket bound there
// Windows: a file with the system (or else the hidden) attribute; false elsewhere.
bool make_unlisted_file(const std::string& path, bool system);
// Sets an environment variable for this process and its children; null unsets it.
void set_environment(const std::string& name, const char* value);
// True where TZ chooses the local zone of the host's clock.
bool local_time_follows_tz();
// True where TMPDIR chooses the parent of the scratch directories.
bool scratch_follows_tmpdir();
// What a skip message adds on this host: on Windows, that Linux facilities are missing.
const char* skip_note();

// A tmpfs of `size` bytes mounted on a new directory; unmounted at the end.
// `mounted()` is false where mounting is not allowed.
class SmallDisk {
public:
    SmallDisk(const std::string& directory, const std::string& size);
    ~SmallDisk();
    bool mounted() const { return mounted_; }
    // Remounts read-only (true) or read-write (false).
    bool set_read_only(bool read_only) const;
    // Fills the disk to its last byte with the file "filler" in the mounted
    // directory, then frees `room` bytes again. False where it cannot.
    bool fill(std::size_t room) const;

private:
    std::string directory_;
    std::string size_;
    bool mounted_ = false;
};

// Makes a file or directory immutable (chattr +i) for its lifetime, so that
// even root cannot change it; `set()` is false where chattr is refused. On
// Windows a file gets the read-only attribute and a handle held open that
// shares reading only (wine lets an administrator write a read-only file);
// a directory cannot be made immutable there.
class Immutable {
public:
    explicit Immutable(const std::string& path);
    ~Immutable();
    Immutable(const Immutable&) = delete;
    Immutable& operator=(const Immutable&) = delete;
    bool set() const { return set_; }

private:
    std::string path_;
    bool set_ = false;
    void* held_ = nullptr;  // Windows: a handle that shares reading only
};

// The strace words that make every `syscall` on `host_path` fail with `error`
// (for example "write", "ENOSPC"); `when` is strace's count ("1", "2+").
std::vector<std::string> inject_failure(const std::string& host_path, const std::string& syscall,
                                        const std::string& error, const std::string& when = "1+");

// strace's count of the zone outbound directory's sync for a new boss file:
// the undo record's and the busy flag's syncs come first.
inline const std::string boss_directory_sync = "3";

}  // namespace ravlo_test

// Skips the test with a clear message where the host cannot do what it needs.
#define RAVLO_REQUIRE(condition, why)                                                    \
    do {                                                                                 \
        if (!(condition)) GTEST_SKIP() << "skipped: " << why << ravlo_test::skip_note(); \
    } while (0)

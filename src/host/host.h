// The platform layer: the only code that calls the host's file, directory,
// console and clock functions. It gives the rest of the program an MS-DOS
// view: case-insensitive names, upper-case search results, text-mode streams
// with CR LF line ends, and '\' or '/' as path separators.
#pragma once

#include <cstddef>

// Lets the compiler check a printf-style format (argument numbers from 1).
#if defined(__MINGW32__)
#define RAVLO_PRINTF_FORMAT(format_index, first_argument) \
    __attribute__((format(gnu_printf, format_index, first_argument)))
#elif defined(__GNUC__)
#define RAVLO_PRINTF_FORMAT(format_index, first_argument) __attribute__((format(printf, format_index, first_argument)))
#else
#define RAVLO_PRINTF_FORMAT(format_index, first_argument)
#endif

namespace host {

// ---- Names and entries -----------------------------------------------------

// `failed`: the host could not tell; never to be taken for absence.
enum class EntryKind { missing, file, directory, other, failed };

// What a look at a name answered.
enum class Found { found, absent, failed };

struct EntryStatus {
    EntryKind kind;
    long long size;  // bytes, for a file
};

// Looks the path up without regard to letter case.
EntryStatus entry_status(const char* path);
// The same for a name another program may make or remove while the run goes
// on (a busy flag, another run's record): asked of the disk, not of what the
// layer has seen.
EntryStatus entry_status_now(const char* path);
// True when both paths name one existing file, through a symbolic or a hard
// link; asked of the disk (see FileIdentity).
bool same_file(const char* path, const char* other_path);  // regular files only
bool delete_file(const char* path);
// The last component of an existing path as it is spelt on disk; of two
// names that differ only in case, the one a running search has just
// delivered. False when there is no such entry or the name does not fit.
bool name_on_disk(const char* path, char* name, std::size_t size);
// Removes a directory only when it is truly empty.
bool remove_directory(const char* path);

// ---- Directory search ------------------------------------------------------

constexpr unsigned search_files_and_directories = 0x10;
constexpr unsigned search_files = 0;

constexpr std::size_t search_name_size = 80;
constexpr std::size_t host_path_size = 4096;

struct SearchState;

// One search in progress. The program reads `name` only: the entry's name in
// upper case. The state behind it is the layer's own.
struct Search {
    char name[search_name_size] = {};
    SearchState* state = nullptr;

    Search() = default;
    Search(const Search&) = delete;
    Search& operator=(const Search&) = delete;
    ~Search();
};

// Starts a search for the pattern (a directory path, a separator, and a name
// pattern with MS-DOS wildcards). False when nothing matches. A record that is
// still running is ended first, so one record serves several searches in turn.
bool find_first(const char* pattern, unsigned attribute, Search& search);
// The same search made ready, its directory read, without handing out an
// entry: until find_next hands out the first, no lookup is answered by an
// entry of it (a case twin of the name looked up, say). False when the
// directory cannot be read.
bool find_prepare(const char* pattern, unsigned attribute, Search& search);
bool find_next(Search& search);
// Ends a search early; harmless on a search that has already ended.
void find_end(Search& search);

// ---- Streams ---------------------------------------------------------------

struct Stream;

enum class OpenMode {
    read,        // an existing file, for reading up to its length at the open
    update,      // an existing file, for reading and writing, not truncated
    create_new,  // a file that must not exist yet in any letter case
    append_log,  // append, created when missing
};

// Opens only regular files. Null on failure. A file it creates has exactly
// `permissions`, whatever the umask, where the host keeps permission bits.
Stream* open_stream(const char* path, OpenMode mode, unsigned permissions = 0600);

// Binary reading: one read of up to `size` bytes; 0 at the end of the file or
// on an error (see stream_failed).
std::size_t read_bytes(Stream* stream, void* buffer, std::size_t size);
// Reads exactly `size` bytes; false when the file ends first or on an error.
bool read_exact(Stream* stream, void* buffer, std::size_t size);

// Reads up to `size` bytes at `offset`, fewer where the file ends first;
// an error shows in stream_failed. The stream's position is not used.
std::size_t read_at(Stream* stream, long long offset, void* buffer, std::size_t size);

// Text-mode reading: at most size - 1 bytes, stopping after the first LF, then
// a terminating NUL; returns the number of bytes delivered, NUL bytes counted.
// A CR is dropped and the byte after it delivered untested; 0x1A ends the text
// for good, as the end of the file does.
std::size_t read_text_line(Stream* stream, char* buffer, std::size_t size);

// Whether a stream opened for reading still has the length it had at its
// open, asked of the open file: `absent` when it has grown or shrunk since.
Found length_unchanged(Stream* stream);

// True once a read or write on the stream has failed.
bool stream_failed(const Stream* stream);

// Bytes left to read before the bound of a stream opened for reading; -1 for
// another stream.
long long bytes_left(const Stream* stream);
// For an offset: at the stream's position instead.
constexpr long long at_position = -1;

// Binary writing: all bytes at `offset`, leaving the stream's position alone,
// or at the position; or false.
bool write_at(Stream* stream, long long offset, const void* buffer, std::size_t size);
// Text-mode writing: every LF becomes CR LF. Buffered until the next seek,
// sync or close.
bool write_text(Stream* stream, const char* text, std::size_t size);

enum class SeekFrom { start, end };
bool seek(Stream* stream, long long offset, SeekFrom from);
long long stream_length(Stream* stream);  // -1 on failure
bool truncate_stream(Stream* stream, long long length);

// Writes the activity log's text: every LF as the host's line end (LF on
// POSIX, CR LF on Windows). On POSIX the log is UTF-8 whatever the locale,
// as a UTF-8 console shows the program's code page 437 characters (the
// arrow 0xC4 0x10 as U+2500 U+25BA), so that grep and file take it for
// text; bytes that are UTF-8 already (a configured path) stay as they are.
// On Windows the bytes stay code page 437. One write when the text fits the
// stream's buffer.
bool write_log_text(Stream* stream, const char* text, std::size_t size);

// Writes out what is buffered and syncs the file to disk.
bool sync_stream(Stream* stream);

// Which file an entry is; it stays the same across a reboot. A file made
// after another's delete is told apart from it, though it may get the same
// inode (by the birth time on Linux, by the reuse count an NTFS file index
// carries).
using FileIdentity = unsigned long long;
// Set in an identity that tells reused inodes apart (see identity_is_lasting).
constexpr FileIdentity lasting_bit = 1ULL << 63;
// Syncs the directory that holds the path, so that a new entry is durable.
bool sync_parent_directory(const char* path);

// Writes out what is buffered and closes; false when any of it failed.
bool close_stream(Stream* stream);
// Closes every stream that is still open.
void close_all_streams();
// Which file the stream reads or writes, as its open learnt it; false when
// the host cannot tell.
bool stream_identity(const Stream* stream, FileIdentity& identity);
// The permission bits for a file made like the file `model` reads: its
// bits, the owner's read and write always among them and none outside
// `most`; false when the host cannot tell them. The owner's read and write
// alone where the host keeps no permission bits (Windows).
bool permissions_like(const Stream* model, unsigned most, unsigned& permissions);

// When the file the stream writes was last written, in nanoseconds by the
// file system's clock; -1 when the host cannot tell.
long long stream_written_at(const Stream* stream);
// Which file the stream reads or writes, as lasting_identity tells it of its
// name: from what its open learnt where that is the same, else asked.
Found stream_lasting_identity(const Stream* stream, FileIdentity& identity);

// ---- Console, clock, exit --------------------------------------------------

// Writes the program's own text to standard output, each LF as the host's
// line end. On a UTF-8 terminal or a Windows console its code page 437
// characters are shown as their Unicode characters.
void console_write(const char* text);
// Writes text that came from outside (a configured path) byte for byte, but
// for the host's line end.
void console_write_verbatim(const char* text);

struct LocalTime {
    int day;    // 1..31
    int month;  // 1..12
    int hour;   // 0..23
    int minute;
    int second;
};
LocalTime local_time();

[[noreturn]] void exit_process(int code);

// ---- Standard error ------------------------------------------------------------
//
// One line for the sysop beside the report, where cron mails it: which file
// and what the system said. The report itself stays on standard output.

// Writes "ravlo: " and the text as it stands, then the host's line end.
void error_line(const char* text);
// The same with a path the program names, as the sysop finds it: absolute,
// each component that exists spelt as on disk, the rest as a create would
// spell it, the host's separators: "ravlo: <what> <path>: <text>", without
// <what> when it is null.
void error_about(const char* what, const char* path, const char* text);
// "<path>: <reason>" of the last call of this layer that failed with a reason
// the host gave (a name found taken by an exclusive create, or a directory
// that is not empty, is an answer, not a failure). False when none failed.
bool last_failure(char* text, std::size_t size);
// The host's words for a name that does not exist.
const char* missing_reason();

// ---- Processes ---------------------------------------------------------------

int current_process_id();
// True while a process of that id runs (or cannot be told apart from one).
bool process_running(int pid);

// ---- Stop requests -------------------------------------------------------------
//
// A request to stop the run (SIGINT, SIGTERM or SIGHUP on POSIX, a console
// control event on Windows) never cuts a step short: it is only noted, and
// the program asks between its steps. A signal ignored when the run began
// (as nohup leaves SIGHUP) stays ignored.

// Once, at the start of the run.
void note_stop_requests();
bool stop_requested();

}  // namespace host

// ---- Held files: busy flags and the undo record ------------------------------
//
// A held file is one the run made whole and keeps open until it removes it.
// It appears at its name with its content already in it, or not at all, and
// it is removed only while its name still names it: a file another program
// put in its place since is never touched.

namespace host {

struct Held;

// This run's own name, the same for the whole run: its process id, its start
// time and a random part, so that no other run, in any pid namespace or on
// another host, has it.
const char* run_token();
// Seconds since 1970, for a record's age.
long long clock_seconds();

// `not_plain`: its temporary name holds a symbolic link or anything but a
// regular file, which is never followed or removed (see refused_name).
// `refused` and `lost` come of link_held alone.
enum class Placed { placed, taken, failed, not_plain, refused, lost };
// Makes `path` with exactly `content`, readable and writable by its owner
// alone: written and synced under a hidden temporary name beside it, then
// moved into place without replacing, so that a name that exists in any
// letter case is never taken over (`taken`). The file carries a lock from
// before it appears until the run lets it go; the kernel releases it when
// the run ends, however it ends (see lock_record).
// `spellings_asked`: the caller has just found no name in any letter case
// (held_name_kind), and the other spellings are not asked again.
// `nameless`: where the host can, the file is made with no name at all and
// linked into place, and no one sees it before it is whole; a file that
// other runs must see while it is made (the record) keeps the temporary name.
Placed place_file(const char* path, const char* content, std::size_t size, Held*& held, bool spellings_asked = false,
                  bool nameless = false);
// Removes the temporary names that place_file left in the directory when a
// run ended between their create and their move into place, once no run
// holds them. True when one went.
bool clear_left_temporaries(const char* directory);
// Makes `path` a second name of the held file `source`, without replacing
// any name a peer writes (`taken`): the same file, so the same content,
// already synced, and its lock. `refused` where the file system makes no
// such link: the caller places a file whole instead. `lost` when `source`
// has no name left. The new name is held on its own, and goes with
// remove_held before `source` is closed.
Placed link_held(Held* source, const char* path, Held*& held);
// Whether the held file has exactly `count` names now, asked of the open
// file in one call: each of its names still stands while no one removed one.
Found has_names(Held* held, long long count);
// When the held file's names or attributes last changed (a name removed,
// say), in nanoseconds by the host's clock; -1 when the host cannot tell.
long long held_changed_at(const Held* held);
// How many seconds ago the file at `path` was last written; -1 when it is
// not there or the host cannot tell.
long long age_seconds(const char* path);
// The host path place_file last refused as not_plain.
const char* refused_name();
// Whether the held file's name names it now, asked of the disk: `absent`
// when the name is gone or names another file.
Found still_held(Held* held);
// Touches its modification time, so that no age rule takes it.
bool touch_held(Held* held);
// Exactly `size` bytes at `offset`; written ones are synced.
bool read_held(Held* held, long long offset, void* bytes, std::size_t size);
bool write_held(Held* held, long long offset, const void* bytes, std::size_t size);
// Deletes the name while it names the held file (with `durable`, the
// directory is synced after), then closes the file. True when the name is
// gone or names another file, which stays.
bool remove_held(Held* held, bool durable);
// Closes the file and keeps its name; its lock goes with it.
void close_held(Held* held);

enum class RecordLock {
    dead,      // the record is locked now, by this run: its own run has ended
    live,      // its run holds its lock
    no_locks,  // the file system refuses locks; judge by run_alive
    missing,
    failed
};
// Opens an existing record and asks for its lock. `held` is set for dead and
// no_locks: a record still named by its path, open for reading and writing.
RecordLock lock_record(const char* path, Held*& held);

// What names this run where locks are refused: its process start time, the
// boot and the host, as one word-separated text.
void run_facts(char* text, std::size_t size);
// False only when the run of `pid` and `facts` surely no longer runs: the
// same host and boot without that process, or another boot of this host.
bool run_alive(int pid, const char* facts);

// Which file the path names now, asked of the disk (see FileIdentity):
// `absent` when no regular file is there.
Found lasting_identity(const char* path, FileIdentity& identity);
// Whether an identity tells a file made after another's delete apart from
// it, even at the same inode. Where it cannot (no birth time kept), it is a
// hint only, and what a file holds must decide.
bool identity_is_lasting(FileIdentity identity);
// What a name that Ravlo alone makes (a flag, the record, their temporary
// names) is now, asked of the disk without following a symbolic link: a
// link, even a dangling one, is `other`. Any letter case.
EntryKind held_name_kind(const char* path);

}  // namespace host

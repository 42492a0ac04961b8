// Shared between the parts of the platform layer; never included by the program.
#pragma once

#include <cstddef>

#include "host/host.h"
#include "host/os.h"

namespace host::detail {

// The first slot of a small table that is not in use, or null when all are.
template <typename Slot, std::size_t count>
Slot* free_slot(Slot (&slots)[count]) {
    for (Slot& slot : slots) {
        if (!slot.in_use) return &slot;
    }
    return nullptr;
}

// ASCII-only case folding, as MS-DOS does it.
inline char to_upper_ascii(char c) { return (c >= 'a' && c <= 'z') ? static_cast<char>(c - 'a' + 'A') : c; }
inline char to_lower_ascii(char c) { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c; }

// ---- Code page 437 (console.cpp) ---------------------------------------------

// The Unicode code point a code page 437 byte shows: 0x80 to 0xFF, and 0x10,
// the remap arrow's head; any other byte is its own.
unsigned cp437_code_point(unsigned char c);
// The code point in UTF-8, at most 3 bytes for these; returns their number.
std::size_t put_utf8(unsigned point, char* out);

// Which file a look found, as lasting_identity answers: `failed` where the
// look failed or could not tell a file's identity, `absent` where no regular
// file is there.
inline Found identity_found(const os::EntryFacts& facts, FileIdentity& identity) {
    if (facts.kind == EntryKind::failed || (facts.kind == EntryKind::file && facts.known < os::EntryFacts::which_file))
        return Found::failed;
    if (facts.kind != EntryKind::file) return Found::absent;
    identity = facts.identity;
    return Found::found;
}

// ---- Names (names.cpp) -----------------------------------------------------

bool copy_text(const char* text, char* out, std::size_t size);  // false when it does not fit
// Splits a program path into its directory part and last component, with
// separators turned into '/'. False when the path is empty or does not fit.
bool split_path(const char* path, char* directory, std::size_t directory_size, char* leaf, std::size_t leaf_size);
// The directory part of a host path: "" for the current directory, "/" for
// the root. False when it does not fit.
bool host_directory_of(const char* host_path, char* directory, std::size_t size);
// Joins a host directory ("" for the current one) and a name.
bool join_host(const char* directory, const char* name, char* out, std::size_t size);
// True when `path` is the directory named by the first `length` characters
// of `directory`, or lies below it.
bool within_directory(const char* path, const char* directory, std::size_t length);

enum class Lookup { found, absent, unreachable, failed };

// Resolves a program path without regard to letter case. `found`: host_path is
// the real path of an existing entry, and `facts` what the lookup learnt of
// it. `absent`: the directory exists, the last component does not in any
// case, and host_path is the path to create it under (its last component in
// lower case). `unreachable`: a directory on the way is missing, or the path
// does not fit. `failed`: the host could not tell whether the entry exists.
enum class Ask {
    seen,   // what the layer saw a moment ago, or a running search, may answer
    disk,   // the last component is asked of the disk
    create  // the same, but for the lower-case name an exclusive create asks itself
};
Lookup resolve(const char* path, char* host_path, std::size_t size, os::EntryFacts* facts = nullptr,
               Ask ask = Ask::seen);
// A name in mixed case that the directory's case-folded index holds for
// `component`, as on disk: the spellings no probe of lower or upper case finds.
bool mixed_case_spelling(const char* host_directory, const char* component, char* real_name, std::size_t size);
// A search that reads a directory to its end fills the directory's index of
// mixed-case names by the same read: null where the host needs no index or
// the directory has one.
struct DirectoryIndex;
DirectoryIndex* index_to_fill(const char* host_directory);
void index_name(DirectoryIndex* index, const char* name);
// False only where the directory's index saw no temporary name: what a
// killed run left before the index was read, a read now would find no more of.
bool may_hold_temporaries(const char* host_directory);
// ".<flag>.bsy.new" or "..ravlo-undo.new": the names place_file makes (held.cpp).
bool is_temporary_name(const char* name);
// Resolves a directory path ("" is the current directory) to host form:
// `found`, `unreachable` (a directory on the way is missing), or `failed`.
Lookup directory_lookup(const char* path, char* host_path, std::size_t size);
// The same, true when found.
bool resolve_directory(const char* path, char* host_path, std::size_t size);
// The host form of the directory that holds a path, and the path's last name.
bool resolve_parent(const char* path, char* host_directory, std::size_t size, char* leaf, std::size_t leaf_size);

// What a look at an entry, or an open, saw of it a moment ago (see names.cpp).
void remember(const char* host_path, const os::EntryFacts& facts);
const os::EntryFacts* recalled(const char* host_path);  // null when nothing is kept
// The facts of an entry: what was seen a moment ago, else asked of the disk.
os::EntryFacts look(const char* host_path);
// The run changed the entry, or `removed` it: what the layer keeps of it, or
// of anything below it, is dropped.
void forget(const char* host_path, bool removed = false);
// A search steps on in the directory: what was seen of its entries is dropped.
void forget_entries_of(const char* host_directory);

// A program path as the sysop finds it (see error_about).
void disk_form(const char* path, char* out, std::size_t size);
// A host path as the sysop reads it: absolute, with the host's separators.
void shown_path(const char* host_path, char* out, std::size_t size);

// ---- Failures (errors.cpp) -------------------------------------------------

// Notes that a call on `host_path` failed, for last_failure: with the host's
// reason for its last failed call, taken at once, or with `reason`.
void note_failure(const char* host_path, const char* reason = nullptr);
// The same for a path the program named, not yet in host form.
void note_failure_of(const char* path, const char* reason = nullptr);

// ---- Searches (search.cpp) -------------------------------------------------

// A running search's entry, as on disk, and its kind, when it is the entry
// `component` names in `host_directory`.
bool entry_of_search(const char* host_directory, const char* component, char* real_name, std::size_t size,
                     EntryKind& kind);
// The kept listing's part of forget().
void forget_listed(const char* host_path);
// The kept listing lets go of its directory when it, or one above it, is to be removed.
void release_listed(const char* host_path);

// Directories a host keeps open for reading at once: one for each running
// search, and a few for the layer's own reads (a name index).
constexpr int search_slots = 8;
constexpr int open_directory_slots = search_slots + 4;

}  // namespace host::detail

// ---- Held files: what each host family gives (src/host/*/locks.cpp) ----------

namespace host::os {

enum class LockAnswer { locked, held_elsewhere, refused, failed };
// An exclusive lock of the whole file that never waits, and that the kernel
// releases with the process; `refused` where the file system has none.
LockAnswer lock_file(File file);
enum class Moved { moved, name_taken, failed };
// Gives the file at `from` the name `to` unless that name exists.
Moved move_without_replacing(const char* from, const char* to);
// Gives the open file one more name, `to`, unless that name exists:
// `name_taken`, or `refused` where the host makes no such link (no hard
// links on the file system, another device, none through the descriptor),
// or `source_gone` when the file has no name left to link.
enum class Linked { linked, name_taken, refused, source_gone, failed };
Linked link_file(File file, const char* to);
// What one look at an open file tells. Times are nanoseconds since 1970 by
// the file system's clock.
struct FileStatus {
    long long links;       // how many names it has
    long long changed_at;  // its names or attributes last changed (a name removed, say)
    long long written_at;  // its content last changed
    unsigned permissions;  // created_permissions where the host keeps none (Windows)
    bool identity_known = false;  // as identify_file tells it, where the same look does
    FileIdentity identity = 0;
};
bool file_status(File file, FileStatus& status);  // false when the host cannot tell
// When the file at a path was last written, and the clock now, in the same
// unit; -1 when the host cannot tell.
long long written_at(const char* host_path);
long long clock_now();
// Sets the file's modification time to now.
bool touch_file(File file);
// When the process started, in the host's own unit; 0 when it does not run
// or the host cannot tell.
unsigned long long process_start(int pid);
// This boot's and this host's names, as words.
void boot_and_host(char* boot, std::size_t boot_size, char* host, std::size_t host_size);
// True when two boot names, read at different times, name one boot.
bool same_boot(const char* one, const char* other);
#ifdef _WIN32
// The host path as a wide path of host_path_size characters, with '\'
// separators (windows/files.cpp); false when it does not convert.
bool wide_path(const char* path, wchar_t* wide);
#endif

}  // namespace host::os

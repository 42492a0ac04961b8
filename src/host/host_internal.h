// Shared between the parts of the platform layer; never included by the program.
#pragma once

#include <cstddef>

#include "host/host.h"
#include "host/os.h"

namespace host {

// A running search: the directory being read and what it looks for.
struct SearchState {
    bool in_use;
    os::Directory* directory;
    unsigned attribute;
    char base_pattern[search_name_size];
    char extension_pattern[search_name_size];
    bool pattern_has_extension;
    char host_directory[host_path_size];
    // The pattern's text before its last separator, kept when it names the
    // searched directory as it stands (no doubled or trailing separators, no
    // drive without one): that text, a separator and an entry's name are
    // then the entry's path.
    bool lends_by_text;
    char program_directory[host_path_size];
    std::size_t program_directory_length;
    char real_name[search_name_size];  // the entry last delivered, as on disk; "" once removed
    EntryKind real_kind;               // its kind, as the search saw it
    const char* upper_name;            // the same name as the program got it
    int replay;                        // next entry of the kept listing, or -1 for a live read
    bool recording;                    // a live read that is being kept
};

}  // namespace host

namespace host::detail {

// The first slot of a small table that is not in use, or null when all are.
template <typename Slot, std::size_t count>
Slot* free_slot(Slot (&slots)[count]) {
    for (Slot& slot : slots) {
        if (!slot.in_use) return &slot;
    }
    return nullptr;
}

// Every search state; the ones in use are the running searches.
constexpr int search_slots = 8;
extern SearchState search_states[search_slots];
// Directories a host keeps open for reading at once: one for each running
// search, and a few for the layer's own reads (a name index, a listing).
constexpr int open_directory_slots = search_slots + 4;

enum class Lookup { found, absent, unreachable };

// Resolves a program path without regard to letter case. `found`: host_path is
// the real path of an existing entry. `absent`: the directory exists, the last
// component does not in any case, and host_path is the path to create it under
// (its last component in lower case). `unreachable`: a directory on the way is
// missing, or the path does not fit.
Lookup resolve(const char* path, char* host_path, std::size_t size);

// Finds `component` in an existing host directory as it is on disk now, also
// when another program made it since the layer last looked.
bool probe_now(const char* host_directory, const char* component, char* real_name, std::size_t size);

// Resolves a directory path ("" is the current directory) to host form.
bool resolve_directory(const char* path, char* host_path, std::size_t size);
// The host form of the directory that holds a path, and the path's last name.
bool resolve_parent(const char* path, char* host_directory, std::size_t size, char* leaf, std::size_t leaf_size);

// What the layer saw of an entry a moment ago: a probe, a look, an open.
// Kept in step with the run's own changes, and forgotten at every step of a
// search, so that another program's changes are seen as before.
// `own`: a file the run made itself, whose kind stays known across searches.
void remember_facts(const char* host_path, const os::EntryFacts& facts, bool own = false);
void remember_kind(const char* host_path, EntryKind kind);            // when nothing more is known
const os::EntryFacts* recalled_facts(const char* host_path);          // null when not seen, or changed since
bool recalled_kind(const char* host_path, EntryKind& kind);           // the kind also after a change
bool recalled_file(const char* host_path, unsigned long long& file);  // which file, also after a change
void forget_facts();
// Whatever a path resolved to may have changed: resolve looks again.
void names_changed();
void forget_path(const char* host_path);  // and every other name of the same file
void forget_file(unsigned long long file);

// A point directory is searched several times in a row (busy flags, packets,
// flow files, emptiness). The listing a search reads to its end is kept, and
// the next searches of that directory read it instead of the disk, with the
// run's own removals applied, until a search of another directory begins.
// An entry another program adds meanwhile is seen by the next run, as one
// added behind a live search would be; only an empty directory is removed.
constexpr int listing_entries = 64;
// The run's own changes in a directory, for the kept listing.
void listing_removed(const char* host_directory, const char* leaf, bool was_directory, const char* host_path);
void listing_created(const char* host_directory);

// Keeps the layer's name indexes in step with the run's own changes.
void note_created(const char* host_path);
void note_removed(const char* host_path, bool was_directory);

// True when `path` is the directory named by the first `length` characters
// of `directory`, or lies below it.
bool within_directory(const char* path, const char* directory, std::size_t length);

// ASCII-only case folding, as MS-DOS does it.
inline char to_upper_ascii(char c) { return (c >= 'a' && c <= 'z') ? static_cast<char>(c - 'a' + 'A') : c; }
inline char to_lower_ascii(char c) { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c; }

// Splits a program path into its directory part and last component, with
// separators turned into '/'. False when the path is empty or does not fit.
bool split_path(const char* path, char* directory, std::size_t directory_size, char* leaf, std::size_t leaf_size);

// Names compared as the host compares them: exactly, or without regard to
// case on a case-insensitive host.
bool same_name(const char* a, const char* b);

// Joins a host directory ("" for the current one) and a name.
bool join_host(const char* directory, const char* name, char* out, std::size_t size);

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

// The thin OS layer under the platform layer: the dozen primitives one host
// family provides (src/host/posix/, src/host/windows/). Everything above them
// (text mode, buffering, wildcards, code page 437, path splitting, the
// case-folded lookup) is written once, in src/host/.
//
// Host paths use '/' between components; a Windows layer may turn it into '\'.
#pragma once

#include <cstddef>
#include <cstdint>

#include "host/host.h"

namespace host::os {

// ---- What the host family is like --------------------------------------------

#ifdef _WIN32
// A handle of a new file may answer for its volume otherwise than its name does (wine).
constexpr bool open_identity_is_lasting = false;
constexpr bool case_insensitive_names = true;  // one probe answers for every spelling
constexpr bool drive_roots = true;             // C:, C:/, //server/share/
constexpr const char* line_end = "\r\n";       // of the console and the log
constexpr bool utf8_log = false;               // the log keeps code page 437, as the tracker's tools read it
constexpr bool listing_syncs = false;          // a directory is flushed through a handle of its own
#else
constexpr bool open_identity_is_lasting = true;  // statx of the descriptor and of the name agree
constexpr bool case_insensitive_names = false;
constexpr bool drive_roots = false;
constexpr const char* line_end = "\n";
constexpr bool utf8_log = true;
constexpr bool listing_syncs = true;  // a directory being listed is synced through the listing's descriptor
#endif

// ---- Entries -----------------------------------------------------------------

// What one look at an entry told.
struct EntryFacts {
    // which_file: the kind and identity; all: size too
    enum Known { nothing, kind_only, which_file, all } known;
    EntryKind kind;            // links followed; `missing` for no entry or a dangling link
    long long size;            // of a file
    FileIdentity identity;     // of a file
    unsigned permissions = 0;  // of a file, where the host has them (POSIX)
};
// Kind, size and identity of an entry in one call; `all` known, or `nothing`.
EntryFacts path_facts(const char* host_path);
// The kind of the entry itself, a symbolic link not followed (`other`).
EntryKind name_kind(const char* host_path);

enum class Probe { found, absent, unknown, failed };
// Asks for `name` in an existing host directory by this spelling. `found`:
// real_name is its name on disk. `absent`: no entry of that name in any case
// (only a case-insensitive host can say so). `unknown`: not by this spelling.
// `failed`: the host could not tell, and the name must not be taken for free.
// `facts` gets what the probe learnt of the entry.
Probe probe_name(const char* host_directory, const char* name, char* real_name, std::size_t size, EntryFacts& facts);

bool delete_file(const char* host_path);       // never a directory
bool remove_directory(const char* host_path);  // only an empty one

// ---- Directory iteration -----------------------------------------------------

struct Directory;

struct DirectoryEntry {
    const char* name;    // as on disk; valid until the next read
    bool hidden;         // hidden on this host: a '.' name, or the hidden or system attribute
    unsigned kind_hint;  // the host's own note of the kind, for entry_kind
};

Directory* open_directory(const char* host_directory);  // "" is the current directory
bool read_directory(Directory* directory, DirectoryEntry& entry);
// The kind of the entry last read, links followed.
EntryKind entry_kind(Directory* directory, const DirectoryEntry& entry);
void close_directory(Directory* directory);

// ---- Files -------------------------------------------------------------------

using File = std::intptr_t;
constexpr File no_file = -1;
#ifdef _WIN32
inline void* handle_of(File file) { return reinterpret_cast<void*>(file); }  // a HANDLE
#else
inline int descriptor_of(File file) { return static_cast<int>(file); }
#endif

enum class FileMode {
    read,          // an existing regular file
    update,        // an existing regular file, read and write
    create_new,    // exclusive create, read and write
    append,        // an existing regular file, every write at its end
    append_create  // as append, created when missing
};

// Opens only regular files: a FIFO or a device is never opened. `checked`:
// the layer has just seen a regular file at the path, so it is not looked at
// again before the open; the check after the open closes the race either
// way. `facts` gets what the open learnt of the file. A created file has
// exactly `permissions`, whatever the umask, where the host keeps them.
File open_file(const char* host_path, FileMode mode, bool checked, EntryFacts& facts,
               unsigned permissions = 0600);
// A new file with no name yet, in the directory `host_path` names it in,
// for link_file to give it that name once it is whole; no_file where the
// host or its file system makes none. Its permissions are created_permissions.
// `facts` gets what the create learnt of it, which may be nothing.
File create_nameless(const char* host_path, EntryFacts& facts);
// One read, at `offset` when it is not negative, else at the position; -1
// on an error, 0 at the end of the file. A read at an offset leaves the
// position alone on POSIX and moves it on Windows: a caller that reads at
// offsets does not use the position.
long long read_file(File file, void* buffer, std::size_t size, long long offset = -1);
// All bytes, at `offset` when it is not negative (the position left alone),
// else at the position; or false.
bool write_file(File file, const void* buffer, std::size_t size, long long offset = -1);
bool seek_file(File file, long long offset, SeekFrom from);
long long file_length(File file);  // -1 on failure
bool truncate_file(File file, long long length);
// Makes the content durable, with what reading it back needs (its length),
// not its times: they are not worth a flush of their own.
bool sync_file(File file);
// Which file it is (see host::FileIdentity).
bool identify_file(File file, FileIdentity& identity);
// Both hosts fold what tells files apart into one FNV-1a hash.
constexpr unsigned long long identity_seed = 14695981039346656037ULL;
inline unsigned long long identity_mix(unsigned long long hash, unsigned long long value) {
    for (int i = 0; i < 8; ++i) {
        hash ^= (value >> (8 * i)) & 0xFF;
        hash *= 1099511628211ULL;
    }
    return hash;
}
bool close_file(File file);
// A file made by an exclusive create has exactly these permission bits,
// whatever the umask: it may hold a link password or private mail.
constexpr unsigned created_permissions = 0600;
// Makes the directory's entries durable ("" is the current directory).
bool sync_directory(const char* host_directory);

// ---- Console and clock -------------------------------------------------------

enum class ConsoleKind {
    bytes,  // a file, a pipe, or a terminal in another encoding: the bytes as they stand
    utf8,   // a terminal whose locale uses UTF-8
    wide    // a console that takes UTF-16 text
};
ConsoleKind console_kind();
void console_bytes(const char* bytes, std::size_t size);
void console_wide(const char16_t* text, std::size_t size);
void console_flush();

LocalTime local_time();

// ---- Standard error and the host's reasons -------------------------------------

void error_bytes(const char* bytes, std::size_t size);

enum class Reason {
    last_call,   // why the host's last failed call failed (errno, GetLastError)
    missing,     // no such entry
    directory,   // a directory where a file was wanted
    not_regular  // neither a file nor a directory: a FIFO, a device
};
// The host's own words for the reason, without a line end.
void reason_text(Reason reason, char* text, std::size_t size);
// The current directory in host form; false when the host cannot tell.
bool current_directory(char* path, std::size_t size);

}  // namespace host::os

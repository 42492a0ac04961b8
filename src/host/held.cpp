// Held files, written once over the host's primitives: a file made whole,
// with no name or beside its name, and then given its name; kept open while
// the run holds it, and removed only while its name still names it.
#include <chrono>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <random>
#include <thread>

#include "host/host_internal.h"

namespace host {

struct Held {
    bool in_use;
    os::File file;
    bool shared;  // a second name of another held file, whose descriptor it uses
    // Asked when first needed, of the open file: the look at its names
    // before a point file's delete (has_names) tells it at no cost, where a
    // look of its own after its making would cost one call per node.
    bool identity_known;
    FileIdentity identity;
    Held* source;  // of a shared one, whose identity it has
    char host_path[host_path_size];
};

namespace {

Held held_files[8];
char refused_host_path[host_path_size];

Placed not_plain(const char* host_path) {
    if (!detail::copy_text(host_path, refused_host_path, sizeof refused_host_path)) refused_host_path[0] = '\0';
    return Placed::not_plain;
}

// Which file the name names now, asked of the disk: the same way for the
// open file and for the name, so that the two answers compare.
Found identity_of_name(const char* host_path, FileIdentity& identity) {
    return detail::identity_found(os::path_facts(host_path), identity);
}

// `opened`: what the open learnt of the file, when it learnt it. Else, as
// `ask` says: `by_name`, the file is known by what its name shows, as
// names_held asks later, where a file just made there can be no other (a
// handle of a new file may answer for its volume otherwise than its name
// does: wine); `by_file`, by the open file; `later`, asked of the open file
// when first needed.
enum class Identity { by_name, by_file, later };
Held* take_slot(os::File file, const char* host_path, const os::EntryFacts& opened, Identity ask) {
    Held* held = detail::free_slot(held_files);
    if (!held || !detail::copy_text(host_path, held->host_path, sizeof held->host_path)) return nullptr;
    FileIdentity seen = opened.identity;
    bool known = opened.known >= os::EntryFacts::which_file;
    if (!known && ask == Identity::by_name) known = identity_of_name(host_path, seen) == Found::found;
    if (!known && ask == Identity::by_file) known = os::identify_file(file, seen);
    if (!known && ask != Identity::later) return nullptr;
    held->in_use = true;
    held->file = file;
    held->shared = false;
    held->source = nullptr;
    held->identity_known = known;
    held->identity = seen;
    return held;
}

bool identity_of_held(Held* held, FileIdentity& identity) {
    if (held->source) return identity_of_held(held->source, identity);
    if (!held->identity_known) held->identity_known = os::identify_file(held->file, held->identity);
    identity = held->identity;
    return held->identity_known;
}

Found names_held(Held* held) {
    FileIdentity ours = 0;
    if (!identity_of_held(held, ours)) return Found::failed;
    FileIdentity identity = 0;
    Found found = identity_of_name(held->host_path, identity);
    return found == Found::found && identity != ours ? Found::absent : found;
}

// The host path to make `path` under: its directory as on disk, its name in
// lower case. `taken` when a file of that name is there as given or in upper
// case, the spellings peers write besides lower case; the move into place
// refuses the lower-case name itself, and on a case-insensitive host any.
Placed path_to_place(const char* path, char* host_path, std::size_t size, bool other_spellings = true) {
    char directory[host_path_size];
    char leaf[host_path_size];
    if (!detail::resolve_parent(path, directory, sizeof directory, leaf, sizeof leaf)) return Placed::failed;
    char lower[host_path_size];
    char upper[host_path_size];
    std::size_t length = std::strlen(leaf);
    for (std::size_t i = 0; i <= length; ++i) {
        lower[i] = detail::to_lower_ascii(leaf[i]);
        upper[i] = detail::to_upper_ascii(leaf[i]);
    }
    const char* spellings[] = {leaf, upper};
    for (int i = 0; i < (os::case_insensitive_names || !other_spellings ? 0 : 2); ++i) {
        if (std::strcmp(spellings[i], lower) == 0 || (i > 0 && std::strcmp(spellings[i], leaf) == 0)) continue;
        char probe[host_path_size];
        if (!detail::join_host(directory, spellings[i], probe, sizeof probe)) return Placed::failed;
        EntryKind kind = os::path_facts(probe).kind;
        if (kind == EntryKind::failed) return Placed::failed;
        if (kind != EntryKind::missing) return Placed::taken;
    }
    return detail::join_host(directory, lower, host_path, size) ? Placed::placed : Placed::failed;
}

// Whether a run holds the temporary at `host_path` now: its lock, taken for
// an instant; `failed` where it cannot be opened.
os::LockAnswer temporary_lock(const char* host_path) {
    os::EntryFacts facts{};
    os::File file = os::open_file(host_path, os::FileMode::update, false, facts);
    if (file == os::no_file) return os::LockAnswer::failed;
    os::LockAnswer lock = os::lock_file(file);
    os::close_file(file);
    return lock;
}

bool temporary_held(const char* host_path) {
    os::LockAnswer lock = temporary_lock(host_path);
    return lock == os::LockAnswer::held_elsewhere ||
           lock == os::LockAnswer::failed;  // failed: gone, or not to be judged
}

// The temporary file beside the name, created exclusively and locked. One
// that no one holds was left by a run that ended, and goes; but only when it
// is still unheld a moment later, since another run may be between its
// create and its lock. One that is held is another run's, making the same
// name.
// A failure is noted for `host_path`, the name the file is made for.
os::File open_temporary(const char* temporary, const char* host_path, Placed& refused, os::EntryFacts& facts) {
    refused = Placed::failed;
    bool seen_unheld = false;
    for (int attempt = 0; attempt < 4; ++attempt) {
        os::File file = os::open_file(temporary, os::FileMode::create_new, false, facts);
        char reason[256];
        if (file == os::no_file) os::reason_text(os::Reason::last_call, reason, sizeof reason);
        if (file != os::no_file) {
            // A run asking whether this file is left over holds its lock for
            // an instant.
            for (int tries = 0; tries < 5; ++tries) {
                os::LockAnswer lock = os::lock_file(file);
                // Where locks are refused, the run's facts stand in (see lock_record).
                if (lock == os::LockAnswer::locked || lock == os::LockAnswer::refused) return file;
                if (lock != os::LockAnswer::held_elsewhere) break;
                std::this_thread::sleep_for(std::chrono::milliseconds(10));
            }
            os::close_file(file);
            return os::no_file;
        }
        // The open says nothing of a taken name: only a file there is one.
        // A link there is never followed: it is no run's temporary.
        EntryKind left_kind = os::name_kind(temporary);
        if (left_kind == EntryKind::missing) {
            // Moved into place or removed since; or the directory refuses the create.
            detail::note_failure(host_path, reason);
            continue;
        }
        if (left_kind != EntryKind::file) {
            if (left_kind != EntryKind::failed) refused = not_plain(temporary);
            return os::no_file;
        }
        if (temporary_lock(temporary) == os::LockAnswer::held_elsewhere) {
            refused = Placed::taken;
            return os::no_file;
        }
        if (!seen_unheld) {
            seen_unheld = true;
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
            continue;
        }
        os::delete_file(temporary);
    }
    return os::no_file;
}

// A file just given its name is held; one that cannot be goes again.
Placed hold_placed(os::File file, const char* host_path, const os::EntryFacts& facts, Identity ask, Held*& held) {
    detail::forget(host_path);
    held = take_slot(file, host_path, facts, ask);
    if (held) return Placed::placed;
    os::close_file(file);
    os::delete_file(host_path);
    return Placed::failed;
}

// The file made whole with no name, locked, then linked into place: it
// appears whole, never replaces a name, and leaves nothing behind when the
// run is killed. `refused` where the host makes no such file or link: the
// caller makes it under a temporary name.
Placed place_nameless(const char* host_path, const char* content, std::size_t size, Held*& held) {
    os::EntryFacts facts{};
    os::File file = os::create_nameless(host_path, facts);
    if (file == os::no_file) return Placed::refused;
    os::LockAnswer lock = os::lock_file(file);
    bool whole = (lock == os::LockAnswer::locked || lock == os::LockAnswer::refused) &&
                 os::write_file(file, content, size, 0) && os::sync_file(file);
    os::Linked linked = whole ? os::link_file(file, host_path) : os::Linked::failed;
    if (linked != os::Linked::linked) {
        if (linked == os::Linked::failed) detail::note_failure(host_path);
        os::close_file(file);
        if (linked == os::Linked::name_taken) return Placed::taken;
        // A nameless file has no name to lose: "gone" means only that it cannot be linked.
        bool refused = linked == os::Linked::refused || linked == os::Linked::source_gone;
        return refused ? Placed::refused : Placed::failed;
    }
    return hold_placed(file, host_path, facts, Identity::later, held);
}

}  // namespace

bool detail::is_temporary_name(const char* name) {
    std::size_t length = std::strlen(name);
    if (length < 9 || name[0] != '.' || std::strcmp(name + length - 4, ".new") != 0) return false;
    if (std::strcmp(name, "..ravlo-undo.new") == 0) return true;
    const char* bsy = name + length - 8;
    return bsy[0] == '.' && detail::to_lower_ascii(bsy[1]) == 'b' && detail::to_lower_ascii(bsy[2]) == 's' &&
           detail::to_lower_ascii(bsy[3]) == 'y';
}

bool clear_left_temporaries(const char* path) {
    char directory[host_path_size];
    if (!detail::resolve_directory(path, directory, sizeof directory)) return false;
    if (!detail::may_hold_temporaries(directory)) return false;
    os::Directory* listing = os::open_directory(directory);
    if (!listing) return false;
    // A few at a time; any more go with a later run.
    char left[4][host_path_size];
    int count = 0;
    os::DirectoryEntry entry;
    while (count < 4 && os::read_directory(listing, entry)) {
        if (entry.hidden && detail::is_temporary_name(entry.name) &&
            detail::join_host(directory, entry.name, left[count], sizeof left[count]) &&
            os::name_kind(left[count]) == EntryKind::file && !temporary_held(left[count])) {
            ++count;
        }
    }
    os::close_directory(listing);
    if (count == 0) return false;
    // Another run may be between its create and its lock: still unheld a moment later, it is left over.
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
    bool removed = false;
    for (int i = 0; i < count; ++i) {
        if (!temporary_held(left[i]) && os::delete_file(left[i])) removed = true;
    }
    return removed;
}

const char* run_token() {
    static char token[64] = "";
    if (token[0] == '\0') {
        auto now = std::chrono::system_clock::now().time_since_epoch();
        long long nanoseconds = std::chrono::duration_cast<std::chrono::nanoseconds>(now).count();
        std::random_device random;
        unsigned long long part =
            (static_cast<unsigned long long>(random()) << 32) ^ random() ^
            static_cast<unsigned long long>(std::chrono::high_resolution_clock::now().time_since_epoch().count());
        std::snprintf(token, sizeof token, "%d-%llx-%016llx", current_process_id(),
                      static_cast<unsigned long long>(nanoseconds), part);
    }
    return token;
}

long long clock_seconds() { return static_cast<long long>(std::time(nullptr)); }

long long held_changed_at(const Held* held) {
    os::FileStatus status{};
    return os::file_status(held->file, status) ? status.changed_at : -1;
}

long long age_seconds(const char* path) {
    char host_path[host_path_size];
    if (detail::resolve(path, host_path, sizeof host_path) != detail::Lookup::found) return -1;
    long long written = os::written_at(host_path);
    long long now = os::clock_now();
    return written < 0 || now < 0 ? -1 : (now - written) / 1000000000LL;
}

Placed place_file(const char* path, const char* content, std::size_t size, Held*& held, bool spellings_asked,
                  bool nameless) {
    held = nullptr;
    char host_path[host_path_size];
    Placed free = path_to_place(path, host_path, sizeof host_path, !spellings_asked);
    if (free == Placed::failed) detail::note_failure_of(path);
    if (free != Placed::placed) return free;
    if (nameless) {
        Placed placed = place_nameless(host_path, content, size, held);
        if (placed != Placed::refused) return placed;
    }
    const char* slash = std::strrchr(host_path, '/');
    std::size_t directory_length = slash ? static_cast<std::size_t>(slash - host_path) + 1 : 0;
    char temporary[host_path_size];
    int length = std::snprintf(temporary, sizeof temporary, "%.*s.%s.new", static_cast<int>(directory_length),
                               host_path, host_path + directory_length);
    if (length < 0 || static_cast<std::size_t>(length) >= sizeof temporary) return Placed::failed;

    Placed placed = Placed::failed;
    os::EntryFacts facts{};
    os::File file = open_temporary(temporary, host_path, placed, facts);
    if (file == os::no_file) return placed;
    os::Moved moved = os::Moved::failed;
    if (os::write_file(file, content, size, 0) && os::sync_file(file)) {
        moved = os::move_without_replacing(temporary, host_path);
    }
    if (moved == os::Moved::failed) detail::note_failure(host_path);
    if (moved != os::Moved::moved) {
        os::delete_file(temporary);
        os::close_file(file);
        return moved == os::Moved::name_taken ? Placed::taken : Placed::failed;
    }
    return hold_placed(file, host_path, facts, Identity::by_name, held);
}

const char* refused_name() { return refused_host_path; }

Found still_held(Held* held) { return held ? names_held(held) : Found::absent; }

bool touch_held(Held* held) { return os::touch_file(held->file); }

bool read_held(Held* held, long long offset, void* bytes, std::size_t size) {
    char* at = static_cast<char*>(bytes);
    while (size > 0) {
        long long got = os::read_file(held->file, at, size, offset);
        if (got < 0) detail::note_failure(held->host_path);
        if (got <= 0) return false;
        at += got;
        size -= static_cast<std::size_t>(got);
        offset += got;
    }
    return true;
}

bool write_held(Held* held, long long offset, const void* bytes, std::size_t size) {
    if (os::write_file(held->file, bytes, size, offset) && os::sync_file(held->file)) return true;
    detail::note_failure(held->host_path);
    return false;
}

bool remove_held(Held* held, bool durable) {
    Found named = names_held(held);
    if (named == Found::failed) return false;  // the name may still name it: it stays, and so does its record
    if (named == Found::found) {
        if (!os::delete_file(held->host_path)) {
            detail::note_failure(held->host_path);
            return false;
        }
        detail::forget(held->host_path, true);
        if (durable) {
            char directory[host_path_size];
            if (!detail::host_directory_of(held->host_path, directory, sizeof directory) ||
                !os::sync_directory(directory)) {
                detail::note_failure(*directory ? directory : ".");
                return false;
            }
        }
    }
    close_held(held);
    return true;
}

void close_held(Held* held) {
    if (!held->shared) os::close_file(held->file);
    held->in_use = false;
}

Placed link_held(Held* source, const char* path, Held*& held) {
    held = nullptr;
    char host_path[host_path_size];
    Placed free = path_to_place(path, host_path, sizeof host_path);
    if (free != Placed::placed) return free;
    Held* slot = detail::free_slot(held_files);
    if (!slot || !detail::copy_text(host_path, slot->host_path, sizeof slot->host_path)) return Placed::failed;
    switch (os::link_file(source->file, host_path)) {
        case os::Linked::linked:
            break;
        case os::Linked::name_taken:
            return Placed::taken;
        case os::Linked::refused:
            return Placed::refused;
        case os::Linked::source_gone:
            return Placed::lost;
        case os::Linked::failed:
            detail::note_failure(host_path);
            return Placed::failed;
    }
    detail::forget(host_path);
    slot->in_use = true;
    slot->file = source->file;
    slot->shared = true;
    slot->source = source;
    held = slot;
    return Placed::placed;
}

Found has_names(Held* held, long long count) {
    os::FileStatus status{};
    if (!os::file_status(held->file, status)) return Found::failed;
    Held* owner = held->source ? held->source : held;
    if (!owner->identity_known && status.identity_known) {
        owner->identity_known = true;
        owner->identity = status.identity;
    }
    return status.links == count ? Found::found : Found::absent;
}

RecordLock lock_record(const char* path, Held*& held) {
    held = nullptr;
    char host_path[host_path_size];
    detail::Lookup lookup = detail::resolve(path, host_path, sizeof host_path);
    if (lookup == detail::Lookup::failed) return RecordLock::failed;
    if (lookup != detail::Lookup::found) return RecordLock::missing;
    // A record removed or replaced between the open and the lock is looked at again.
    for (int attempt = 0; attempt < 3; ++attempt) {
        os::EntryFacts facts{};
        os::File file = os::open_file(host_path, os::FileMode::update, false, facts);
        if (file == os::no_file) {
            char reason[256];
            os::reason_text(os::Reason::last_call, reason, sizeof reason);
            if (os::name_kind(host_path) == EntryKind::missing) return RecordLock::missing;
            detail::note_failure(host_path, reason);
            return RecordLock::failed;
        }
        os::LockAnswer lock = os::lock_file(file);
        if (lock == os::LockAnswer::held_elsewhere || lock == os::LockAnswer::failed) {
            os::close_file(file);
            return lock == os::LockAnswer::held_elsewhere ? RecordLock::live : RecordLock::failed;
        }
        held = take_slot(file, host_path, facts, Identity::by_file);
        if (!held) {
            os::close_file(file);
            return RecordLock::failed;
        }
        Found named = names_held(held);
        if (named == Found::found) return lock == os::LockAnswer::locked ? RecordLock::dead : RecordLock::no_locks;
        close_held(held);
        held = nullptr;
        if (named == Found::failed) return RecordLock::failed;
    }
    return RecordLock::failed;
}

void run_facts(char* text, std::size_t size) {
    char boot[64];
    char name[80];
    os::boot_and_host(boot, sizeof boot, name, sizeof name);
    std::snprintf(text, size, "start %llu boot %s host %s", os::process_start(current_process_id()), boot, name);
}

Found lasting_identity(const char* path, FileIdentity& identity) {
    char host_path[host_path_size];
    detail::Lookup lookup = detail::resolve(path, host_path, sizeof host_path);
    if (lookup == detail::Lookup::failed) return Found::failed;
    if (lookup != detail::Lookup::found) return Found::absent;
    return identity_of_name(host_path, identity);
}

bool identity_is_lasting(FileIdentity identity) { return (identity & lasting_bit) != 0; }

EntryKind held_name_kind(const char* path) {
    char directory[host_path_size];
    char leaf[host_path_size];
    char program_directory[host_path_size];
    if (!detail::split_path(path, program_directory, sizeof program_directory, leaf, sizeof leaf))
        return EntryKind::missing;
    detail::Lookup lookup = detail::directory_lookup(program_directory, directory, sizeof directory);
    if (lookup == detail::Lookup::failed) return EntryKind::failed;
    if (lookup != detail::Lookup::found) return EntryKind::missing;
    // The spellings a peer or Ravlo writes: as given, lower and upper case.
    char spellings[3][host_path_size];
    std::size_t length = std::strlen(leaf);
    for (std::size_t i = 0; i <= length; ++i) {
        spellings[0][i] = leaf[i];
        spellings[1][i] = detail::to_lower_ascii(leaf[i]);
        spellings[2][i] = detail::to_upper_ascii(leaf[i]);
    }
    EntryKind seen = EntryKind::missing;
    char probe[host_path_size];
    for (int i = 0; i < (os::case_insensitive_names ? 1 : 3); ++i) {
        if (i > 0 && std::strcmp(spellings[i], spellings[0]) == 0) continue;
        if (i > 1 && std::strcmp(spellings[i], spellings[1]) == 0) continue;
        if (!detail::join_host(directory, spellings[i], probe, sizeof probe)) return EntryKind::failed;
        EntryKind kind = os::name_kind(probe);
        if (kind == EntryKind::failed) return kind;
        if (kind != EntryKind::missing && seen != EntryKind::other) seen = kind;
    }
    // Another spelling, which no peer writes, from the directory's index.
    char mixed[host_path_size];
    if (seen == EntryKind::missing && !os::case_insensitive_names &&
        detail::mixed_case_spelling(directory, leaf, mixed, sizeof mixed) &&
        detail::join_host(directory, mixed, probe, sizeof probe)) {
        seen = os::name_kind(probe);
    }
    return seen;
}

bool run_alive(int pid, const char* facts) {
    unsigned long long start = 0;
    char boot[64];
    char name[80];
    if (std::sscanf(facts, "start %llu boot %63s host %79s", &start, boot, name) != 3) return true;
    char our_boot[64];
    char our_name[80];
    os::boot_and_host(our_boot, sizeof our_boot, our_name, sizeof our_name);
    if (std::strcmp(name, our_name) != 0) return true;  // another host's process cannot be asked about
    if (!os::same_boot(boot, our_boot)) return false;   // every process of another boot has ended
    if (start == 0) return process_running(pid);
    return os::process_start(pid) == start;
}

}  // namespace host

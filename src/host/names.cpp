// Paths and names: splitting and joining, roots, and the case-insensitive
// lookup of MS-DOS paths on a case-sensitive host.
//
// A component is found by probing its exact, lower-case and upper-case
// spellings, none skipped (an exclusive create asks for the lower-case one
// by the create itself); a case-insensitive host answers the first probe for
// every spelling. Only when all three miss is the directory read, once, into
// an index of its mixed-case names. A running search's own entry answers for
// itself without a call. A probe that fails for another reason than a
// missing name makes the path unreachable: a name it may hide is never
// taken for free.
#include <cstring>
#include <string>
#include <unordered_map>

#include "host/host_internal.h"

namespace host::detail {

bool copy_text(const char* text, char* out, std::size_t size) {
    std::size_t length = std::strlen(text);
    if (length >= size) return false;
    std::memcpy(out, text, length + 1);
    return true;
}

bool within_directory(const char* path, const char* directory, std::size_t length) {
    return std::strncmp(path, directory, length) == 0 &&
           (path[length] == '\0' || path[length] == '/' || (length > 0 && directory[length - 1] == '/'));
}

namespace {

// ---- Splitting and joining ----------------------------------------------------

// The length of the root a normalised path begins with: "/" and, where the
// host has them, a drive ("C:", "C:/") or a share ("//server/share/").
std::size_t root_length(const char* path) {
    if (os::drive_roots) {
        bool letter = (path[0] >= 'A' && path[0] <= 'Z') || (path[0] >= 'a' && path[0] <= 'z');
        if (letter && path[1] == ':') return path[2] == '/' ? 3 : 2;
        if (path[0] == '/' && path[1] == '/' && path[2] && path[2] != '/') {
            const char* share = std::strchr(path + 2, '/');
            if (share && share[1] && share[1] != '/') {
                const char* end = std::strchr(share + 1, '/');
                return end ? static_cast<std::size_t>(end - path) + 1 : std::strlen(path);
            }
        }
    }
    return path[0] == '/' ? 1 : 0;
}

// True when a name joined to the directory needs no separator in between.
bool ends_with_separator(const char* directory, std::size_t length) {
    if (length == 0 || directory[length - 1] == '/') return true;
    return os::drive_roots && length == 2 && directory[1] == ':';  // "C:" + "x" is "C:x"
}

}  // namespace

bool host_directory_of(const char* host_path, char* directory, std::size_t size) {
    const char* slash = std::strrchr(host_path, '/');
    std::size_t length = slash ? static_cast<std::size_t>(slash - host_path) : 0;
    if (slash == host_path) length = 1;  // the root
    if (length >= size) return false;
    std::memcpy(directory, host_path, length);
    directory[length] = '\0';
    return true;
}

bool join_host(const char* directory, const char* name, char* out, std::size_t size) {
    std::size_t directory_length = std::strlen(directory);
    std::size_t name_length = std::strlen(name);
    bool separator = !ends_with_separator(directory, directory_length);
    std::size_t length = directory_length + (separator ? 1 : 0) + name_length;
    if (length >= size) return false;
    std::memcpy(out, directory, directory_length);
    if (separator) out[directory_length] = '/';
    std::memcpy(out + directory_length + (separator ? 1 : 0), name, name_length + 1);
    return true;
}

// A root comes back as its own directory with the leaf "/".
bool split_path(const char* path, char* directory, std::size_t directory_size, char* leaf, std::size_t leaf_size) {
    char normal[host_path_size];
    std::size_t length = 0;
    for (const char* c = path; *c;) {
        std::size_t name_length = std::strcspn(c, "\\/");
        if (length + name_length + 1 >= sizeof normal) return false;
        std::memcpy(normal + length, c, name_length);
        length += name_length;
        c += name_length;
        if (*c == '\0') break;
        ++c;
        // A share's leading "//" stays; any other run of separators is one.
        bool share_start = os::drive_roots && length == 1;
        if (length > 0 && normal[length - 1] == '/' && !share_start) continue;
        normal[length++] = '/';
    }
    normal[length] = '\0';
    if (length == 0) return false;
    std::size_t root = root_length(normal);
    while (length > root && length > 1 && normal[length - 1] == '/') --length;
    normal[length] = '\0';

    if (length <= root) return copy_text(normal, directory, directory_size) && copy_text("/", leaf, leaf_size);
    char* last = std::strrchr(normal + root, '/');
    if (!last) {
        if (!copy_text(normal + root, leaf, leaf_size)) return false;
        normal[root] = '\0';
        return copy_text(normal, directory, directory_size);
    }
    *last = '\0';
    return copy_text(normal, directory, directory_size) && copy_text(last + 1, leaf, leaf_size);
}

namespace {

// ---- What was seen a moment ago -------------------------------------------------
//
// Holds the facts (kind, size, identity) of the entries the run looked at or
// opened last, a missing one included, by host path: a file is found, its
// status asked, then opened, identified and deleted, each a lookup.
// May answer stale what another program changes in a directory while no
// search of the run steps on there: a boss file under the node's busy flag,
// the directories above the outbound.
// Forgotten: for a directory's entries at every step of a search there
// (forget_entries_of), for an entry by the run's own change of it (forget).
// An exclusive create and entry_status_now ask the disk in any case.
// Saves 2.6 of 39 system calls per handled file, and on a tmpfs 12 to 20% of
// the time at 10,000 point directories.

struct SeenEntry {
    bool used = false;
    unsigned long last_use = 0;
    char host_path[host_path_size] = "";
    os::EntryFacts facts{};
};

constexpr int seen_slots = 16;
SeenEntry seen_entries[seen_slots];
unsigned long seen_clock = 0;

SeenEntry* seen_entry(const char* host_path) {
    for (SeenEntry& seen : seen_entries) {
        if (seen.used && std::strcmp(seen.host_path, host_path) == 0) return &seen;
    }
    return nullptr;
}

// True when the entry's directory is `host_directory`.
bool entry_of(const char* host_path, const char* host_directory) {
    std::size_t length = std::strlen(host_directory);
    if (length > 0 && !within_directory(host_path, host_directory, length)) return false;
    const char* rest = host_path + length;
    while (*rest == '/') ++rest;
    return *rest && !std::strchr(rest, '/');
}

}  // namespace

void remember(const char* host_path, const os::EntryFacts& facts) {
    if (facts.known == os::EntryFacts::nothing) return;
    SeenEntry* slot = seen_entry(host_path);
    if (!slot) {
        slot = &seen_entries[0];
        for (SeenEntry& seen : seen_entries) {
            if (!seen.used || seen.last_use < slot->last_use) slot = &seen;
            if (!seen.used) break;
        }
        if (!copy_text(host_path, slot->host_path, sizeof slot->host_path)) return;
    }
    slot->used = true;
    slot->last_use = ++seen_clock;
    slot->facts = facts;
}

const os::EntryFacts* recalled(const char* host_path) {
    SeenEntry* seen = seen_entry(host_path);
    if (!seen) return nullptr;
    seen->last_use = ++seen_clock;
    return &seen->facts;
}

os::EntryFacts look(const char* host_path) {
    const os::EntryFacts* seen = recalled(host_path);
    if (seen && seen->known == os::EntryFacts::all) return *seen;
    os::EntryFacts facts = os::path_facts(host_path);
    remember(host_path, facts);
    return facts;
}

void forget_entries_of(const char* host_directory) {
    for (SeenEntry& seen : seen_entries) {
        if (seen.used && entry_of(seen.host_path, host_directory)) seen.used = false;
    }
}

namespace {

// ---- Mixed-case names -----------------------------------------------------------
//
// Holds, for the last few directories a search read through or where a name
// was not found by any one-case spelling, their mixed-case names,
// case-folded: a name of one case is found by the probes, so a directory of
// one-case names keeps nothing (the index kept 3.3 MB of a run's peak at
// 100,000 point directories, where every name kept took 26 MB; with the
// scan's kept matches the peak is 5.1 MB).
// May answer stale: a mixed-case name another program made since the read is
// not found (trackers and mailers write one-case names). A hit is looked at
// as any entry is (on disk where the lookup must ask the disk), so a name
// removed since is found absent.
// Forgotten with the directory (forget). Saves a directory read for every
// lookup of a name that does not exist yet: each new boss file and flag.

}  // namespace

struct DirectoryIndex {
    bool used = false;
    unsigned long last_use = 0;
    std::string host_directory;
    std::unordered_multimap<std::string, std::string> names;  // folded -> as on disk
    bool temporaries = false;  // a name a killed run may have left (is_temporary_name)
};

namespace {

constexpr int index_slots = 4;
DirectoryIndex indexes[index_slots];
unsigned long index_clock = 0;

enum class Spelling { one_case, mixed };

Spelling spelling_of(const char* name) {
    bool lower = false;
    bool upper = false;
    for (const char* c = name; *c; ++c) {
        lower = lower || (*c >= 'a' && *c <= 'z');
        upper = upper || (*c >= 'A' && *c <= 'Z');
    }
    return lower && upper ? Spelling::mixed : Spelling::one_case;
}

std::string folded(const char* name) {
    std::string key(name);
    for (char& c : key) c = to_upper_ascii(c);
    return key;
}

DirectoryIndex* slot_for(const char* host_directory, bool& present) {
    DirectoryIndex* slot = &indexes[0];
    present = false;
    for (DirectoryIndex& index : indexes) {
        if (index.used && index.host_directory == host_directory) {
            index.last_use = ++index_clock;
            present = true;
            return &index;
        }
        if (!index.used || (slot->used && index.last_use < slot->last_use)) slot = &index;
    }
    slot->used = true;
    slot->last_use = ++index_clock;
    slot->host_directory = host_directory;
    slot->names.clear();
    slot->temporaries = false;
    return slot;
}

DirectoryIndex* index_of(const char* host_directory) {
    bool present = false;
    DirectoryIndex* slot = slot_for(host_directory, present);
    if (present) return slot;
    os::Directory* directory = os::open_directory(host_directory);
    if (!directory) {
        slot->used = false;
        return nullptr;
    }
    os::DirectoryEntry entry;
    while (os::read_directory(directory, entry)) index_name(slot, entry.name);
    os::close_directory(directory);
    return slot;
}

// ---- Components -----------------------------------------------------------------

// Finds the real name of `component` in an existing host directory.
Lookup find_component(const char* host_directory, const char* component, char* real_name, std::size_t size,
                      os::EntryFacts& facts, Ask ask) {
    const bool fresh = ask != Ask::seen;
    facts = {os::EntryFacts::nothing, EntryKind::missing, 0, 0};
    if (std::strcmp(component, ".") == 0 || std::strcmp(component, "..") == 0) {
        return copy_text(component, real_name, size) ? Lookup::found : Lookup::unreachable;
    }
    if (!fresh && entry_of_search(host_directory, component, real_name, size, facts.kind)) {
        facts.known = os::EntryFacts::kind_only;
        return Lookup::found;
    }
    // Lower case first, the Unix outbound convention; the exact spelling
    // differs from both only for a mixed-case name.
    char spellings[3][search_name_size * 4];
    for (char* spelling : spellings) {
        if (!copy_text(component, spelling, sizeof spellings[0])) return Lookup::unreachable;
    }
    for (char* c = spellings[0]; *c; ++c) *c = to_lower_ascii(*c);
    for (char* c = spellings[1]; *c; ++c) *c = to_upper_ascii(*c);
    char path[host_path_size];
    for (int i = 0; i < 3; ++i) {
        if ((i > 0 && std::strcmp(spellings[i], spellings[0]) == 0) ||
            (i > 1 && std::strcmp(spellings[i], spellings[1]) == 0)) {
            continue;
        }
        if (!join_host(host_directory, spellings[i], path, sizeof path)) return Lookup::unreachable;
        // An exclusive create asks the disk for its own lower-case name itself.
        if (ask == Ask::create && i == 0) continue;
        const os::EntryFacts* seen = ask == Ask::seen ? recalled(path) : nullptr;
        if (seen) {
            if (seen->kind == EntryKind::missing) continue;
            facts = *seen;
            return copy_text(spellings[i], real_name, size) ? Lookup::found : Lookup::unreachable;
        }
        os::Probe probe = os::probe_name(host_directory, spellings[i], real_name, size, facts);
        if (probe == os::Probe::failed) return Lookup::failed;
        if (probe != os::Probe::absent) remember(path, facts);
        if (probe == os::Probe::found) return Lookup::found;
        if (probe == os::Probe::absent) return Lookup::absent;
    }
    DirectoryIndex* index = index_of(host_directory);
    if (!index) return Lookup::absent;
    // The one spelt exactly so first, then any other, as the disk has them now.
    auto range = index->names.equal_range(folded(component));
    for (int pass = 0; pass < 2; ++pass) {
        for (auto hit = range.first; hit != range.second; ++hit) {
            if ((hit->second == component) != (pass == 0)) continue;
            if (!join_host(host_directory, hit->second.c_str(), path, sizeof path)) return Lookup::unreachable;
            if (fresh) forget(path);
            facts = look(path);
            if (facts.kind == EntryKind::missing) continue;
            return copy_text(hit->second.c_str(), real_name, size) ? Lookup::found : Lookup::unreachable;
        }
    }
    facts = {os::EntryFacts::nothing, EntryKind::missing, 0, 0};
    return Lookup::absent;
}

}  // namespace

DirectoryIndex* index_to_fill(const char* host_directory) {
    if (os::case_insensitive_names) return nullptr;  // the probes answer for every spelling
    bool present = false;
    DirectoryIndex* slot = slot_for(host_directory, present);
    return present ? nullptr : slot;
}

void index_name(DirectoryIndex* index, const char* name) {
    if (spelling_of(name) == Spelling::mixed) index->names.emplace(folded(name), name);
    if (name[0] == '.' && is_temporary_name(name)) index->temporaries = true;
}

bool may_hold_temporaries(const char* host_directory) {
    for (const DirectoryIndex& index : indexes) {
        if (index.used && index.host_directory == host_directory) return index.temporaries;
    }
    return true;
}

bool mixed_case_spelling(const char* host_directory, const char* component, char* real_name, std::size_t size) {
    DirectoryIndex* index = index_of(host_directory);
    if (!index) return false;
    auto hit = index->names.find(folded(component));
    return hit != index->names.end() && copy_text(hit->second.c_str(), real_name, size);
}

void forget(const char* host_path, bool removed) {
    const std::size_t length = std::strlen(host_path);
    for (SeenEntry& seen : seen_entries) {
        if (seen.used && within_directory(seen.host_path, host_path, length)) seen.used = false;
    }
    if (!removed) return;
    for (DirectoryIndex& index : indexes) {
        if (index.used && within_directory(index.host_directory.c_str(), host_path, length)) index.used = false;
    }
    forget_listed(host_path);
}

Lookup directory_lookup(const char* path, char* host_path, std::size_t size) {
    if (*path == '\0') return copy_text("", host_path, size) ? Lookup::found : Lookup::unreachable;
    char parent[host_path_size];
    char leaf[host_path_size];
    if (!split_path(path, parent, sizeof parent, leaf, sizeof leaf)) return Lookup::unreachable;
    if (std::strcmp(leaf, "/") == 0) return copy_text(parent, host_path, size) ? Lookup::found : Lookup::unreachable;
    char host_parent[host_path_size];
    char real_name[host_path_size];
    os::EntryFacts facts;
    Lookup above = directory_lookup(parent, host_parent, sizeof host_parent);
    if (above != Lookup::found) return above;
    Lookup here = find_component(host_parent, leaf, real_name, sizeof real_name, facts, Ask::seen);
    if (here == Lookup::failed) return here;
    return here == Lookup::found && join_host(host_parent, real_name, host_path, size) ? Lookup::found
                                                                                       : Lookup::unreachable;
}

bool resolve_directory(const char* path, char* host_path, std::size_t size) {
    return directory_lookup(path, host_path, size) == Lookup::found;
}

bool resolve_parent(const char* path, char* host_directory, std::size_t size, char* leaf, std::size_t leaf_size) {
    char directory[host_path_size];
    return split_path(path, directory, sizeof directory, leaf, leaf_size) &&
           resolve_directory(directory, host_directory, size);
}

Lookup resolve(const char* path, char* host_path, std::size_t size, os::EntryFacts* facts, Ask ask) {
    os::EntryFacts ignored;
    if (!facts) facts = &ignored;
    *facts = {os::EntryFacts::nothing, EntryKind::missing, 0, 0};
    // A trailing separator names a directory: it stays on the host path, so
    // that no file is found, opened or made by dropping it.
    std::size_t path_length = std::strlen(path);
    bool names_directory = path_length > 1 && (path[path_length - 1] == '/' || path[path_length - 1] == '\\');
    char directory[host_path_size];
    char leaf[host_path_size];
    if (!split_path(path, directory, sizeof directory, leaf, sizeof leaf)) return Lookup::unreachable;
    if (std::strcmp(leaf, "/") == 0) return copy_text(directory, host_path, size) ? Lookup::found : Lookup::unreachable;
    char host_directory[host_path_size];
    Lookup above = directory_lookup(directory, host_directory, sizeof host_directory);
    if (above != Lookup::found) return above;  // a look that failed on the way is no absence

    char real_name[host_path_size];
    Lookup result = find_component(host_directory, leaf, real_name, sizeof real_name, *facts, ask);
    if (result == Lookup::unreachable || result == Lookup::failed) return result;
    // What was seen of a file at that name is not a directory.
    bool file_seen = facts->known != os::EntryFacts::nothing && facts->kind != EntryKind::directory;
    if (names_directory && result == Lookup::found && file_seen) return Lookup::unreachable;
    if (result == Lookup::absent) {
        if (names_directory) return Lookup::unreachable;
        // New names follow the Unix outbound convention: lower case.
        for (char* c = leaf; *c; ++c) *c = to_lower_ascii(*c);
        if (!copy_text(leaf, real_name, sizeof real_name)) return Lookup::unreachable;
    }
    if (!join_host(host_directory, real_name, host_path, size)) return Lookup::unreachable;
    std::size_t host_length = std::strlen(host_path);
    if (names_directory && !ends_with_separator(host_path, host_length)) {
        if (host_length + 1 >= size) return Lookup::unreachable;
        host_path[host_length] = '/';
        host_path[host_length + 1] = '\0';
    }
    return result;
}

namespace {

// The host path a program path names, or would name once created: a
// component that cannot be reached is spelt in lower case, as a create spells it.
bool disk_host_path(const char* path, char* host_path, std::size_t size) {
    if (resolve(path, host_path, size) != Lookup::unreachable) return true;
    char directory[host_path_size];
    char leaf[host_path_size];
    if (!split_path(path, directory, sizeof directory, leaf, sizeof leaf)) return false;
    if (std::strcmp(leaf, "/") == 0) return copy_text(directory, host_path, size);
    char parent[host_path_size] = "";
    if (directory[0] != '\0' && !disk_host_path(directory, parent, sizeof parent)) return false;
    for (char* c = leaf; *c; ++c) *c = to_lower_ascii(*c);
    return join_host(parent, leaf, host_path, size);
}

}  // namespace

void shown_path(const char* host_path, char* out, std::size_t size) {
    char whole[2 * host_path_size];
    char current[host_path_size];
    // A relative path is shown from the current directory: cron's is not the sysop's.
    if (root_length(host_path) == 0 && os::current_directory(current, sizeof current) &&
        join_host(current, *host_path ? host_path : ".", whole, sizeof whole)) {
        host_path = whole;
    }
    std::size_t length = 0;
    for (const char* c = host_path; *c && length + 1 < size; ++c) {
        out[length++] = os::drive_roots && *c == '/' ? '\\' : *c;
    }
    if (size > 0) out[length] = '\0';
}

void disk_form(const char* path, char* out, std::size_t size) {
    char host_path[host_path_size];
    if (disk_host_path(path, host_path, sizeof host_path)) {
        shown_path(host_path, out, size);
    } else if (!copy_text(path, out, size) && size > 0) {
        out[0] = '\0';
    }
}

}  // namespace host::detail

namespace host {

using detail::Lookup;

namespace {

EntryStatus status_of(const char* path, detail::Ask ask) {
    char host_path[host_path_size];
    os::EntryFacts facts;
    Lookup lookup = detail::resolve(path, host_path, sizeof host_path, &facts, ask);
    if (lookup == Lookup::failed) return {EntryKind::failed, 0};
    if (lookup != Lookup::found) return {EntryKind::missing, 0};
    if (facts.known != os::EntryFacts::all) facts = detail::look(host_path);
    return {facts.kind, facts.kind == EntryKind::file ? facts.size : 0};
}

bool remove_entry(const char* path, bool (*remove)(const char*), bool noted) {
    char host_path[host_path_size];
    if (detail::resolve(path, host_path, sizeof host_path) != Lookup::found) {
        if (noted) detail::note_failure_of(path, missing_reason());
        return false;
    }
    detail::release_listed(host_path);
    bool removed = remove(host_path);
    if (!removed && noted) detail::note_failure(host_path);
    detail::forget(host_path, removed);
    return removed;
}

}  // namespace

EntryStatus entry_status(const char* path) { return status_of(path, detail::Ask::seen); }

EntryStatus entry_status_now(const char* path) { return status_of(path, detail::Ask::disk); }

bool delete_file(const char* path) { return remove_entry(path, os::delete_file, true); }

bool name_on_disk(const char* path, char* name, std::size_t size) {
    char host_path[host_path_size];
    if (detail::resolve(path, host_path, sizeof host_path) != Lookup::found) return false;
    std::size_t length = std::strlen(host_path);
    while (length > 1 && host_path[length - 1] == '/') host_path[--length] = '\0';
    const char* slash = std::strrchr(host_path, '/');
    return detail::copy_text(slash ? slash + 1 : host_path, name, size);
}

// A directory that is not empty is an answer: its removal is only tried.
bool remove_directory(const char* path) { return remove_entry(path, os::remove_directory, false); }

}  // namespace host

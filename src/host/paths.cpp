// Case-insensitive lookup of MS-DOS paths on a case-sensitive host.
//
// A component is found by probing its exact, lower-case and upper-case forms;
// a case-insensitive host answers the first probe for every spelling.
// Only when those miss is the directory read, once, into a case-folded index
// of the names no probe spells, those of mixed case, which is then kept, and
// updated with the run's own creations and removals, while the run works
// there. It also counts the all-lower and all-upper names, so that a probe
// by a case the directory does not use is not made: a tree whose names are
// all one case costs one stat call per lookup, and the index stays small
// however large the outbound is. A name delivered by a running search is
// taken from that search without any call at all, and what a probe, a search
// or an open saw of an entry answers the next looks at it.
#include <cstring>
#include <string>
#include <unordered_map>

#include "host/host_internal.h"

namespace host::detail {

bool within_directory(const char* path, const char* directory, std::size_t length) {
    return std::strncmp(path, directory, length) == 0 && (path[length] == '\0' || path[length] == '/');
}

namespace {

std::string folded(const char* name) {
    std::string key(name);
    for (char& c : key) c = to_upper_ascii(c);
    return key;
}

bool copy_text(const char* text, char* out, std::size_t size) {
    std::size_t length = std::strlen(text);
    if (length >= size) return false;
    std::memcpy(out, text, length + 1);
    return true;
}

enum class Spelling { none, lower, upper, mixed };  // none: no letter at all

Spelling spelling_of(const char* name) {
    bool lower = false;
    bool upper = false;
    for (const char* c = name; *c; ++c) {
        lower = lower || (*c >= 'a' && *c <= 'z');
        upper = upper || (*c >= 'A' && *c <= 'Z');
    }
    if (lower && upper) return Spelling::mixed;
    if (lower) return Spelling::lower;
    return upper ? Spelling::upper : Spelling::none;
}

// The slot a new entry takes in a small table: a free one, or else the one
// least recently used.
template <typename Slot, std::size_t count>
Slot& slot_to_reuse(Slot (&slots)[count]) {
    Slot* slot = &slots[0];
    for (Slot& candidate : slots) {
        if (!candidate.used) return candidate;
        if (candidate.last_use < slot->last_use) slot = &candidate;
    }
    return *slot;
}

// ---- What was seen a moment ago -----------------------------------------------
//
// A file is often looked at several times in a row: found, its status asked,
// then opened. What the first look saw answers the next ones. The run's own
// changes keep it in step (a write leaves only the kind known); at each step
// of a search what exists is looked at afresh, but for the run's own files,
// while a name found missing stays missing, as the directory index has it.

struct SeenEntry {
    bool used = false;
    bool current = false;     // size and identity still hold; else only the kind
    bool own = false;         // made by the run
    bool identified = false;  // facts.identity.file names the file, also after changes
    unsigned long last_use = 0;
    unsigned long hash = 0;  // of host_path, compared first
    char host_path[host_path_size] = "";
    os::EntryFacts facts{};
};

constexpr int seen_slots = 16;
SeenEntry seen_entries[seen_slots];
unsigned long seen_clock = 0;

unsigned long path_hash(const char* path) {
    unsigned long hash = 2166136261u;
    for (const char* c = path; *c; ++c) hash = (hash ^ static_cast<unsigned char>(*c)) * 16777619u;
    return hash;
}

SeenEntry* seen_entry(const char* host_path, unsigned long hash) {
    for (SeenEntry& seen : seen_entries) {
        if (seen.used && seen.hash == hash && std::strcmp(seen.host_path, host_path) == 0) {
            seen.last_use = ++seen_clock;
            return &seen;
        }
    }
    return nullptr;
}

SeenEntry* seen_entry(const char* host_path) { return seen_entry(host_path, path_hash(host_path)); }

// ---- Case-folded directory indexes ------------------------------------------

struct DirectoryIndex {
    bool used = false;
    unsigned long last_use = 0;
    std::string host_directory;
    // folded mixed-case name -> name on disk; several when names differ only in case
    std::unordered_multimap<std::string, std::string> real_names;
    long lower_names = 0;  // names with letters, all of them lower case
    long upper_names = 0;
};

void count_spelling(DirectoryIndex& index, Spelling spelling, long change) {
    if (spelling == Spelling::lower) index.lower_names += change;
    if (spelling == Spelling::upper) index.upper_names += change;
}

void count_name(DirectoryIndex& index, const char* name, long change) {
    count_spelling(index, spelling_of(name), change);
}

constexpr int index_slots = 4;
DirectoryIndex indexes[index_slots];
unsigned long use_clock = 0;

DirectoryIndex* find_index(const char* host_directory) {
    for (DirectoryIndex& index : indexes) {
        if (index.used && index.host_directory == host_directory) {
            index.last_use = ++use_clock;
            return &index;
        }
    }
    return nullptr;
}

// The name on disk for `component`: the one spelt exactly so, else any.
const std::string* indexed_name(const DirectoryIndex& index, const char* component) {
    auto range = index.real_names.equal_range(folded(component));
    const std::string* any = nullptr;
    for (auto hit = range.first; hit != range.second; ++hit) {
        if (hit->second == component) return &hit->second;
        if (!any) any = &hit->second;
    }
    return any;
}

DirectoryIndex* build_index(const char* host_directory) {
    os::Directory* directory = os::open_directory(host_directory);
    if (!directory) return nullptr;
    DirectoryIndex* slot = &slot_to_reuse(indexes);
    slot->used = true;
    slot->last_use = ++use_clock;
    slot->host_directory = host_directory;
    slot->real_names.clear();
    slot->lower_names = slot->upper_names = 0;
    os::DirectoryEntry entry;
    while (os::read_directory(directory, entry)) {
        if (std::strcmp(entry.name, ".") == 0 || std::strcmp(entry.name, "..") == 0) continue;
        Spelling spelling = spelling_of(entry.name);
        if (spelling == Spelling::mixed) {
            slot->real_names.emplace(folded(entry.name), entry.name);
        } else {
            count_spelling(*slot, spelling, 1);
        }
    }
    os::close_directory(directory);
    return slot;
}

// ---- Resolved directories ---------------------------------------------------

struct ResolvedDirectory {
    bool used = false;
    unsigned long last_use = 0;
    std::string program_path;
    std::string host_path;
};

constexpr int directory_slots = 8;
ResolvedDirectory resolved_directories[directory_slots];

const ResolvedDirectory* find_resolved(const char* program_path) {
    for (ResolvedDirectory& entry : resolved_directories) {
        if (entry.used && entry.program_path == program_path) {
            entry.last_use = ++use_clock;
            return &entry;
        }
    }
    return nullptr;
}

void remember_resolved(const char* program_path, const char* host_path) {
    ResolvedDirectory* slot = &slot_to_reuse(resolved_directories);
    slot->used = true;
    slot->last_use = ++use_clock;
    slot->program_path = program_path;
    slot->host_path = host_path;
}

// ---- Resolved paths -----------------------------------------------------------
//
// One file is looked up several times while it is handled: its identity, its
// open, its record, its removal. What resolving its path gave answers again
// until anything that answer rests on may have changed: the run's own
// creations and removals, a step of a search, a look that is forgotten or
// that saw an entry come or go.

struct ResolvedPath {
    bool used = false;
    unsigned long last_use = 0;
    unsigned long long generation = 0;
    Lookup result = Lookup::unreachable;
    char program_path[256] = "";
    char host_path[512] = "";
};

constexpr int resolved_path_slots = 8;
ResolvedPath resolved_paths[resolved_path_slots];
unsigned long long names_generation = 1;

const ResolvedPath* find_resolved_path(const char* program_path) {
    for (ResolvedPath& entry : resolved_paths) {
        if (entry.used && entry.generation == names_generation && std::strcmp(entry.program_path, program_path) == 0) {
            entry.last_use = ++use_clock;
            return &entry;
        }
    }
    return nullptr;
}

// Paths too long for a slot are resolved every time.
void remember_resolved_path(const char* program_path, const char* host_path, Lookup result) {
    if (std::strlen(program_path) >= sizeof ResolvedPath::program_path ||
        std::strlen(host_path) >= sizeof ResolvedPath::host_path) {
        return;
    }
    // A stale entry was last used before every current one, so it goes first.
    ResolvedPath* slot = &slot_to_reuse(resolved_paths);
    slot->used = true;
    slot->last_use = ++use_clock;
    slot->generation = names_generation;
    slot->result = result;
    std::strcpy(slot->program_path, program_path);
    std::strcpy(slot->host_path, host_path);
}

// ---- Running searches -------------------------------------------------------

// A running search lends its entry's real name to lookups of that entry.
// The upper-case name, as a search delivers it, equals `upper`.
bool same_upper_name(const char* component, const char* upper) {
    for (; *component && to_upper_ascii(*component) == *upper; ++component, ++upper) {
    }
    return *component == '\0' && *upper == '\0';
}

// True when the search is running and its entry has that name. An entry the
// run has removed is lent no more.
bool lends(const SearchState& search, const char* component) {
    return search.in_use && search.real_name[0] && same_upper_name(component, search.upper_name);
}

// True when a running search's entry has that name, in whichever directory.
bool lent_by_a_search(const char* component) {
    for (const SearchState& search : search_states) {
        if (lends(search, component)) return true;
    }
    return false;
}

// `kind`, when given, gets the entry's kind as the search saw it.
bool name_from_search(const char* host_directory, const char* component, char* real_name, std::size_t size,
                      EntryKind* kind = nullptr) {
    for (const SearchState& search : search_states) {
        if (lends(search, component) && std::strcmp(search.host_directory, host_directory) == 0) {
            if (kind) *kind = search.real_kind;
            return copy_text(search.real_name, real_name, size);
        }
    }
    return false;
}

// ---- Components -------------------------------------------------------------

// Tries the exact, lower-case and upper-case spellings of `component`. With
// `index`, a spelling that the directory's index holds or rules out is not
// asked of the disk; `fresh` asks the disk even what was seen a moment ago.
os::Probe probe_spellings(const char* host_directory, const char* component, char* real_name, std::size_t size,
                          const DirectoryIndex* index = nullptr, bool fresh = false) {
    char lower[search_name_size * 4];
    char upper[sizeof lower];
    if (!copy_text(component, lower, sizeof lower) || !copy_text(component, upper, sizeof upper)) {
        return os::Probe::unknown;
    }
    for (char* c = lower; *c; ++c) *c = to_lower_ascii(*c);
    for (char* c = upper; *c; ++c) *c = to_upper_ascii(*c);
    const char* probes[] = {component, lower, upper};
    for (int i = 0; i < 3; ++i) {
        bool tried = false;
        for (int j = 0; j < i; ++j) tried = tried || std::strcmp(probes[i], probes[j]) == 0;
        if (tried) continue;
        if (index) {
            Spelling spelling = spelling_of(probes[i]);
            if (spelling == Spelling::mixed) continue;  // the index has it, or it is not there
            if (spelling == Spelling::lower && index->lower_names <= 0) continue;
            if (spelling == Spelling::upper && index->upper_names <= 0) continue;
        }
        char path[host_path_size];
        bool joined = join_host(host_directory, probes[i], path, sizeof path);
        EntryKind seen_kind = EntryKind::missing;
        if (joined && !fresh && recalled_kind(path, seen_kind)) {
            if (seen_kind == EntryKind::missing) continue;
            if (!copy_text(probes[i], real_name, size)) return os::Probe::unknown;
            return os::Probe::found;
        }
        os::EntryFacts facts;
        os::Probe probe = os::probe_name(host_directory, probes[i], real_name, size, &facts);
        if (joined && facts.known) remember_facts(path, facts);
        if (probe != os::Probe::unknown) return probe;
    }
    return os::Probe::unknown;
}

// Finds the real name of `component` in an existing host directory.
Lookup find_component(const char* host_directory, const char* component, char* real_name, std::size_t size) {
    if (std::strcmp(component, ".") == 0 || std::strcmp(component, "..") == 0) {
        return copy_text(component, real_name, size) ? Lookup::found : Lookup::unreachable;
    }
    EntryKind kind = EntryKind::missing;
    if (name_from_search(host_directory, component, real_name, size, &kind)) {
        // The search saw its kind: a file need not be looked at before its open.
        char path[host_path_size];
        if (join_host(host_directory, real_name, path, sizeof path)) remember_kind(path, kind);
        return Lookup::found;
    }

    DirectoryIndex* index = find_index(host_directory);
    os::Probe probe = probe_spellings(host_directory, component, real_name, size, index);
    if (probe == os::Probe::found) return Lookup::found;
    if (probe == os::Probe::absent) return Lookup::absent;
    if (!index) index = build_index(host_directory);
    if (!index) return Lookup::absent;
    const std::string* hit = indexed_name(*index, component);
    if (!hit) return Lookup::absent;
    return copy_text(hit->c_str(), real_name, size) ? Lookup::found : Lookup::unreachable;
}

}  // namespace

bool probe_now(const char* host_directory, const char* component, char* real_name, std::size_t size) {
    os::Probe probe = probe_spellings(host_directory, component, real_name, size, nullptr, true);
    if (probe != os::Probe::unknown) return probe == os::Probe::found;
    DirectoryIndex* index = find_index(host_directory);
    if (!index) index = build_index(host_directory);
    const std::string* hit = index ? indexed_name(*index, component) : nullptr;
    if (!hit || !copy_text(hit->c_str(), real_name, size)) return false;
    char path[host_path_size];
    if (!join_host(host_directory, real_name, path, sizeof path)) return false;
    os::EntryFacts facts = os::path_facts(path);
    if (facts.known) remember_facts(path, facts);
    return facts.kind != EntryKind::missing;
}

namespace {

SeenEntry& seen_slot(const char* host_path, const os::EntryFacts& facts, bool own, unsigned long hash,
                     SeenEntry* slot) {
    // A file the run made stays its own when it is opened again.
    own = own || (slot && slot->own);
    if (!slot) slot = &slot_to_reuse(seen_entries);
    slot->last_use = ++seen_clock;
    slot->own = own;
    slot->used = true;
    slot->current = true;
    slot->identified = facts.kind == EntryKind::file;
    slot->hash = hash;
    // Every host path is built to fit host_path_size.
    if (!copy_text(host_path, slot->host_path, sizeof slot->host_path)) slot->used = false;
    slot->facts = facts;
    return *slot;
}

}  // namespace

void names_changed() { ++names_generation; }

void remember_kind(const char* host_path, EntryKind kind) {
    unsigned long hash = path_hash(host_path);
    if (seen_entry(host_path, hash)) return;
    SeenEntry& seen = seen_slot(host_path, {true, kind, 0, {}}, false, hash, nullptr);
    seen.current = seen.identified = false;
}

void remember_facts(const char* host_path, const os::EntryFacts& facts, bool own) {
    unsigned long hash = path_hash(host_path);
    SeenEntry* known = seen_entry(host_path, hash);
    // A look that finds an entry gone, or one not known before, may change
    // what a path resolves to.
    if (!known || known->facts.kind != facts.kind) names_changed();
    seen_slot(host_path, facts, own, hash, known);
}

const os::EntryFacts* recalled_facts(const char* host_path) {
    const SeenEntry* seen = seen_entry(host_path);
    return seen && seen->current ? &seen->facts : nullptr;
}

bool recalled_file(const char* host_path, unsigned long long& file) {
    const SeenEntry* seen = seen_entry(host_path);
    if (!seen || !seen->identified) return false;
    file = seen->facts.identity.file;
    return true;
}

bool recalled_kind(const char* host_path, EntryKind& kind) {
    const SeenEntry* seen = seen_entry(host_path);
    if (!seen) return false;
    kind = seen->facts.kind;
    return true;
}

// What is gone stays gone, as the directory index has it, and what the run
// made stays a file of its own; what else is there is looked at again.
void forget_facts() {
    names_changed();
    for (SeenEntry& seen : seen_entries) {
        if (seen.own)
            seen.current = false;
        else if (seen.facts.kind != EntryKind::missing)
            seen.used = false;
    }
}

void forget_file(unsigned long long file) {
    for (SeenEntry& seen : seen_entries) {
        if (seen.used && seen.facts.kind == EntryKind::file && seen.facts.identity.file == file) seen.current = false;
    }
}

void forget_path(const char* host_path) {
    names_changed();
    unsigned long hash = path_hash(host_path);
    for (SeenEntry& seen : seen_entries) {
        if (!seen.used || seen.hash != hash || std::strcmp(seen.host_path, host_path) != 0) continue;
        // Every name of the same file sees its change.
        if (seen.facts.kind == EntryKind::file) forget_file(seen.facts.identity.file);
        seen.used = false;
    }
}

bool same_name(const char* a, const char* b) {
    if (!os::case_insensitive_names) return std::strcmp(a, b) == 0;
    for (; *a && to_upper_ascii(*a) == to_upper_ascii(*b); ++a, ++b) {
    }
    return to_upper_ascii(*a) == to_upper_ascii(*b);
}

namespace {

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
    // Name by name: this runs for every lookup.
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

    if (length <= root) {
        return copy_text(normal, directory, directory_size) && copy_text("/", leaf, leaf_size);
    }
    char* last = std::strrchr(normal + root, '/');
    if (!last) {
        if (!copy_text(normal + root, leaf, leaf_size)) return false;
        normal[root] = '\0';
        return copy_text(normal, directory, directory_size);
    }
    *last = '\0';
    return copy_text(normal, directory, directory_size) && copy_text(last + 1, leaf, leaf_size);
}

bool resolve_directory(const char* path, char* host_path, std::size_t size) {
    if (*path == '\0') return copy_text("", host_path, size);
    char parent[host_path_size];
    char leaf[host_path_size];
    if (!split_path(path, parent, sizeof parent, leaf, sizeof leaf)) return false;
    if (std::strcmp(leaf, "/") == 0) return copy_text(parent, host_path, size);
    // What was resolved before answers without the parent's lookup, unless a
    // running search may lend the name.
    const bool may_be_lent = lent_by_a_search(leaf);
    const ResolvedDirectory* known = may_be_lent ? nullptr : find_resolved(path);
    if (known) return copy_text(known->host_path.c_str(), host_path, size);

    char host_parent[host_path_size];
    if (!resolve_directory(parent, host_parent, sizeof host_parent)) return false;
    char real_name[host_path_size];
    if (may_be_lent) {
        // A running search's entry comes before what was resolved earlier: two
        // directories whose names differ only in case are each reached in turn.
        if (name_from_search(host_parent, leaf, real_name, sizeof real_name)) {
            return join_host(host_parent, real_name, host_path, size);
        }
        known = find_resolved(path);
        if (known) return copy_text(known->host_path.c_str(), host_path, size);
    }
    if (find_component(host_parent, leaf, real_name, sizeof real_name) != Lookup::found) return false;
    if (!join_host(host_parent, real_name, host_path, size)) return false;
    remember_resolved(path, host_path);
    return true;
}

bool resolve_parent(const char* path, char* host_directory, std::size_t size, char* leaf, std::size_t leaf_size) {
    char directory[host_path_size];
    return split_path(path, directory, sizeof directory, leaf, leaf_size) &&
           resolve_directory(directory, host_directory, size);
}

namespace {

Lookup resolve_afresh(const char* path, char* host_path, std::size_t size) {
    // A trailing separator names a directory: it stays on the host path, so
    // that no file is found, opened or made by dropping it.
    std::size_t path_length = std::strlen(path);
    bool names_directory = path_length > 1 && (path[path_length - 1] == '/' || path[path_length - 1] == '\\');
    char directory[host_path_size];
    char leaf[host_path_size];
    if (!split_path(path, directory, sizeof directory, leaf, sizeof leaf)) return Lookup::unreachable;
    if (std::strcmp(leaf, "/") == 0) {
        return copy_text(directory, host_path, size) ? Lookup::found : Lookup::unreachable;
    }
    char host_directory[host_path_size];
    if (!resolve_directory(directory, host_directory, sizeof host_directory)) return Lookup::unreachable;

    char real_name[host_path_size];
    Lookup result = find_component(host_directory, leaf, real_name, sizeof real_name);
    if (result == Lookup::unreachable) return result;
    if (result == Lookup::absent) {
        // New names follow the Unix outbound convention: lower case.
        for (char* c = leaf; *c; ++c) *c = to_lower_ascii(*c);
        if (!copy_text(leaf, real_name, sizeof real_name)) return Lookup::unreachable;
    }
    if (result == Lookup::absent && names_directory) return Lookup::unreachable;
    if (!join_host(host_directory, real_name, host_path, size)) return Lookup::unreachable;
    std::size_t host_length = std::strlen(host_path);
    if (names_directory && !ends_with_separator(host_path, host_length)) {
        if (host_length + 1 >= size) return Lookup::unreachable;
        host_path[host_length] = '/';
        host_path[host_length + 1] = '\0';
    }
    return result;
}

// The entry a running search delivered, named as the program names it: the
// directory as the search was given it, then the entry's name.
bool lent_path(const char* path, char* host_path, std::size_t size) {
    for (const SearchState& search : search_states) {
        if (!search.lends_by_text) continue;
        const char* leaf = path;
        if (search.program_directory_length > 0) {
            std::size_t length = search.program_directory_length;
            if (std::strncmp(path, search.program_directory, length) != 0 ||
                (path[length] != '\\' && path[length] != '/')) {
                continue;
            }
            leaf = path + length + 1;
        }
        if (!lends(search, leaf)) continue;
        if (!join_host(search.host_directory, search.real_name, host_path, size)) return false;
        remember_kind(host_path, search.real_kind);
        return true;
    }
    return false;
}

}  // namespace

Lookup resolve(const char* path, char* host_path, std::size_t size) {
    if (const ResolvedPath* known = find_resolved_path(path)) {
        if (known->result != Lookup::unreachable && !copy_text(known->host_path, host_path, size)) {
            return Lookup::unreachable;
        }
        return known->result;
    }
    if (lent_path(path, host_path, size)) {
        remember_resolved_path(path, host_path, Lookup::found);
        return Lookup::found;
    }
    Lookup result = resolve_afresh(path, host_path, size);
    // What the lookup itself learnt on the way is part of its answer.
    remember_resolved_path(path, result == Lookup::unreachable ? "" : host_path, result);
    return result;
}

void note_created(const char* host_path) {
    names_changed();
    char directory[host_path_size];
    char leaf[host_path_size];
    if (!split_path(host_path, directory, sizeof directory, leaf, sizeof leaf)) return;
    forget_path(host_path);
    listing_created(directory);
    if (DirectoryIndex* index = find_index(directory)) {
        // A one-case name is counted, not kept: the probes find it.
        if (spelling_of(leaf) != Spelling::mixed) {
            count_name(*index, leaf, 1);
            return;
        }
        const std::string* known = indexed_name(*index, leaf);
        if (!known || *known != leaf) index->real_names.emplace(folded(leaf), leaf);
    }
}

void note_removed(const char* host_path, bool was_directory) {
    names_changed();
    char directory[host_path_size];
    char leaf[host_path_size];
    if (!split_path(host_path, directory, sizeof directory, leaf, sizeof leaf)) return;
    listing_removed(directory, leaf, was_directory, host_path);
    if (was_directory) {
        forget_facts();  // and all below it
    } else {
        forget_path(host_path);
        remember_facts(host_path, {true, EntryKind::missing, 0, {}});
    }
    if (DirectoryIndex* index = find_index(directory)) {
        bool kept = false;
        auto range = index->real_names.equal_range(folded(leaf));
        for (auto hit = range.first; hit != range.second; ++hit) {
            if (hit->second == leaf) {
                index->real_names.erase(hit);
                kept = true;
                break;
            }
        }
        if (!kept) count_name(*index, leaf, -1);
    }
    for (SearchState& search : search_states) {
        if (search.in_use && std::strcmp(search.host_directory, directory) == 0 && same_name(search.real_name, leaf)) {
            search.real_name[0] = '\0';
        }
    }
    if (!was_directory) return;
    const std::size_t length = std::strlen(host_path);
    for (DirectoryIndex& index : indexes) {
        if (index.used && within_directory(index.host_directory.c_str(), host_path, length)) index.used = false;
    }
    for (ResolvedDirectory& entry : resolved_directories) {
        if (entry.used && within_directory(entry.host_path.c_str(), host_path, length)) entry.used = false;
    }
}

}  // namespace host::detail

namespace host {

using detail::Lookup;

namespace {

EntryStatus status_of(const char* host_path) {
    if (const os::EntryFacts* seen = detail::recalled_facts(host_path)) return {seen->kind, seen->size};
    long long size = 0;
    EntryKind kind = os::stat_path(host_path, &size);
    return {kind, kind == EntryKind::file ? size : 0};
}

}  // namespace

EntryStatus entry_status(const char* path) {
    char host_path[host_path_size];
    if (detail::resolve(path, host_path, sizeof host_path) != Lookup::found) return {EntryKind::missing, 0};
    return status_of(host_path);
}

EntryStatus entry_status_now(const char* path) {
    char leaf[host_path_size];
    char host_directory[host_path_size];
    if (!detail::resolve_parent(path, host_directory, sizeof host_directory, leaf, sizeof leaf)) {
        return {EntryKind::missing, 0};
    }
    // The spellings on disk first; a mixed-case name only through the index,
    // checked on disk, so that no lookup costs a directory read.
    char real_name[host_path_size];
    if (!detail::probe_now(host_directory, leaf, real_name, sizeof real_name)) return {EntryKind::missing, 0};
    char host_path[host_path_size];
    if (!detail::join_host(host_directory, real_name, host_path, sizeof host_path)) return {EntryKind::missing, 0};
    return status_of(host_path);
}

bool delete_file(const char* path) {
    char host_path[host_path_size];
    if (detail::resolve(path, host_path, sizeof host_path) != Lookup::found) return false;
    if (!os::delete_file(host_path)) {
        detail::forget_path(host_path);  // to be looked at afresh
        return false;
    }
    detail::note_removed(host_path, false);
    return true;
}

bool remove_directory(const char* path) {
    char host_path[host_path_size];
    if (detail::resolve(path, host_path, sizeof host_path) != Lookup::found) return false;
    if (!os::remove_directory(host_path)) {
        detail::forget_facts();
        return false;
    }
    detail::note_removed(host_path, true);
    return true;
}

}  // namespace host

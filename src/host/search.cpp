// MS-DOS find first / find next over a host directory.
#include <cstring>
#include <iterator>
#include <string>

#include "host/host_internal.h"

namespace host {

// A running search answers lookups of its own entry (entry_of_search): it
// holds the entry's name as on disk and its kind. May answer stale: an entry
// another program removed since it was read, whose open then fails as it
// would a moment later. Forgotten when the search steps on or ends, or when
// the run removes the entry. Two names that differ only in case are each
// reached through it, which no lookup by name can do; it saves 1.0 system
// call per handled file and 3 to 15% of the time on a tmpfs at 10,000 point
// directories.
struct SearchState {
    bool in_use;
    os::Directory* directory;
    unsigned attribute;
    char base_pattern[search_name_size];
    char extension_pattern[search_name_size];
    bool pattern_has_extension;
    char host_directory[host_path_size];
    char real_name[search_name_size];  // the entry last delivered, as on disk; "" once removed
    EntryKind real_kind;               // its kind, as the search saw it
    const char* upper_name;            // the same name as the program got it
    int replay;                        // next entry of the kept listing, or -1 for a live read
    bool recording;                    // a live read that is being kept
    bool whole;                        // read to its end at the start: the matches below are handed out
    std::string matches;               // each a kind byte and a name with its NUL
    std::size_t match_at;              // the next one
};

namespace {

using detail::to_upper_ascii;

// `*` matches any run and `?` one character, without regard to case; the
// text ends at `end`.
bool wildcard_match(const char* pattern, const char* text, const char* end) {
    if (pattern[0] == '*' && pattern[1] == '\0') return true;  // the usual pattern part
    const char* star = nullptr;
    const char* resume = nullptr;
    while (text != end) {
        if (*pattern == '*') {
            star = pattern++;
            resume = text;
        } else if (*pattern == '?' || to_upper_ascii(*pattern) == to_upper_ascii(*text)) {
            ++pattern;
            ++text;
        } else if (star) {
            pattern = star + 1;
            text = ++resume;
        } else {
            return false;
        }
    }
    while (*pattern == '*') ++pattern;
    return *pattern == '\0';
}

// Base name and extension are matched separately; a pattern without an
// extension matches only names without one.
bool name_matches(const SearchState& search, const char* name, std::size_t length) {
    const char* end = name + length;
    const char* dot = static_cast<const char*>(std::memchr(name, '.', length));
    if (!wildcard_match(search.base_pattern, name, dot ? dot : end)) return false;
    if (!search.pattern_has_extension) return dot == nullptr;
    return wildcard_match(search.extension_pattern, dot ? dot + 1 : end, end);
}

// ---- The kept listing -------------------------------------------------------
//
// A point directory is searched several times in a row: its packets, its
// flow files, its emptiness. Holds the entries of the last directory a
// search read to its end, at most 64, with their kinds; the searches of that
// directory that follow read them instead of the disk.
// May answer stale: an entry another program added since is not delivered
// (the next run sees it, as it would one added behind a live search), and
// one it removed since is, as a live search delivers an entry removed after
// it was read: its open fails, and the passes pass it over. Only an empty
// directory is removed, so a stale listing at worst keeps one for the next run.
// Forgotten: an entry the run removes is marked gone (forget), the listing
// with its directory, and a read of another directory replaces it.
// Saves 2.0 of 29 system calls per handled file with 3 packets and a flow
// file per point directory, and 6% of the time on a tmpfs at 3,000 point
// directories (0.49 s to 0.46 s, medians of 6 alternating runs); on a disk,
// where the syncs take the time, nothing beyond the noise.

SearchState search_states[detail::search_slots];

struct ListedEntry {
    char name[search_name_size];
    EntryKind kind;
    bool removed;
};

struct KeptListing {
    bool valid = false;
    bool complete = false;
    const SearchState* recorder = nullptr;
    char directory[host_path_size] = "";
    int count = 0;
    ListedEntry entries[64];
    // The directory stays open with a whole listing where the host syncs a
    // directory through its listing: a sync of it, after a file of it is
    // deleted, goes through this descriptor where it would open the
    // directory again. Saves 0.5 of 27.5 calls per handled file
    // with 3 packets and a flow file per point directory; no time beyond
    // the noise on a tmpfs.
    os::Directory* open = nullptr;
};

KeptListing listing;

void drop_listing() {
    listing.valid = false;
    os::close_directory(listing.open);
    listing.open = nullptr;
}

void begin_listing(SearchState& state) {
    state.recording = false;
    for (const SearchState& other : search_states) {
        if (other.in_use && other.replay >= 0) return;  // a replay still reads the kept one
    }
    drop_listing();
    listing.valid = detail::copy_text(state.host_directory, listing.directory, sizeof listing.directory);
    listing.complete = false;
    listing.recorder = &state;
    listing.count = 0;
    state.recording = listing.valid;
}

// The search stops recording: at the end of its directory the listing is whole.
void end_listing(SearchState& state, bool at_end) {
    if (!state.recording) return;
    state.recording = false;
    if (listing.recorder != &state) return;
    listing.recorder = nullptr;
    listing.complete = at_end && listing.valid;
    listing.valid = listing.complete;
    if (!listing.complete || !os::listing_syncs) return;
    listing.open = state.directory;  // the search reads no more of it
    state.directory = nullptr;
}

// Whether an entry just read is one the search hands out, with its kind;
// the kept listing takes it either way.
bool take_entry(SearchState& state, const os::DirectoryEntry& entry, const char*& name, std::size_t& length,
                EntryKind& kind) {
    name = entry.name;
    if (entry.hidden) return false;  // and . and ..
    // No MS-DOS name holds one, and a path joined from it would be split
    // there again and name another file.
    if (std::strchr(name, '\\')) return false;
    length = std::strlen(name);
    if (length >= search_name_size) return false;  // no path of the program can hold it
    bool matches = name_matches(state, name, length);
    if (!matches && !state.recording) return false;
    kind = os::entry_kind(state.directory, entry);
    if (state.recording) {
        if (listing.recorder == &state && listing.count < static_cast<int>(std::size(listing.entries))) {
            ListedEntry& listed = listing.entries[listing.count++];
            std::memcpy(listed.name, name, length + 1);
            listed.kind = kind;
            listed.removed = false;
        } else {
            if (listing.recorder == &state) drop_listing();  // too large to keep
            state.recording = false;
        }
    }
    return matches;
}

// The next entry of the directory that matches, with its kind.
bool next_entry(SearchState& state, const char*& name, std::size_t& length, EntryKind& kind) {
    if (state.replay >= 0) {
        // A listing replaced meanwhile ends the replay: its entries are another's.
        if (!listing.valid || std::strcmp(listing.directory, state.host_directory) != 0) return false;
        while (state.replay < listing.count) {
            ListedEntry& listed = listing.entries[state.replay++];
            name = listed.name;
            length = std::strlen(name);
            if (listed.removed || !name_matches(state, name, length)) continue;
            // As it was listed: one another program removed since fails its
            // open as it would a moment later, and is passed over.
            kind = listed.kind;
            return true;
        }
        return false;
    }
    if (state.whole) {
        if (state.match_at >= state.matches.size()) return false;
        kind = static_cast<EntryKind>(state.matches[state.match_at]);
        name = state.matches.data() + state.match_at + 1;
        length = std::strlen(name);
        state.match_at += length + 2;
        return true;
    }
    if (!state.directory) return false;  // read to its end, and kept
    os::DirectoryEntry entry;
    while (os::read_directory(state.directory, entry)) {
        if (take_entry(state, entry, name, length, kind)) return true;
    }
    end_listing(state, true);
    return false;
}

// Where names have cases, a search reads its directory to the end at its
// start and keeps its matches, since the same read fills the directory's
// index: a large outbound is read once where it was read twice, which saves
// 5% of a run's time on a tmpfs at 10,000 point directories of one packet
// and 20 other files each (0.78 s to 0.74 s, medians of 6 alternating runs).
// The matches may be stale as the kept listing's entries may: one another
// program removed since is handed out, its open fails, and the passes pass
// it over.
void read_whole(SearchState& state) {
    detail::DirectoryIndex* index = detail::index_to_fill(state.host_directory);
    state.matches.clear();
    state.match_at = 0;
    os::DirectoryEntry entry;
    const char* name = nullptr;
    std::size_t length = 0;
    EntryKind kind = EntryKind::missing;
    while (os::read_directory(state.directory, entry)) {
        if (index) detail::index_name(index, entry.name);
        if (!take_entry(state, entry, name, length, kind)) continue;
        state.matches.push_back(static_cast<char>(kind));
        state.matches.append(name, length + 1);
    }
    end_listing(state, true);
    state.whole = true;
}

}  // namespace

namespace detail {

bool entry_of_search(const char* host_directory, const char* component, char* real_name, std::size_t size,
                     EntryKind& kind) {
    for (const SearchState& search : search_states) {
        if (!search.in_use || !search.real_name[0] || std::strcmp(search.host_directory, host_directory) != 0) continue;
        const char* upper = search.upper_name;
        const char* c = component;
        for (; *c && to_upper_ascii(*c) == *upper; ++c, ++upper) {
        }
        if (*c || *upper) continue;
        kind = search.real_kind;
        return copy_text(search.real_name, real_name, size);
    }
    return false;
}

void release_listed(const char* host_path) {
    if (listing.open && within_directory(listing.directory, host_path, std::strlen(host_path))) drop_listing();
}

void forget_listed(const char* host_path) {
    std::size_t length = std::strlen(host_path);
    char directory[host_path_size];
    if (!host_directory_of(host_path, directory, sizeof directory)) return;
    const char* slash = std::strrchr(host_path, '/');
    const char* leaf = slash ? slash + 1 : host_path;
    if (listing.valid && within_directory(listing.directory, host_path, length)) drop_listing();
    if (listing.valid && std::strcmp(listing.directory, directory) == 0) {
        for (int i = 0; i < listing.count; ++i) {
            if (std::strcmp(listing.entries[i].name, leaf) == 0) listing.entries[i].removed = true;
        }
    }
    // A running search's entry the run removed answers for itself no more.
    for (SearchState& search : search_states) {
        if (search.in_use && std::strcmp(search.host_directory, directory) == 0 &&
            std::strcmp(search.real_name, leaf) == 0) {
            search.real_name[0] = '\0';
        }
    }
}

}  // namespace detail

Search::~Search() { find_end(*this); }

bool find_first(const char* pattern, unsigned attribute, Search& search) {
    return find_prepare(pattern, attribute, search) && find_next(search);
}

bool find_prepare(const char* pattern, unsigned attribute, Search& search) {
    find_end(search);
    char directory[host_path_size];
    char name_pattern[host_path_size];
    if (!detail::split_path(pattern, directory, sizeof directory, name_pattern, sizeof name_pattern)) return false;
    SearchState* state = detail::free_slot(search_states);
    if (!state) return false;
    const char* dot = std::strchr(name_pattern, '.');
    std::size_t base_length = dot ? static_cast<std::size_t>(dot - name_pattern) : std::strlen(name_pattern);
    if (base_length >= sizeof state->base_pattern) return false;
    if (dot && std::strlen(dot + 1) >= sizeof state->extension_pattern) return false;
    std::memcpy(state->base_pattern, name_pattern, base_length);
    state->base_pattern[base_length] = '\0';
    state->pattern_has_extension = dot != nullptr;
    std::strcpy(state->extension_pattern, dot ? dot + 1 : "");
    state->attribute = attribute;
    if (!detail::resolve_directory(directory, state->host_directory, sizeof state->host_directory)) return false;
    state->directory = nullptr;
    state->replay = -1;
    state->recording = false;
    state->whole = false;
    if (listing.valid && listing.complete && std::strcmp(listing.directory, state->host_directory) == 0) {
        state->replay = 0;
    } else {
        state->directory = os::open_directory(state->host_directory);
        if (!state->directory) return false;
        begin_listing(*state);
        if (!os::case_insensitive_names) read_whole(*state);
    }
    state->in_use = true;
    state->real_name[0] = '\0';
    state->upper_name = search.name;
    search.state = state;
    search.name[0] = '\0';
    return true;
}

bool find_next(Search& search) {
    SearchState* state = search.state;
    if (!state) return false;
    state->real_name[0] = '\0';
    detail::forget_entries_of(state->host_directory);  // each entry is looked at afresh
    const char* name = nullptr;
    std::size_t length = 0;
    EntryKind kind = EntryKind::missing;
    while (next_entry(*state, name, length, kind)) {
        bool wanted = kind == EntryKind::file ||
                      (kind == EntryKind::directory && (state->attribute & search_files_and_directories));
        if (!wanted) continue;
        std::memcpy(state->real_name, name, length + 1);
        state->real_kind = kind;
        for (std::size_t i = 0; i <= length; ++i) search.name[i] = to_upper_ascii(name[i]);
        return true;
    }
    find_end(search);
    return false;
}

void find_end(Search& search) {
    SearchState* state = search.state;
    if (!state) return;
    end_listing(*state, false);  // a listing not read to its end is not kept
    os::close_directory(state->directory);
    state->directory = nullptr;
    std::string().swap(state->matches);
    state->in_use = false;
    search.state = nullptr;
}

}  // namespace host

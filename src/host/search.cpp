// MS-DOS find first / find next over a streamed host directory: nothing is
// collected before an entry is handed out.
#include <cstring>

#include "host/host_internal.h"

namespace host {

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

struct ListedEntry {
    char name[search_name_size];
    EntryKind kind;
    bool removed;
};

struct KeptListing {
    bool valid = false;
    bool complete = false;
    bool moved = false;  // the run has removed an entry: what others did meanwhile is read afresh
    const SearchState* recorder = nullptr;
    char directory[host_path_size] = "";
    int count = 0;
    ListedEntry entries[detail::listing_entries];
};

KeptListing listing;

bool replays_listing(const SearchState& state) {
    return listing.valid && listing.complete && std::strcmp(listing.directory, state.host_directory) == 0;
}

void begin_listing(SearchState& state) {
    state.recording = false;
    for (const SearchState& other : detail::search_states) {
        if (other.in_use && other.replay >= 0) return;  // a replay still reads the kept one
    }
    std::size_t length = std::strlen(state.host_directory);
    listing.valid = false;
    if (length >= sizeof listing.directory) return;
    listing.valid = true;
    listing.complete = false;
    listing.moved = false;
    listing.recorder = &state;
    listing.count = 0;
    std::memcpy(listing.directory, state.host_directory, length + 1);
    state.recording = true;
}

void list_entry(SearchState& state, const char* name, std::size_t length, EntryKind kind) {
    if (!state.recording) return;
    if (listing.recorder != &state || !listing.valid || listing.count == detail::listing_entries) {
        if (listing.recorder == &state) listing.valid = false;  // too large to keep
        state.recording = false;
        return;
    }
    ListedEntry& listed = listing.entries[listing.count++];
    std::memcpy(listed.name, name, length + 1);
    listed.kind = kind;
    listed.removed = false;
}

// The search stops recording: at the end of its directory the listing is whole.
void end_listing(SearchState& state, bool at_end) {
    if (!state.recording) return;
    state.recording = false;
    if (listing.recorder != &state) return;
    listing.recorder = nullptr;
    if (at_end && listing.valid) {
        listing.complete = true;
    } else {
        listing.valid = false;
    }
}

// The next entry of the directory, with its kind; from the kept listing when
// the search replays it.
// `kind_known` false: the kind is to be asked of `entry` when it is wanted.
bool next_entry(SearchState& state, os::DirectoryEntry& entry, const char*& name, std::size_t& length, EntryKind& kind,
                bool& kind_known) {
    kind_known = true;
    if (state.replay >= 0) {
        // A listing replaced meanwhile ends the replay: its entries are another's.
        if (!listing.valid || std::strcmp(listing.directory, state.host_directory) != 0) return false;
        while (state.replay < listing.count) {
            const ListedEntry& listed = listing.entries[state.replay++];
            if (listed.removed) continue;
            name = listed.name;
            length = std::strlen(name);
            kind = listed.kind;
            return true;
        }
        return false;
    }
    while (os::read_directory(state.directory, entry)) {
        name = entry.name;
        if (entry.hidden) continue;  // and . and ..
        // No MS-DOS name holds one, and a path joined from it would be split
        // there again and name another file.
        if (std::strchr(name, '\\')) continue;
        length = std::strlen(name);
        if (length >= search_name_size) continue;  // no path of the program can hold it
        kind_known = state.recording;
        if (kind_known) {
            kind = os::entry_kind(state.directory, entry);
            list_entry(state, name, length, kind);
        }
        return true;
    }
    end_listing(state, true);
    return false;
}

}  // namespace

namespace detail {
SearchState search_states[search_slots];

void listing_removed(const char* host_directory, const char* leaf, bool was_directory, const char* host_path) {
    if (!listing.valid) return;
    if (std::strcmp(listing.directory, host_directory) == 0) {
        for (int i = 0; i < listing.count; ++i) {
            if (std::strcmp(listing.entries[i].name, leaf) == 0) listing.entries[i].removed = true;
        }
        listing.moved = true;
    }
    if (!was_directory) return;
    if (detail::within_directory(listing.directory, host_path, std::strlen(host_path))) listing.valid = false;
}

void listing_created(const char* host_directory) {
    if (listing.valid && std::strcmp(listing.directory, host_directory) == 0) listing.valid = false;
}
}  // namespace detail

namespace {

// Keeps the pattern's directory text when it lends by text (see SearchState).
void keep_program_directory(SearchState& state, const char* pattern, const char* directory) {
    std::size_t length = 0;  // up to the last separator
    for (std::size_t i = 0; pattern[i]; ++i) {
        if (pattern[i] == '\\' || pattern[i] == '/') length = i;
    }
    state.lends_by_text = length < sizeof state.program_directory && std::strlen(directory) == length;
    for (std::size_t i = 0; state.lends_by_text && i < length; ++i) {
        state.lends_by_text = (pattern[i] == '\\' ? '/' : pattern[i]) == directory[i];
    }
    state.program_directory_length = state.lends_by_text ? length : 0;
    std::memcpy(state.program_directory, pattern, state.program_directory_length);
    state.program_directory[state.program_directory_length] = '\0';
}

}  // namespace

Search::~Search() { find_end(*this); }

bool find_first(const char* pattern, unsigned attribute, Search& search) {
    find_end(search);
    detail::forget_facts();
    char directory[host_path_size];
    char name_pattern[host_path_size];
    if (!detail::split_path(pattern, directory, sizeof directory, name_pattern, sizeof name_pattern)) {
        return false;
    }
    SearchState* state = detail::free_slot(detail::search_states);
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

    if (!detail::resolve_directory(directory, state->host_directory, sizeof state->host_directory)) {
        return false;
    }
    keep_program_directory(*state, pattern, directory);
    state->directory = nullptr;
    state->replay = -1;
    state->recording = false;
    if (replays_listing(*state)) {
        state->replay = 0;
    } else {
        state->directory = os::open_directory(state->host_directory);
        if (!state->directory) return false;
        begin_listing(*state);
    }
    state->in_use = true;
    state->real_name[0] = '\0';
    state->upper_name = search.name;
    search.state = state;
    search.name[0] = '\0';
    return find_next(search);
}

namespace {

// Since the run moved mail out of a kept listing's directory, another program
// may have taken an entry away: a wanted one is looked at on disk, and what
// is seen there answers the lookups that follow.
bool still_listed(const SearchState& state, const char* name, EntryKind& kind) {
    if (state.replay < 0 || !listing.moved) return true;
    char path[host_path_size];
    if (!detail::join_host(state.host_directory, name, path, sizeof path)) return false;
    os::EntryFacts facts = os::path_facts(path);
    if (facts.kind == EntryKind::missing) return false;
    if (facts.known) detail::remember_facts(path, facts);
    kind = facts.kind;
    return true;
}

}  // namespace

bool find_next(Search& search) {
    SearchState* state = search.state;
    if (!state) return false;
    detail::forget_facts();  // each entry is looked at afresh
    os::DirectoryEntry entry;
    const char* name = nullptr;
    std::size_t length = 0;
    EntryKind kind = EntryKind::missing;
    bool kind_known = false;
    while (next_entry(*state, entry, name, length, kind, kind_known)) {
        if (!name_matches(*state, name, length)) continue;
        if (!still_listed(*state, name, kind)) continue;
        if (!kind_known) kind = os::entry_kind(state->directory, entry);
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
    detail::names_changed();     // its entry is lent no more
    end_listing(*state, false);  // a listing not read to its end is not kept
    os::close_directory(state->directory);
    state->directory = nullptr;
    state->in_use = false;
    search.state = nullptr;
}

}  // namespace host

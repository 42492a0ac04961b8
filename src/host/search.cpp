// MS-DOS find first / find next over a streamed host directory: nothing is
// collected before an entry is handed out.
#include <cstring>

#include "host/host_internal.h"

namespace host {

namespace {

using detail::to_upper_ascii;

// `*` matches any run and `?` one character, without regard to case.
bool wildcard_match(const char* pattern, const char* text) {
    const char* star = nullptr;
    const char* resume = nullptr;
    while (*text) {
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
bool name_matches(const SearchState& search, const char* name) {
    char base[search_name_size];
    const char* dot = std::strchr(name, '.');
    std::size_t base_length = dot ? static_cast<std::size_t>(dot - name) : std::strlen(name);
    std::memcpy(base, name, base_length);
    base[base_length] = '\0';
    if (!wildcard_match(search.base_pattern, base)) return false;
    if (!search.pattern_has_extension) return dot == nullptr;
    return wildcard_match(search.extension_pattern, dot ? dot + 1 : "");
}

}  // namespace

namespace detail {
SearchState search_states[search_slots];
}

Search::~Search() { find_end(*this); }

bool find_first(const char* pattern, unsigned attribute, Search& search) {
    find_end(search);
    detail::forget_facts();
    char directory[host_path_size];
    char name_pattern[host_path_size];
    if (!detail::split_path(pattern, directory, sizeof directory, name_pattern, sizeof name_pattern)) {
        return false;
    }
    SearchState* state = nullptr;
    for (SearchState& slot : detail::search_states) {
        if (!slot.in_use) {
            state = &slot;
            break;
        }
    }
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
    state->directory = os::open_directory(state->host_directory);
    if (!state->directory) return false;
    state->in_use = true;
    state->real_name[0] = '\0';
    state->upper_name = search.name;
    search.state = state;
    search.name[0] = '\0';
    return find_next(search);
}

bool find_next(Search& search) {
    SearchState* state = search.state;
    if (!state) return false;
    detail::forget_facts();  // each entry is looked at afresh
    os::DirectoryEntry entry;
    while (os::read_directory(state->directory, entry)) {
        const char* name = entry.name;
        if (entry.hidden) continue;  // and . and ..
        // No MS-DOS name holds one, and a path joined from it would be split
        // there again and name another file.
        if (std::strchr(name, '\\')) continue;
        std::size_t length = std::strlen(name);
        if (length >= search_name_size) continue;  // no path of the program can hold it
        if (!name_matches(*state, name)) continue;
        EntryKind kind = os::entry_kind(state->directory, entry);
        bool wanted = kind == EntryKind::file ||
                      (kind == EntryKind::directory && (state->attribute & search_files_and_directories));
        if (!wanted) continue;
        std::memcpy(state->real_name, name, length + 1);
        for (std::size_t i = 0; i <= length; ++i) search.name[i] = to_upper_ascii(name[i]);
        return true;
    }
    find_end(search);
    return false;
}

void find_end(Search& search) {
    SearchState* state = search.state;
    if (!state) return;
    os::close_directory(state->directory);
    state->directory = nullptr;
    state->in_use = false;
    search.state = nullptr;
}

}  // namespace host

// MS-DOS find first / find next over a streamed host directory: nothing is
// collected before an entry is handed out.
#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>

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
bool name_matches(const Search& search, const char* name) {
    char base[search_name_size];
    const char* dot = std::strchr(name, '.');
    std::size_t base_length = dot ? static_cast<std::size_t>(dot - name) : std::strlen(name);
    std::memcpy(base, name, base_length);
    base[base_length] = '\0';
    if (!wildcard_match(search.base_pattern, base)) return false;
    if (!search.pattern_has_extension) return dot == nullptr;
    return wildcard_match(search.extension_pattern, dot ? dot + 1 : "");
}

EntryKind kind_of(DIR* directory, const dirent* entry) {
    if (entry->d_type == DT_REG) return EntryKind::file;
    if (entry->d_type == DT_DIR) return EntryKind::directory;
    if (entry->d_type != DT_LNK && entry->d_type != DT_UNKNOWN) return EntryKind::other;
    struct stat status;  // links are followed; a dangling one is no entry
    if (fstatat(dirfd(directory), entry->d_name, &status, 0) != 0) return EntryKind::missing;
    if (S_ISREG(status.st_mode)) return EntryKind::file;
    if (S_ISDIR(status.st_mode)) return EntryKind::directory;
    return EntryKind::other;
}

}  // namespace

bool find_first(const char* pattern, unsigned attribute, Search& search) {
    find_end(search);
    char directory[host_path_size];
    char name_pattern[host_path_size];
    if (!detail::split_path(pattern, directory, sizeof directory, name_pattern, sizeof name_pattern)) {
        return false;
    }
    const char* dot = std::strchr(name_pattern, '.');
    std::size_t base_length = dot ? static_cast<std::size_t>(dot - name_pattern) : std::strlen(name_pattern);
    if (base_length >= sizeof search.base_pattern) return false;
    if (dot && std::strlen(dot + 1) >= sizeof search.extension_pattern) return false;
    std::memcpy(search.base_pattern, name_pattern, base_length);
    search.base_pattern[base_length] = '\0';
    search.pattern_has_extension = dot != nullptr;
    std::strcpy(search.extension_pattern, dot ? dot + 1 : "");
    search.attribute = attribute;

    if (!detail::resolve_directory(directory, search.host_directory, sizeof search.host_directory)) {
        return false;
    }
    DIR* handle = opendir(*search.host_directory ? search.host_directory : ".");
    if (!handle) return false;
    search.directory = handle;
    search.name[0] = '\0';
    detail::register_search(&search);
    return find_next(search);
}

bool find_next(Search& search) {
    DIR* handle = static_cast<DIR*>(search.directory);
    if (!handle) return false;
    while (dirent* entry = readdir(handle)) {
        const char* name = entry->d_name;
        if (name[0] == '.') continue;  // hidden on this host, and . and ..
        // No MS-DOS name holds one, and a path joined from it would be split
        // there again and name another file.
        if (std::strchr(name, '\\')) continue;
        std::size_t length = std::strlen(name);
        if (length >= search_name_size) continue;  // no path of the program can hold it
        if (!name_matches(search, name)) continue;
        EntryKind kind = kind_of(handle, entry);
        bool wanted = kind == EntryKind::file ||
                      (kind == EntryKind::directory && (search.attribute & search_files_and_directories));
        if (!wanted) continue;
        std::memcpy(search.real_name, name, length + 1);
        for (std::size_t i = 0; i <= length; ++i) search.name[i] = to_upper_ascii(name[i]);
        return true;
    }
    find_end(search);
    return false;
}

void find_end(Search& search) {
    if (search.directory) closedir(static_cast<DIR*>(search.directory));
    search.directory = nullptr;
    detail::unregister_search(&search);
}

}  // namespace host

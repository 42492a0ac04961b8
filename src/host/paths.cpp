// Case-insensitive lookup of MS-DOS paths on a case-sensitive host.
//
// A component is found by probing its exact, lower-case and upper-case forms,
// so a tree whose names are all one case costs a few stat calls per lookup.
// Only when those miss is the directory read, once, into a case-folded index
// that is then kept, and updated with the run's own creations and removals,
// while the run works there. A name delivered by a running search is taken
// from that search without any call at all.
#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstring>
#include <string>
#include <unordered_map>

#include "host/host_internal.h"

namespace host::detail {

char to_upper_ascii(char c) { return (c >= 'a' && c <= 'z') ? static_cast<char>(c - 'a' + 'A') : c; }
char to_lower_ascii(char c) { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c; }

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

// ---- Case-folded directory indexes ------------------------------------------

struct DirectoryIndex {
    bool used = false;
    unsigned long last_use = 0;
    std::string host_directory;
    // folded name -> name on disk; several when names differ only in case
    std::unordered_multimap<std::string, std::string> real_names;
};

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
    DIR* directory = opendir(*host_directory ? host_directory : ".");
    if (!directory) return nullptr;
    DirectoryIndex* slot = &indexes[0];
    for (DirectoryIndex& index : indexes) {
        if (!index.used) {
            slot = &index;
            break;
        }
        if (index.last_use < slot->last_use) slot = &index;
    }
    slot->used = true;
    slot->last_use = ++use_clock;
    slot->host_directory = host_directory;
    slot->real_names.clear();
    while (dirent* entry = readdir(directory)) {
        if (std::strcmp(entry->d_name, ".") == 0 || std::strcmp(entry->d_name, "..") == 0) continue;
        slot->real_names.emplace(folded(entry->d_name), entry->d_name);
    }
    closedir(directory);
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
    ResolvedDirectory* slot = &resolved_directories[0];
    for (ResolvedDirectory& entry : resolved_directories) {
        if (!entry.used) {
            slot = &entry;
            break;
        }
        if (entry.last_use < slot->last_use) slot = &entry;
    }
    slot->used = true;
    slot->last_use = ++use_clock;
    slot->program_path = program_path;
    slot->host_path = host_path;
}

bool starts_with_directory(const std::string& path, const char* directory) {
    std::size_t length = std::strlen(directory);
    return path.compare(0, length, directory) == 0 && (path.size() == length || path[length] == '/');
}

// ---- Running searches -------------------------------------------------------

constexpr int search_slots = 8;
Search* running_searches[search_slots];

bool name_from_search(const char* host_directory, const char* component, char* real_name,
                      std::size_t size) {
    for (Search* search : running_searches) {
        // An entry the run has removed is lent no more.
        if (search && search->real_name[0] && std::strcmp(search->host_directory, host_directory) == 0 &&
            folded(component) == search->name) {
            return copy_text(search->real_name, real_name, size);
        }
    }
    return false;
}

// ---- Components -------------------------------------------------------------

bool exists(const char* host_directory, const char* name) {
    char path[host_path_size];
    if (!join_host(host_directory, name, path, sizeof path)) return false;
    struct stat status;
    return stat(path, &status) == 0;
}

// Tries the exact, lower-case and upper-case spellings of `component`.
bool probe_spellings(const char* host_directory, const char* component, char* real_name, std::size_t size) {
    char lower[search_name_size * 4];
    char upper[sizeof lower];
    if (!copy_text(component, lower, sizeof lower) || !copy_text(component, upper, sizeof upper)) return false;
    for (char* c = lower; *c; ++c) *c = to_lower_ascii(*c);
    for (char* c = upper; *c; ++c) *c = to_upper_ascii(*c);
    const char* probes[] = {component, lower, upper};
    for (int i = 0; i < 3; ++i) {
        bool tried = false;
        for (int j = 0; j < i; ++j) tried = tried || std::strcmp(probes[i], probes[j]) == 0;
        if (!tried && exists(host_directory, probes[i])) return copy_text(probes[i], real_name, size);
    }
    return false;
}

// Finds the real name of `component` in an existing host directory.
Lookup find_component(const char* host_directory, const char* component, char* real_name,
                      std::size_t size) {
    if (std::strcmp(component, ".") == 0 || std::strcmp(component, "..") == 0) {
        return copy_text(component, real_name, size) ? Lookup::found : Lookup::unreachable;
    }
    if (name_from_search(host_directory, component, real_name, size)) return Lookup::found;

    DirectoryIndex* index = find_index(host_directory);
    if (!index) {
        if (probe_spellings(host_directory, component, real_name, size)) return Lookup::found;
        index = build_index(host_directory);
        if (!index) return Lookup::absent;
    }
    const std::string* hit = indexed_name(*index, component);
    if (!hit) return Lookup::absent;
    return copy_text(hit->c_str(), real_name, size) ? Lookup::found : Lookup::unreachable;
}

}  // namespace

bool join_host(const char* directory, const char* name, char* out, std::size_t size) {
    std::size_t directory_length = std::strlen(directory);
    std::size_t name_length = std::strlen(name);
    bool separator = directory_length > 0 && directory[directory_length - 1] != '/';
    std::size_t length = directory_length + (separator ? 1 : 0) + name_length;
    if (length >= size) return false;
    std::memcpy(out, directory, directory_length);
    if (separator) out[directory_length] = '/';
    std::memcpy(out + directory_length + (separator ? 1 : 0), name, name_length + 1);
    return true;
}

bool split_path(const char* path, char* directory, std::size_t directory_size, char* leaf,
                std::size_t leaf_size) {
    char normal[host_path_size];
    std::size_t length = 0;
    for (const char* c = path; *c; ++c) {
        char ch = (*c == '\\') ? '/' : *c;
        if (ch == '/' && length > 0 && normal[length - 1] == '/') continue;
        if (length + 1 >= sizeof normal) return false;
        normal[length++] = ch;
    }
    while (length > 1 && normal[length - 1] == '/') --length;
    normal[length] = '\0';
    if (length == 0) return false;

    char* last = std::strrchr(normal, '/');
    if (!last) {
        if (directory_size < 1) return false;
        directory[0] = '\0';
        return copy_text(normal, leaf, leaf_size);
    }
    if (last == normal) {
        if (!copy_text("/", directory, directory_size)) return false;
    } else {
        *last = '\0';
        if (!copy_text(normal, directory, directory_size)) return false;
    }
    return copy_text(last[1] ? last + 1 : "/", leaf, leaf_size);
}

bool resolve_directory(const char* path, char* host_path, std::size_t size) {
    if (*path == '\0') return copy_text("", host_path, size);
    char parent[host_path_size];
    char leaf[host_path_size];
    if (!split_path(path, parent, sizeof parent, leaf, sizeof leaf)) return false;
    if (std::strcmp(leaf, "/") == 0) return copy_text("/", host_path, size);

    char host_parent[host_path_size];
    if (!resolve_directory(parent, host_parent, sizeof host_parent)) return false;
    char real_name[host_path_size];
    // A running search's entry comes before what was resolved earlier: two
    // directories whose names differ only in case are each reached in turn.
    if (name_from_search(host_parent, leaf, real_name, sizeof real_name)) {
        return join_host(host_parent, real_name, host_path, size);
    }
    if (const ResolvedDirectory* known = find_resolved(path)) {
        return copy_text(known->host_path.c_str(), host_path, size);
    }
    if (find_component(host_parent, leaf, real_name, sizeof real_name) != Lookup::found) return false;
    if (!join_host(host_parent, real_name, host_path, size)) return false;
    remember_resolved(path, host_path);
    return true;
}

Lookup resolve(const char* path, char* host_path, std::size_t size) {
    // A trailing separator names a directory: it stays on the host path, so
    // that no file is found, opened or made by dropping it.
    std::size_t path_length = std::strlen(path);
    bool names_directory = path_length > 1 && (path[path_length - 1] == '/' || path[path_length - 1] == '\\');
    char directory[host_path_size];
    char leaf[host_path_size];
    if (!split_path(path, directory, sizeof directory, leaf, sizeof leaf)) return Lookup::unreachable;
    if (std::strcmp(leaf, "/") == 0) {
        return copy_text("/", host_path, size) ? Lookup::found : Lookup::unreachable;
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
    if (names_directory && host_path[host_length - 1] != '/') {
        if (host_length + 1 >= size) return Lookup::unreachable;
        host_path[host_length] = '/';
        host_path[host_length + 1] = '\0';
    }
    return result;
}

void note_created(const char* host_path) {
    char directory[host_path_size];
    char leaf[host_path_size];
    if (!split_path(host_path, directory, sizeof directory, leaf, sizeof leaf)) return;
    if (DirectoryIndex* index = find_index(directory)) {
        const std::string* known = indexed_name(*index, leaf);
        if (!known || *known != leaf) index->real_names.emplace(folded(leaf), leaf);
    }
}

void note_removed(const char* host_path, bool was_directory) {
    char directory[host_path_size];
    char leaf[host_path_size];
    if (!split_path(host_path, directory, sizeof directory, leaf, sizeof leaf)) return;
    if (DirectoryIndex* index = find_index(directory)) {
        auto range = index->real_names.equal_range(folded(leaf));
        for (auto hit = range.first; hit != range.second; ++hit) {
            if (hit->second == leaf) {
                index->real_names.erase(hit);
                break;
            }
        }
    }
    for (Search* search : running_searches) {
        if (search && std::strcmp(search->host_directory, directory) == 0 && std::strcmp(search->real_name, leaf) == 0) {
            search->real_name[0] = '\0';
        }
    }
    if (!was_directory) return;
    for (DirectoryIndex& index : indexes) {
        if (index.used && starts_with_directory(index.host_directory, host_path)) index.used = false;
    }
    for (ResolvedDirectory& entry : resolved_directories) {
        if (entry.used && starts_with_directory(entry.host_path, host_path)) entry.used = false;
    }
}

void register_search(Search* search) {
    for (Search*& slot : running_searches) {
        if (slot == search) return;
    }
    for (Search*& slot : running_searches) {
        if (!slot) {
            slot = search;
            return;
        }
    }
}

void unregister_search(Search* search) {
    for (Search*& slot : running_searches) {
        if (slot == search) slot = nullptr;
    }
}

}  // namespace host::detail

namespace host {

using detail::Lookup;

EntryStatus entry_status(const char* path) {
    char host_path[host_path_size];
    if (detail::resolve(path, host_path, sizeof host_path) != Lookup::found) return {EntryKind::missing, 0};
    struct stat status;
    if (stat(host_path, &status) != 0) return {EntryKind::missing, 0};
    if (S_ISREG(status.st_mode)) return {EntryKind::file, static_cast<long long>(status.st_size)};
    if (S_ISDIR(status.st_mode)) return {EntryKind::directory, 0};
    return {EntryKind::other, 0};
}

bool same_file(const char* path, const char* other_path) {
    char host_path[host_path_size];
    char other_host_path[host_path_size];
    if (detail::resolve(path, host_path, sizeof host_path) != Lookup::found) return false;
    if (detail::resolve(other_path, other_host_path, sizeof other_host_path) != Lookup::found) return false;
    struct stat status;
    struct stat other_status;
    if (stat(host_path, &status) != 0 || stat(other_host_path, &other_status) != 0) return false;
    return status.st_dev == other_status.st_dev && status.st_ino == other_status.st_ino;
}

bool delete_file(const char* path) {
    char host_path[host_path_size];
    if (detail::resolve(path, host_path, sizeof host_path) != Lookup::found) return false;
    if (unlink(host_path) != 0) return false;  // refuses directories by itself
    detail::note_removed(host_path, false);
    return true;
}

bool remove_directory(const char* path) {
    char host_path[host_path_size];
    if (detail::resolve(path, host_path, sizeof host_path) != Lookup::found) return false;
    if (rmdir(host_path) != 0) return false;
    detail::note_removed(host_path, true);
    return true;
}

}  // namespace host

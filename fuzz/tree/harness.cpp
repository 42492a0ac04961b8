// Fuzzing harness: the input describes a whole node (configuration, outbound
// directories, point files, boss files, odd names, FIFOs and links), and
// ravlo runs on it for real. Beside the run checks every mail rule is
// checked: nothing outside the tree changed, and every point file that is
// gone has its content in its boss file.
//   tree_harness INPUT
//
// The input is a list of sections. A section begins with a line that starts
// with '@' (at the start of the input or after a LF); the bytes up to the LF
// before the next such line are its body.
//   @c                  SQUISH.CFG is the body (lines naming paths outside
//                       the tree are left out)
//   @f PATH             a file with the body as its content
//   @d PATH             a directory
//   @s PATH TARGET      a symbolic link to TARGET
//   @h PATH TARGET      a hard link to the file TARGET
//   @p PATH             a FIFO
// PATH and TARGET are relative to the tree; any byte but '/', NUL and blanks
// goes in a name, '\' included.
#include <dirent.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <map>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "../support.h"

using namespace ravlo_fuzz;

namespace {

constexpr std::size_t longest_path = 160;
constexpr int deepest_path = 6;

// ---- Building the tree ---------------------------------------------------------

// The path's names, or none when it is unusable (empty, too long, too deep,
// or climbing with "..").
std::vector<std::string> names_of(const std::string& path) {
    std::vector<std::string> names;
    if (path.empty() || path.size() > longest_path) return {};
    std::size_t start = 0;
    while (start <= path.size()) {
        std::size_t slash = path.find('/', start);
        if (slash == std::string::npos) slash = path.size();
        std::string name = path.substr(start, slash - start);
        if (name == "..") return {};
        if (!name.empty() && name != ".") names.push_back(name);
        start = slash + 1;
    }
    if (names.size() > static_cast<std::size_t>(deepest_path)) return {};
    return names;
}

std::string joined(const std::vector<std::string>& names, std::size_t count) {
    std::string path;
    for (std::size_t i = 0; i < count; ++i) path += (i ? "/" : "") + names[i];
    return path;
}

// Makes the directories up to the last name, never through a link, so that a
// link's "../" climbs exactly to the tree's root and no further.
bool make_parents(const std::string& root, const std::vector<std::string>& names) {
    for (std::size_t count = 1; count < names.size(); ++count) {
        std::string path = root + "/" + joined(names, count);
        struct stat status;
        if (lstat(path.c_str(), &status) == 0) {
            if (!S_ISDIR(status.st_mode)) return false;
        } else if (mkdir(path.c_str(), 0755) != 0) {
            return false;
        }
    }
    return true;
}

bool has_blank(const std::string& text) { return text.find_first_of(" \t\r\v\f") != std::string::npos; }

// A configuration line that could lead the run outside the tree: a word that
// starts at the root, or any "..".
bool leaves_tree(const std::string& line) {
    if (line.find("..") != std::string::npos) return true;
    bool word_start = true;
    for (char c : line) {
        bool blank = c == ' ' || c == '\t' || c == '\r' || c == '\v' || c == '\f';
        if (word_start && (c == '/' || c == '\\')) return true;
        word_start = blank;
    }
    return false;
}

std::string configuration(const std::string& body) {
    std::string kept;
    std::size_t start = 0;
    while (start < body.size()) {
        std::size_t end = body.find('\n', start);
        end = end == std::string::npos ? body.size() : end + 1;
        std::string line = body.substr(start, end - start);
        if (!leaves_tree(line)) kept += line;
        start = end;
    }
    return kept;
}

void build_section(const std::string& root, const std::string& header, const std::string& body) {
    if (header.size() < 2) return;
    char kind = header[1];
    // What cannot be made as the input says (a name taken, a link that leads
    // nowhere) is left out: the input chose an impossible node.
    struct stat status;
    if (kind == 'c') {
        if (lstat((root + "/SQUISH.CFG").c_str(), &status) != 0) write_file(root + "/SQUISH.CFG", configuration(body));
        return;
    }
    std::string words = header.size() > 3 ? header.substr(3) : "";
    std::string path_text = words.substr(0, words.find(' '));
    std::string target_text = words.find(' ') == std::string::npos ? "" : words.substr(words.find(' ') + 1);
    if (has_blank(path_text) || has_blank(target_text)) return;
    std::vector<std::string> names = names_of(path_text);
    if (names.empty() || !make_parents(root, names)) return;
    std::string path = root + "/" + joined(names, names.size());
    std::vector<std::string> target = names_of(target_text);
    switch (kind) {
        case 'f':
            if (lstat(path.c_str(), &status) != 0) write_file(path, body);
            break;
        case 'd':
            mkdir(path.c_str(), 0755);
            break;
        case 's': {
            if (target.empty()) break;
            std::string climb;
            for (std::size_t i = 1; i < names.size(); ++i) climb += "../";
            symlink((climb + joined(target, target.size())).c_str(), path.c_str());
            break;
        }
        case 'h':
            if (!target.empty()) link((root + "/" + joined(target, target.size())).c_str(), path.c_str());
            break;
        case 'p':
            mkfifo(path.c_str(), 0644);
            break;
        default:
            break;
    }
}

void build_tree(const std::string& root, const std::string& input) {
    mkdir(root.c_str(), 0755);
    std::size_t start = 0;
    if (input.compare(0, 1, "@") != 0) {
        std::size_t next = input.find("\n@");
        start = next == std::string::npos ? input.size() : next + 1;
    }
    while (start < input.size()) {
        std::size_t header_end = input.find('\n', start);
        if (header_end == std::string::npos) header_end = input.size();
        std::size_t next = input.find("\n@", header_end);
        std::size_t body_start = header_end < input.size() ? header_end + 1 : header_end;
        std::size_t body_end = next == std::string::npos ? input.size() : next;
        if (body_end < body_start) body_end = body_start;
        build_section(root, input.substr(start, header_end - start), input.substr(body_start, body_end - body_start));
        start = next == std::string::npos ? input.size() : next + 1;
    }
}

// ---- What the run must keep ------------------------------------------------------

std::string upper(std::string text) {
    for (char& c : text) c = static_cast<char>(c >= 'a' && c <= 'z' ? c - 'a' + 'A' : c);
    return text;
}

bool ends_with(const std::string& text, const std::string& end) {
    return text.size() >= end.size() && text.compare(text.size() - end.size(), end.size(), end) == 0;
}

int hex_digit(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    return -1;
}

// The boss node named by a point directory, read as the scan reads it.
bool boss_node(const std::string& name, unsigned& net, unsigned& node) {
    std::size_t at = 0;
    int digits[2] = {0, 0};
    unsigned values[2] = {0, 0};
    for (int part = 0; part < 2; ++part) {
        while (digits[part] < 4 && at < name.size() && hex_digit(name[at]) >= 0) {
            values[part] = values[part] * 16 + static_cast<unsigned>(hex_digit(name[at++]));
            ++digits[part];
        }
    }
    net = values[0];
    node = values[1];
    return digits[0] > 0 && digits[1] > 0;
}

std::vector<std::string> entries(const std::string& directory) {
    std::vector<std::string> names;
    if (DIR* handle = opendir(directory.c_str())) {
        while (dirent* entry = readdir(handle)) {
            if (entry->d_name[0] != '.') names.push_back(entry->d_name);
        }
        closedir(handle);
    }
    return names;
}

struct Boss {
    std::string directory;  // the zone outbound directory that holds the point directory
    std::string name;       // NNNNnnnn, the extension comes with the kind
};

struct PointFile {
    std::string path;  // the entry's own path, its directories' links resolved
    std::string content;
    bool packet;
    std::vector<Boss> bosses;  // every boss node the point directory can stand for
    bool is_its_boss_file;     // the same file as every boss file it could go to
};

using Identity = std::pair<dev_t, ino_t>;

// The boss files that the boss node has in the directory, in any letter case;
// a FIFO is none.
std::vector<std::string> boss_files(const Boss& boss, bool packet) {
    std::vector<std::string> paths;
    std::string boss_name = boss.name + (packet ? ".CUT" : ".CLO");
    for (const std::string& name : entries(boss.directory)) {
        std::string path = boss.directory + "/" + name;
        struct stat status;
        if (upper(name) == boss_name && stat(path.c_str(), &status) == 0 && S_ISREG(status.st_mode)) {
            paths.push_back(path);
        }
    }
    return paths;
}

bool same_file(const struct stat& status, const std::string& path) {
    struct stat other;
    return stat(path.c_str(), &other) == 0 && other.st_dev == status.st_dev && other.st_ino == status.st_ino;
}

// A point file linked to its boss file must never be copied into it.
bool is_its_boss_file(const struct stat& status, const std::vector<Boss>& bosses, bool packet) {
    for (const Boss& boss : bosses) {
        std::vector<std::string> paths = boss_files(boss, packet);
        if (paths.empty()) return false;
        for (const std::string& path : paths) {
            if (!same_file(status, path)) return false;
        }
    }
    return !bosses.empty();
}

// Every point file that a run could move, with the boss files it could go
// to: point directories are found wherever links lead inside the tree.
std::vector<PointFile> point_files(const std::string& root) {
    std::map<Identity, std::vector<Boss>> bosses_of;
    std::map<Identity, std::string> point_directories;
    std::set<Identity> seen;
    std::vector<std::string> queue = {root};
    struct stat status;
    if (stat(root.c_str(), &status) == 0) seen.insert({status.st_dev, status.st_ino});
    for (std::size_t at = 0; at < queue.size(); ++at) {
        std::string directory = queue[at];
        for (const std::string& name : entries(directory)) {
            std::string path = directory + "/" + name;
            if (stat(path.c_str(), &status) != 0 || !S_ISDIR(status.st_mode)) continue;
            Identity identity{status.st_dev, status.st_ino};
            unsigned net;
            unsigned node;
            if (ends_with(upper(name), ".PNT") && boss_node(name, net, node)) {
                char boss_name[16];
                std::snprintf(boss_name, sizeof boss_name, "%04X%04X", net & 0xFFFF, node & 0xFFFF);
                bosses_of[identity].push_back({directory, boss_name});
                point_directories.emplace(identity, path);
            }
            if (seen.insert(identity).second) queue.push_back(path);
        }
    }
    std::vector<PointFile> files;
    for (const auto& [identity, directory] : point_directories) {
        for (const std::string& name : entries(directory)) {
            std::string path = directory + "/" + name;
            std::string extension =
                upper(name.substr(name.find('.') == std::string::npos ? name.size() : name.find('.')));
            if (extension != ".CUT" && extension != ".CLO") continue;
            if (stat(path.c_str(), &status) != 0 || !S_ISREG(status.st_mode)) continue;
            char* real_directory = realpath(directory.c_str(), nullptr);
            if (!real_directory) continue;
            bool packet = extension == ".CUT";
            files.push_back({std::string(real_directory) + "/" + name, read_file(path), packet, bosses_of[identity],
                             is_its_boss_file(status, bosses_of[identity], packet)});
            std::free(real_directory);
        }
    }
    return files;
}

// The messages of a point packet: what a boss packet holds of it wherever it
// went, the end of packet aside, which the next append replaces.
std::string messages(const std::string& packet) {
    return packet.size() > 60 ? packet.substr(58, packet.size() - 60) : "";
}

// The lines of a flow file as text mode appends them: CR dropped and the byte
// after it taken as it is, 0x1A ending the text, every LF written as CR LF,
// and a last line given its line end.
std::string appended_lines(const std::string& flow) {
    std::string text;
    for (std::size_t i = 0; i < flow.size(); ++i) {
        char byte = flow[i];
        if (byte == '\r') {
            if (++i == flow.size()) break;
            byte = flow[i];
        }
        if (byte == '\x1A') break;
        if (byte == '\n') text += '\r';
        text += byte;
    }
    if (!text.empty() && text.back() != '\n') text += "\r\n";
    return text;
}

// Every entry below the directory, not following links: path -> is a directory.
void entries_below(const std::string& directory, std::map<std::string, bool>& found) {
    for (const std::string& name : entries(directory)) {
        std::string path = directory + "/" + name;
        struct stat status;
        if (lstat(path.c_str(), &status) != 0) continue;
        found[path] = S_ISDIR(status.st_mode);
        if (S_ISDIR(status.st_mode)) entries_below(path, found);
    }
}

bool in_a_boss_file(const PointFile& point) {
    std::string wanted = point.packet ? messages(point.content) : appended_lines(point.content);
    for (const Boss& boss : point.bosses) {
        for (const std::string& path : boss_files(boss, point.packet)) {
            if (read_file(path).find(wanted) != std::string::npos) return true;
        }
    }
    return false;
}

}  // namespace

int main(int argc, char** argv) {
    if (argc != 2) fail("usage: tree_harness INPUT");
    Workspace workspace;
    const std::string tree = workspace.root() + "/tree";
    // Mail beyond the tree, for a name or a link that leads out of it.
    make_file(workspace.root(), "outside/out/00010002.PNT/00000001.CUT",
              std::string(58, 'P') + "outside" + std::string(2, '\0'));
    make_file(workspace.root(), "outside/out/00010002.cut", std::string(58, 'B') + std::string(2, '\0'));
    build_tree(tree, read_file(argv[1]));

    const std::string outside_before = listing(workspace.root() + "/outside");
    const std::vector<PointFile> points = point_files(tree);
    char* real_tree = realpath(tree.c_str(), nullptr);
    if (!real_tree) fail("no tree");
    std::map<std::string, bool> before;
    entries_below(real_tree, before);
    run_ravlo_checked(tree, {"-lravlo.log"});

    if (listing(workspace.root() + "/outside") != outside_before) fail("a file outside the tree changed");
    if (entries(workspace.root()).size() != 2) fail("an entry appeared beside the tree");
    std::map<std::string, bool> after;
    entries_below(real_tree, after);
    std::free(real_tree);
    for (const auto& [path, is_directory] : before) {
        if (after.count(path)) continue;
        // Only emptied point directories are removed, only point files deleted.
        if (is_directory) {
            if (!ends_with(upper(path), ".PNT")) fail("a directory that is no point directory was removed: " + path);
            continue;
        }
        const PointFile* point = nullptr;
        for (const PointFile& candidate : points) {
            if (candidate.path == path) point = &candidate;
        }
        if (!point) fail("a file that is no point file was deleted: " + path);
        if (point->is_its_boss_file) fail("a point file was copied into itself: " + path);
        if (!in_a_boss_file(*point)) fail("deleted point file not in its boss file: " + path);
    }
    return 0;
}

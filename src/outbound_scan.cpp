// Walks the zone outbound directories and hands each point directory in them
// to the remapping passes, walks each pass's point files, then removes point
// directories left empty.
#include <cstring>

#include "ravlo.h"

namespace {

host::Search zone_search;
host::Search point_directory_search;
host::Search point_file_search;  // the passes' search
host::Search emptiness_search;

// The configuration's name is not needed once it is read, so its buffer holds
// the scan's search patterns; a pattern is needed only to start its search.
char (&scan_pattern)[text_size] = config_path;

// Zones and nets are written as 16-bit hexadecimal, as they were read.
unsigned hex16(std::int16_t value) { return static_cast<std::uint16_t>(value); }

bool equals_sq(const char* extension) {
    return (extension[0] == 'S' || extension[0] == 's') && (extension[1] == 'Q' || extension[1] == 'q') &&
           extension[2] == '\0';
}

// The configured path is shown as written, byte for byte.
void announce_outbound() {
    host::console_write_verbatim("Scanning outbound: ");
    host::console_write_verbatim(current_outbound);
    host::console_write_verbatim("\n");
}

// The zone's point directories are listed before its record is looked for:
// the one read of a large outbound then serves the lookups too. No entry is
// handed out before the repair is done, so that it finds its point directory
// by the name the record gives, never by a case twin the search is at.
void scan_zone(const char* pattern) {
    bool listed = host::find_prepare(pattern, host::search_files_and_directories, point_directory_search);
    if (enter_zone_directory() && listed) {
        for (bool found = host::find_next(point_directory_search); found;
             found = host::find_next(point_directory_search)) {
            process_point_directory(point_directory_search.name);
        }
    }
    host::find_end(point_directory_search);
    leave_zone_directory();
}

// The main outbound path without a trailing separator, so that ".*" and
// ".%03x" go right behind its last component.
void main_outbound_path(char* path) {
    assign_text(path, outbound_table[0].path);
    std::size_t length = std::strlen(path);
    while (length > 0 && (path[length - 1] == '\\' || path[length - 1] == '/')) path[--length] = '\0';
}

void scan_zone_directories() {
    char main_path[text_size];
    main_outbound_path(main_path);
    if (main_path[0] == '\0') {
        // Never search ".*" in the current directory.
        host::error_about(nullptr, config_path, "the first Outbound statement names no directory");
        return;
    }
    // A misspelt or relative path finds nothing, and the run would say only
    // "Nothing to do".
    host::EntryStatus main_status = host::entry_status(main_path);
    if (main_status.kind != host::EntryKind::directory) {
        host::error_about("main outbound", main_path,
                          main_status.kind == host::EntryKind::missing ? host::missing_reason() : "Not a directory");
    }

    format_text(scan_pattern, "%s.*", main_path);
    for (bool found = host::find_first(scan_pattern, host::search_files_and_directories, zone_search); found;
         found = host::find_next(zone_search)) {
        const char* dot = std::strchr(zone_search.name, '.');
        if (!dot) {
            assign_text(current_outbound, main_path);
            current_zone = default_zone;
            announce_outbound();
        } else {
            const char* extension = dot + 1;
            if (equals_sq(extension)) continue;
            int digits;
            std::uint32_t zone = read_hex(extension, 1 << 30, digits);
            if (digits == 0) continue;  // no zone number: not a zone outbound directory
            current_zone = static_cast<std::int16_t>(zone & 0xFFFF);
            format_text(current_outbound, "%s.%03x", main_path, hex16(current_zone));
            announce_outbound();
        }
        format_text(scan_pattern, "%s\\*.PNT", current_outbound);
        scan_zone(scan_pattern);
    }
}

void scan_further_outbounds(std::int16_t outbound_count) {
    for (int row = 1; row < outbound_count; ++row) {
        format_text(current_outbound, "%s.%03x", outbound_table[row].path, hex16(outbound_table[row].zone));
        current_zone = outbound_table[row].zone;
        announce_outbound();
        join_path(scan_pattern, current_outbound, "*.PNT");
        scan_zone(scan_pattern);
    }
}

// A point directory of one of the node's own addresses holds the mail its
// points collect in their own sessions: remapped, it would go to the node
// itself, which no mailer sends anywhere.
bool own_boss_node(std::int16_t net, std::int16_t node) {
    for (int row = 0; row < own_node_count; ++row) {
        const NodeAddress& own = own_node_table[row];
        if (own.zone == current_zone && own.net == net && own.node == node) return true;
    }
    return false;
}

void remove_if_empty(const char* point_directory) {
    char pattern[text_size];
    point_file_pattern(pattern, point_directory, "*");
    if (host::find_first(pattern, host::search_files, emptiness_search)) {
        host::find_end(emptiness_search);
    } else if (host::remove_directory(point_directory) ||
               // Hidden, the temporary of a flag a killed run was raising keeps it from being empty.
               (host::clear_left_temporaries(point_directory) && host::remove_directory(point_directory))) {
        point_directory_removed();
        assign_text(log_text, "Removed empty point directory\n");
        if (log_file_name[0] != '\0') write_log(':', log_text);
    }
}

}  // namespace

void scan_outbound(std::int16_t outbound_count) {
    // The configuration's name is still in its buffer: no pattern was built yet.
    if (outbound_count < 1) {
        host::error_about(nullptr, config_path, "no Outbound statement");
        return;
    }
    scan_zone_directories();
    scan_further_outbounds(outbound_count);
}

void process_point_directory(const char* name) {
    int net_digits;
    int node_digits;
    std::uint32_t net = read_hex(name, 4, net_digits);
    std::uint32_t node = read_hex(name + net_digits, 4, node_digits);
    if (net_digits == 0 || node_digits == 0) return;  // not named after a boss node
    std::int16_t boss_net = static_cast<std::int16_t>(net);
    std::int16_t boss_node = static_cast<std::int16_t>(node);
    if (own_boss_node(boss_net, boss_node)) return;  // left as it is, without a line
    stop_if_requested();

    char point_directory[text_size];
    join_path(point_directory, current_outbound, name);
    // A busy node's point directory is left as a whole, for the next run.
    if (boss_node_free(point_directory, name, boss_net, boss_node) &&
        remap_crash_packets(point_directory, boss_net, boss_node) &&
        remap_flow_files(point_directory, boss_net, boss_node)) {
        finish_node_steps();  // its last point flag goes, so that the directory can be empty
        remove_if_empty(point_directory);
    }
    release_boss_node();
    host::console_write("\n");
}

namespace {

// "Remapping %s %d:%d/%d.%d %s %d:%d/%d\n" of the kind's words and the
// addresses, into log_text; built by hand, since it is made for every file.
void remap_line(const PointFileKind& kind, std::int16_t net, std::int16_t node, std::int16_t point) {
    TextBuild build = start_text(log_text, sizeof log_text);
    put_text(build, "Remapping ");
    put_text(build, kind.what);
    put_char(build, ' ');
    const std::int16_t point_address[] = {current_zone, net, node, point};
    const char* const point_separators[] = {":", "/", ".", " "};
    for (int i = 0; i < 4; ++i) {
        put_decimal(build, point_address[i]);
        put_text(build, point_separators[i]);
    }
    put_text(build, kind.arrow);
    put_char(build, ' ');
    const std::int16_t boss_address[] = {current_zone, net, node};
    const char* const boss_separators[] = {":", "/", "\n"};
    for (int i = 0; i < 3; ++i) {
        put_decimal(build, boss_address[i]);
        put_text(build, boss_separators[i]);
    }
    if (!build.fits) fatal_stop(messages::path_too_long);
}

}  // namespace

bool remap_point_files(const char* point_directory, std::int16_t net, std::int16_t node, const PointFileKind& kind) {
    char pattern[text_size];
    point_file_pattern(pattern, point_directory, kind.extension);
    for (bool found = host::find_first(pattern, host::search_files, point_file_search); found;
         found = host::find_next(point_file_search)) {
        stop_if_requested();
        // The flag goes up before the node's first line, so that a node a
        // mailer took in the meantime shows only as busy.
        if (!test_mode && !claim_boss_node()) {
            host::find_end(point_file_search);
            return false;
        }
        std::int16_t point = point_number(point_file_search.name);
        // A point file whose point another program holds waits for the next run.
        if (!claim_point(point_directory, point_file_search.name, point)) {
            if (!point_directory_refused()) continue;
            host::find_end(point_file_search);
            return false;
        }
        // Built in test mode too, so that it never promises a move that a
        // real run would refuse. A path too long stops the run once the file
        // is announced. The point directory never ends with a separator.
        char boss_path[text_size] = "";
        char point_path[text_size] = "";
        TextBuild build = start_text(point_path, sizeof point_path);
        put_text(build, point_directory);
        put_char(build, '\\');
        put_text(build, point_file_search.name);
        host::Stream* point_file = nullptr;
        if (build.fits) {
            // Moved or sent by another program since the search found it: passed over.
            point_file = host::open_stream(point_path, host::OpenMode::read);
            if (!point_file) {
                host::EntryKind gone = host::entry_status_now(point_path).kind;
                if (gone == host::EntryKind::failed) stop_on_failed_look(point_path);
                if (gone == host::EntryKind::missing) {
                    release_point();
                    continue;
                }
                if (!test_mode) {
                    release_point();
                    refuse_point_directory(point_directory, "holds a point file that cannot be opened");
                    host::find_end(point_file_search);
                    return false;
                }
            }
            if (point_file && !test_mode) {
                host::Found found = host::stream_lasting_identity(point_file, claims.claimed_point_file);
                if (found != host::Found::found) stop_on_failed_look(point_path);
            }
        }
        remap_line(kind, net, node, point);
        announce_remap(log_text);
        boss_file_path(boss_path, net, node, kind.extension);
        if (!build.fits) fatal_stop(messages::path_too_long);
        // A linked point file would be copied into itself, without end. A
        // real run compares the two files once both are open (boss_check_point).
        if (test_mode && host::same_file(point_path, boss_path)) fatal_stop(messages::point_file_is_boss_file);
        // A point file left in place for an error, or one that changed, is not counted.
        bool moved = test_mode || kind.move(boss_path, point_file, point_path, net, node);
        if (test_mode && point_file) host::close_stream(point_file);
        release_point();
        if (moved) ++*kind.count;
    }
    return true;
}

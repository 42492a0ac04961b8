// Busy flags: raised before Ravlo changes a node's or a point's files,
// checked before a point file goes, lowered once the record no longer needs
// them. Their rules and the record's states are on the design page at the
// head of undo_record.cpp.
#include <cstdio>
#include <cstring>

#include "ravlo.h"

Claims claims;

namespace {

using messages::create_flag_failed;
using messages::delete_flag_failed;
using messages::delete_record_failed;
constexpr const char* record_failed = messages::write_record_failed;

char note_text[4 * text_size];

// An age rule never takes a flag touched this often: binkd's is hours, and
// it touches its own flags once a minute. A clock read costs no call.
constexpr long long touch_seconds = 5;
long long node_flag_touched = 0;

void keep_node_flag_fresh() {
    long long now = host::clock_seconds();
    if (now - node_flag_touched < touch_seconds) return;
    host::touch_held(claims.node_flag);
    node_flag_touched = now;
}

// The busy line, and the flag's age once it is old.
void announce_busy() {
    announce_note("Bossnode %d:%d/%d busy - point mail left for the next run%s\n", claims.net, claims.node, "");
    report_old_flag(claims.node_flag_path, claims.net, claims.node, false, 0);
}

std::size_t our_flag_text(char* text, std::size_t size) {
    flag_text(text, size, host::current_process_id(), host::run_token());
    return std::strlen(text);
}

// A point flag is a second name of the node's flag where the file system
// makes one: the same run's content, already synced, in one call. Elsewhere
// it is placed whole.
host::Placed raise_point_flag(const char* path) {
    host::Placed placed = host::Placed::refused;
    claims.point_flag.linked = false;
    if (!claims.links_refused) {
        placed = host::link_held(claims.node_flag, path, claims.point_flag.held);
        // The node flag's name is gone: another program has taken the node.
        if (placed == host::Placed::lost) fatal_stop(messages::claims_lost);
        claims.links_refused = placed == host::Placed::refused;
        claims.point_flag.linked = placed == host::Placed::placed;
    }
    if (placed == host::Placed::refused) {
        char text[160];
        std::size_t size = our_flag_text(text, sizeof text);
        placed = host::place_file(path, text, size, claims.point_flag.held);
    }
    check_refused(placed, path);
    return placed;
}

// Its directory is synced once for all its point flags, before the node's flag goes.
bool lower_flag_of_point(PointFlag& flag) {
    if (flag.held) assign_text(claims.lowered_point_flag, flag.path);
    return lower_flag(flag.held, false);
}

bool lower_point_flag() {
    claims.point_flag_guards_step = false;
    return lower_flag_of_point(claims.point_flag);
}

// Once the record's step block names no step of its point.
bool lower_guarding_flag() { return lower_flag_of_point(claims.guarding_flag); }

// The step block says "no step" durably before any flag that guards the
// step's files goes: once a flag is down, the mailer and the tracker may
// change those files, and the step must no longer be judged by them.
bool clear_step() {
    if (claims.step_recorded) {
        if (!write_step_none(claims.record)) return false;
        claims.step_recorded = false;
        claims.point_flag_guards_step = false;
    }
    return lower_guarding_flag();
}

// The point flags' removal is durable before the node's flag goes: once the
// record names another node, a point flag back after a power loss would hold
// its point for good. One sync for a point directory that stays.
bool point_flags_lowered_for_good() {
    if (!claims.lowered_point_flag[0]) return true;
    bool synced = host::sync_parent_directory(claims.lowered_point_flag);
    claims.lowered_point_flag[0] = '\0';
    return synced;
}

// The point's own flag in the point directory: 0000pppp.bsy.
void point_flag_path(char* target, const char* point_directory, std::int16_t point) {
    char name[16];
    TextBuild build = start_text(name, sizeof name);
    put_hex(build, static_cast<std::uint16_t>(point), 8, true);
    put_text(build, ".BSY");
    join_path(target, point_directory, name);
}

}  // namespace

// Another program's flag that has stood for hours is reported, never
// removed: only the sysop can tell whether its program still runs.
void report_old_flag(const char* path, std::int16_t net, std::int16_t node, bool of_point, std::int16_t point) {
    long long age = host::age_seconds(path);
    if (age < old_record_seconds) return;
    char address[40];
    int length = std::snprintf(address, sizeof address, "%d:%d/%d", current_zone, net, node);
    if (of_point && length > 0) std::snprintf(address + length, sizeof address - length, ".%d", point);
    std::snprintf(note_text, sizeof note_text,
                  "Busy flag %s is %lld hours old - if no mailer or tracker works for %s, remove it\n", path,
                  age / 3600, address);
    announce_remap(note_text);
}

void announce_note(const char* format, std::int16_t net, std::int16_t node, const char* detail) {
    std::snprintf(note_text, sizeof note_text, format, current_zone, net, node, detail);
    announce_remap(note_text);
}

// What is at the name of a flag or the record now. Only a plain file there
// is a flag or a record: a link is never followed, written or removed, and
// a look that failed is never taken for absence.
host::EntryKind held_kind(const char* path) {
    host::EntryKind kind = host::held_name_kind(path);
    if (kind == host::EntryKind::failed) stop_on_failed_look(path);
    if (kind != host::EntryKind::missing && kind != host::EntryKind::file) {
        stop_naming(messages::not_plain_file, path, messages::not_plain_file_end);
    }
    return kind;
}

// After a place_file that did not place: stops the run when the name, or
// the temporary it is made under, is not a plain file.
void check_refused(host::Placed placed, const char* path) {
    if (placed == host::Placed::not_plain) {
        stop_naming(messages::not_plain_file, host::refused_name(), messages::not_plain_file_end);
    }
    if (placed == host::Placed::taken) held_kind(path);
}

// What a flag of the run `process_id` holds; an earlier version's flag held
// the process id alone.
void flag_text(char* text, std::size_t size, int process_id, const char* token) {
    if (token[0]) {
        std::snprintf(text, size, "%d\nRavlo %s\n", process_id, token);
    } else {
        std::snprintf(text, size, "%d\n", process_id);
    }
}

// Whose flag is at `path`: the dead run's only when it holds exactly what
// that run wrote. An empty flag, one being written, is another program's.
FlagOwner flag_owner(const char* path, const RunImage& run) {
    if (held_kind(path) == host::EntryKind::missing) return FlagOwner::missing;
    host::Stream* stream = host::open_stream(path, host::OpenMode::read);
    if (!stream) return FlagOwner::other;
    char held[160];
    std::size_t got = host::read_bytes(stream, held, sizeof held - 1);
    host::close_stream(stream);
    held[got] = '\0';
    char expected[160];
    flag_text(expected, sizeof expected, run.process_id, run.token);
    return got > 0 && std::strcmp(held, expected) == 0 ? FlagOwner::dead_run : FlagOwner::other;
}

bool lower_flag(host::Held*& flag, bool durable) {
    if (!flag) return true;
    if (!host::remove_held(flag, durable)) return false;
    flag = nullptr;
    return true;
}

void leave_zone_directory() {
    if (!claims.record) return;
    if (!lower_flag(claims.record, true)) fatal_stop(delete_record_failed);
    // Once for a zone worked in: what killed runs left while raising a flag or the record.
    host::clear_left_temporaries(current_outbound);
}

bool boss_node_free(const char* point_directory, const char* name, std::int16_t net, std::int16_t node) {
    claims.net = net;
    claims.node = node;
    claims.directory_refused = false;
    // As spelt on disk, so that a repair finds this directory and not its case twin.
    if (!host::name_on_disk(point_directory, claims.point_directory_name, sizeof claims.point_directory_name))
        assign_text(claims.point_directory_name, name);
    boss_file_path(claims.node_flag_path, net, node, "BSY");
    if (claims.zone_taken) return false;  // said once for the zone
    bool busy = held_kind(claims.node_flag_path) != host::EntryKind::missing;
    claims.node_flag_asked = !busy;
    if (busy) {
        announce_busy();
    }
    return !busy;
}

bool claim_boss_node() {
    if (claims.node_flag) return true;
    if (claims.record_path[0] == '\0') fatal_stop(messages::path_too_long);
    claims.links_refused = false;
    if (!claims.record) {
        if (!create_record()) {
            hold_zone_for_another();
            return false;
        }
    } else {
        write_node_blocks();
    }
    char text[160];
    std::size_t size = our_flag_text(text, sizeof text);
    // The scan asked for every spelling a moment ago; the move into place
    // refuses the lower-case name by itself. No other run needs to see the
    // flag before it is whole: only the run that holds the zone's record
    // raises flags there.
    host::Placed placed =
        host::place_file(claims.node_flag_path, text, size, claims.node_flag, claims.node_flag_asked, true);
    claims.node_flag_asked = false;
    check_refused(placed, claims.node_flag_path);
    if (placed == host::Placed::taken) {
        announce_busy();
        return false;
    }
    // The flag must be on disk before any boss file is, in case of a crash.
    if (placed != host::Placed::placed || !host::sync_parent_directory(claims.node_flag_path))
        fatal_stop(create_flag_failed);
    node_flag_touched = host::clock_seconds();  // made just now
    return true;
}

void finish_node_steps() {
    if (!clear_step()) fatal_stop(record_failed);
}

void release_boss_node() {
    finish_node_steps();
    if (!point_flags_lowered_for_good() || !lower_flag(claims.node_flag, true)) fatal_stop(delete_flag_failed);
}

bool claim_point(const char* point_directory, const char* name, std::int16_t point) {
    char* path = claims.point_flag.path;
    point_flag_path(path, point_directory, point);
    host::Placed placed = host::Placed::taken;
    if (test_mode) {
        if (held_kind(path) == host::EntryKind::missing) return true;
    } else {
        keep_node_flag_fresh();
        if (claims.guarding_flag.held && std::strcmp(claims.guarding_flag.path, path) == 0) {
            // Still up for this point's last step: it guards this one too.
            claims.point_flag = claims.guarding_flag;
            claims.guarding_flag.held = nullptr;
            claims.point_flag_guards_step = true;
            placed = host::Placed::placed;
        } else {
            placed = raise_point_flag(path);
            // Moved with its files by another run since the listing: nothing is left to do there.
            if (placed == host::Placed::failed &&
                host::entry_status_now(point_directory).kind == host::EntryKind::missing) {
                return false;
            }
            if (placed == host::Placed::failed) {
                refuse_point_directory(point_directory, "takes no busy flag");
                return false;
            }
        }
    }
    if (placed == host::Placed::taken) {
        std::snprintf(note_text, sizeof note_text, "Point %d:%d/%d.%d busy - %s left for the next run\n", current_zone,
                      claims.net, claims.node, point, name);
        announce_remap(note_text);
        report_old_flag(path, claims.net, claims.node, true, point);
        return false;
    }
    return true;
}

void release_point() {
    if (claims.point_flag.held && claims.point_flag_guards_step) {
        // Goes once the step block names another step, or none.
        if (!lower_guarding_flag()) fatal_stop(delete_flag_failed);
        claims.guarding_flag = claims.point_flag;
        claims.point_flag.held = nullptr;
        claims.point_flag_guards_step = false;
        return;
    }
    if (!lower_point_flag()) fatal_stop(delete_flag_failed);
}

void refuse_point_directory(const char* point_directory, const char* what) {
    static char reason[host::host_path_size + 256];
    if (!host::last_failure(reason, sizeof reason)) reason[0] = '\0';
    static char line[host::host_path_size + 256 + 4 * text_size];
    std::snprintf(line, sizeof line, "Point directory %s %s - left for the next run%s%s%s\n", point_directory, what,
                  reason[0] ? " (" : "", reason, reason[0] ? ")" : "");
    announce_error(line);
    claims.directory_refused = true;
}

bool point_directory_refused() { return claims.directory_refused; }

void point_directory_removed() { claims.lowered_point_flag[0] = '\0'; }

bool claims_still_held() {
    // The node flag's names, its own and each point flag linked to it, all
    // stand while it has as many as the run made: one look at the open file.
    long long names = 1 + (claims.point_flag.held && claims.point_flag.linked) +
                      (claims.guarding_flag.held && claims.guarding_flag.linked);
    host::Found node = names > 1 ? host::has_names(claims.node_flag, names) : host::still_held(claims.node_flag);
    if (node == host::Found::failed) stop_on_failed_look(claims.node_flag_path);
    host::Found point = claims.point_flag.linked ? host::Found::found : host::still_held(claims.point_flag.held);
    if (point == host::Found::failed) stop_on_failed_look(claims.point_flag.path);
    return node == host::Found::found && point == host::Found::found;
}

bool node_taken_since(long long moment) {
    if (moment < 0 || host::still_held(claims.node_flag) != host::Found::absent) return false;
    long long changed = host::held_changed_at(claims.node_flag);
    return changed > moment;
}

void step_block_moved_on() {
    if (!lower_guarding_flag()) fatal_stop(delete_flag_failed);
}

void keep_claims_on_stop() { claims.kept = true; }

void release_claims_on_stop(bool boss_files_whole) {
    unmark_record();
    if (!boss_files_whole || claims.kept) return;
    // A flag that stays must stay named by its record, and the step is
    // cleared before a flag that guards it goes.
    if ((claims.record && !clear_step()) || !lower_point_flag() || !point_flags_lowered_for_good() ||
        !lower_flag(claims.repair_flag, true) || !lower_flag(claims.node_flag, true)) {
        return;
    }
    lower_flag(claims.record, true);
}

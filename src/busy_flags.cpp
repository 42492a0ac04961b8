// Busy flags and the undo record: what keeps the mailer and the tracker off
// the files Ravlo changes, and what lets the next run finish a run that was
// cut short.
//
// Flags. Before a node's first point file moves, Ravlo raises the node's
// flag NNNNnnnn.bsy in the zone outbound directory; before each point file,
// that point's own flag 0000pppp.bsy in the point directory, where the
// tracker and a mailer in a point session look for it. A flag appears whole
// (see host::place_file) and holds the process id, as binkd's does, and
// "Ravlo <run token>", which no other run has: a flag is Ravlo's to lower
// only when it names this run, or the dead run of the record being repaired.
// The run keeps each flag open while it holds it, checks that its name still
// names it before a point file goes, and touches the node's flag before each
// step, so that no age rule takes it.
//
// The record ".ravlo-undo" of a zone outbound directory is three blocks of
// 512 bytes; each is its text, blanks, and "sum xxxxxxxx" over both:
//   run   the process id, the run token, since when, and the run's facts;
//   node  the boss node whose flag is up or about to go up;
//   step  the boss file of the step under way as it was before the step,
//         where the step's writes end, and which point file it moves (the
//         file, not only its name, which new mail may take).
//
// The record's states, and what moves it from one to the next:
//
//   absent      -- the zone's first claim: run, node, no step -->  node
//   node        -- a step's first change to its boss file ----->  step
//   step        -- the next step's first change --------------->  step
//   node, step  -- the next node's claim: its node, no step ---->  node
//   node, step  -- the zone done, the last flag lowered ------->  absent
//   node, step  -- the run dies, however ---------------------->  orphaned
//   orphaned    -- the next run takes its lock ---------------->  repairing
//   repairing   -- the step judged, the flags lowered --------->  absent
//   repairing   -- its node flag another program's: zone left ->  orphaned
//   repairing   -- a boss file it cannot judge: the run stops ->  orphaned
//
// Invariants:
//   - The record appears whole and already locked, and its run keeps the
//     lock until it removes the record or ends; the kernel lets the lock go
//     with the run. So a record that can be locked is orphaned, in any pid
//     namespace. Where locks are refused, the run block's facts decide.
//   - Every flag Ravlo raises is named by the record on disk before it is
//     raised: the node block before the node's flag, which holds the point
//     flags too, since they lie in the node's point directory.
//   - The step block is durable before the step's first change to the boss
//     file, and a node block comes with a fresh "step none".
//   - A repair changes a boss file only when it is the recorded one with a
//     length between the step's kept length and its end; anything else is
//     left as it is, with the record and the flags, for the sysop.
//   - A record is removed by its run after the last flag is lowered, or by
//     the run that repaired it; one that cannot be read is never removed.
#include <cstdio>
#include <cstring>

#include "ravlo.h"

namespace {

constexpr const char* record_name = ".ravlo-undo";
constexpr std::size_t block_size = 512;
constexpr std::size_t sum_size = 13;  // "sum xxxxxxxx\n"
enum Block { run_block, node_block, step_block, block_count };
constexpr std::size_t record_size = block_size * block_count;
constexpr long long old_record_seconds = 4 * 3600;

using messages::create_flag_failed;
using messages::delete_flag_failed;
using messages::delete_record_failed;
constexpr const char* record_failed = messages::write_record_failed;

// ---- State of this run -------------------------------------------------------

char record_path[text_size];
host::Held* record = nullptr;  // our record, while we hold it
bool zone_taken = false;       // another run works in this directory, or left what must wait

// The node of the point directory being handled.
std::int16_t node_net;
std::int16_t node_node;
char point_directory_name[text_size];
char flag_path_of_point[text_size];  // the point flag raised last
char flag_path[text_size];
host::Held* boss_flag = nullptr;
host::Held* point_flag = nullptr;
bool point_flag_guards_step = false;  // the record's step block names the step of point_flag's point
// A point flag whose point file the record's step block still names: it
// stays up until the block moves on, since a point file made at that name
// meanwhile could be taken for the step's own.
host::Held* guarding_flag = nullptr;
char guarding_flag_path[text_size];
bool step_recorded = false;  // the record's step block names a step
host::Held* repair_flag = nullptr;          // raised to guard a repair whose run's flag was gone
unsigned long long claimed_point_file = 0;  // which file the point file was when its flag went up
char lowered_point_flag[text_size] = "";    // a point flag lowered since the point directory was synced
bool claims_kept = false;  // a fatal stop leaves the flags and the record

host::Search bsy_search;

// ---- Record blocks -------------------------------------------------------------

constexpr std::size_t room = block_size - sum_size;  // for a block's text

// FNV-1a, over a block's text and blanks.
std::uint32_t block_sum(const char* bytes) {
    std::uint32_t hash = 2166136261u;
    for (std::size_t i = 0; i < room; ++i) hash = (hash ^ static_cast<unsigned char>(bytes[i])) * 16777619u;
    return hash;
}

void put_sum_line(char* at, std::uint32_t sum) {
    char line[sum_size + 1];
    TextBuild build = start_text(line, sizeof line);
    put_text(build, "sum ");
    put_hex(build, sum, 8, false);
    put_char(build, '\n');
    std::memcpy(at, line, sum_size);
}

// A block: its text, blanks up to the sum, and the sum of all that.
void seal_block(char* block, const char* text) {
    std::size_t length = std::strlen(text);
    if (length >= room) fatal_stop(record_failed);
    std::memset(block, ' ', room);
    std::memcpy(block, text, length);
    put_sum_line(block + room, block_sum(block));
}

// The block's text, when its sum holds: a block torn by a crash is no block.
bool block_text(const char* block, char* text) {
    char sum[sum_size];
    put_sum_line(sum, block_sum(block));
    if (std::memcmp(block + room, sum, sum_size) != 0) return false;
    std::memcpy(text, block, room);
    text[room] = '\0';
    return true;
}

struct RunImage {
    int process_id = 0;
    bool escaped_names = false;
    char token[64] = "";  // empty in the record of an earlier version
    char since[24] = "";
    long long started = 0;
    char facts[200] = "";
    int repair_process_id = 0;  // the run that repairs this one's record, once one does
    char repair_since[24] = "";
};

struct StepImage {
    bool none = true;
    bool judged = false;  // an earlier version's step, without its end, cannot be
    unsigned net = 0;
    unsigned node = 0;
    char extension[4] = "";
    char point_name[text_size] = "";
    unsigned long long point_file = 0;  // which file the point file was (host::lasting_identity)
    BossUndo undo{};
};

struct RecordImage {
    RunImage run;
    unsigned net = 0;
    unsigned node = 0;
    char point_directory[text_size] = "";
    StepImage step;
};

// The rest of the line behind "\n<key> ", or false.
bool line_value(const char* text, const char* key, char* value, std::size_t size) {
    char pattern[32];
    std::snprintf(pattern, sizeof pattern, "\n%s ", key);
    const char* at = std::strstr(text, pattern);
    if (!at) return false;
    at += std::strlen(pattern);
    std::size_t length = std::strcspn(at, "\n");
    if (length >= size) return false;
    std::memcpy(value, at, length);
    value[length] = '\0';
    return true;
}

// Names are written with every blank, control byte, byte above 126 and
// '%' as %XX, so that any name read back is the name written. Records of
// an earlier version, without the "names" line, hold them as they are.
constexpr std::size_t escaped_size = 3 * text_size;

void put_escaped(TextBuild& build, const char* name) {
    for (const unsigned char* c = reinterpret_cast<const unsigned char*>(name); *c; ++c) {
        if (*c > ' ' && *c < 0x7F && *c != '%') {
            put_char(build, static_cast<char>(*c));
        } else {
            put_char(build, '%');
            put_hex(build, *c, 2, true);
        }
    }
}

bool read_name(const char* written, bool escaped, char* name) {
    std::size_t length = 0;
    for (const char* c = written; *c; ++c) {
        char byte = *c;
        if (escaped && byte == '%') {
            int digits = 0;
            std::uint32_t value = read_hex(c + 1, 2, digits);
            if (digits != 2 || value == 0) return false;
            byte = static_cast<char>(value);
            c += 2;
        }
        if (length + 1 >= static_cast<std::size_t>(text_size)) return false;
        name[length++] = byte;
    }
    name[length] = '\0';
    return length > 0;
}

bool parse_run(const char* text, RunImage& run) {
    if (std::sscanf(text, "Ravlo undo record\npid %d", &run.process_id) != 1) return false;
    char started[32];
    char names[16];
    run.escaped_names = line_value(text, "names", names, sizeof names) && std::strcmp(names, "escaped") == 0;
    char repair[64];
    if (line_value(text, "repair", repair, sizeof repair) &&
        std::sscanf(repair, "%d since %23[^\n]", &run.repair_process_id, run.repair_since) != 2) {
        run.repair_process_id = 0;
    }
    if (line_value(text, "run", run.token, sizeof run.token)) {
        return line_value(text, "since", run.since, sizeof run.since) &&
               line_value(text, "started", started, sizeof started) &&
               std::sscanf(started, "%lld", &run.started) == 1 &&
               line_value(text, "facts", run.facts, sizeof run.facts);
    }
    return true;  // an earlier version's run block: its process id alone
}

int hex_value(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    return -1;
}

bool parse_before(const char* hex, BossUndo& undo) {
    undo.before_length = 0;
    if (std::strcmp(hex, "-") == 0) return true;
    std::size_t length = std::strlen(hex);
    if (length % 2 != 0 || length / 2 > sizeof undo.before) return false;
    for (std::size_t i = 0; i < length; i += 2) {
        int high = hex_value(hex[i]);
        int low = hex_value(hex[i + 1]);
        if (high < 0 || low < 0) return false;
        undo.before[undo.before_length++] = static_cast<unsigned char>(high << 4 | low);
    }
    return true;
}

bool parse_step(const char* text, bool escaped_names, StepImage& step) {
    if (std::strncmp(text, "step none\n", 10) == 0) return true;
    step.none = false;
    BossUndo& undo = step.undo;
    int created = 0;
    unsigned tail0 = 0;
    unsigned tail1 = 0;
    char before[40];
    char point_name[escaped_size];
    if (std::sscanf(text,
                    "step %4x%4x %3s created %d file %llx keep %lld length %lld end %lld tail %2x%2x before %39s "
                    "point %239s %llx",
                    &step.net, &step.node, step.extension, &created, &undo.file, &undo.keep_length,
                    &undo.original_length, &undo.end_length, &tail0, &tail1, before, point_name,
                    &step.point_file) == 13) {
        step.judged = parse_before(before, undo) && read_name(point_name, escaped_names, step.point_name);
        undo.created = created != 0;
        undo.tail[0] = static_cast<unsigned char>(tail0);
        undo.tail[1] = static_cast<unsigned char>(tail1);
        return step.judged;
    }
    // An earlier version's step names its node and file: enough to name the boss file.
    return std::sscanf(text, "step %4x%4x %3s created %d", &step.net, &step.node, step.extension, &created) == 4;
}

// False when a block is torn or unknown, or the blocks disagree.
bool parse_record(const char* bytes, RecordImage& image) {
    char text[block_size];
    if (!block_text(bytes + run_block * block_size, text) || !parse_run(text, image.run)) return false;
    char point_directory[escaped_size];
    if (!block_text(bytes + node_block * block_size, text) ||
        std::sscanf(text, "node %4x%4x %239s", &image.net, &image.node, point_directory) != 3 ||
        !read_name(point_directory, image.run.escaped_names, image.point_directory)) {
        return false;
    }
    if (!block_text(bytes + step_block * block_size, text) || !parse_step(text, image.run.escaped_names, image.step))
        return false;
    return image.step.none || (image.step.net == image.net && image.step.node == image.node);
}

// ---- Loud lines and stops ------------------------------------------------------------

char note_text[4 * text_size];

void announce_note(const char* format, std::int16_t net, std::int16_t node, const char* detail) {
    std::snprintf(note_text, sizeof note_text, format, current_zone, net, node, detail);
    announce_remap(note_text);
}

void announce_busy() {
    announce_note("Bossnode %d:%d/%d busy - point mail left for the next run%s\n", node_net, node_node, "");
}

[[noreturn]] void stop_naming(const char* before, const char* path, const char* after) {
    static char message[4 * text_size];
    std::snprintf(message, sizeof message, "%s%s%s", before, path, after);
    fatal_stop(message);
}

[[noreturn]] void look_failed(const char* path) { stop_on_failed_look(path); }

// What is at the name of a flag or the record now. Only a plain file there
// is a flag or a record: a link is never followed, written or removed, and
// a look that failed is never taken for absence.
host::EntryKind held_kind(const char* path) {
    host::EntryKind kind = host::held_name_kind(path);
    if (kind == host::EntryKind::missing) kind = host::entry_status_now(path).kind;  // in mixed case
    if (kind == host::EntryKind::failed) look_failed(path);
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

[[noreturn]] void record_unreadable() {
    stop_naming(messages::record_unreadable, record_path, messages::record_unreadable_end);
}

// The zone's one line when another run holds it.
void announce_zone_held(const RunImage* run) {
    if (run && run->repair_process_id) {
        std::snprintf(note_text, sizeof note_text, "Outbound held by Ravlo run %d since %s - left for the next run\n",
                      run->repair_process_id, run->repair_since);
    } else if (run) {
        std::snprintf(note_text, sizeof note_text, "Outbound held by Ravlo run %d since %s - left for the next run\n",
                      run->process_id, run->since[0] ? run->since : "an earlier version");
    } else {
        std::snprintf(note_text, sizeof note_text, "Outbound held by another Ravlo run - left for the next run\n");
    }
    announce_remap(note_text);
}

void report_age(const RunImage& run) {
    long long age = host::clock_seconds() - run.started;
    if (run.started <= 0 || age < old_record_seconds) return;
    std::snprintf(note_text, sizeof note_text, "Undo record of Ravlo run %d is %lld hours old\n", run.process_id,
                  age / 3600);
    announce_remap(note_text);
}

// ---- Reading and writing the record ------------------------------------------------

char read_bytes[record_size];  // the record read last

bool read_record_bytes(host::Held* held, RecordImage& image) {
    image = RecordImage{};
    return host::read_held(held, 0, read_bytes, sizeof read_bytes) && parse_record(read_bytes, image);
}

host::Held* marked_record = nullptr;  // the dead run's record, while it names this run as its repairer

// A repair that leaves the record for later leaves it as it found it.
void unmark_record() {
    if (!marked_record) return;
    host::write_held(marked_record, run_block * block_size, read_bytes + run_block * block_size, block_size);
    marked_record = nullptr;
}

// The dead run's record names the run that repairs it, so that a run that
// finds the zone held meanwhile names the live holder.
void name_repairing_run(host::Held* dead_record) {
    char text[block_size];
    if (!block_text(read_bytes + run_block * block_size, text)) fatal_stop(record_failed);
    std::size_t length = std::strlen(text);
    while (length > 0 && text[length - 1] == ' ') text[--length] = '\0';
    char* earlier = std::strstr(text, "\nrepair ");
    if (earlier) earlier[1] = '\0';
    TextBuild build = start_text(text + std::strlen(text), sizeof text - std::strlen(text));
    put_text(build, "repair ");
    put_decimal(build, host::current_process_id());
    put_text(build, " since ");
    put_log_time(build, host::local_time());
    put_char(build, '\n');
    char bytes[block_size];
    if (!build.fits || std::strlen(text) >= room) fatal_stop(record_failed);
    seal_block(bytes, text);
    if (!host::write_held(dead_record, run_block * block_size, bytes, sizeof bytes)) fatal_stop(record_failed);
    marked_record = dead_record;
}

// Another run's record, read by name, for its zone line.
bool read_record_by_name(RecordImage& image) {
    static char bytes[record_size];
    image = RecordImage{};
    host::Stream* stream = host::open_stream(record_path, host::OpenMode::read);
    if (!stream) return false;
    bool whole = host::read_exact(stream, bytes, sizeof bytes);
    host::close_stream(stream);
    return whole && parse_record(bytes, image);
}

void hold_zone_for_another() {
    zone_taken = true;
    RecordImage image;
    bool known = read_record_by_name(image);
    announce_zone_held(known ? &image.run : nullptr);
    if (known) report_age(image.run);
}

// Net and node as in the flag's name: parse_record reads them back with %4x.
void put_node(TextBuild& build) { put_boss_node(build, node_net, node_node); }

// The node block and a fresh step block, written at once.
void node_blocks(char* bytes) {
    char text[block_size];
    TextBuild build = start_text(text, sizeof text);
    put_text(build, "node ");
    put_node(build);
    put_char(build, ' ');
    put_escaped(build, point_directory_name);
    put_char(build, '\n');
    if (!build.fits) fatal_stop(record_failed);
    seal_block(bytes, text);
    seal_block(bytes + block_size, "step none\n");
}

// Creates our record, naming the run and the node, and makes it durable.
// False when another run's record is there, or being made.
bool create_record() {
    static char bytes[record_size];
    char text[block_size];
    char since[text_size];
    TextBuild build = start_text(since, sizeof since);
    put_log_time(build, host::local_time());
    char facts[200];
    host::run_facts(facts, sizeof facts);
    int length = std::snprintf(text, sizeof text,
                               "Ravlo undo record\npid %d\nrun %.63s\nsince %.23s\nstarted %lld\nfacts %.199s\nnames escaped\n",
                               host::current_process_id(), host::run_token(), since, host::clock_seconds(), facts);
    if (length < 0 || static_cast<std::size_t>(length) >= sizeof text) fatal_stop(record_failed);
    seal_block(bytes + run_block * block_size, text);
    node_blocks(bytes + node_block * block_size);
    host::Placed placed = host::place_file(record_path, bytes, sizeof bytes, record);
    check_refused(placed, record_path);
    if (placed == host::Placed::taken) return false;
    if (placed != host::Placed::placed || !host::sync_parent_directory(record_path)) fatal_stop(record_failed);
    return true;
}

// ---- Flags ---------------------------------------------------------------------

// What a flag of the run `process_id` holds; an earlier version's flag held
// the process id alone.
void flag_text(char* text, std::size_t size, int process_id, const char* token) {
    if (token[0]) {
        std::snprintf(text, size, "%d\nRavlo %s\n", process_id, token);
    } else {
        std::snprintf(text, size, "%d\n", process_id);
    }
}

std::size_t our_flag_text(char* text, std::size_t size) {
    flag_text(text, size, host::current_process_id(), host::run_token());
    return std::strlen(text);
}

enum class FlagOwner { missing, dead_run, other };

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

bool lower(host::Held*& flag, bool durable) {
    if (!flag) return true;
    if (!host::remove_held(flag, durable)) return false;
    flag = nullptr;
    return true;
}

// Its directory is synced once for all its point flags, before the node's flag goes.
bool lower_flag_of_point(host::Held*& flag, const char* path) {
    if (flag) assign_text(lowered_point_flag, path);
    return lower(flag, false);
}

bool lower_point_flag() {
    point_flag_guards_step = false;
    return lower_flag_of_point(point_flag, flag_path_of_point);
}

// Once the record's step block names no step of its point.
bool lower_guarding_flag() { return lower_flag_of_point(guarding_flag, guarding_flag_path); }

// Written and synced at once: a "step none" must be durable before a guard goes.
bool write_step_none(host::Held* held) {
    char bytes[block_size];
    seal_block(bytes, "step none\n");
    return host::write_held(held, step_block * block_size, bytes, sizeof bytes);
}

// The step block says "no step" durably before any flag that guards the
// step's files goes: once a flag is down, the mailer and the tracker may
// change those files, and the step must no longer be judged by them.
bool clear_step() {
    if (step_recorded) {
        if (!write_step_none(record)) return false;
        step_recorded = false;
        point_flag_guards_step = false;
    }
    return lower_guarding_flag();
}

// The point flags' removal is durable before the node's flag goes: once the
// record names another node, a point flag back after a power loss would hold
// its point for good. One sync for a point directory that stays.
bool point_flags_lowered_for_good() {
    if (!lowered_point_flag[0]) return true;
    bool synced = host::sync_parent_directory(lowered_point_flag);
    lowered_point_flag[0] = '\0';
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

// ---- Repair of an interrupted run ------------------------------------------------

enum class StepState { nothing, undone };

// Left as it is, with the record and the flags, for the sysop.
[[noreturn]] void boss_not_as_left(const char* boss_path) {
    keep_claims_on_stop();
    stop_naming(messages::boss_not_as_left, boss_path, messages::boss_not_as_left_end);
}

// Judges the recorded step by its boss file, and puts that back when the
// step was open; stops the run, touching nothing, when the boss file is not
// as the step can have left it.
StepState judge_step(const RecordImage& image, const char* point_directory) {
    const StepImage& step = image.step;
    if (step.none) return StepState::nothing;
    char boss_path[text_size];
    boss_file_path(boss_path, static_cast<std::int16_t>(step.net), static_cast<std::int16_t>(step.node),
                   step.extension);
    if (!step.judged) boss_not_as_left(boss_path);
    char point_path[text_size];
    join_path(point_path, point_directory, step.point_name);
    const BossUndo& undo = step.undo;
    host::FileIdentity point_file = 0;
    host::Found point = host::lasting_identity(point_path, point_file);
    if (point == host::Found::failed) look_failed(point_path);
    // A point file of that name that is another file is new mail: the
    // recorded one was deleted, which only a finished step does.
    bool point_new = point == host::Found::absent || point_file != step.point_file;
    host::EntryStatus boss = host::entry_status_now(boss_path);
    if (boss.kind == host::EntryKind::failed) look_failed(boss_path);
    host::Found recorded =
        boss.kind == host::EntryKind::file ? recorded_boss_file(boss_path, undo) : host::Found::absent;
    if (recorded == host::Found::failed) look_failed(boss_path);
    // A boss file the step was creating that is gone, or another file now:
    // the step's writes went with it, and nothing is to be put back.
    if (recorded == host::Found::absent && undo.created) return StepState::nothing;
    if (recorded == host::Found::absent) {
        if (point_new) return StepState::nothing;  // finished; the boss file went its way since
        boss_not_as_left(boss_path);
    }
    bool within = boss.size >= undo.keep_length && boss.size <= undo.end_length;
    if (!within) boss_not_as_left(boss_path);
    // Where identity cannot tell a reused inode apart, what the point file
    // holds decides: bytes that are not what the step copied are new mail.
    if (!point_new && !host::identity_is_lasting(step.point_file)) {
        host::Found copied = std::strcmp(step.extension, "CUT") == 0
                                 ? packet_copy_matches(boss_path, undo, boss.size, point_path)
                                 : flow_copy_matches(boss_path, undo, boss.size, point_path);
        if (copied == host::Found::failed) look_failed(point_path);
        if (copied == host::Found::absent) {
            if (undo.created) return StepState::nothing;  // the boss file holds no copy of it
            point_new = true;
        }
    }
    // A flow file's end is where its writes end at most.
    bool at_end = std::strcmp(step.extension, "CLO") == 0 || boss.size == undo.end_length;
    if (point_new && at_end) return StepState::nothing;  // the step had finished
    // Open: put back, whether the point file is still there, has grown, or
    // left by a session meanwhile; the passes then move what it holds now.
    if (!put_back_boss_file(boss_path, undo)) {
        keep_claims_on_stop();  // a boss file perhaps torn stays guarded, for the next repair
        const char* failed = std::strcmp(step.extension, "CUT") == 0 ? messages::write_boss_packet_failed
                                                                     : messages::write_boss_flow_failed;
        fatal_stop(not_restored_message(failed));
    }
    return StepState::undone;
}

// The dead run's point flags in the node's point directory.
void lower_dead_point_flags(const char* point_directory, const RunImage& run) {
    char pattern[text_size];
    point_file_pattern(pattern, point_directory, "BSY");
    for (bool found = host::find_first(pattern, host::search_files, bsy_search); found;
         found = host::find_next(bsy_search)) {
        char path[text_size];
        join_path(path, point_directory, bsy_search.name);
        if (flag_owner(path, run) == FlagOwner::dead_run && !delete_durably(path)) fatal_stop(delete_flag_failed);
    }
}

// False when the dead run's node flag is another program's now: the repair
// waits for the next run, and the record stays.
bool repair_interrupted_run(host::Held* dead_record, const RecordImage& image) {
    std::int16_t net = static_cast<std::int16_t>(image.net);
    std::int16_t node = static_cast<std::int16_t>(image.node);
    char path[text_size];
    boss_file_path(path, net, node, "BSY");
    FlagOwner owner = flag_owner(path, image.run);
    // Without a step nothing is judged, so nothing needs guarding.
    if (owner == FlagOwner::missing && !image.step.none) {
        // Guarded as any step is: no tracker or mailer may change the boss files meanwhile.
        // It names the dead run, as the record does, so that a repair cut
        // short in turn leaves a flag the next repair knows for its own.
        char text[160];
        flag_text(text, sizeof text, image.run.process_id, image.run.token);
        host::Placed placed = host::place_file(path, text, std::strlen(text), repair_flag);
        check_refused(placed, path);
        if (placed == host::Placed::failed) fatal_stop(create_flag_failed);
        if (placed == host::Placed::taken) owner = FlagOwner::other;
    }
    if (owner == FlagOwner::other && !image.step.none) {
        unmark_record();
        announce_note("Interrupted run's flag of %d:%d/%d held by another program - outbound left for the next run%s\n",
                      net, node, "");
        return false;
    }
    char point_directory[text_size];
    join_path(point_directory, current_outbound, image.point_directory);
    StepState state = judge_step(image, point_directory);
    // The judged step goes from the record before any flag that guarded it.
    if (!image.step.none && !write_step_none(dead_record)) fatal_stop(record_failed);
    lower_dead_point_flags(point_directory, image.run);
    announce_note("Interrupted run repaired for %d:%d/%d - %s\n", net, node,
                  state == StepState::undone ? "step undone" : "nothing to undo");
    bool lowered = true;
    if (repair_flag) {
        lowered = lower(repair_flag, true);
    } else if (owner == FlagOwner::dead_run) {
        lowered = delete_durably(path);
    }
    if (!lowered) fatal_stop(delete_flag_failed);
    return true;
}

// Whether the run of a record that holds no lock still runs.
bool unlocked_run_alive(const RunImage& run) {
    if (run.process_id == host::current_process_id() && std::strcmp(run.token, host::run_token()) == 0) return false;
    // An earlier version's record holds its process id alone.
    if (!run.token[0]) return run.process_id != host::current_process_id() && host::process_running(run.process_id);
    return host::run_alive(run.process_id, run.facts);
}

}  // namespace

bool enter_zone_directory() {
    zone_taken = false;
    record = nullptr;
    // A path too long for the record means that no record can be there.
    int length = std::snprintf(record_path, sizeof record_path, "%s\\%s", current_outbound, record_name);
    if (length < 0 || length >= text_size) {
        record_path[0] = '\0';
        return true;
    }
    if (held_kind(record_path) == host::EntryKind::missing) return true;
    host::Held* found = nullptr;
    host::RecordLock lock = host::lock_record(record_path, found);
    switch (lock) {
        case host::RecordLock::missing:
            return true;
        case host::RecordLock::failed:
            record_unreadable();
        case host::RecordLock::live:
            hold_zone_for_another();
            return false;
        case host::RecordLock::dead:
        case host::RecordLock::no_locks:
            break;
    }
    RecordImage image;
    if (!read_record_bytes(found, image)) record_unreadable();
    // An earlier version's run never locked its record.
    bool judged_by_lock = lock == host::RecordLock::dead && image.run.token[0];
    if (!judged_by_lock && unlocked_run_alive(image.run)) {
        host::close_held(found);
        zone_taken = true;
        announce_zone_held(&image.run);
        report_age(image.run);
        return false;
    }
    report_age(image.run);
    if (!test_mode) name_repairing_run(found);
    if (test_mode || !repair_interrupted_run(found, image)) {
        host::close_held(found);
        zone_taken = !test_mode;
        return test_mode;
    }
    marked_record = nullptr;
    if (!host::remove_held(found, true)) fatal_stop(delete_record_failed);
    return true;
}

void leave_zone_directory() {
    if (!record) return;
    if (!lower(record, true)) fatal_stop(delete_record_failed);
    // Once for a zone worked in: what killed runs left while raising a flag or the record.
    host::clear_left_temporaries(current_outbound);
}

bool boss_node_free(const char* point_directory, const char* name, std::int16_t net, std::int16_t node) {
    node_net = net;
    node_node = node;
    // As spelt on disk, so that a repair finds this directory and not its case twin.
    if (!host::name_on_disk(point_directory, point_directory_name, sizeof point_directory_name))
        assign_text(point_directory_name, name);
    boss_file_path(flag_path, net, node, "BSY");
    if (zone_taken) return false;  // said once for the zone
    bool busy = held_kind(flag_path) != host::EntryKind::missing;
    if (busy) announce_busy();
    return !busy;
}

bool claim_boss_node() {
    if (boss_flag) return true;
    if (record_path[0] == '\0') fatal_stop(messages::path_too_long);
    if (!record) {
        if (!create_record()) {
            hold_zone_for_another();
            return false;
        }
    } else {
        char bytes[2 * block_size];
        node_blocks(bytes);
        if (!host::write_held(record, node_block * block_size, bytes, sizeof bytes)) fatal_stop(record_failed);
    }
    char text[160];
    std::size_t size = our_flag_text(text, sizeof text);
    host::Placed placed = host::place_file(flag_path, text, size, boss_flag);
    check_refused(placed, flag_path);
    if (placed == host::Placed::taken) {
        announce_busy();
        return false;
    }
    // The flag must be on disk before any boss file is, in case of a crash.
    if (placed != host::Placed::placed || !host::sync_parent_directory(flag_path)) fatal_stop(create_flag_failed);
    return true;
}

void finish_node_steps() {
    if (!clear_step()) fatal_stop(record_failed);
}

void release_boss_node() {
    finish_node_steps();
    if (!point_flags_lowered_for_good() || !lower(boss_flag, true)) fatal_stop(delete_flag_failed);
}

bool claim_point(const char* point_directory, const char* name, std::int16_t point) {
    char* path = flag_path_of_point;
    point_flag_path(path, point_directory, point);
    host::Placed placed = host::Placed::taken;
    if (test_mode) {
        if (held_kind(path) == host::EntryKind::missing) return true;
    } else {
        host::touch_held(boss_flag);  // kept fresh, as binkd keeps its own
        if (guarding_flag && std::strcmp(guarding_flag_path, path) == 0) {
            // Still up for this point's last step: it guards this one too.
            point_flag = guarding_flag;
            guarding_flag = nullptr;
            point_flag_guards_step = true;
            placed = host::Placed::placed;
        } else {
            char text[160];
            std::size_t size = our_flag_text(text, sizeof text);
            placed = host::place_file(path, text, size, point_flag);
            check_refused(placed, path);
            if (placed == host::Placed::failed) fatal_stop(create_flag_failed);
        }
    }
    if (placed == host::Placed::taken) {
        std::snprintf(note_text, sizeof note_text, "Point %d:%d/%d.%d busy - %s left for the next run\n", current_zone,
                      node_net, node_node, point, name);
        announce_remap(note_text);
        return false;
    }
    // Moved or sent by another program since the search found it. Asked in
    // lower case, the peers' spelling, first. A path too long stops the run
    // once the file is announced.
    char point_path[text_size];
    TextBuild build = start_text(point_path, sizeof point_path);
    put_text(build, point_directory);
    put_char(build, '\\');
    for (const char* c = name; *c; ++c)
        put_char(build, *c >= 'A' && *c <= 'Z' ? static_cast<char>(*c - 'A' + 'a') : *c);
    if (build.fits) {
        host::Found found = host::lasting_identity(point_path, claimed_point_file);
        if (found == host::Found::failed) look_failed(point_path);
        if (found == host::Found::absent) {
            release_point();
            return false;
        }
    }
    return true;
}

void release_point() {
    if (point_flag && point_flag_guards_step) {
        // Goes once the step block names another step, or none.
        if (!lower_guarding_flag()) fatal_stop(delete_flag_failed);
        guarding_flag = point_flag;
        assign_text(guarding_flag_path, flag_path_of_point);
        point_flag = nullptr;
        point_flag_guards_step = false;
        return;
    }
    if (!lower_point_flag()) fatal_stop(delete_flag_failed);
}

void point_directory_removed() { lowered_point_flag[0] = '\0'; }

bool claims_still_held() {
    host::Found node = host::still_held(boss_flag);
    if (node == host::Found::failed) look_failed(flag_path);
    host::Found point = host::still_held(point_flag);
    if (point == host::Found::failed) look_failed(flag_path_of_point);
    return node == host::Found::found && point == host::Found::found;
}

void record_step(const BossFile& boss) {
    // As spelt on disk, which the running search knows without a call.
    char name[text_size];
    if (!host::name_on_disk(boss.point_path, name, sizeof name)) {
        const char* leaf = std::strrchr(boss.point_path, '\\');
        assign_text(name, leaf ? leaf + 1 : boss.point_path);
    }
    const char* extension = std::strrchr(boss.path, '.');
    if (!extension) fatal_stop(record_failed);
    const BossUndo& undo = boss.undo;
    // The fields parse_step reads back; built by hand, since this runs for every file.
    char text[block_size];
    TextBuild build = start_text(text, sizeof text);
    put_text(build, "step ");
    put_node(build);
    put_char(build, ' ');
    put_text(build, extension + 1);
    put_text(build, undo.created ? " created 1 file " : " created 0 file ");
    put_hex(build, undo.file, 16, false);
    put_text(build, " keep ");
    put_decimal(build, undo.keep_length);
    put_text(build, " length ");
    put_decimal(build, undo.original_length);
    put_text(build, " end ");
    put_decimal(build, undo.end_length);
    put_text(build, " tail ");
    put_hex(build, undo.tail[0], 2, false);
    put_hex(build, undo.tail[1], 2, false);
    put_text(build, " before ");
    if (undo.before_length == 0) put_char(build, '-');
    for (int i = 0; i < undo.before_length; ++i) put_hex(build, undo.before[i], 2, false);
    put_text(build, " point ");
    put_escaped(build, name);
    put_char(build, ' ');
    put_hex(build, claimed_point_file, 16, false);
    put_char(build, '\n');
    if (!build.fits) fatal_stop(record_failed);
    char bytes[block_size];
    seal_block(bytes, text);
    if (!host::write_held(record, step_block * block_size, bytes, sizeof bytes)) fatal_stop(record_failed);
    step_recorded = true;
    point_flag_guards_step = true;
    // The block names this step now, no longer the last one.
    if (!lower_guarding_flag()) fatal_stop(delete_flag_failed);
}

void keep_claims_on_stop() { claims_kept = true; }

void release_claims_on_stop(bool boss_files_whole) {
    unmark_record();
    if (!boss_files_whole || claims_kept) return;
    // A flag that stays must stay named by its record, and the step is
    // cleared before a flag that guards it goes.
    if ((record && !clear_step()) || !lower_point_flag() || !point_flags_lowered_for_good() ||
        !lower(repair_flag, true) || !lower(boss_flag, true)) {
        return;
    }
    lower(record, true);
}

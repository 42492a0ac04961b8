// Busy flags and the undo record: what keeps the mailer and the tracker off
// the files Ravlo changes, and what lets the next run finish a run that was
// cut short. This is the design page of all three modules: the record here,
// the flags (busy_flags.cpp) and the repair (repair.cpp).
//
// Flags. Before a node's first point file moves, Ravlo raises the node's
// flag NNNNnnnn.bsy in the zone outbound directory; before each point file,
// that point's own flag 0000pppp.bsy in the point directory, where the
// tracker and a mailer in a point session look for it. A flag appears whole
// (see host::place_file: made with no name and linked into place where the
// file system can, so that a killed run leaves no temporary of it; under a
// temporary name elsewhere) and holds the process id, as binkd's does, and
// "Ravlo <run token>", which no other run has: a flag is Ravlo's to lower
// only when it names this run, or the dead run of the record being repaired.
// The run keeps each flag open while it holds it, checks that its names
// still stand before a point file goes, and touches the node's flag at most
// every five seconds as it works, so that no age rule takes it (binkd's is
// hours). A name of a flag, the record or their temporaries that holds
// anything but a plain file (a symbolic link, even a dangling one) is no
// one's flag: it is never followed, written or removed, and stops the run.
//
// A point flag is a second hard link of the node's flag where the file
// system makes one (else it is placed whole, as the node's flag is): hpt
// and binkd only ask whether the name exists. The shared inode is still
// provably Ravlo's: it was made whole by this run, under the record's node
// block, exclusively (a link never replaces a name), and holds this run's
// token; while the run holds it, the open file's link count is the number
// of names the run made, so one look at it before a point file's delete
// shows that every name still stands; a name another program removed
// lowers the count, and a name it made anew is another inode. A repair
// knows a dead run's links by the token, as it knows the flag itself. A
// peer that rewrote a flag in place, which neither hpt nor binkd does,
// would change the content of every name at once: a live run, judging by
// the inode, would still lower them; a repair would take them for another
// program's and leave them, reported once they are old.
//
// The record ".ravlo-undo" of a zone outbound directory is three blocks of
// 512 bytes; each is its text, blanks, and "sum xxxxxxxx" over both:
//   run   the process id, the run token, since when, the run's facts, and
//         "names escaped"; while another run repairs it, that run's id too;
//   node  the boss node whose flag is up or about to go up, and its point
//         directory as spelt on disk;
//   step  the boss file of the step under way as it was before the step,
//         where the step's writes end, and which point file it moves (the
//         file, not only its name, which new mail may take).
// Names are written with blanks, control bytes, bytes above 126 and '%' as
// %XX, so that every name a run can move reads back as it was; a record of
// an earlier version, without "names escaped", holds them as they are.
//
// The record's states, and what moves it from one to the next:
//
//   absent     -- the zone's first claim: run, node, no step ------>  node
//   node       -- a step's first change to its boss file ---------->  step
//   step       -- the next step's first change; then the last
//                 step's point flag goes -------------------------->  step
//   step       -- the node's last move: "step none", durably;
//                 then its point flags, then its node flag go ----->  node
//   node       -- the next node's claim: its node, no step -------->  node
//   node       -- the zone done: the record removed after the
//                 last flag ---------------------------------------->  absent
//   any        -- the run dies, however -------------------------->  orphaned
//   orphaned   -- the next run takes its lock, names itself ------>  repairing
//   repairing  -- the step judged, "step none" durably, the flags
//                 lowered, the record removed -------------------->  absent
//   repairing  -- a step to judge, its node flag another
//                 program's: the zone left, the record as found -->  orphaned
//   repairing  -- a boss file it cannot judge: the run stops,
//                 the flags and the record kept ------------------>  orphaned
//
// No state lies between "flag lowered" and "record cleared": a step's block
// is cleared before any flag that guarded it goes.
//
// Invariants:
//   - The guard. A step is judged only while a flag has guarded its files
//     since the step: the step block says "no step" durably before the
//     node's flag, the point flag of the step's point or a repair's flag is
//     lowered, on every path (a node's end, a step undone on a fatal stop or
//     a stop on request, the repair). Once a flag is down the mailer and the
//     tracker may change those files, and nothing judges them any more.
//   - The record appears whole and already locked, and its run keeps the
//     lock until it removes the record or ends; the kernel lets the lock go
//     with the run. So a record that can be locked is orphaned, in any pid
//     namespace. Where locks are refused, the run block's facts decide.
//   - Every flag Ravlo raises is named by the record on disk before it is
//     raised: the node block before the node's flag, which holds the point
//     flags too, since they lie in the node's point directory.
//   - The step block is durable before the step's first change to the boss
//     file, and a node block comes with a fresh "step none".
//   - A repair changes a boss file only when it is the recorded one (its
//     identity, and the bytes before its kept length) with a length between
//     the step's kept length and its end; anything else is left as it is,
//     with the record and the flags, for the sysop. A step that created its
//     boss file has nothing to undo once that file is gone or another file
//     is there.
//   - Identity proves a point file the step's own only where the host tells
//     a file made at a freed inode apart (a birth time; see
//     host::identity_is_lasting). Elsewhere the bytes decide, the cheapest
//     sound rule: the point file is the step's while the boss file's bytes
//     from the kept length to its end are what the step copies of it, as
//     far as they go (behind the header for a packet, as CR LF lines for a
//     flow file); a point file that holds other bytes is new mail, and the
//     step had finished. A new point file with the very bytes the step
//     copied is moved once more, and so still ends once.
//   - Every look answers found, absent or failed; a look that failed is
//     never taken for absence: the run stops, and the flags and the record
//     stay.
//   - A record is removed by its run after the last flag is lowered, or by
//     the run that repaired it; one that cannot be read is never removed.
//
// What remains possible: a run stopped (SIGSTOP, a suspended machine) for
// longer than the mailer's age rule loses its node flag, and the mailer may
// send a boss packet that holds part of a step. Resumed, the run keeps the
// point file unless the flag's change time proves that it went after the
// step's last write (both dated by the file system's clock), when the whole
// copy went with the boss packet, as any reader sees what was written, and
// the point file, still the step's own, is deleted; a torn boss packet sent meanwhile is the mailer's
// doing, and the next run moves the point file's mail again.
#include <cstdio>
#include <cstring>

#include "ravlo.h"

namespace {

constexpr std::size_t block_size = 512;
constexpr std::size_t sum_size = 13;  // "sum xxxxxxxx\n"
enum Block { run_block, node_block, step_block, block_count };
constexpr std::size_t record_size = block_size * block_count;
constexpr const char* record_failed = messages::write_record_failed;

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

bool parse_before(const char* hex, BossUndo& undo) {
    undo.before_length = 0;
    if (std::strcmp(hex, "-") == 0) return true;
    std::size_t length = std::strlen(hex);
    if (length % 2 != 0 || length / 2 > sizeof undo.before) return false;
    for (std::size_t i = 0; i < length; i += 2) {
        int digits = 0;
        std::uint32_t value = read_hex(hex + i, 2, digits);
        if (digits != 2) return false;
        undo.before[undo.before_length++] = static_cast<unsigned char>(value);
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

char note_text[4 * text_size];

// Another run's record, read by name, for its zone line.
bool read_record_by_name(RecordImage& image) {
    static char bytes[record_size];
    image = RecordImage{};
    host::Stream* stream = host::open_stream(claims.record_path, host::OpenMode::read);
    if (!stream) return false;
    bool whole = host::read_exact(stream, bytes, sizeof bytes);
    host::close_stream(stream);
    return whole && parse_record(bytes, image);
}

// Net and node as in the flag's name: parse_record reads them back with %4x.
void put_node(TextBuild& build) { put_boss_node(build, claims.net, claims.node); }

// Sealed once: it is written twice for every node. Saves 6.5% of a run's
// instructions at one packet to a point directory (callgrind, 300 of them).
const char* step_none_block() {
    static char block[block_size];
    static bool sealed = false;
    if (!sealed) seal_block(block, "step none\n");
    sealed = true;
    return block;
}

char read_bytes[record_size];         // the record read last
host::Held* marked_record = nullptr;  // the dead run's record, while it names this run as its repairer

// The node block and a fresh step block, written at once.
void node_blocks(char* bytes) {
    char text[block_size];
    TextBuild build = start_text(text, sizeof text);
    put_text(build, "node ");
    put_node(build);
    put_char(build, ' ');
    put_escaped(build, claims.point_directory_name);
    put_char(build, '\n');
    if (!build.fits) fatal_stop(record_failed);
    seal_block(bytes, text);
    std::memcpy(bytes + block_size, step_none_block(), block_size);
}

}  // namespace

// ---- Reading and writing the record ------------------------------------------------

bool read_record(host::Held* held, RecordImage& image) {
    image = RecordImage{};
    return host::read_held(held, 0, read_bytes, sizeof read_bytes) && parse_record(read_bytes, image);
}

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

void hold_zone_for_another() {
    claims.zone_taken = true;
    RecordImage image;
    bool known = read_record_by_name(image);
    announce_zone_held(known ? &image.run : nullptr);
    if (known) report_age(image.run);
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
    int length =
        std::snprintf(text, sizeof text,
                      "Ravlo undo record\npid %d\nrun %.63s\nsince %.23s\nstarted %lld\nfacts %.199s\nnames escaped\n",
                      host::current_process_id(), host::run_token(), since, host::clock_seconds(), facts);
    if (length < 0 || static_cast<std::size_t>(length) >= sizeof text) fatal_stop(record_failed);
    seal_block(bytes + run_block * block_size, text);
    node_blocks(bytes + node_block * block_size);
    host::Placed placed = host::place_file(claims.record_path, bytes, sizeof bytes, claims.record);
    check_refused(placed, claims.record_path);
    if (placed == host::Placed::taken) return false;
    if (placed != host::Placed::placed || !host::sync_parent_directory(claims.record_path)) fatal_stop(record_failed);
    return true;
}

void write_node_blocks() {
    char bytes[2 * block_size];
    node_blocks(bytes);
    if (!host::write_held(claims.record, node_block * block_size, bytes, sizeof bytes)) fatal_stop(record_failed);
}

// Written and synced at once: a "step none" must be durable before a guard goes.
bool write_step_none(host::Held* held) {
    return host::write_held(held, step_block * block_size, step_none_block(), block_size);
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
    put_hex(build, claims.claimed_point_file, 16, false);
    put_char(build, '\n');
    if (!build.fits) fatal_stop(record_failed);
    char bytes[block_size];
    seal_block(bytes, text);
    if (!host::write_held(claims.record, step_block * block_size, bytes, sizeof bytes)) fatal_stop(record_failed);
    claims.step_recorded = true;
    claims.point_flag_guards_step = true;
    step_block_moved_on();
}

void forget_record_mark() { marked_record = nullptr; }

[[noreturn]] void record_unreadable() {
    stop_naming(messages::record_unreadable, claims.record_path, messages::record_unreadable_end);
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

void report_unproven_run(const RunImage& run) {
    long long age = host::clock_seconds() - run.started;
    if (run.started <= 0 || age < old_record_seconds) return;
    const char* host_word = std::strstr(run.facts, "host ");
    char host_name[80] = "another host";
    if (host_word) std::snprintf(host_name, sizeof host_name, "host %.70s", host_word + 5);
    static char line[6 * text_size];
    std::snprintf(line, sizeof line,
                  "Undo record %s names Ravlo run %d on %s, and no lock tells whether it has ended - if it has, check "
                  "the boss files of its zone by hand, then delete the record and its flags\n",
                  claims.record_path, run.process_id, host_name);
    announce_remap(line);
}

void report_age(const RunImage& run) {
    long long age = host::clock_seconds() - run.started;
    if (run.started <= 0 || age < old_record_seconds) return;
    std::snprintf(note_text, sizeof note_text, "Undo record of Ravlo run %d is %lld hours old\n", run.process_id,
                  age / 3600);
    announce_remap(note_text);
}

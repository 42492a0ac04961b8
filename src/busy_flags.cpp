// Busy flags and the undo record: what keeps a mailer off a boss file while
// Ravlo changes it, and what lets the next run finish a run that was cut short.
//
// While Ravlo changes files in a zone outbound directory, that directory
// holds its hidden record ".ravlo-undo". The record is three blocks, each
// written whole and synced before what it guards:
//   run   Ravlo's process id, written when the record is created;
//   node  the boss node whose flag Ravlo holds or is about to raise;
//   step  what the boss file was before the step under way, and which point
//         file that step moves.
// So every flag Ravlo raises is named by a record on disk, even when the run
// is killed right after raising it. A record whose process is gone belongs
// to an interrupted run: the next run puts back the boss file of the step it
// names when that step's point file is still there, lowers the flag, and
// removes the record.
#include <cstdio>
#include <cstring>

#include "ravlo.h"

namespace {

constexpr const char* record_name = ".ravlo-undo";
constexpr std::size_t block_size = 512;
constexpr std::size_t sum_size = 13;  // "sum xxxxxxxx\n"
enum Block { run_block, node_block, step_block, block_count };
constexpr std::size_t record_size = block_size * block_count;

using messages::create_flag_failed;
using messages::delete_flag_failed;
using messages::delete_record_failed;
constexpr const char* record_failed = messages::write_record_failed;

// ---- State of this run -------------------------------------------------------

char record_path[text_size];
host::Stream* record_stream = nullptr;  // our record, while we hold it
bool zone_taken = false;                // another Ravlo works in this directory

// The node of the point directory being handled.
std::int16_t node_net;
std::int16_t node_node;
char point_directory_name[text_size];
char flag_path[text_size];
bool flag_raised = false;
bool claims_kept = false;  // a fatal stop leaves the flag and the record

host::Search bsy_search;

// ---- Record blocks -------------------------------------------------------------

constexpr std::uint32_t fnv_basis = 2166136261u;
constexpr std::uint32_t fnv_prime = 16777619u;

std::uint32_t checksum(std::uint32_t hash, const char* bytes, std::size_t size) {
    for (std::size_t i = 0; i < size; ++i) {
        hash ^= static_cast<unsigned char>(bytes[i]);
        hash *= fnv_prime;
    }
    return hash;
}

constexpr std::size_t room = block_size - sum_size;  // for a block's text

// The sum carried on over `count` blanks, which fill most of every block, in
// one step: a blank's step h -> (h ^ 0x20) * prime adds to h * prime an
// amount set by bit 5 of h, and h's low six bits alone decide that bit in
// every later step. So `count` steps from h give h * prime^count plus an
// amount that depends on h mod 64 only, tabled once for every count.
std::uint32_t checksum_blanks(std::uint32_t hash, std::size_t count) {
    static std::uint32_t power[room + 1];
    static std::uint32_t amount[room + 1][64];
    static bool tabled = false;
    if (!tabled) {
        std::uint32_t state[64];
        for (std::uint32_t low = 0; low < 64; ++low) state[low] = low;
        power[0] = 1;
        for (std::size_t steps = 0; steps <= room; ++steps) {
            if (steps > 0) power[steps] = power[steps - 1] * fnv_prime;
            for (std::uint32_t low = 0; low < 64; ++low) {
                amount[steps][low] = state[low] - low * power[steps];
                state[low] = (state[low] ^ 0x20u) * fnv_prime;
            }
        }
        tabled = true;
    }
    return hash * power[count] + amount[count][hash & 63u];
}

// The sum line of a block's text part: its first `text_length` bytes, then
// the blanks behind them.
void block_sum(const char* block, std::size_t text_length, char (&sum)[sum_size + 1]) {
    std::uint32_t hash = checksum_blanks(checksum(fnv_basis, block, text_length), room - text_length);
    TextBuild build = start_text(sum, sizeof sum);
    put_text(build, "sum ");
    put_hex(build, hash, 8, false);
    put_char(build, '\n');
}

// A block: its text, blanks up to the sum, and the sum of all that.
void seal_block(char* block, const char* text) {
    std::size_t length = std::strlen(text);
    if (length >= room) fatal_stop(record_failed);
    std::memset(block, ' ', room);
    std::memcpy(block, text, length);
    char sum[sum_size + 1];
    block_sum(block, length, sum);
    std::memcpy(block + room, sum, sum_size);
}

// The block's text, when its sum holds: a block torn by a crash is no block.
bool block_text(const char* block, char* text) {
    std::size_t text_length = room;
    while (text_length > 0 && block[text_length - 1] == ' ') --text_length;
    char sum[sum_size + 1];
    block_sum(block, text_length, sum);
    if (std::memcmp(block + room, sum, sum_size) != 0) return false;
    std::memcpy(text, block, room);
    text[room] = '\0';
    return true;
}

struct StepRecord {
    unsigned net = 0;
    unsigned node = 0;
    char extension[4] = "";
    char point_name[text_size] = "";
    host::FileIdentity point{};
    BossUndo undo{};
};

struct RecordImage {
    bool run_valid = false;
    int process_id = 0;
    bool node_valid = false;
    unsigned net = 0;
    unsigned node = 0;
    char point_directory[text_size] = "";
    bool step_valid = false;
    StepRecord step;
};

void parse_record(const char* bytes, RecordImage& image) {
    char text[block_size];
    if (block_text(bytes + run_block * block_size, text)) {
        image.run_valid = std::sscanf(text, "Ravlo undo record\npid %d", &image.process_id) == 1;
    }
    if (block_text(bytes + node_block * block_size, text)) {
        image.node_valid = std::sscanf(text, "node %4x%4x %79s", &image.net, &image.node, image.point_directory) == 3;
    }
    if (block_text(bytes + step_block * block_size, text)) {
        StepRecord& step = image.step;
        int created = 0;
        unsigned tail0 = 0;
        unsigned tail1 = 0;
        image.step_valid =
            std::sscanf(text,
                        "step %4x%4x %3s created %d file %llx keep %lld length %lld tail %2x%2x point %79s %llx %llx",
                        &step.net, &step.node, step.extension, &created, &step.undo.created_id, &step.undo.keep_length,
                        &step.undo.original_length, &tail0, &tail1, step.point_name, &step.point.file,
                        &step.point.version) == 12;
        step.undo.created = created != 0;
        step.undo.tail[0] = static_cast<unsigned char>(tail0);
        step.undo.tail[1] = static_cast<unsigned char>(tail1);
    }
}

// False when the record cannot be read whole.
bool read_record(RecordImage& image) {
    image = RecordImage{};
    static char bytes[record_size];
    host::Stream* stream = host::open_stream(record_path, host::OpenMode::read);
    if (!stream) return false;
    bool whole = host::read_exact(stream, bytes, sizeof bytes);
    host::close_stream(stream);
    if (whole) parse_record(bytes, image);
    return true;
}

void write_block(Block block, const char* text) {
    char bytes[block_size];
    seal_block(bytes, text);
    if (!host::write_at(record_stream, static_cast<long long>(block) * block_size, bytes, sizeof bytes) ||
        !host::sync_stream_data(record_stream)) {
        fatal_stop(record_failed);
    }
}

// Net and node as in the flag's name: parse_record reads them back with %4x.
void put_node(TextBuild& build) { put_boss_node(build, node_net, node_node); }

void node_text(char* text, std::size_t size) {
    TextBuild build = start_text(text, size);
    put_text(build, "node ");
    put_node(build);
    put_char(build, ' ');
    put_text(build, point_directory_name);
    put_char(build, '\n');
    if (!build.fits) fatal_stop(record_failed);
}

// Creates our record, naming the run and the node, and makes it durable.
// False when another run created one first.
bool create_record() {
    record_stream = host::open_stream(record_path, host::OpenMode::create_new);
    if (!record_stream) {
        if (host::entry_status(record_path).kind != host::EntryKind::missing) return false;
        fatal_stop(record_failed);
    }
    static char bytes[record_size];
    char text[block_size];
    std::snprintf(text, sizeof text, "Ravlo undo record\npid %d\n", host::current_process_id());
    seal_block(bytes + run_block * block_size, text);
    node_text(text, sizeof text);
    seal_block(bytes + node_block * block_size, text);
    seal_block(bytes + step_block * block_size, "step none\n");
    if (!host::write_bytes(record_stream, bytes, sizeof bytes) || !host::sync_stream(record_stream) ||
        !host::sync_parent_directory(record_path)) {
        fatal_stop(record_failed);
    }
    return true;
}

// ---- Flags ---------------------------------------------------------------------

// The process id a flag holds; 0 when it holds none (a flag caught right
// after its creation), -1 when it cannot be read.
int flag_process_id(const char* path) {
    host::Stream* stream = host::open_stream(path, host::OpenMode::read);
    if (!stream) return -1;
    char text[32];
    std::size_t got = host::read_bytes(stream, text, sizeof text - 1);
    host::close_stream(stream);
    text[got] = '\0';
    int process_id = 0;
    if (got > 0 && std::sscanf(text, "%d", &process_id) != 1) return -1;
    return process_id;
}

void announce_note(const char* format, std::int16_t net, std::int16_t node, const char* detail) {
    format_text(log_text, format, current_zone, net, node, detail);
    announce_remap(log_text);
}

void announce_busy() {
    announce_note("Bossnode %d:%d/%d busy - point mail left for the next run%s\n", node_net, node_node, "");
}

bool lower_flag(const char* path) { return delete_durably(path); }

// ---- Repair of an interrupted run ------------------------------------------------

// Puts back the boss file of the step the record names, when its point file
// is still the one the step began to move: the passes then move it again.
bool undo_recorded_step(const RecordImage& image) {
    const StepRecord& step = image.step;
    if (!image.step_valid || step.net != image.net || step.node != image.node) return false;
    char point_directory[text_size];
    char point_path[text_size];
    join_path(point_directory, current_outbound, image.point_directory);
    join_path(point_path, point_directory, step.point_name);
    host::FileIdentity point;
    if (!host::identify(point_path, point) || point.file != step.point.file || point.version != step.point.version) {
        return false;  // the step had ended, or this is new mail under the same name
    }
    char boss_path[text_size];
    boss_file_path(boss_path, static_cast<std::int16_t>(step.net), static_cast<std::int16_t>(step.node),
                   step.extension);
    if (!put_back_boss_file(boss_path, step.undo)) {
        const char* failed = std::strcmp(step.extension, "CUT") == 0 ? messages::write_boss_packet_failed
                                                                     : messages::write_boss_flow_failed;
        fatal_stop(not_restored_message(failed));
    }
    return true;
}

void repair_interrupted_run(const RecordImage& image) {
    if (!image.node_valid) return;  // it never raised a flag
    std::int16_t net = static_cast<std::int16_t>(image.net);
    std::int16_t node = static_cast<std::int16_t>(image.node);
    char path[text_size];
    boss_file_path(path, net, node, "BSY");
    if (host::entry_status_now(path).kind == host::EntryKind::missing) return;  // lowered already
    int holder = flag_process_id(path);
    if (holder != 0 && holder != image.process_id) return;  // another program's flag
    bool undone = undo_recorded_step(image);
    announce_note("Interrupted run repaired for %d:%d/%d - %s\n", net, node,
                  undone ? "step undone" : "nothing to undo");
    if (!lower_flag(path)) fatal_stop(delete_flag_failed);
}

}  // namespace

void enter_zone_directory() {
    zone_taken = false;
    record_stream = nullptr;
    // A path too long for the record means that no record can be there.
    int length = std::snprintf(record_path, sizeof record_path, "%s\\%s", current_outbound, record_name);
    if (length < 0 || length >= text_size) {
        record_path[0] = '\0';
        return;
    }
    if (host::entry_status_now(record_path).kind == host::EntryKind::missing) return;
    RecordImage image;
    if (!read_record(image)) {
        zone_taken = true;  // not to be read, so not to be judged
        return;
    }
    if (!image.run_valid) {
        // A run that is creating its record writes it at once.
        host::pause_milliseconds(100);
        if (!read_record(image)) image.run_valid = false;
    }
    if (image.run_valid && image.process_id != host::current_process_id() && host::process_running(image.process_id)) {
        zone_taken = true;
        return;
    }
    if (test_mode) return;
    if (image.run_valid) repair_interrupted_run(image);
    if (!delete_durably(record_path)) fatal_stop(delete_record_failed);
}

void leave_zone_directory() {
    if (!record_stream) return;
    host::close_stream(record_stream);
    record_stream = nullptr;
    // A record back after a power loss would be judged again, without its flag.
    if (!delete_durably(record_path)) fatal_stop(delete_record_failed);
}

bool boss_node_free(const char* point_directory, const char* name, std::int16_t net, std::int16_t node) {
    node_net = net;
    node_node = node;
    assign_text(point_directory_name, name);
    boss_file_path(flag_path, net, node, "BSY");
    bool busy = zone_taken || host::entry_status_now(flag_path).kind != host::EntryKind::missing;
    if (!busy) {
        // A point in session holds a flag in the point directory.
        char pattern[text_size];
        point_file_pattern(pattern, point_directory, "BSY");
        busy = host::find_first(pattern, host::search_files, bsy_search);
        host::find_end(bsy_search);
    }
    if (busy) announce_busy();
    return !busy;
}

bool claim_boss_node() {
    if (flag_raised) return true;
    if (record_path[0] == '\0') fatal_stop(messages::path_too_long);
    if (!record_stream) {
        if (!create_record()) {
            zone_taken = true;
            announce_busy();
            return false;
        }
    } else {
        char text[block_size];
        node_text(text, sizeof text);
        write_block(node_block, text);
    }
    host::Stream* flag = host::open_stream(flag_path, host::OpenMode::create_new);
    if (!flag) {
        if (host::entry_status(flag_path).kind == host::EntryKind::missing) fatal_stop(create_flag_failed);
        announce_busy();
        return false;
    }
    flag_raised = true;
    char text[32];
    std::snprintf(text, sizeof text, "%d\n", host::current_process_id());
    // Its content too: a flag back as NUL bytes after a power loss would be
    // taken for another program's.
    bool ok = host::write_bytes(flag, text, std::strlen(text)) && host::sync_stream(flag);
    ok = host::close_stream(flag) && ok;
    // The flag must be on disk before any boss file is, in case of a crash.
    if (!ok || !host::sync_parent_directory(flag_path)) fatal_stop(create_flag_failed);
    return true;
}

void release_boss_node() {
    if (!flag_raised) return;
    if (!lower_flag(flag_path)) fatal_stop(delete_flag_failed);
    flag_raised = false;
}

void record_step(const BossFile& boss) {
    const char* name = std::strrchr(boss.point_path, '\\');
    name = name ? name + 1 : boss.point_path;
    const char* extension = std::strrchr(boss.path, '.');
    host::FileIdentity point;
    if (!extension || !host::identify(boss.point_path, point)) fatal_stop(record_failed);
    const BossUndo& undo = boss.undo;
    // The fields parse_record reads back; built by hand, since this runs for every file.
    char text[block_size];
    TextBuild build = start_text(text, sizeof text);
    put_text(build, "step ");
    put_node(build);
    put_char(build, ' ');
    put_text(build, extension + 1);
    put_text(build, undo.created ? " created 1 file " : " created 0 file ");
    put_hex(build, undo.created_id, 16, false);
    put_text(build, " keep ");
    put_decimal(build, undo.keep_length);
    put_text(build, " length ");
    put_decimal(build, undo.original_length);
    put_text(build, " tail ");
    put_hex(build, undo.tail[0], 2, false);
    put_hex(build, undo.tail[1], 2, false);
    put_text(build, " point ");
    put_text(build, name);
    put_char(build, ' ');
    put_hex(build, point.file, 16, false);
    put_char(build, ' ');
    put_hex(build, point.version, 16, false);
    put_char(build, '\n');
    if (!build.fits) fatal_stop(record_failed);
    write_block(step_block, text);
}

void keep_claims_on_stop() { claims_kept = true; }

void release_claims_on_stop(bool boss_files_whole) {
    if (!boss_files_whole || claims_kept) return;
    if (flag_raised) {
        // A flag that stays must stay named by its record.
        if (!lower_flag(flag_path)) return;
        flag_raised = false;
    }
    if (record_stream) {
        host::close_stream(record_stream);
        record_stream = nullptr;
        delete_durably(record_path);
    }
}

// Ravlo: remaps crash mail and file attaches left for points in a
// BinkleyTerm-style outbound to their boss nodes.
//
// The run state and the operations the modules share.
#pragma once

#include <cstdint>

#include "host/host.h"
#include "messages.h"

constexpr int text_size = 80;  // 79 characters and the terminator
constexpr int table_rows = 100;
constexpr int password_size = 9;              // 8 characters and the terminator
constexpr int copy_buffer_size = 128 * 1024;  // as large as cat's
constexpr int packet_header_size = 58;
constexpr int packet_password_offset = 26;
constexpr int packet_password_length = 8;

extern const char version_string[];

struct OutboundEntry {
    char path[text_size];
    std::int16_t zone;
};

struct PasswordEntry {
    std::int16_t zone;
    std::int16_t net;
    std::int16_t node;
    char password[password_size];
};

// A node address of the node itself, from an Address statement.
struct NodeAddress {
    std::int16_t zone;
    std::int16_t net;
    std::int16_t node;
};

// ---- Run state ---------------------------------------------------------------

extern std::int16_t test_mode;
// Counts are wider than the address numbers, so a large run never shows a
// negative total.
extern std::int32_t message_count;
extern std::int32_t attach_count;
extern std::int16_t default_zone;
extern std::int16_t current_zone;
extern char current_outbound[text_size];
extern char log_file_name[text_size];
extern std::int16_t log_not_opened;
extern host::Stream* log_stream;
extern char log_text[text_size];
extern char config_path[text_size];
extern unsigned char copy_buffer[copy_buffer_size];
extern OutboundEntry outbound_table[table_rows];
extern PasswordEntry password_table[table_rows];
// The node's own node addresses, in the order of their Address statements.
extern NodeAddress own_node_table[table_rows];
extern std::int16_t own_node_count;
// Set by a line for an error the run went on after (a file it left in
// place): the run still ends with exit code 255, after its summary.
extern std::int16_t error_seen;

// ---- Operations --------------------------------------------------------------

void init_globals();
[[noreturn]] void fatal_stop(const char* message);
// The message with " - Bossnode file NOT restored !" behind it.
const char* not_restored_message(const char* message);
void write_log(char tag, const char* text);
// A fatal stop whose message names a file between its two parts.
[[noreturn]] void stop_naming(const char* before, const char* path, const char* after);
// A look at `path` could not tell whether it exists: never taken for absence.
[[noreturn]] void stop_on_failed_look(const char* path);
// Between two steps: a stop requested meanwhile (Ctrl-C, a service stop)
// ends the run here, as a fatal stop does.
void stop_if_requested();

std::int16_t read_configuration(host::Stream* config);

void scan_outbound(std::int16_t outbound_count);
void process_point_directory(const char* name);

// Both passes return false when the boss node turned busy before its first
// move; the point directory is then left as it is.
bool remap_crash_packets(const char* point_directory, std::int16_t net, std::int16_t node);
bool remap_flow_files(const char* point_directory, std::int16_t net, std::int16_t node);

// What a remapping pass needs to know of its kind of point file.
struct PointFileKind {
    const char* extension;  // of point and boss files: "CUT" or "CLO"
    // The console and log line: "Remapping <what> <point> <arrow> <boss node>".
    const char* what;
    const char* arrow;
    std::int32_t* count;
    // Moves one point file into its boss file; called outside test mode.
    // False when the point file was left in place, its line printed, or
    // changed under the move: it stays, the step undone. `point` is the point file open for reading, closed by the
    // move; null when it is there but could not be opened, which the move reports.
    bool (*move)(const char* boss_path, host::Stream* point, const char* point_path, std::int16_t net,
                 std::int16_t node);
};

// Announces, counts and, outside test mode, moves every point file of the
// kind in the point directory. False when the boss node turned busy.
bool remap_point_files(const char* point_directory, std::int16_t net, std::int16_t node, const PointFileKind& kind);

int run_ravlo(int argc, char** argv);

// ---- Shared helpers ------------------------------------------------------------

// target = text, for a text buffer; a text that does not fit stops the run,
// since a cut path would name another file.
void assign_text(char* target, const char* text);
// `directory` joined with `name`: a backslash goes between them unless the
// directory already ends with a separator. Stops the run when it does not fit.
void join_path(char* target, const char* directory, const char* name);
// Formats into a text buffer; stops the run when the result does not fit.
void format_text(char* target, const char* format, ...) RAVLO_PRINTF_FORMAT(2, 3);

// A text built piece by piece into a bounded buffer, for the lines written
// for every file, where a printf costs more than the rest of the line's work.
// Once a piece does not fit, `fits` is false and the text stays unfinished.
struct TextBuild {
    char* text;
    std::size_t size;
    std::size_t length;
    bool fits;
};
TextBuild start_text(char* buffer, std::size_t size);
void put_text(TextBuild& build, const char* text);
void put_char(TextBuild& build, char c);
// `digits` hexadecimal digits, the value's low ones, as %0*X or %0*x.
void put_hex(TextBuild& build, unsigned long long value, int digits, bool upper_case);
// As %lld.
void put_decimal(TextBuild& build, long long value);
// As %02d, for a value of 0 to 99.
void put_two_digits(TextBuild& build, int value);

// The search pattern `directory`\*.`extension`; stops the run when it does not fit.
void point_file_pattern(char* target, const char* directory, const char* extension);

// Reads up to `max_digits` leading hexadecimal digits; `digits` tells how many.
std::uint32_t read_hex(const char* text, int max_digits, int& digits);

// The point number of a point file name: up to 8 leading hexadecimal digits,
// low 16 bits; 0 when the name does not begin with one.
std::int16_t point_number(const char* name);

// NNNNnnnn: net and node as four upper-case hexadecimal digits each, as the
// names of a boss node's files begin.
void put_boss_node(TextBuild& build, std::int16_t net, std::int16_t node);
// The boss node's file NNNNnnnn.<extension> in the zone outbound directory.
void boss_file_path(char* target, std::int16_t net, std::int16_t node, const char* extension);

// Deletes a file and syncs its directory, so that the removal survives a
// crash: a file that came back would be taken for another program's, or for
// mail.
bool delete_durably(const char* path);

// Prints and, outside test mode with a log, logs a remap line.
void announce_remap(const char* line);
// The same for an error the run goes on after, logged with "!": the run
// will end with exit code 255.
void announce_error(const char* line);
// "DD Mon HH:MM:SS", as the log shows a time.
void put_log_time(TextBuild& build, const host::LocalTime& time);

// ---- Boss file steps -----------------------------------------------------------
//
// A point file's content reaches the boss file in one step. Until the point
// file is deleted the step is open, and a fatal stop puts the boss file back:
// a boss file the step created is removed, an existing one is cut back to
// its former length and gets its former tail again. Before the first change,
// what that takes is made durable in the undo record, so that the next run
// can do the same when this one is killed.

struct BossUndo {
    bool created;               // the step created the boss file
    unsigned long long file;    // which file the boss path named (host::lasting_identity)
    long long keep_length;      // where this step's writes begin
    long long original_length;  // length before this step
    long long end_length;       // where its writes end: at most there for a flow file
    unsigned char tail[2];      // bytes from keep_length on; the last one repeats
    unsigned char before[16];   // the last bytes before keep_length, which the step never writes
    int before_length;
};

struct BossFile {
    char path[text_size];
    char point_path[text_size];
    host::Stream* stream;
    bool touched;   // this step has changed the file
    bool recorded;  // its undo data is durable
    BossUndo undo;
};

// Opens `path` for this step, as `status` found it: an existing file for
// update, a missing one created (in lower case on a case-sensitive host).
// False when it can be neither. From here on the step is open.
// A created one gets `permissions`.
bool boss_open(BossFile& boss, const char* path, const host::EntryStatus& status, const char* point_path,
               unsigned permissions = 0600);
// The same for a boss file not looked up yet, created if no spelling of its
// name exists: the create's own lookup asks for every spelling but the
// lower-case one, and its exclusive create asks for that one. False when the
// create is refused: the caller then looks the file up, and opens what it
// finds with its own messages.
bool boss_create(BossFile& boss, const char* path, const char* point_path, unsigned permissions = 0600);
// Once both are open, before the step's first change: stops the run when the
// point file is the boss file (through a link), which would be copied into
// itself without end.
void boss_check_point(const BossFile& boss, const host::Stream* point);

// Changes to the boss file, checked; a failure stops the run with `message`.
void boss_write_text(BossFile& boss, const char* text, std::size_t size, const char* message);
// At `offset`, the position left alone.
void boss_write_at(BossFile& boss, long long offset, const void* bytes, std::size_t size, const char* message);
// Cuts the file to `length` and goes on writing there.
void boss_truncate(BossFile& boss, long long length, const char* message);
// Makes the step durable (flush and sync; the directory too for a new
// file), and keeps the file open for the pass's next move into it. A
// failure stops the run with `message`.
void boss_commit(BossFile& boss, const char* message);
// At a pass's end: closes the boss file its moves kept open.
void boss_close_kept();
// Deletes the point file once its content is durable in the boss file, and
// so closes the step; closes `point`, the point file's stream, before. A
// failure stops the run with `message`. False, with a line, when the point
// file's length is no longer what was copied (a tracker appended to it
// meanwhile): the step is undone and the file stays for the next run.
bool delete_point_file(BossFile& boss, host::Stream* point, const char* point_path, const char* message);

// Whether `path` names the boss file of `undo` now: the same file, and the
// bytes before its kept length as they were.
host::Found recorded_boss_file(const char* path, const BossUndo& undo);
// Whether the boss file's bytes from the step's kept length up to `size` are
// what the step copies of the point file at `point_path`, as far as they
// go; `failed` when either cannot be read. For a repair where identity is a
// hint only.
host::Found packet_copy_matches(const char* boss_path, const BossUndo& undo, long long size, const char* point_path);
// The comparison both are made of: the boss file's bytes from `from` to
// `to` against the bytes the step would write, given piece by piece.
struct CopyCheck {
    host::Stream* boss;
    host::Stream* point;
    long long at;
    long long end;
    host::Found result;
};
CopyCheck begin_copy_check(const char* boss_path, long long from, long long to, const char* point_path);
void expect_bytes(CopyCheck& check, const char* bytes, std::size_t size);
// The answer, once every piece is given; closes both files.
host::Found end_copy_check(CopyCheck& check);
host::Found flow_copy_matches(const char* boss_path, const BossUndo& undo, long long size, const char* point_path);
// Puts a boss file back as `undo` tells; true when it is whole again, or
// when the path names another file now, which is never touched.
bool put_back_boss_file(const char* path, const BossUndo& undo);
// For the fatal stop: undoes the step still open. False when its boss file
// could not be put back.
bool undo_open_step();
// Gives up the open step of `boss`, the point file left in place, and lets
// the run go on: the boss file is put back as a fatal stop puts it back.
// When it cannot be, the run stops with `message`, the claims kept.
void abandon_step(BossFile& boss, const char* message);

// ---- Busy flags and the undo record ---------------------------------------------

// Before a zone outbound directory's point directories: finishes what an
// interrupted run left there. False, with one line printed, when another run
// works there now or what it left must wait: the zone is then left alone.
bool enter_zone_directory();
void leave_zone_directory();
// Before a point directory's passes. False when its boss node is busy; the
// busy line has then been printed.
bool boss_node_free(const char* point_directory, const char* name, std::int16_t net, std::int16_t node);
// Before the first change to the node's files, outside test mode: raises its
// busy flag. False, with the busy line printed, when another program raised
// one since the check.
bool claim_boss_node();
// After the node's last move: the record's step block says "no step"
// durably, and the point flag still guarding the last step goes.
void finish_node_steps();
// After the point directory's emptiness check.
void release_boss_node();
// Before a point file is announced and moved: raises its point's own flag
// (in test mode only looks for one). False when the file is to be left: a
// note is printed when another program holds that flag.
bool claim_point(const char* point_directory, const char* name, std::int16_t point);
// After the point file is deleted.
void release_point();
// One bad point directory waits alone: a line names it and the system's
// reason, the run goes on elsewhere and ends with exit code 255. True from
// then on for this point directory, whose passes stop.
void refuse_point_directory(const char* point_directory, const char* what);
bool point_directory_refused();
// The point flags lowered there went with the directory: no sync is owed.
void point_directory_removed();
// Before a point file is deleted: true while the node's and the point's
// flags are still the run's own.
bool claims_still_held();
// Whether the node's flag was removed by another program after `moment`
// (a file time, host::stream_written_at), as the flag's own change time
// tells: both are the file system's clock.
bool node_taken_since(long long moment);
// The step's undo data, durable before its first change to the boss file.
void record_step(const BossFile& boss);
// For the fatal stop: lowers the flag and removes the record, unless a boss
// file may be torn; then both stay for the next run.
void release_claims_on_stop(bool boss_files_whole);
// The same when a point file's delete may not be durable: should it come
// back after a power loss, the next run must find the record that names it.
void keep_claims_on_stop();

// ---- Between the flags, the record and the repair --------------------------------
//
// Shared by busy_flags.cpp, undo_record.cpp and repair.cpp alone.

// A point's own flag, as the run holds it.
struct PointFlag {
    host::Held* held;
    bool linked;  // a second name of the node flag, not a file of its own
    char path[text_size];
};

// What this run holds in the zone outbound directory it works in.
struct Claims {
    char record_path[text_size];
    host::Held* record;  // our record, while we hold it
    bool zone_taken;     // another run works in this directory, or left what must wait
    // The node of the point directory being handled.
    std::int16_t net;
    std::int16_t node;
    char point_directory_name[text_size];  // as spelt on disk
    char node_flag_path[text_size];
    host::Held* node_flag;
    PointFlag point_flag;         // the point flag raised last
    bool point_flag_guards_step;  // the record's step block names the step of point_flag's point
    // A point flag whose point file the record's step block still names: it
    // stays up until the block moves on, since a point file made at that
    // name meanwhile could be taken for the step's own.
    PointFlag guarding_flag;
    bool links_refused;                     // the node's point directory takes no link of its flag
    bool directory_refused;                 // the point directory takes no flag, or its files cannot be opened
    bool node_flag_asked;                   // the scan has just found no node flag in any letter case
    bool step_recorded;                     // the record's step block names a step
    host::Held* repair_flag;                // raised to guard a repair whose run's flag was gone
    host::FileIdentity claimed_point_file;  // which file the point file was when its flag went up
    char lowered_point_flag[text_size];     // a point flag lowered since the point directory was synced
    bool kept;                              // a fatal stop leaves the flags and the record
};
extern Claims claims;

constexpr const char* undo_record_name = ".ravlo-undo";
constexpr long long old_record_seconds = 4 * 3600;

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

// The record (undo_record.cpp).
bool read_record(host::Held* held, RecordImage& image);
// The dead run's record names this run as its repairer until the repair
// ends (forget_record_mark) or leaves it for later (unmark_record).
void name_repairing_run(host::Held* dead_record);
void unmark_record();
void forget_record_mark();
void hold_zone_for_another();
void announce_zone_held(const RunImage* run);
void report_age(const RunImage& run);
// Where no lock can tell, an old record whose run cannot be proven ended is
// reported with its host, its process and what the sysop does.
void report_unproven_run(const RunImage& run);
// Creates our record, naming the run and the node, and makes it durable.
// False when another run's record is there, or being made.
bool create_record();
// The claimed node's block and a fresh "step none", into our record.
void write_node_blocks();
bool write_step_none(host::Held* record);
[[noreturn]] void record_unreadable();

// The flags (busy_flags.cpp).
// What is at the name of a flag or the record now: only a plain file there
// is one; anything else, or a look that failed, stops the run.
host::EntryKind held_kind(const char* path);
void check_refused(host::Placed placed, const char* path);
// What a flag of the run `process_id` holds.
void flag_text(char* text, std::size_t size, int process_id, const char* token);
enum class FlagOwner { missing, dead_run, other };
FlagOwner flag_owner(const char* path, const RunImage& run);
// Lowers a held flag, if any; false when it cannot be removed.
bool lower_flag(host::Held*& flag, bool durable);
// The record's step block names another step now: the point flag that
// guarded the last one goes.
void step_block_moved_on();
// Reports another program's flag at `path` once it has stood for hours,
// with what to check for the node, or its point; never removes it.
void report_old_flag(const char* path, std::int16_t net, std::int16_t node, bool of_point, std::int16_t point);
// A console and log line, formatted with the zone, `net`, `node` and `detail`.
void announce_note(const char* format, std::int16_t net, std::int16_t node, const char* detail);

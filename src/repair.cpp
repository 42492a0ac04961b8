// The repair of an interrupted run: its step judged by the boss file and,
// where identity is a hint only, by the point file's bytes; the boss file
// put back when the step was open; the dead run's flags lowered once its
// record says no step. The rules are on the design page at the head of
// undo_record.cpp.
#include <cstdio>
#include <cstring>

#include "ravlo.h"

namespace {

using messages::create_flag_failed;
using messages::delete_flag_failed;
using messages::delete_record_failed;
constexpr const char* record_failed = messages::write_record_failed;

host::Search bsy_search;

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
    const bool packet = std::strcmp(step.extension, "CUT") == 0;
    host::FileIdentity point_file = 0;
    host::Found point = host::lasting_identity(point_path, point_file);
    if (point == host::Found::failed) stop_on_failed_look(point_path);
    // A point file of that name that is another file is new mail: the
    // recorded one was deleted, which only a finished step does.
    bool point_new = point == host::Found::absent || point_file != step.point_file;
    host::EntryStatus boss = host::entry_status_now(boss_path);
    if (boss.kind == host::EntryKind::failed) stop_on_failed_look(boss_path);
    host::Found recorded =
        boss.kind == host::EntryKind::file ? recorded_boss_file(boss_path, undo) : host::Found::absent;
    if (recorded == host::Found::failed) stop_on_failed_look(boss_path);
    if (recorded == host::Found::absent) {
        // A boss file the step was creating that is gone, or another file
        // now: the step's writes went with it, and nothing is to be put back.
        // An appended one whose point file is gone too: finished, and the
        // boss file went its way since.
        if (undo.created || point_new) return StepState::nothing;
        boss_not_as_left(boss_path);
    }
    bool within = boss.size >= undo.keep_length && boss.size <= undo.end_length;
    if (!within) boss_not_as_left(boss_path);
    // Where identity cannot tell a reused inode apart, what the point file
    // holds decides: bytes that are not what the step copied are new mail.
    if (!point_new && !host::identity_is_lasting(step.point_file)) {
        host::Found copied = packet ? packet_copy_matches(boss_path, undo, boss.size, point_path)
                                    : flow_copy_matches(boss_path, undo, boss.size, point_path);
        if (copied == host::Found::failed) stop_on_failed_look(point_path);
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
        fatal_stop(
            not_restored_message(packet ? messages::write_boss_packet_failed : messages::write_boss_flow_failed));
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
        host::Placed placed = host::place_file(path, text, std::strlen(text), claims.repair_flag, false, true);
        check_refused(placed, path);
        if (placed == host::Placed::failed) fatal_stop(create_flag_failed);
        if (placed == host::Placed::taken) owner = FlagOwner::other;
    }
    if (owner == FlagOwner::other && !image.step.none) {
        unmark_record();
        announce_note("Interrupted run's flag of %d:%d/%d held by another program - outbound left for the next run%s\n",
                      net, node, "");
        report_old_flag(path, net, node, false, 0);
        return false;
    }
    char point_directory[text_size];
    join_path(point_directory, current_outbound, image.point_directory);
    // A search that stands at the directory the record names answers for
    // that spelling: the lookups below then reach it, not a twin of it in
    // another letter case.
    host::Search twin_search;
    for (bool found = host::find_first(point_directory, host::search_files_and_directories, twin_search); found;
         found = host::find_next(twin_search)) {
        char on_disk[text_size];
        if (host::name_on_disk(point_directory, on_disk, sizeof on_disk) &&
            std::strcmp(on_disk, image.point_directory) == 0) {
            break;
        }
    }
    // Until the dead record says "step none", a stop keeps the flag that guards its step.
    if (!image.step.none) keep_claims_on_stop();
    StepState state = judge_step(image, point_directory);
    // The judged step goes from the record before any flag that guarded it.
    if (!image.step.none && !write_step_none(dead_record)) fatal_stop(record_failed);
    claims.kept = false;
    lower_dead_point_flags(point_directory, image.run);
    host::find_end(twin_search);
    announce_note("Interrupted run repaired for %d:%d/%d - %s\n", net, node,
                  state == StepState::undone ? "step undone" : "nothing to undo");
    bool lowered = true;
    if (claims.repair_flag) {
        lowered = lower_flag(claims.repair_flag, true);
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
    claims.zone_taken = false;
    claims.record = nullptr;
    // A path too long for the record means that no record can be there.
    int length =
        std::snprintf(claims.record_path, sizeof claims.record_path, "%s\\%s", current_outbound, undo_record_name);
    if (length < 0 || length >= text_size) {
        claims.record_path[0] = '\0';
        return true;
    }
    if (held_kind(claims.record_path) == host::EntryKind::missing) return true;
    host::Held* found = nullptr;
    host::RecordLock lock = host::lock_record(claims.record_path, found);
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
    if (!read_record(found, image)) record_unreadable();
    // An earlier version's run never locked its record.
    bool judged_by_lock = lock == host::RecordLock::dead && image.run.token[0];
    if (!judged_by_lock && unlocked_run_alive(image.run)) {
        host::close_held(found);
        claims.zone_taken = true;
        announce_zone_held(&image.run);
        report_age(image.run);
        report_unproven_run(image.run);
        return false;
    }
    report_age(image.run);
    if (!test_mode) name_repairing_run(found);
    if (test_mode || !repair_interrupted_run(found, image)) {
        host::close_held(found);
        claims.zone_taken = !test_mode;
        return test_mode;
    }
    forget_record_mark();
    if (!host::remove_held(found, true)) fatal_stop(delete_record_failed);
    // What the dead run left while raising a flag or its record.
    host::clear_left_temporaries(current_outbound);
    return true;
}

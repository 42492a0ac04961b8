// One point file's move into a boss file, undone on any failure, so that a
// failed run leaves every piece of mail in exactly one place.
//
// A step's states:
//   open      boss_open has opened or created the boss file; nothing written;
//   recorded  the undo data is durable and the boss file may be changing;
//   committed the boss file is synced, and kept open for the pass's next move;
//   closed    the point file is deleted; the mail is in the boss file alone.
// From open to closed the step is the open step, and the fatal stop puts
// its boss file back; so does a step given up because its point file is to
// stay (a packet that is not whole), and the run then goes on.
//
// The boss file is appended to in place and undone on failure, rather than
// rewritten beside it and renamed over it: an append costs as much as the
// point file, not the whole boss file, and a mailer may hold the boss file
// open, which a rename would leave with the old file and not the mail.
#include <cstdio>
#include <cstring>

#include "ravlo.h"

namespace {

BossFile* open_step = nullptr;

// Whether the point file's name names the very file the step copied, as a
// lasting identity proves; where identity is a hint only, it is not proof.
bool point_file_is_the_steps(const char* point_path) {
    host::FileIdentity file = 0;
    return host::lasting_identity(point_path, file) == host::Found::found && file == claims.claimed_point_file &&
           host::identity_is_lasting(file);
}

// The boss file of a pass's last move, kept open for its next: under the
// node's flag nothing else changes it, and the next step needs no open, no
// look by name and no close. Closed at the pass's end.
struct KeptBoss {
    host::Stream* stream;
    char path[text_size];
    host::FileIdentity file;
    const char* write_failed;
};
KeptBoss kept = {nullptr, "", 0, nullptr};

bool take_kept(BossFile& boss, const char* path, const host::EntryStatus& status) {
    if (!kept.stream || std::strcmp(kept.path, path) != 0) return false;
    boss.stream = kept.stream;
    kept.stream = nullptr;
    boss.undo.file = kept.file;
    boss.undo.original_length = status.size >= 0 ? status.size : host::stream_length(boss.stream);
    boss.undo.keep_length = boss.undo.original_length;
    return boss.undo.original_length >= 0;
}

void ensure_recorded(BossFile& boss) {
    if (boss.recorded) return;
    record_step(boss);
    boss.recorded = true;
    boss.touched = true;
}

}  // namespace

bool boss_open(BossFile& boss, const char* path, const host::EntryStatus& status, const char* point_path,
               unsigned permissions) {
    assign_text(boss.path, path);
    assign_text(boss.point_path, point_path);
    boss.touched = false;
    boss.recorded = false;
    boss.undo = BossUndo{};
    boss.undo.end_length = -1;
    if (status.kind == host::EntryKind::missing) {
        // Created exclusively: an existing boss file is never truncated.
        boss.stream = host::open_stream(path, host::OpenMode::create_new, permissions);
        if (!boss.stream) return false;
        boss.undo.created = true;
        if (host::stream_lasting_identity(boss.stream, boss.undo.file) != host::Found::found) {
            host::close_stream(boss.stream);
            host::delete_file(path);
            boss.stream = nullptr;
            return false;
        }
    } else if (!take_kept(boss, path, status)) {
        boss_close_kept();
        boss.stream = host::open_stream(path, host::OpenMode::update);
        if (!boss.stream) return false;
        boss.undo.original_length = host::stream_length(boss.stream);
        if (boss.undo.original_length < 0 ||
            host::stream_lasting_identity(boss.stream, boss.undo.file) != host::Found::found) {
            host::close_stream(boss.stream);
            boss.stream = nullptr;
            return false;
        }
        boss.undo.keep_length = boss.undo.original_length;
    }
    open_step = &boss;
    return true;
}

bool boss_create(BossFile& boss, const char* path, const char* point_path, unsigned permissions) {
    return boss_open(boss, path, {host::EntryKind::missing, 0}, point_path, permissions);
}

void boss_check_point(const BossFile& boss, const host::Stream* point) {
    // Compared as the two opens saw them: no look at either name is needed.
    host::FileIdentity boss_file = 0;
    host::FileIdentity point_file = 0;
    if (host::stream_identity(boss.stream, boss_file) && host::stream_identity(point, point_file) &&
        boss_file == point_file) {
        fatal_stop(messages::point_file_is_boss_file);
    }
}

host::Found recorded_boss_file(const char* path, const BossUndo& undo) {
    host::FileIdentity file = 0;
    host::Found found = host::lasting_identity(path, file);
    if (found != host::Found::found) return found;
    if (file != undo.file) return host::Found::absent;
    if (undo.before_length == 0) return host::Found::found;
    // The same inode may be a new file's: the bytes the step never wrote tell.
    host::Stream* stream = host::open_stream(path, host::OpenMode::read);
    if (!stream) return host::Found::failed;
    unsigned char before[sizeof undo.before];
    std::size_t got = host::read_at(stream, undo.keep_length - undo.before_length, before, undo.before_length);
    bool failed = host::stream_failed(stream);
    bool same = got == static_cast<std::size_t>(undo.before_length) &&
                std::memcmp(before, undo.before, undo.before_length) == 0;
    host::close_stream(stream);
    if (failed) return host::Found::failed;
    return same ? host::Found::found : host::Found::absent;
}

CopyCheck begin_copy_check(const char* boss_path, long long from, long long to, const char* point_path) {
    CopyCheck check = {host::open_stream(boss_path, host::OpenMode::read),
                       host::open_stream(point_path, host::OpenMode::read), from, to, host::Found::found};
    if (!check.boss || !check.point) check.result = host::Found::failed;
    return check;
}

void expect_bytes(CopyCheck& check, const char* bytes, std::size_t size) {
    static char seen[8 * 1024];
    while (size > 0 && check.result == host::Found::found && check.at < check.end) {
        std::size_t piece = size < sizeof seen ? size : sizeof seen;
        if (static_cast<long long>(piece) > check.end - check.at)
            piece = static_cast<std::size_t>(check.end - check.at);
        std::size_t got = host::read_at(check.boss, check.at, seen, piece);
        if (host::stream_failed(check.boss) || got != piece) {
            check.result = host::Found::failed;
        } else if (std::memcmp(seen, bytes, piece) != 0) {
            check.result = host::Found::absent;
        }
        check.at += static_cast<long long>(piece);
        bytes += piece;
        size -= piece;
    }
}

host::Found end_copy_check(CopyCheck& check) {
    if (check.point && host::stream_failed(check.point)) check.result = host::Found::failed;
    // Bytes beyond what the point file would give are no copy of it.
    if (check.result == host::Found::found && check.at < check.end) check.result = host::Found::absent;
    if (check.boss) host::close_stream(check.boss);
    if (check.point) host::close_stream(check.point);
    return check.result;
}

bool put_back_boss_file(const char* path, const BossUndo& undo) {
    // Another file under the boss file's name is another program's. A look
    // that failed leaves the file as it is, and the step unfinished.
    host::EntryKind kind = host::entry_status_now(path).kind;
    if (kind == host::EntryKind::failed) return false;
    if (kind == host::EntryKind::missing) return true;
    host::Found recorded = recorded_boss_file(path, undo);
    if (recorded != host::Found::found) return recorded == host::Found::absent;
    if (undo.created) {
        // A half-written boss file that came back after a crash would be
        // taken for the boss node's own mail.
        return delete_durably(path);
    }
    host::Stream* stream = host::open_stream(path, host::OpenMode::update);
    if (!stream) return false;
    // Never filled up to the kept length: bytes are put back, none made up.
    bool ok = host::stream_length(stream) >= undo.keep_length && host::truncate_stream(stream, undo.keep_length);
    for (long long at = undo.keep_length; ok && at < undo.original_length; ++at) {
        std::size_t index = at - undo.keep_length < 1 ? 0 : 1;
        ok = host::write_at(stream, at, &undo.tail[index], 1);
    }
    ok = ok && host::sync_stream(stream);
    return host::close_stream(stream) && ok;
}

bool undo_open_step() {
    if (!open_step) return true;
    BossFile& boss = *open_step;
    open_step = nullptr;
    if (boss.stream) host::close_stream(boss.stream);
    boss.stream = nullptr;
    // Kept open after its sync, it must not hold a name the undo removes.
    if (kept.stream && std::strcmp(kept.path, boss.path) == 0) {
        host::close_stream(kept.stream);
        kept.stream = nullptr;
    }
    if (!boss.touched && !boss.undo.created) return true;
    return put_back_boss_file(boss.path, boss.undo);
}

void abandon_step(BossFile& boss, const char* message) {
    if (open_step != &boss) {
        if (boss.stream) host::close_stream(boss.stream);
        boss.stream = nullptr;
        return;
    }
    if (undo_open_step()) return;
    // A boss file perhaps torn stays guarded, for the next run's repair.
    keep_claims_on_stop();
    fatal_stop(not_restored_message(message));
}

void boss_write_at(BossFile& boss, long long offset, const void* bytes, std::size_t size, const char* message) {
    ensure_recorded(boss);
    if (!host::write_at(boss.stream, offset, bytes, size)) fatal_stop(message);
}

void boss_write_text(BossFile& boss, const char* text, std::size_t size, const char* message) {
    ensure_recorded(boss);
    if (!host::write_text(boss.stream, text, size)) fatal_stop(message);
}

void boss_truncate(BossFile& boss, long long length, const char* message) {
    // A cut to the length the file had at its open, before any write, changes nothing.
    bool no_change = !boss.touched && length == boss.undo.original_length;
    // A file this step created and has not touched stands at its start already.
    bool in_place = no_change && boss.undo.created;
    ensure_recorded(boss);
    if ((!no_change && !host::truncate_stream(boss.stream, length)) ||
        (!in_place && !host::seek(boss.stream, length, host::SeekFrom::start))) {
        fatal_stop(message);
    }
}

void boss_close_kept() {
    if (!kept.stream) return;
    host::Stream* stream = kept.stream;
    kept.stream = nullptr;
    // Synced at its step's end already; a close that fails still says so.
    if (!host::close_stream(stream)) fatal_stop(kept.write_failed);
}

void boss_commit(BossFile& boss, const char* message) {
    bool ok = host::sync_stream(boss.stream);
    if (ok) {
        boss_close_kept();
        kept = {boss.stream, "", boss.undo.file, message};
        assign_text(kept.path, boss.path);
    } else {
        host::close_stream(boss.stream);
    }
    boss.stream = nullptr;
    // A file that was new or empty may have a directory entry that is not
    // durable yet: the mail must not vanish with it once the point file is gone.
    bool new_entry = boss.undo.created || boss.undo.original_length == 0;
    if (ok && new_entry) ok = host::sync_parent_directory(boss.path);
    if (!ok) fatal_stop(message);
}

bool delete_point_file(BossFile& boss, host::Stream* point, const char* point_path, const char* message) {
    // What was copied is the file as its open found it: one that has grown
    // holds new mail, which would go with the delete.
    host::Found unchanged = host::length_unchanged(point);
    host::close_stream(point);
    if (unchanged == host::Found::failed) stop_on_failed_look(point_path);
    if (unchanged == host::Found::absent) {
        abandon_step(boss, message);
        static char line[3 * text_size];
        std::snprintf(line, sizeof line, "Point file %s changed while it was moved - left for the next run\n",
                      point_path);
        announce_remap(line);
        return false;
    }
    // The mail must be in the file the boss path names, and no other program
    // may have taken the node or the point meanwhile (a flag removed for its age).
    host::FileIdentity file = 0;
    host::Found found = host::lasting_identity(boss.path, file);
    if (found == host::Found::failed) stop_on_failed_look(boss.path);
    bool boss_ours = found == host::Found::found && file == boss.undo.file;
    bool claims_held = claims_still_held();
    if (!boss_ours && !claims_held && kept.stream && std::strcmp(kept.path, boss.path) == 0 &&
        node_taken_since(host::stream_written_at(kept.stream)) && point_file_is_the_steps(point_path)) {
        // The run was stopped (SIGSTOP, a suspended machine) once the step's
        // writes were made, and a mailer took the node for its age and sent
        // the boss file: the whole copy went with it, which any reader sees
        // once written, so the point file goes too. The step's last write is
        // dated by the file system's clock, which also dates the flag's removal.
        if (open_step == &boss) open_step = nullptr;
        if (!delete_durably(point_path)) fatal_stop(message);
        fatal_stop(messages::boss_sent_while_stopped);
    }
    if (!boss_ours || !claims_held) fatal_stop(messages::claims_lost);
    // The delete is durable before the record's next step forgets this one:
    // a point file back after a power loss would be moved again. On a
    // virtual disk, 4 point files to a point directory, this sync makes a
    // run 1.41 times as long; one sync per point directory, the least that a
    // record listing the moved point files would still need, 1.24 times. The
    // eighth saved is not worth a list without bound in the record and a
    // repair that deletes point files on its own judgment.
    bool deleted = delete_durably(point_path);
    // A point file that is gone all the same leaves the mail in one place.
    if (deleted || host::entry_status(point_path).kind == host::EntryKind::missing) {
        if (open_step == &boss) open_step = nullptr;
        if (!deleted) keep_claims_on_stop();  // gone, but perhaps not for good
    }
    if (!deleted) fatal_stop(message);
    return true;
}

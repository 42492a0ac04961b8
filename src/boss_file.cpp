// One point file's move into a boss file, undone on any failure, so that a
// failed run leaves every piece of mail in exactly one place.
#include <cstdio>
#include <cstring>

#include "ravlo.h"

bool boss_open(BossFile& boss, const char* path, const host::EntryStatus& status) {
    copy_text(boss.path, path);
    boss.created = false;
    boss.touched = false;
    boss.keep_length = 0;
    boss.original_length = 0;
    boss.tail[0] = boss.tail[1] = 0;
    if (status.kind == host::EntryKind::missing) {
        // Created exclusively: an existing boss file is never truncated.
        boss.stream = host::open_stream(path, host::OpenMode::create_new);
        boss.created = boss.stream != nullptr;
        return boss.created;
    }
    boss.stream = host::open_stream(path, host::OpenMode::update);
    if (!boss.stream) return false;
    boss.original_length = host::stream_length(boss.stream);
    if (boss.original_length < 0) {
        host::close_stream(boss.stream);
        boss.stream = nullptr;
        return false;
    }
    boss.keep_length = boss.original_length;
    return true;
}

static bool restore(BossFile& boss) {
    if (boss.stream) host::close_stream(boss.stream);
    boss.stream = nullptr;
    // The removal is made durable too: a half-written boss file that came
    // back after a crash would be taken for the boss node's own mail.
    if (boss.created) return host::delete_file(boss.path) && host::sync_parent_directory(boss.path);
    if (!boss.touched) return true;
    host::Stream* stream = host::open_stream(boss.path, host::OpenMode::update);
    if (!stream) return false;
    bool ok = host::truncate_stream(stream, boss.keep_length) && host::seek(stream, 0, host::SeekFrom::end);
    for (long long at = boss.keep_length; ok && at < boss.original_length; ++at) {
        std::size_t index = at - boss.keep_length < 1 ? 0 : 1;
        ok = host::write_bytes(stream, &boss.tail[index], 1);
    }
    ok = ok && host::sync_stream(stream);
    return host::close_stream(stream) && ok;
}

// The sysop must know when a boss file may still hold part of a point file
// that stays in place: the next run would send that part twice.
void boss_fail(BossFile& boss, const char* message) {
    static char not_restored[2 * text_size];
    if (restore(boss)) fatal_stop(message);
    std::snprintf(not_restored, sizeof not_restored, "%s - Bossnode file NOT restored !", message);
    fatal_stop(not_restored);
}

void boss_write(BossFile& boss, const void* bytes, std::size_t size, const char* message) {
    boss.touched = true;
    if (!host::write_bytes(boss.stream, bytes, size)) boss_fail(boss, message);
}

void boss_write_text(BossFile& boss, const char* text, std::size_t size, const char* message) {
    boss.touched = true;
    if (!host::write_text(boss.stream, text, size)) boss_fail(boss, message);
}

void boss_commit(BossFile& boss, const char* message) {
    bool ok = host::sync_stream(boss.stream);
    ok = host::close_stream(boss.stream) && ok;
    boss.stream = nullptr;
    if (ok && boss.created) ok = host::sync_parent_directory(boss.path);
    if (!ok) boss_fail(boss, message);
}

void delete_point_file(BossFile& boss, const char* point_path, const char* message) {
    if (host::delete_file(point_path)) return;
    if (host::entry_status(point_path).kind != host::EntryKind::missing) boss_fail(boss, message);
    fatal_stop(message);
}

void remap_point_files(const char* point_directory, std::int16_t net, std::int16_t node,
                       const PointFileKind& kind) {
    static host::Search point_file_search;
    char pattern[text_size];
    format_text(pattern, "%s\\*.%s", point_directory, kind.extension);
    for (bool found = host::find_first(pattern, host::search_files, point_file_search); found;
         found = host::find_next(point_file_search)) {
        format_text(log_text, kind.remap_format, current_zone, net, node, point_number(point_file_search.name),
                    current_zone, net, node);
        announce_remap();
        // Built in test mode too, so that it never promises a move that a
        // real run would refuse.
        char boss_path[text_size];
        char point_path[text_size];
        boss_file_path(boss_path, net, node, kind.extension);
        join_path(point_path, point_directory, point_file_search.name);
        // A linked point file would be copied into itself, without end.
        if (host::same_file(point_path, boss_path)) fatal_stop("Point file is its own Bossnode file - aborted !");
        if (!test_mode) kind.move(boss_path, point_path, net, node);
        ++*kind.count;
    }
}

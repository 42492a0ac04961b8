// Appends the lines of a point directory's crash flow files to the boss
// node's crash flow file, each line with CR LF.
#include <algorithm>
#include <cstring>

#include "ravlo.h"

namespace {

constexpr int line_piece_size = 4000;  // pieces of at most 3999 characters
// The pieces are read into the copy buffer.
static_assert(sizeof copy_buffer >= line_piece_size, "a line piece must fit the copy buffer");
constexpr unsigned char end_of_text = 0x1A;

// Finds where appended lines begin: in place of any trailing 0x1A bytes,
// which mailers read as the end of the list. Tells whether the last line
// there still needs its line end.
bool find_text_end(BossFile& boss, bool& needs_line_end) {
    long long end = boss.undo.original_length;
    needs_line_end = false;
    while (end > 0) {
        long long start = end > copy_buffer_size ? end - copy_buffer_size : 0;
        std::size_t size = static_cast<std::size_t>(end - start);
        if (!host::seek(boss.stream, start, host::SeekFrom::start) ||
            !host::read_exact(boss.stream, copy_buffer, size)) {
            return false;
        }
        while (size > 0 && copy_buffer[size - 1] == end_of_text) --size;
        if (size > 0) {
            needs_line_end = copy_buffer[size - 1] != '\n';
            end = start + static_cast<long long>(size);
            // The last bytes the step keeps, by which a repair knows the file again.
            std::size_t kept = size < sizeof boss.undo.before ? size : sizeof boss.undo.before;
            std::memcpy(boss.undo.before, copy_buffer + size - kept, kept);
            boss.undo.before_length = static_cast<int>(kept);
            break;
        }
        end = start;
    }
    boss.undo.keep_length = end;
    boss.undo.tail[0] = boss.undo.tail[1] = end_of_text;
    return true;
}

// Whether this point directory's moves have reached the boss flow file:
// under the node's flag, it is there for the next one.
bool moved_into_boss = false;

bool move_flow_file(const char* boss_path, host::Stream* point, const char* point_path, std::int16_t, std::int16_t) {
    BossFile boss;
    // Most boss flow files are new: made at once, and looked up when that is refused.
    // Once a move has reached it, it is there, under the node's flag, and kept open.
    const host::EntryStatus moved_into = {host::EntryKind::file, -1};
    // It may name private files: no one reads it who cannot read the point's.
    unsigned permissions = 0600;
    if (!moved_into_boss && point && !host::permissions_like(point, 0666, permissions))
        fatal_stop(messages::open_boss_flow_failed);
    if ((moved_into_boss || !boss_create(boss, boss_path, point_path, permissions)) &&
        !boss_open(boss, boss_path, moved_into_boss ? moved_into : host::entry_status(boss_path), point_path)) {
        fatal_stop(messages::open_boss_flow_failed);
    }
    bool needs_line_end = false;
    if (!boss.undo.created && !find_text_end(boss, needs_line_end)) fatal_stop(messages::open_boss_flow_failed);

    if (!point) fatal_stop(messages::open_point_flow_failed);
    boss_check_point(boss, point);
    // Where the writes end at most: every byte a CR LF, a line end before and
    // after; or where the 0x1A bytes end, before the first change.
    boss.undo.end_length = std::max(boss.undo.keep_length + 2 * host::bytes_left(point) + 4, boss.undo.original_length);

    char* piece = reinterpret_cast<char*>(copy_buffer);
    std::size_t got = host::read_text_line(point, piece, line_piece_size);
    if (got > 0) {
        boss_truncate(boss, boss.undo.keep_length, messages::write_boss_flow_failed);
        if (needs_line_end) boss_write_text(boss, "\n", 1, messages::write_boss_flow_failed);
        char last = '\n';
        for (; got > 0; got = host::read_text_line(point, piece, line_piece_size)) {
            boss_write_text(boss, piece, got, messages::write_boss_flow_failed);
            last = piece[got - 1];
        }
        // A last line without its end would run into the next line appended.
        if (last != '\n') boss_write_text(boss, "\n", 1, messages::write_boss_flow_failed);
    }
    if (host::stream_failed(point)) fatal_stop(messages::read_point_flow_failed);
    boss_commit(boss, messages::write_boss_flow_failed);
    if (!delete_point_file(boss, point, point_path, messages::delete_point_flow_failed)) return false;
    moved_into_boss = true;
    return true;
}

// A text piece as text mode writes it: every LF as CR LF.
void expect_text(CopyCheck& check, const char* text, std::size_t size) {
    static char written[line_piece_size * 2];
    std::size_t length = 0;
    for (std::size_t i = 0; i < size; ++i) {
        if (text[i] == '\n') written[length++] = '\r';
        written[length++] = text[i];
    }
    expect_bytes(check, written, length);
}

}  // namespace

host::Found flow_copy_matches(const char* boss_path, const BossUndo& undo, long long size, const char* point_path) {
    if (size <= undo.keep_length) return host::Found::found;
    CopyCheck check = begin_copy_check(boss_path, undo.keep_length, size, point_path);
    char* piece = reinterpret_cast<char*>(copy_buffer);
    std::size_t got =
        check.result == host::Found::found ? host::read_text_line(check.point, piece, line_piece_size) : 0;
    // The same line end the step puts in front of a last line without one.
    bool needs_line_end = undo.before_length > 0 && undo.before[undo.before_length - 1] != '\n';
    if (got > 0 && needs_line_end) expect_text(check, "\n", 1);
    char last = '\n';
    for (; got > 0 && check.result == host::Found::found;
         got = host::read_text_line(check.point, piece, line_piece_size)) {
        expect_text(check, piece, got);
        last = piece[got - 1];
    }
    if (last != '\n') expect_text(check, "\n", 1);
    return end_copy_check(check);
}

bool remap_flow_files(const char* point_directory, std::int16_t net, std::int16_t node) {
    static const PointFileKind flow_files = {"CLO", "file attach", "\xC4\x10", &attach_count, move_flow_file};
    moved_into_boss = false;
    bool free = remap_point_files(point_directory, net, node, flow_files);
    boss_close_kept();
    return free;
}

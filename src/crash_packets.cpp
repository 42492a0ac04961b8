// Moves the crash packets of a point directory into the boss node's crash
// packet: a missing one is created as a copy that gets the link password and
// is addressed to the boss node, an existing one gets the point packet's
// messages in place of its final 00 00.
#include <algorithm>
#include <cstdio>
#include <cstring>

#include "ravlo.h"

namespace {

// A boss packet must hold a header and the two-byte end of the packet.
constexpr long long shortest_boss_packet = packet_header_size + 2;

constexpr std::size_t header_size = packet_header_size;

// Copies the point packet whole, in the kernel where the host can. Its first
// bytes, up to a whole header, are read into `header` beforehand, at their
// offset; returns their number.
std::size_t copy_point_bytes(BossFile& boss, host::Stream* point, unsigned char* header) {
    long long length = host::bytes_left(point);
    std::size_t header_length =
        length < static_cast<long long>(header_size) ? static_cast<std::size_t>(length) : header_size;
    // A packet that shrank since its open gives what is left of it.
    header_length = host::read_at(point, 0, header, header_length);
    if (!host::stream_failed(point)) boss_copy(boss, point, messages::write_boss_packet_failed);
    // A read error is no end of file: the rest of the packet would be lost.
    if (host::stream_failed(point)) fatal_stop(messages::read_point_packet_failed);
    return header_length;
}

// The first row for the boss node wins; a row read from a point's statement
// stands for its boss node too.
const char* link_password(std::int16_t net, std::int16_t node) {
    for (const PasswordEntry& row : password_table) {
        if (row.zone == current_zone && row.net == net && row.node == node) return row.password;
    }
    return "";
}

// The boss packet that this point directory's moves have made or grown, as
// they left it: under the node's flag, the next move need not look at it.
char known_boss_path[text_size];
long long known_boss_length = 0;

void moved_into(const char* boss_path, long long length) {
    assign_text(known_boss_path, boss_path);
    known_boss_length = length;
}

bool append_packet(const char* boss_path, const host::EntryStatus& status, host::Stream* point,
                   const char* point_path) {
    if (!point) fatal_stop(messages::open_point_packet_to_append);
    BossFile boss;
    if (!boss_open(boss, boss_path, status, point_path)) fatal_stop(messages::open_boss_packet_failed);
    boss_check_point(boss, point);
    if (boss.undo.original_length < shortest_boss_packet) fatal_stop(messages::boss_packet_too_short);
    // The final 00 00 is read and then written over at its offset: no seek.
    // The bytes before it, which the step never writes, are read with it: a
    // repair tells by them that the boss packet is still the one it was.
    BossUndo& undo = boss.undo;
    undo.keep_length = undo.original_length - 2;
    undo.before_length = sizeof undo.before;
    unsigned char end_bytes[sizeof undo.before + 2];
    if (host::read_at(boss.stream, undo.keep_length - undo.before_length, end_bytes, sizeof end_bytes) !=
        sizeof end_bytes) {
        fatal_stop(messages::read_boss_packet_failed);
    }
    std::memcpy(undo.before, end_bytes, sizeof undo.before);
    std::memcpy(undo.tail, end_bytes + sizeof undo.before, 2);
    // The point packet's header is passed over, never read.
    if (!host::skip_bytes(point, packet_header_size)) fatal_stop(messages::read_packet_header_failed);
    long long end = undo.keep_length + host::bytes_left(point);
    undo.end_length = end;

    boss_copy_at(boss, point, boss.undo.keep_length, messages::write_boss_packet_failed);
    // A read error is no end of file: the rest of the packet would be lost.
    if (host::stream_failed(point)) fatal_stop(messages::read_point_packet_failed);
    boss_commit(boss, messages::write_boss_packet_failed);
    if (!delete_point_file(boss, point, point_path, messages::delete_point_packet_failed)) return false;
    moved_into(boss_path, end);
    return true;
}

std::uint16_t word_at(const unsigned char* header, int offset) {
    return static_cast<std::uint16_t>(header[offset] | header[offset + 1] << 8);
}

// Where the header names the destination point, or -1 where it has no such
// field: a plain type 2 header, or a packet too short to hold a header.
int destination_point_offset(const unsigned char* header, std::size_t length) {
    if (length < header_size) return -1;
    // Type 2+: the capability word has bit 0 set and its byte-swapped copy
    // stands in front of it.
    std::uint16_t capability = word_at(header, 44);
    std::uint16_t swapped_copy = word_at(header, 40);
    if ((capability & 1) != 0 && capability == static_cast<std::uint16_t>(swapped_copy >> 8 | swapped_copy << 8)) {
        return 52;
    }
    // Type 2.2: packet version 2, subversion 2.
    if (word_at(header, 18) == 2 && word_at(header, 16) == 2) return 6;
    return -1;
}

// Into `boss`, open for this step, created or found empty.
bool create_packet(BossFile& boss, host::Stream* point, const char* point_path, std::int16_t net, std::int16_t node) {
    if (!point) fatal_stop(messages::open_point_packet_to_create);
    boss_check_point(boss, point);
    long long point_length = host::bytes_left(point);
    // A packet too short to end behind the password field is padded up to it.
    constexpr long long password_end = packet_password_offset + packet_password_length;
    boss.undo.end_length = std::max(point_length, password_end);
    unsigned char header[header_size] = {};
    std::size_t header_length = copy_point_bytes(boss, point, header);

    // The copy becomes the boss node's own packet: it carries the link's
    // password, never the point's, and is addressed to the boss node, since a
    // boss that checks the destination refuses a packet addressed to a point.
    // The password field is NUL-padded: tossers compare all 8 bytes.
    const char* password = link_password(net, node);
    std::memset(header + packet_password_offset, 0, packet_password_length);
    std::memcpy(header + packet_password_offset, password, std::strlen(password));
    int point_field = destination_point_offset(header, header_length);
    if (point_field >= 0) header[point_field] = header[point_field + 1] = 0;
    std::size_t rewritten = std::max<std::size_t>(header_length, password_end);

    // Written in place over the copy's first bytes, the file left open: the
    // sync below makes header and copy durable together.
    boss_write_at(boss, 0, header, rewritten, messages::write_password_failed);
    boss_commit(boss, messages::write_password_failed);
    if (!delete_point_file(boss, point, point_path, messages::delete_point_packet_failed)) return false;
    moved_into(boss.path, boss.undo.end_length);
    return true;
}

bool move_packet(const char* boss_path, host::Stream* point, const char* point_path, std::int16_t net,
                 std::int16_t node) {
    // Existence, not a failed open, decides: a boss packet that merely cannot
    // be opened must never be created anew over its mail. An empty one is what
    // a failed create leaves behind, and is written in place.
    host::EntryStatus status = {host::EntryKind::file, known_boss_length};
    BossFile boss;
    if (std::strcmp(boss_path, known_boss_path) != 0) {
        // Most boss packets are new: made at once, and looked up when that is refused.
        if (boss_create(boss, boss_path, point_path)) return create_packet(boss, point, point_path, net, node);
        status = host::entry_status(boss_path);
        // A look that failed may hide a boss packet: none is made beside it.
        if (status.kind == host::EntryKind::failed) fatal_stop(messages::create_boss_packet_failed);
    }
    bool empty_file = status.kind == host::EntryKind::file && status.size == 0;
    if (status.kind == host::EntryKind::missing || empty_file) {
        if (!boss_open(boss, boss_path, status, point_path)) fatal_stop(messages::create_boss_packet_failed);
        return create_packet(boss, point, point_path, net, node);
    }
    return append_packet(boss_path, status, point, point_path);
}

}  // namespace

host::Found packet_copy_matches(const char* boss_path, const BossUndo& undo, long long size, const char* point_path) {
    // A created packet's header was rewritten: its bytes behind it are compared.
    long long boss_at = undo.created ? static_cast<long long>(header_size) : undo.keep_length;
    long long point_at = static_cast<long long>(header_size);
    if (size <= boss_at) return host::Found::found;
    host::Stream* boss = host::open_stream(boss_path, host::OpenMode::read);
    host::Stream* point = host::open_stream(point_path, host::OpenMode::read);
    host::Found result = boss && point ? host::Found::found : host::Found::failed;
    constexpr std::size_t half = sizeof copy_buffer / 2;
    while (result == host::Found::found && boss_at < size) {
        std::size_t want =
            size - boss_at < static_cast<long long>(half) ? static_cast<std::size_t>(size - boss_at) : half;
        std::size_t got_boss = host::read_at(boss, boss_at, copy_buffer, want);
        std::size_t got_point = host::read_at(point, point_at, copy_buffer + half, want);
        if (host::stream_failed(boss) || host::stream_failed(point) || got_boss != want) {
            result = host::Found::failed;
        } else if (got_point != want || std::memcmp(copy_buffer, copy_buffer + half, want) != 0) {
            result = host::Found::absent;
        }
        boss_at += static_cast<long long>(want);
        point_at += static_cast<long long>(want);
    }
    if (boss) host::close_stream(boss);
    if (point) host::close_stream(point);
    return result;
}

namespace {

// Test mode is the check a sysop runs once: a boss that checks passwords
// sets a packet without one aside, and tosses nothing. A real run says
// nothing of it, since a link without a password is a link all the same.
void warn_without_password(std::int16_t net, std::int16_t node) {
    static NodeAddress warned = {0, 0, 0};
    static bool warned_once = false;
    if (link_password(net, node)[0] != '\0') return;
    // Once for the node, also when its point directory is spelt twice.
    if (warned_once && warned.zone == current_zone && warned.net == net && warned.node == node) return;
    warned = {current_zone, net, node};
    warned_once = true;
    char line[text_size];
    TextBuild build = start_text(line, sizeof line);
    put_text(build, "a boss packet made for ");
    put_decimal(build, current_zone);
    put_char(build, ':');
    put_decimal(build, net);
    put_char(build, '/');
    put_decimal(build, node);
    put_text(build, " would carry no password");
    host::error_line(line);
}

}  // namespace

bool remap_crash_packets(const char* point_directory, std::int16_t net, std::int16_t node) {
    static const PointFileKind packets = {"CUT", "message to", "->", &message_count, move_packet};
    known_boss_path[0] = '\0';
    std::int32_t before = message_count;
    bool node_free = remap_point_files(point_directory, net, node, packets);
    boss_close_kept();
    if (test_mode && message_count != before) warn_without_password(net, node);
    return node_free;
}

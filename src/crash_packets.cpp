// Moves the crash packets of a point directory into the boss node's crash
// packet: a missing one is created as a copy that gets the link password and
// is addressed to the boss node, an existing one gets the point packet's
// messages in place of its final 00 00. Only whole packets are moved: one
// that does not read to its end, as a tosser reads it, stays in the point
// directory with a line that says why, and so does the mail for a boss
// packet whose own end is torn.
#include <algorithm>
#include <cstdio>
#include <cstring>

#include "ravlo.h"

namespace {

// A boss packet must hold a header and the two-byte end of the packet.
constexpr long long shortest_boss_packet = packet_header_size + 2;

constexpr std::size_t header_size = packet_header_size;

// ---- A packet read as a tosser reads it ------------------------------------------
//
// FTS-0001: the 58-byte header, then packed messages while the type word is
// 2, then the 00 00 that ends the packet. A message is its type word, six
// words (addresses, attribute, cost), a fixed 20-byte date field, then four
// NUL-terminated texts: to, from, subject, and the text itself. The copy
// passes every byte through here on its way, a field or a text at a time, so
// that no packet is read twice.

constexpr long long message_fixed_size = 12 + 20;  // behind the type word
constexpr int message_texts = 4;

struct PacketScan {
    enum State { skipping, type_word, texts, ended, damaged } state;
    State after_skip;
    long long offset;  // of the next byte
    long long left;    // bytes to skip, or of the type word
    unsigned type;
    int texts_left;
    long long mark;  // where the end, or the damaged type word, begins
};

// From the start of the packet, or from its first message on.
PacketScan start_scan(long long from) {
    PacketScan scan{};
    scan.offset = from;
    if (from == 0) {
        scan.state = PacketScan::skipping;
        scan.after_skip = PacketScan::type_word;
        scan.left = static_cast<long long>(header_size);
    } else {
        scan.state = PacketScan::type_word;
        scan.left = 2;
    }
    return scan;
}

void scan_bytes(PacketScan& scan, const unsigned char* bytes, std::size_t size) {
    const unsigned char* at = bytes;
    const unsigned char* end = bytes + size;
    while (at < end && scan.state != PacketScan::ended && scan.state != PacketScan::damaged) {
        switch (scan.state) {
            case PacketScan::skipping: {
                long long step = std::min<long long>(scan.left, end - at);
                at += step;
                scan.left -= step;
                if (scan.left > 0) break;
                scan.state = scan.after_skip;
                scan.left = 2;
                scan.type = 0;
                break;
            }
            case PacketScan::type_word:
                scan.type |= static_cast<unsigned>(*at++) << (scan.left == 2 ? 0 : 8);
                if (--scan.left > 0) break;
                scan.mark = scan.offset + (at - bytes) - 2;
                if (scan.type == 2) {
                    scan.state = PacketScan::skipping;
                    scan.after_skip = PacketScan::texts;
                    scan.left = message_fixed_size;
                    scan.texts_left = message_texts;
                } else {
                    scan.state = scan.type == 0 ? PacketScan::ended : PacketScan::damaged;
                }
                break;
            case PacketScan::texts: {
                const void* nul = std::memchr(at, 0, static_cast<std::size_t>(end - at));
                if (!nul) {
                    at = end;
                    break;
                }
                at = static_cast<const unsigned char*>(nul) + 1;
                if (--scan.texts_left > 0) break;
                scan.state = PacketScan::type_word;
                scan.left = 2;
                scan.type = 0;
                break;
            }
            case PacketScan::ended:
            case PacketScan::damaged:
                break;
        }
    }
    scan.offset += static_cast<long long>(size);
}

char refusal_line[4 * text_size];

// True when a packet of `length` bytes, scanned so far, can still be whole;
// else prints why it is left in place. `complete`: the scan has seen all of it.
bool still_whole(const PacketScan& scan, long long length, bool complete, const char* point_path) {
    const char* why = nullptr;
    long long at = 0;
    if (scan.state == PacketScan::ended && scan.mark + 2 < length) {
        why = "has %lld bytes behind its end";
        at = length - scan.mark - 2;
    } else if (scan.state == PacketScan::damaged) {
        why = "holds no message at byte %lld";
        at = scan.mark;
    } else if (!complete || scan.state == PacketScan::ended) {
        return true;
    } else if (length == 0) {
        why = "is empty";
    } else if (length < static_cast<long long>(header_size)) {
        why = "is shorter than a packet header";
    } else {
        why = "is torn at byte %lld";
        at = length;
    }
    char reason[48];
    std::snprintf(reason, sizeof reason, why, at);
    std::snprintf(refusal_line, sizeof refusal_line, "Point packet %s %s - left in place\n", point_path, reason);
    announce_error(refusal_line);
    return false;
}

void make_boss_header(unsigned char* header, std::int16_t net, std::int16_t node);

// Copies the point packet from byte `from` on into the boss packet at `to`
// on, through the copy buffer, and reads it on the way. A packet that does
// not read to its end is refused, its line printed, before its last block
// is written: the boss packet is touched only when the packet is larger
// than the buffer, and then put back by the caller. On the create path
// (from 0) the first block gets the boss node's header.
bool copy_whole_packet(BossFile& boss, host::Stream* point, const char* point_path, long long from, long long to,
                       std::int16_t net, std::int16_t node) {
    long long length = host::bytes_left(point);
    PacketScan scan = start_scan(from);
    if (length < from) return still_whole(scan, length, true, point_path);
    for (long long at = from;;) {
        std::size_t wanted = static_cast<std::size_t>(std::min<long long>(copy_buffer_size, length - at));
        std::size_t got = wanted > 0 ? host::read_at(point, at, copy_buffer, wanted) : 0;
        // A read error is no end of file: the rest of the packet would be lost.
        if (host::stream_failed(point)) fatal_stop(messages::read_point_packet_failed);
        if (got < wanted) length = at + static_cast<long long>(got);  // shrunk since its open
        scan_bytes(scan, copy_buffer, got);
        bool complete = at + static_cast<long long>(got) == length;
        if (!still_whole(scan, length, complete, point_path)) return false;
        if (at == 0) make_boss_header(copy_buffer, net, node);
        if (got > 0) boss_write_at(boss, to, copy_buffer, got, messages::write_boss_packet_failed);
        if (complete) return true;
        at += static_cast<long long>(got);
        to += static_cast<long long>(got);
    }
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

// The name of a point file behind its directory, for a line.
const char* file_name(const char* path) {
    const char* separator = std::strrchr(path, '\\');
    return separator ? separator + 1 : path;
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
    // Written over, bytes that are not the end would cut into its last
    // message, and a tosser stops at a torn end: mail behind it is lost. A
    // packet with messages ends with its last text's NUL and the 00 00; one
    // without is a header and the 00 00.
    bool text_ended = undo.original_length == shortest_boss_packet || end_bytes[sizeof undo.before - 1] == 0;
    if (undo.tail[0] != 0 || undo.tail[1] != 0 || !text_ended) {
        host::close_stream(point);
        abandon_step(boss, messages::write_boss_packet_failed);
        std::snprintf(refusal_line, sizeof refusal_line, "Bossnode packet %s is torn at its end - %s left in place\n",
                      boss_path, file_name(point_path));
        announce_error(refusal_line);
        return false;
    }
    // The point packet's header is passed over, never written.
    long long end = undo.keep_length + host::bytes_left(point) - packet_header_size;
    undo.end_length = end;
    if (!copy_whole_packet(boss, point, point_path, packet_header_size, undo.keep_length, 0, 0)) {
        host::close_stream(point);
        abandon_step(boss, messages::write_boss_packet_failed);
        return false;
    }
    boss_commit(boss, messages::write_boss_packet_failed);
    if (!delete_point_file(boss, point, point_path, messages::delete_point_packet_failed)) return false;
    moved_into(boss_path, end);
    return true;
}

std::uint16_t word_at(const unsigned char* header, int offset) {
    return static_cast<std::uint16_t>(header[offset] | header[offset + 1] << 8);
}

// Where the header names the destination point, or -1 where it has no such
// field: a plain type 2 header.
int destination_point_offset(const unsigned char* header) {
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

// The copy becomes the boss node's own packet: it carries the link's
// password, never the point's, and is addressed to the boss node, since a
// boss that checks the destination refuses a packet addressed to a point.
// The password field is NUL-padded: tossers compare all 8 bytes.
void make_boss_header(unsigned char* header, std::int16_t net, std::int16_t node) {
    const char* password = link_password(net, node);
    std::memset(header + packet_password_offset, 0, packet_password_length);
    std::memcpy(header + packet_password_offset, password, std::strlen(password));
    int point_field = destination_point_offset(header);
    if (point_field >= 0) header[point_field] = header[point_field + 1] = 0;
}

// Into `boss`, open for this step, created or found empty.
bool create_packet(BossFile& boss, host::Stream* point, const char* point_path, std::int16_t net, std::int16_t node) {
    if (!point) fatal_stop(messages::open_point_packet_to_create);
    boss_check_point(boss, point);
    boss.undo.end_length = host::bytes_left(point);
    // The header is written with the first block: the sync below makes it
    // durable with the copy.
    if (!copy_whole_packet(boss, point, point_path, 0, 0, net, node)) {
        host::close_stream(point);
        abandon_step(boss, messages::write_boss_packet_failed);
        return false;
    }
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
    // A packet written from the start (created, or an empty one filled in
    // place) had its header rewritten: its bytes behind it are compared.
    long long boss_at = undo.keep_length == 0 ? static_cast<long long>(header_size) : undo.keep_length;
    if (size <= boss_at) return host::Found::found;
    CopyCheck check = begin_copy_check(boss_path, boss_at, size, point_path);
    for (long long point_at = header_size; check.result == host::Found::found && check.at < check.end;) {
        std::size_t got = host::read_at(check.point, point_at, copy_buffer, sizeof copy_buffer);
        if (got == 0) break;  // the point file is shorter: no copy of it, or a read error
        expect_bytes(check, reinterpret_cast<const char*>(copy_buffer), got);
        point_at += static_cast<long long>(got);
    }
    return end_copy_check(check);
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

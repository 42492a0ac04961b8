/*
 * Builds mail packets in memory and takes them apart again. Every number goes in through put16,
 * and packet joins one header, the numbered messages and two closing NULs. The reading side finds
 * its way by fixed offsets, so a change to the 58-byte header or to the 14 fixed bytes of a
 * message must be made on both sides. No state is kept between calls.
 */
#include "support/packets.h"

namespace ravlo_test {

namespace {

// Low byte first, whatever the host's byte order: 291 (0x0123) becomes 23 01. Bits above the
// sixteenth are dropped.
void put16(std::string& bytes, int value) {
    bytes.push_back(static_cast<char>(value & 0xFF));
    bytes.push_back(static_cast<char>((value >> 8) & 0xFF));
}

}  // namespace

std::string packet_header(const Address& from, const Address& to, const std::string& password) {
    std::string header;
    put16(header, from.node);
    put16(header, to.node);
    put16(header, 2026);  // year
    put16(header, 11);    // month, 0-based
    put16(header, 22);    // day
    put16(header, 12);    // hour
    put16(header, 0);     // minute
    put16(header, 0);     // second
    put16(header, 0);     // baud
    put16(header, 2);     // packet type
    put16(header, from.net);
    put16(header, to.net);
    header.push_back('\xFE');  // product code, low byte
    header.push_back('\x01');  // revision
    // Cut, then padded, so the field is 8 bytes for any password and the later offsets hold.
    std::string field = password.substr(0, 8);
    field.resize(8, '\0');
    header += field;  // offset 26
    put16(header, from.zone);
    put16(header, to.zone);
    put16(header, 0);       // auxiliary net
    // Stored as 00 01, the mirror of the 01 00 written for the plain word below.
    put16(header, 0x0100);  // capability word, swapped
    header.push_back('\0');
    header.push_back('\0');
    put16(header, 0x0001);  // capability word
    put16(header, from.zone);
    put16(header, to.zone);
    put16(header, from.point);
    put16(header, to.point);  // offset 52
    header.append(4, '\0');
    return header;
}

std::string packed_message(const Address& from, const Address& to, const std::string& subject,
                           const std::string& text) {
    std::string message;
    put16(message, 2);
    put16(message, from.node);
    put16(message, to.node);
    put16(message, from.net);
    put16(message, to.net);
    put16(message, 0x0002);  // crash
    put16(message, 0);       // cost
    // 19 characters and the NUL make 20 bytes, the most packed_subjects accepts for this field.
    std::string date = "22 Dec 26  12:00:00";
    message += date;
    message.push_back('\0');
    message += "Point User";
    message.push_back('\0');
    message += "Node Sysop";
    message.push_back('\0');
    message += subject;
    message.push_back('\0');
    std::string kludges = "\x01INTL " + std::to_string(to.zone) + ":" + std::to_string(to.net) + "/" +
                          std::to_string(to.node) + " " + std::to_string(from.zone) + ":" + std::to_string(from.net) +
                          "/" + std::to_string(from.node) + "\r";
    if (to.point) kludges += "\x01TOPT " + std::to_string(to.point) + "\r";
    // F is a hex digit, so the literal is split: joined, \x01F would be read as one escape.
    if (from.point)
        kludges += "\x01"
                   "FMPT " +
                   std::to_string(from.point) + "\r";
    message += kludges + text;
    message.push_back('\0');
    return message;
}

std::string packet(const Address& from, const Address& to, const std::string& password, int messages,
                   const std::string& text) {
    std::string bytes = packet_header(from, to, password);
    for (int i = 1; i <= messages; ++i) bytes += packed_message(from, to, "Message " + std::to_string(i), text);
    bytes.append(2, '\0');
    return bytes;
}

std::string password_field(const std::string& packet_bytes) {
    return packet_bytes.size() >= 34 ? packet_bytes.substr(26, 8) : std::string();
}

std::string packet_body(const std::string& packet_bytes) {
    // The size check keeps substr from throwing on a short packet; exactly 58 bytes give an empty
    // body.
    return packet_bytes.size() >= 58 ? packet_bytes.substr(58) : std::string();
}

// After a false return, subjects still holds those read before the fault.
bool packed_subjects(const std::string& bytes, std::vector<std::string>& subjects) {
    subjects.clear();
    std::size_t at = 58;
    auto word = [&](std::size_t offset) {
        // Without the unsigned casts, a byte of 0x80 or more could sign-extend and spoil the word.
        return static_cast<unsigned char>(bytes[offset]) | static_cast<unsigned char>(bytes[offset + 1]) << 8;
    };
    // A NUL-terminated field of at most `longest` bytes.
    auto skip_string = [&](std::size_t longest) {
        std::size_t end = bytes.find('\0', at);
        // The limit counts the NUL: with 20, 19 characters pass and 20 fail.
        if (end == std::string::npos || end - at >= longest) return false;
        at = end + 1;
        return true;
    };
    for (;;) {
        if (at + 2 > bytes.size()) return false;
        int type = word(at);
        // A zero word ends the packet only as its last two bytes; anything after it makes the
        // packet malformed.
        if (type == 0) return at + 2 == bytes.size();
        if (type != 2 || at + 14 > bytes.size()) return false;
        at += 14;
        if (!skip_string(20) || !skip_string(36) || !skip_string(36)) return false;
        std::size_t subject = at;
        if (!skip_string(72)) return false;
        // at already stands past the NUL, hence the 1 taken off the length.
        subjects.push_back(bytes.substr(subject, at - 1 - subject));
        if (!skip_string(bytes.size())) return false;
    }
}

int packed_message_count(const std::string& bytes) {
    std::vector<std::string> subjects;
    return packed_subjects(bytes, subjects) ? static_cast<int>(subjects.size()) : -1;
}

}  // namespace ravlo_test

// Test support: small FTS-0001 packets (type 2+ header, packed netmail
// messages, the final 00 00) built byte by byte.
#pragma once

#include <string>
#include <vector>

namespace ravlo_test {

struct Address {
    int zone = 0;
    int net = 0;
    int node = 0;
    int point = 0;
};

// The 58-byte header. `password` fills the 8-byte field, NUL-padded.
std::string packet_header(const Address& from, const Address& to, const std::string& password);

// One packed message: type word 2, addresses, date, names, subject, text.
std::string packed_message(const Address& from, const Address& to, const std::string& subject, const std::string& text);

// A whole packet with `messages` messages and the end of packet.
std::string packet(const Address& from, const Address& to, const std::string& password, int messages,
                   const std::string& text = "Hello\r");

// The packet's 8-byte password field (bytes 26 to 33).
std::string password_field(const std::string& packet_bytes);

// The bytes from offset 58 on: the messages and the end of packet.
std::string packet_body(const std::string& packet_bytes);

// The number of messages in a packet that reads as FTS-0001 from its header
// to the 00 00 that ends it as its last two bytes; -1 for a torn or
// malformed one.
int packed_message_count(const std::string& packet_bytes);
// The subjects of its messages, in order, when it reads so; false otherwise.
bool packed_subjects(const std::string& packet_bytes, std::vector<std::string>& subjects);

}  // namespace ravlo_test

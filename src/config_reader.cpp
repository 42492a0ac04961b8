// Reads the tracker's Address, Outbound and Password statements.
//
// Each statement is scanned the way a formatted scan reads it: words end at
// white space, numbers are optionally signed decimals kept to their low 16
// bits, and the scan stops at the first item it cannot read, leaving that
// item and all later ones at their start values.
#include <cstring>

#include "ravlo.h"

namespace {

constexpr int line_read_size = 255;  // pieces of at most 254 characters

bool is_blank(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\v' || c == '\f'; }

struct Scanner {
    const char* at;
};

void skip_blanks(Scanner& scan) {
    while (is_blank(*scan.at)) ++scan.at;
}

// A word: everything up to the next white space. Its first `capacity` - 1
// characters go to `out` when it is given; `length` is the word's full length.
bool scan_word(Scanner& scan, char* out, std::size_t capacity, std::size_t& length) {
    skip_blanks(scan);
    const char* start = scan.at;
    while (*scan.at && !is_blank(*scan.at)) ++scan.at;
    length = static_cast<std::size_t>(scan.at - start);
    if (length == 0) return false;
    if (out) {
        std::size_t kept = length < capacity ? length : capacity - 1;
        std::memcpy(out, start, kept);
        out[kept] = '\0';
    }
    return true;
}

bool skip_word(Scanner& scan) {
    std::size_t length;
    return scan_word(scan, nullptr, 0, length);
}

bool scan_number(Scanner& scan, std::int16_t& value) {
    skip_blanks(scan);
    const char* at = scan.at;
    bool negative = false;
    if (*at == '+' || *at == '-') negative = *at++ == '-';
    if (*at < '0' || *at > '9') return false;
    std::uint32_t magnitude = 0;  // wraps; only the low 16 bits are kept
    while (*at >= '0' && *at <= '9') magnitude = magnitude * 10 + static_cast<std::uint32_t>(*at++ - '0');
    if (negative) magnitude = 0u - magnitude;
    value = static_cast<std::int16_t>(magnitude & 0xFFFF);
    scan.at = at;
    return true;
}

// One character after any white space: an address separator, thrown away.
bool scan_separator(Scanner& scan) {
    skip_blanks(scan);
    if (*scan.at == '\0') return false;
    ++scan.at;
    return true;
}

// The address word alone decides the form: zone:net/node.point@domain,
// zone:net/node.point or zone:net/node. A dot or an at sign in a word behind
// it (a password, a comment) changes nothing.
struct AddressForm {
    bool domain;
    bool point;  // the form has a point, also the domain form
};

AddressForm address_form(Scanner& scan) {
    skip_blanks(scan);
    std::size_t length = std::strcspn(scan.at, " \t\n\r\v\f");
    bool domain = std::memchr(scan.at, '@', length) != nullptr;
    return {domain, domain || std::memchr(scan.at, '.', length) != nullptr};
}

// zone, separator, net, separator, node: how every form begins.
bool scan_node(Scanner& scan, NodeAddress& address) {
    return scan_number(scan, address.zone) && scan_separator(scan) && scan_number(scan, address.net) &&
           scan_separator(scan) && scan_number(scan, address.node);
}

// Every Address statement names one of the node's own addresses. Read as a
// formatted scan reads it, a point that cannot be read keeps its start value
// 0, so zone:net/node@domain names the node. An address with a point names
// a point, which has no points of its own.
void read_address(const char* line) {
    Scanner scan{line};
    if (!skip_word(scan)) return;
    AddressForm form = address_form(scan);
    NodeAddress address{0, 0, 0};
    bool node_read = scan_node(scan, address);
    // The first zone other than 0 is the main outbound's; 0 is "none read" too.
    if (default_zone == 0) default_zone = address.zone;
    if (!node_read) return;
    std::int16_t point = 0;
    if (form.point && scan_separator(scan)) scan_number(scan, point);
    if (point == 0) own_node_table[own_node_count++] = address;
}

void read_outbound(const char* line, std::int16_t row_number) {
    OutboundEntry& row = outbound_table[row_number];
    Scanner scan{line};
    std::size_t length;
    if (!skip_word(scan)) return;
    if (!scan_word(scan, row.path, sizeof row.path, length)) return;
    if (length >= sizeof row.path) fatal_stop(messages::outbound_path_too_long);  // a cut path names another directory
    if (row_number > 0) scan_number(scan, row.zone);
}

// The password word follows the address.
void read_password(const char* line, std::int16_t row_number) {
    Scanner scan{line};
    skip_word(scan);
    AddressForm form = address_form(scan);
    NodeAddress address{0, 0, 0};
    std::int16_t point = 0;
    char password[password_size] = "";
    std::size_t length;

    bool ok = scan_node(scan, address);
    // zone:net/node@domain, as binkd's node lines and hpt's addresses write a
    // node, names the node, as it does in an Address statement.
    bool without_point = ok && form.domain && *scan.at == '@';
    if (ok && form.point && !without_point) ok = scan_separator(scan) && scan_number(scan, point);
    if (ok && form.domain) ok = scan_separator(scan) && skip_word(scan);
    if (ok) scan_word(scan, password, sizeof password, length);  // the first 8 characters are kept

    // An address that does not fit its form (a point that is no number, say)
    // names no link: its row keeps the start values and matches no boss
    // node, so a later statement for the node still counts.
    if (!ok) return;
    PasswordEntry& row = password_table[row_number];
    row.zone = address.zone;
    row.net = address.net;
    row.node = address.node;
    std::memcpy(row.password, password, sizeof password);
}

}  // namespace

std::int16_t read_configuration(host::Stream* config) {
    std::int16_t outbound_count = 0;
    std::int16_t password_count = 0;
    char read[line_read_size + 1];
    bool first_line = true;
    while (host::read_text_line(config, read, line_read_size) > 0) {
        // A Windows editor may put a UTF-8 byte order mark before the first
        // statement; anywhere else it stands before text like any other byte.
        const char* line = read;
        if (first_line && std::strncmp(line, "\xEF\xBB\xBF", 3) == 0) line += 3;
        first_line = false;
        if (std::strncmp(line, "Address", 7) == 0) read_address(line);
        if (std::strncmp(line, "Outbound", 8) == 0) read_outbound(line, outbound_count++);
        if (std::strncmp(line, "Password", 8) == 0) read_password(line, password_count++);
        if (password_count >= table_rows) fatal_stop(messages::too_many_passwords);
        if (outbound_count >= table_rows) fatal_stop(messages::too_many_outbounds);
        // A node address left out would have its own points' mail sent to itself.
        if (own_node_count >= table_rows) fatal_stop(messages::too_many_addresses);
    }
    // A read error is no end of the file: the tables would be short.
    if (host::stream_failed(config)) fatal_stop(messages::config_read_failed);
    return outbound_count;
}

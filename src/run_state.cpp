// The run state, its start values, the fatal stop and the small helpers that
// every module shares.
#include <cstdarg>
#include <cstdio>
#include <cstring>

#include "ravlo.h"

// Holds the state that the modules share, and provides the text, path and stop helpers that work
// on it. Text is gathered in a TextBuild, which start_text opens and the put_ functions extend. A
// piece that does not fit clears its fits flag, and the path helpers turn that into a fatal stop
// instead of using a cut name. fatal_stop is the common way out: it undoes the open step, releases
// the claims, reports and exits with 255. init_globals must run before the helpers that read the
// outbound directory, the log name or test mode.
const char version_string[] = "Ravlo/DOS v.1.10";

std::int16_t test_mode;
std::int32_t message_count;
std::int32_t attach_count;
std::int16_t default_zone;
std::int16_t current_zone;
char current_outbound[text_size];
char log_file_name[text_size];
std::int16_t log_not_opened;
host::Stream* log_stream;
char log_text[text_size];
char config_path[text_size];
unsigned char copy_buffer[copy_buffer_size];
OutboundEntry outbound_table[table_rows];
PasswordEntry password_table[table_rows];
NodeAddress own_node_table[table_rows];
std::int16_t own_node_count;
std::int16_t error_seen;

void init_globals() {
    default_zone = 0;
    current_zone = 0;
    message_count = 0;
    attach_count = 0;
    current_outbound[0] = '\0';
    test_mode = 0;
    for (OutboundEntry& row : outbound_table) {
        row.path[0] = '\0';
        row.zone = 0;
    }
    for (PasswordEntry& row : password_table) {
        row.zone = row.net = row.node = 0;
        row.password[0] = '\0';
    }
    for (NodeAddress& row : own_node_table) row.zone = row.net = row.node = 0;
    own_node_count = 0;
    error_seen = 0;
    log_file_name[0] = '\0';
    log_not_opened = 1;
}

// The result lives in one static buffer, so it is valid until the next call, and an overlong text
// is cut.
const char* not_restored_message(const char* message) {
    static char not_restored[2 * text_size];
    std::snprintf(not_restored, sizeof not_restored, "%s%s", message, messages::not_restored_suffix);
    return not_restored;
}

namespace {

// The stops for a call on a file that failed: the platform layer's last
// failure names that file and the system's reason. The others say all there
// is to say themselves, or name their file in the message.
const char* const failed_call_messages[] = {
    messages::config_open_failed,        messages::config_read_failed,          messages::log_open_failed,
    messages::create_boss_packet_failed, messages::open_point_packet_to_create, messages::open_point_packet_to_append,
    messages::open_boss_packet_failed,   messages::read_point_packet_failed,    messages::read_boss_packet_failed,
    messages::seek_password_failed,      messages::seek_append_failed,          messages::write_password_failed,
    messages::write_boss_packet_failed,  messages::delete_point_packet_failed,  messages::open_boss_flow_failed,
    messages::open_point_flow_failed,    messages::read_point_flow_failed,      messages::write_boss_flow_failed,
    messages::delete_point_flow_failed,  messages::write_record_failed,         messages::create_flag_failed,
    messages::delete_flag_failed,        messages::delete_record_failed,
};

bool names_failed_call(const char* message) {
    for (const char* known : failed_call_messages) {
        if (std::strncmp(message, known, std::strlen(known)) == 0) return true;
    }
    return false;
}

}  // namespace

void fatal_stop(const char* message) {
    // Taken before the stop's own cleaning up calls the platform again.
    static char failure[3 * host::host_path_size];
    bool failure_known = names_failed_call(message) && host::last_failure(failure, sizeof failure);
    static bool stopping = false;  // the log's own stop comes from inside this one
    if (!stopping) {
        stopping = true;
        // The sysop must know when a boss file may still hold part of a point
        // file that stays in place: the next run would send that part twice.
        bool whole = undo_open_step();
        if (!whole) message = not_restored_message(message);
        release_claims_on_stop(whole);
    }
    host::console_write(message);
    host::console_write("\a\n\n");
    // Beside the report, for cron's mail: which file, and why.
    host::error_line(failure_known ? failure : message);
    if (log_file_name[0] != '\0') write_log('!', message);
    host::close_all_streams();
    host::exit_process(255);
}

void stop_naming(const char* before, const char* path, const char* after) {
    // A path of the host's own (a temporary's) may be as long as the host allows.
    static char message[host::host_path_size + 4 * text_size];
    std::snprintf(message, sizeof message, "%s%s%s", before, path, after);
    fatal_stop(message);
}

void stop_on_failed_look(const char* path) { stop_naming(messages::look_failed, path, messages::look_failed_end); }

void stop_if_requested() {
    if (host::stop_requested()) fatal_stop(messages::stopped_on_request);
}

// Takes at most text_size - 1 characters; memmove allows text to lie inside target.
void assign_text(char* target, const char* text) {
    std::size_t length = std::strlen(text);
    if (length >= static_cast<std::size_t>(text_size)) fatal_stop(messages::path_too_long);
    std::memmove(target, text, length + 1);
}

namespace {

// A path built beside its target, which may be one of its pieces, goes there
// whole or stops the run.
void copy_built_path(const TextBuild& build, char* target) {
    if (!build.fits) fatal_stop(messages::path_too_long);
    std::memcpy(target, build.text, build.length + 1);
}

}  // namespace

// Adds a backslash only where directory lacks a final separator: "out" and "run.log" give
// "out\run.log", while "out/" gives "out/run.log". An empty directory gets the backslash too.
void join_path(char* target, const char* directory, const char* name) {
    std::size_t directory_length = std::strlen(directory);
    bool has_separator =
        directory_length > 0 && (directory[directory_length - 1] == '\\' || directory[directory_length - 1] == '/');
    char joined[text_size];
    TextBuild build = start_text(joined, sizeof joined);
    put_text(build, directory);
    if (!has_separator) put_char(build, '\\');
    put_text(build, name);
    copy_built_path(build, target);
}

void point_file_pattern(char* target, const char* directory, const char* extension) {
    char pattern[text_size];
    TextBuild build = start_text(pattern, sizeof pattern);
    put_text(build, directory);
    put_text(build, "\\*.");
    put_text(build, extension);
    copy_built_path(build, target);
}

// A size of 0 starts with fits already false, so the buffer is never written.
TextBuild start_text(char* buffer, std::size_t size) {
    if (size > 0) buffer[0] = '\0';
    return {buffer, size, 0, size > 0};
}

namespace {

void put_bytes(TextBuild& build, const char* bytes, std::size_t length) {
    // The >= keeps one byte for the NUL: with size 8 and length 5, two more bytes fit but three do
    // not. After one failure later pieces are refused too, so the text stays a terminated prefix
    // without gaps.
    if (!build.fits || length >= build.size - build.length) {
        build.fits = false;
        return;
    }
    std::memcpy(build.text + build.length, bytes, length);
    build.length += length;
    build.text[build.length] = '\0';
}

}  // namespace

void put_text(TextBuild& build, const char* text) { put_bytes(build, text, std::strlen(text)); }

void put_char(TextBuild& build, char c) { put_bytes(build, &c, c ? 1 : 0); }  // a NUL is no text

// Writes exactly the given number of low digits, padded with zeros: 0x1F with 4 digits gives
// "001F" in upper case. Higher digits are dropped without clearing fits.
void put_hex(TextBuild& build, unsigned long long value, int digits, bool upper_case) {
    const char* digit_names = upper_case ? "0123456789ABCDEF" : "0123456789abcdef";
    char text[16];
    if (digits < 1 || digits > 16) {
        build.fits = false;
        return;
    }
    for (int i = digits - 1; i >= 0; --i, value >>= 4) text[i] = digit_names[value & 0xF];
    put_bytes(build, text, static_cast<std::size_t>(digits));
}

void put_decimal(TextBuild& build, long long value) {
    char text[24];
    char* at = text + sizeof text;
    // Counted in the negative range, which holds every value.
    long long rest = value < 0 ? value : -value;
    // Digits are stored from the end backwards. For -305 the remainders are -5, 0 and -3, and
    // subtracting them from '0' gives "305" before the sign. The loop runs once even for 0, which
    // gives "0".
    do {
        *--at = static_cast<char>('0' - rest % 10);
        rest /= 10;
    } while (rest != 0);
    if (value < 0) *--at = '-';
    put_bytes(build, at, static_cast<std::size_t>(text + sizeof text - at));
}

void put_two_digits(TextBuild& build, int value) {
    if (value < 0 || value > 99) {
        build.fits = false;
        return;
    }
    const char text[2] = {static_cast<char>('0' + value / 10), static_cast<char>('0' + value % 10)};
    put_bytes(build, text, 2);
}

// The text is formatted aside first, so target may also be one of the arguments.
void format_text(char* target, const char* format, ...) {
    char formatted[text_size];
    va_list arguments;
    va_start(arguments, format);
    int length = std::vsnprintf(formatted, sizeof formatted, format, arguments);
    va_end(arguments);
    if (length < 0 || length >= text_size) fatal_stop(messages::path_too_long);
    std::memcpy(target, formatted, static_cast<std::size_t>(length) + 1);
}

static int hex_digit_value(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
}

// Stops at the first character that is no hex digit, the closing NUL included, and leaves the
// count in digits: "1G" gives 1 with one digit. A count of 0 tells "no number" from a real zero.
std::uint32_t read_hex(const char* text, int max_digits, int& digits) {
    std::uint32_t value = 0;  // wraps, as the low bits are all that count
    for (digits = 0; digits < max_digits && hex_digit_value(text[digits]) >= 0; ++digits) {
        value = value * 16 + static_cast<std::uint32_t>(hex_digit_value(text[digits]));
    }
    return value;
}

// Keeps the low 16 bits as a signed number: "0001ffff" gives -1, and a name without leading hex
// digits gives 0.
std::int16_t point_number(const char* name) {
    int digits;
    return static_cast<std::int16_t>(read_hex(name, 8, digits) & 0xFFFF);
}

// Net 240 and node 291 give "00F00123"; a negative number appears as its 16-bit pattern, so -1
// becomes "FFFF".
void put_boss_node(TextBuild& build, std::int16_t net, std::int16_t node) {
    put_hex(build, static_cast<std::uint16_t>(net), 4, true);
    put_hex(build, static_cast<std::uint16_t>(node), 4, true);
}

// Depends on current_outbound, which must already name the directory of the zone being handled.
void boss_file_path(char* target, std::int16_t net, std::int16_t node, const char* extension) {
    char name[text_size];
    TextBuild build = start_text(name, sizeof name);
    put_boss_node(build, net, node);
    put_char(build, '.');
    put_text(build, extension);
    if (!build.fits) fatal_stop(messages::path_too_long);
    join_path(target, current_outbound, name);
}

// False can also mean that the file is gone but the directory sync failed, so it does not prove
// that the file still exists.
bool delete_durably(const char* path) { return host::delete_file(path) && host::sync_parent_directory(path); }

void announce_remap(const char* line) {
    host::console_write(line);
    if (!test_mode && log_file_name[0] != '\0') write_log('#', line);
}

void announce_error(const char* line) {
    host::console_write(line);
    if (!test_mode && log_file_name[0] != '\0') write_log('!', line);
    error_seen = 1;
    // Standard error, which cron mails, gets it too: the run will end with 255.
    static char text[2 * host::host_path_size];
    std::size_t length = std::strlen(line);
    if (length > 0 && line[length - 1] == '\n') --length;
    if (length >= sizeof text) length = sizeof text - 1;  // never: every caller's line is shorter
    std::memcpy(text, line, length);
    text[length] = '\0';
    host::error_line(text);
}

// Standard output, the local clock and the exit code: code page 437 and the
// host's line end are done here, the writing itself by the host's layer.
#include <cstdlib>
#include <cstring>

#include "host/host_internal.h"

namespace host {

namespace {

// Code page 437, 0x80 to 0xFF, as Unicode code points.
constexpr unsigned short cp437_upper_half[128] = {
    0x00C7, 0x00FC, 0x00E9, 0x00E2, 0x00E4, 0x00E0, 0x00E5, 0x00E7, 0x00EA, 0x00EB, 0x00E8, 0x00EF, 0x00EE,
    0x00EC, 0x00C4, 0x00C5, 0x00C9, 0x00E6, 0x00C6, 0x00F4, 0x00F6, 0x00F2, 0x00FB, 0x00F9, 0x00FF, 0x00D6,
    0x00DC, 0x00A2, 0x00A3, 0x00A5, 0x20A7, 0x0192, 0x00E1, 0x00ED, 0x00F3, 0x00FA, 0x00F1, 0x00D1, 0x00AA,
    0x00BA, 0x00BF, 0x2310, 0x00AC, 0x00BD, 0x00BC, 0x00A1, 0x00AB, 0x00BB, 0x2591, 0x2592, 0x2593, 0x2502,
    0x2524, 0x2561, 0x2562, 0x2556, 0x2555, 0x2563, 0x2551, 0x2557, 0x255D, 0x255C, 0x255B, 0x2510, 0x2514,
    0x2534, 0x252C, 0x251C, 0x2500, 0x253C, 0x255E, 0x255F, 0x255A, 0x2554, 0x2569, 0x2566, 0x2560, 0x2550,
    0x256C, 0x2567, 0x2568, 0x2564, 0x2565, 0x2559, 0x2558, 0x2552, 0x2553, 0x256B, 0x256A, 0x2518, 0x250C,
    0x2588, 0x2584, 0x258C, 0x2590, 0x2580, 0x03B1, 0x00DF, 0x0393, 0x03C0, 0x03A3, 0x03C3, 0x00B5, 0x03C4,
    0x03A6, 0x0398, 0x03A9, 0x03B4, 0x221E, 0x03C6, 0x03B5, 0x2229, 0x2261, 0x00B1, 0x2265, 0x2264, 0x2320,
    0x2321, 0x00F7, 0x2248, 0x00B0, 0x2219, 0x00B7, 0x221A, 0x207F, 0x00B2, 0x25A0, 0x00A0,
};
constexpr unsigned short cp437_right_triangle = 0x25BA;  // the byte 0x10

// Valid only once console_known is set; until then the value is a mere placeholder.
os::ConsoleKind console = os::ConsoleKind::bytes;
bool console_known = false;

// The host is asked at the first write only, and its answer holds for the rest of the run.
os::ConsoleKind console_kind() {
    if (!console_known) {
        console = os::console_kind();
        console_known = true;
    }
    return console;
}

// Gathers the console's text, so that the host is called once per piece.
class ConsoleText {
public:
    explicit ConsoleText(os::ConsoleKind kind) : kind_(kind) {}
    // What is still buffered goes out when the object leaves scope, so write_console has handed
    // over all its text by the time it returns.
    ~ConsoleText() { flush(); }

    // In the bytes kind `point` is a raw byte and is stored unchanged; in the other kinds it is a
    // Unicode code point. One char16_t is enough for it, since every value in the code page table
    // lies below 0x10000.
    void put(unsigned point) {
        if (kind_ == os::ConsoleKind::wide) {
            if (wide_length_ + 1 > wide_size) flush();
            wide_[wide_length_++] = static_cast<char16_t>(point);
            return;
        }
        // Three bytes is the longest sequence put_utf8 writes, so the buffer is emptied once it
        // holds 254 of its 256 bytes, and no character is split between two calls.
        if (bytes_length_ + 3 > byte_size) flush();
        if (kind_ == os::ConsoleKind::bytes) {
            bytes_[bytes_length_++] = static_cast<char>(point);
        } else {
            bytes_length_ += detail::put_utf8(point, bytes_ + bytes_length_);
        }
    }

    void put_line_end() {
        for (const char* c = os::line_end; *c; ++c) put(static_cast<unsigned char>(*c));
    }

    // kind_ never changes, so only one of the two buffers ever fills and the order of these calls
    // cannot mix up the text.
    void flush() {
        if (bytes_length_) os::console_bytes(bytes_, bytes_length_);
        if (wide_length_) os::console_wide(wide_, wide_length_);
        bytes_length_ = wide_length_ = 0;
    }

private:
    static constexpr std::size_t byte_size = 256;
    static constexpr std::size_t wide_size = 256;
    os::ConsoleKind kind_;
    char bytes_[byte_size];
    std::size_t bytes_length_ = 0;
    char16_t wide_[wide_size];
    std::size_t wide_length_ = 0;
};

void write_console(const char* text, bool as_unicode) {
    os::ConsoleKind kind = console_kind();
    // Outside text goes out as it stands, but for the line end.
    if (!as_unicode) kind = os::ConsoleKind::bytes;
    if (kind == os::ConsoleKind::bytes && std::strcmp(os::line_end, "\n") == 0) {
        os::console_bytes(text, std::strlen(text));  // nothing to turn
        return;
    }
    ConsoleText out(kind);
    // Read as unsigned: a plain char may be negative from 0x80 up, and would then miss the upper
    // half of the table.
    for (const unsigned char* c = reinterpret_cast<const unsigned char*>(text); *c; ++c) {
        if (*c == '\n') {
            out.put_line_end();
        } else {
            out.put(kind == os::ConsoleKind::bytes ? *c : detail::cp437_code_point(*c));
        }
    }
}

}  // namespace

namespace detail {

// 0xC4, for example, takes entry 0x44 of the table, which is 0x2500. Apart from 0x10, bytes below
// 0x80 keep their value, control codes included.
unsigned cp437_code_point(unsigned char c) {
    if (c >= 0x80) return cp437_upper_half[c - 0x80];
    if (c == 0x10) return cp437_right_triangle;
    return c;
}

// Needs room for three bytes at `out`, adds no NUL and returns the count written. 0x2500 becomes
// E2 94 80. Points above 0xFFFF do not fit the three-byte form.
std::size_t put_utf8(unsigned point, char* out) {
    if (point < 0x80) {
        out[0] = static_cast<char>(point);
        return 1;
    }
    if (point < 0x800) {
        out[0] = static_cast<char>(0xC0 | (point >> 6));
        out[1] = static_cast<char>(0x80 | (point & 0x3F));
        return 2;
    }
    out[0] = static_cast<char>(0xE0 | (point >> 12));
    out[1] = static_cast<char>(0x80 | ((point >> 6) & 0x3F));
    out[2] = static_cast<char>(0x80 | (point & 0x3F));
    return 3;
}

}  // namespace detail

void console_write(const char* text) { write_console(text, true); }

void console_write_verbatim(const char* text) { write_console(text, false); }

LocalTime local_time() { return os::local_time(); }

void exit_process(int code) {
    // Must come first: _Exit runs no destructors or atexit handlers, so nothing later would flush
    // pending output.
    os::console_flush();
    std::_Exit(code);
}

}  // namespace host

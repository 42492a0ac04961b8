// The OS layer's console and clock on POSIX.
#include <langinfo.h>
#include <unistd.h>

#include <clocale>
#include <csignal>
#include <cstdio>
#include <cstring>
#include <ctime>

#include "host/os.h"

namespace host::os {

// Asked once, before anything is written.
ConsoleKind console_kind() {
    // Written a line at a time, a report to a reader that went away (ravlo |
    // head) would end the run at its next line; the write fails instead, and
    // is dropped as any failed console write.
    std::signal(SIGPIPE, SIG_IGN);
    ConsoleKind kind = ConsoleKind::bytes;
    if (isatty(STDOUT_FILENO) && std::setlocale(LC_CTYPE, "")) {
        if (std::strcmp(nl_langinfo(CODESET), "UTF-8") == 0) kind = ConsoleKind::utf8;
        std::setlocale(LC_CTYPE, "C");
    }
    return kind;
}

// Line-buffered also into a file or a pipe, so that the report of a run
// killed midway holds every line written before the kill.
void console_bytes(const char* bytes, std::size_t size) {
    std::fwrite(bytes, 1, size, stdout);
    if (std::memchr(bytes, '\n', size)) std::fflush(stdout);
}

// Never asked for: no POSIX terminal takes UTF-16.
void console_wide(const char16_t*, std::size_t) {}

void console_flush() { std::fflush(stdout); }

// Asked for every line of the log: the clock's second is converted once.
LocalTime local_time() {
    static bool converted_once = false;
    static std::time_t converted = 0;
    static LocalTime known{};
    std::time_t now = std::time(nullptr);
    if (!converted_once || now != converted) {
        std::tm parts{};
        localtime_r(&now, &parts);
        known = {parts.tm_mday, parts.tm_mon + 1, parts.tm_hour, parts.tm_min, parts.tm_sec};
        converted = now;
        converted_once = true;
    }
    return known;
}

}  // namespace host::os

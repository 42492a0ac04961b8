// Standard error, and the last failure the layer met: the line the sysop
// reads beside the report when a run stops, or finds its setup wrong.
#include <cstdio>
#include <cstring>

#include "host/host_internal.h"

namespace host {

namespace {

constexpr std::size_t reason_size = 256;
constexpr std::size_t shown_size = 2 * host_path_size;

char failure[shown_size + reason_size + 2];
bool failure_noted = false;

void note(const char* shown, const char* reason) {
    std::snprintf(failure, sizeof failure, "%s: %s", shown, reason);
    failure_noted = true;
}

}  // namespace

namespace detail {

namespace {

void note_shown(void (*show)(const char*, char*, std::size_t), const char* path, const char* reason) {
    char host_reason[reason_size];
    // Taken first: showing the path asks the host again.
    if (!reason) {
        os::reason_text(os::Reason::last_call, host_reason, sizeof host_reason);
        reason = host_reason;
    }
    char shown[shown_size];
    show(path, shown, sizeof shown);
    note(shown, reason);
}

}  // namespace

void note_failure(const char* host_path, const char* reason) { note_shown(shown_path, host_path, reason); }

void note_failure_of(const char* path, const char* reason) { note_shown(disk_form, path, reason); }

}  // namespace detail

bool last_failure(char* text, std::size_t size) {
    if (!failure_noted || !detail::copy_text(failure, text, size)) return false;
    return true;
}

const char* missing_reason() {
    static char reason[reason_size] = "";
    if (reason[0] == '\0') os::reason_text(os::Reason::missing, reason, sizeof reason);
    return reason;
}

void error_line(const char* text) {
    // One write, so that a line is never split by another writer's.
    static char line[shown_size + 2 * reason_size + 16];
    int length = std::snprintf(line, sizeof line, "ravlo: %s%s", text, os::line_end);
    if (length < 0) return;
    std::size_t size =
        static_cast<std::size_t>(length) < sizeof line ? static_cast<std::size_t>(length) : sizeof line - 1;
    os::error_bytes(line, size);
}

void error_about(const char* what, const char* path, const char* text) {
    char shown[shown_size];
    detail::disk_form(path, shown, sizeof shown);
    char line[shown_size + 2 * reason_size];
    std::snprintf(line, sizeof line, "%s%s%s: %s", what ? what : "", what ? " " : "", shown, text);
    error_line(line);
}

}  // namespace host

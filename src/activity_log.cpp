// The activity log: one tagged, time-stamped line per thing the run does.
#include <cstdio>
#include <cstring>

#include "ravlo.h"

static const char* const month_names[12] = {"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                            "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};

// Room for the 23-character fixed part and any text of the run, so that a
// long remap line is written whole and in one write.
static char log_line[2 * text_size + 8];

static const char* month_name(int month) { return month_names[(month >= 1 && month <= 12) ? month - 1 : 0]; }

static void write_log_line(const char* line) {
    // A line that cannot be written is lost; the run goes on.
    host::write_log_text(log_stream, line, std::strlen(line));
}

void put_log_time(TextBuild& build, const host::LocalTime& time) {
    put_two_digits(build, time.day);
    put_char(build, ' ');
    put_text(build, month_name(time.month));
    put_char(build, ' ');
    put_two_digits(build, time.hour);
    put_char(build, ':');
    put_two_digits(build, time.minute);
    put_char(build, ':');
    put_two_digits(build, time.second);
}

void write_log(char tag, const char* text) {
    if (test_mode) return;
    if (log_not_opened == 1) {
        log_stream = host::open_stream(log_file_name, host::OpenMode::append_log);
        if (!log_stream) {
            log_file_name[0] = '\0';  // so that the stop does not try to log again
            fatal_stop(messages::log_open_failed);
        }
        host::LocalTime now = host::local_time();
        std::snprintf(log_line, sizeof log_line, "\n+ %02d %s %02d:%02d:%02d RAVL Begin, %s\n", now.day,
                      month_name(now.month), now.hour, now.minute, now.second, version_string);
        write_log_line(log_line);
        log_not_opened = 0;
    }
    host::LocalTime now = host::local_time();
    // The fixed part as "%c %02d %s %02d:%02d:%02d RAVL " gives it, built by
    // hand: this runs for every file.
    TextBuild build = start_text(log_line, sizeof log_line);
    put_char(build, tag);
    put_char(build, ' ');
    put_log_time(build, now);
    put_text(build, " RAVL ");
    // A text too long to join keeps the fixed part alone in the line.
    put_text(build, text);
    write_log_line(log_line);
    if (!build.fits) write_log_line(text);
}

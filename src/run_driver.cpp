// The run: banner, options, configuration, outbound scan, summary.
#include <cstdio>
#include <cstring>

#include "ravlo.h"

namespace {

// Written in order with nothing added between them, so each entry carries its own line ends.
const char* const syntax_help[] = {
    "Syntax: Ravlo [-t] [-l<logfile>] [-c<cfgfile>]\n\n",
    "Every parameter may be preceeded by a '-' or a '/'.\n\n",
    "t           = Testmode. Ravlo will show you what it will do.\n",
    "l<logfile>  = Ravlo will log its actions - if any (!) - to a file\n",
    "              named <logfile>.\n",
    "c<cfgfile>  = Ravlo will scan <cfgfile> for your SQUISH settings.\n",
    "              By default Ravlo will try to open SQUISH.CFG in the\n",
    "              current directory.\n\n",
};

void print_syntax_help() {
    for (const char* line : syntax_help) host::console_write(line);
}

// The format must hold exactly one %d, which the cast to int matches. The longest summary line
// stays below 80 characters even with an 11-character number; a longer one would be cut and lose
// its line end.
void print(const char* format, std::int32_t value) {
    char line[text_size];
    std::snprintf(line, sizeof line, format, static_cast<int>(value));
    host::console_write(line);
}

// An option value replaces its target in upper case (ASCII letters only).
// False when it does not fit: a cut name would name another file.
bool take_value(char* target, char* value) {
    // Changes the argument itself, in place, even when the value is then refused.
    for (char* c = value; *c; ++c) {
        if (*c >= 'a' && *c <= 'z') *c = static_cast<char>(*c - 'a' + 'A');
    }
    // The terminator needs a place too: 79 characters fit, 80 are refused and leave the target as
    // it was.
    if (std::strlen(value) >= static_cast<std::size_t>(text_size)) return false;
    std::strcpy(target, value);
    return true;
}

// The value of a -l or -c: the rest of its word, or, when the letter stands
// alone, the next word whatever it holds, as getopt takes it (-l /tmp/x is
// a log, never test mode). Alone at the end, the value is empty.
char* option_value(int argc, char** argv, int& i) {
    char* argument = argv[i];
    if (argument[2] == '\0' && i + 1 < argc) return argv[++i];
    return argument + 2;
}

// Takes every option before anything is opened, so that a later -t still
// keeps an option error out of the log.
bool take_options(int argc, char** argv) {
    bool values_fit = true;
    for (int i = 1; i < argc; ++i) {
        char* argument = argv[i];
        if (argument[0] != '-' && argument[0] != '/') continue;
        switch (argument[1]) {
            case 't':
            case 'T':
                test_mode = 1;
                break;
            case 'l':
            case 'L':
                if (!take_value(log_file_name, option_value(argc, argv, i))) {
                    log_file_name[0] = '\0';  // the later option replaces the earlier one
                    values_fit = false;
                }
                break;
            case 'c':
            case 'C':
                values_fit = take_value(config_path, option_value(argc, argv, i)) && values_fit;
                break;
            default:
                break;
        }
    }
    return values_fit;
}

// The counts also grow in test mode, where nothing is moved, so test_mode picks the wording.
void print_summary() {
    if (test_mode && message_count) print("%d message(s) will be remapped if TESTMODE is disabled\n", message_count);
    if (test_mode && attach_count) print("%d file attach(s) will be remapped if TESTMODE is disabled\n", attach_count);
    if (!test_mode && message_count) print("%d message(s) successfully remapped\n", message_count);
    if (!test_mode && attach_count) print("%d file attach(s) successfully remapped\n", attach_count);
    if (!message_count && !attach_count) host::console_write("Nothing to do\n");
    host::console_write("\n");
}

}  // namespace

int run_ravlo(int argc, char** argv) {
    init_globals();
    host::note_stop_requests();
    std::strcpy(config_path, "SQUISH.CFG");

    char banner[text_size];
    std::snprintf(banner, sizeof banner, "\n%s \xFE Squish 'CM to Point' remapping tool \xFE Freeware version\n",
                  version_string);
    host::console_write(banner);
    host::console_write("Moves the crash mail of points to their boss nodes - try it with -t first\n\n");

    bool values_fit = take_options(argc, argv);
    if (test_mode) host::console_write("Testmode active - no changes will be made\n\n");
    if (!values_fit) {
        print_syntax_help();
        fatal_stop(messages::option_too_long);
    }

    host::Stream* config = host::open_stream(config_path, host::OpenMode::read);
    if (!config) {
        print_syntax_help();
        fatal_stop(messages::config_open_failed);
    }
    std::int16_t outbound_count = read_configuration(config);
    host::close_stream(config);

    scan_outbound(outbound_count);
    stop_if_requested();  // a run asked to stop is never reported complete

    print_summary();
    if (log_file_name[0] != '\0' && (message_count || attach_count)) {
        std::snprintf(log_text, sizeof log_text, "End.  messages=%d, file attachs=%d\n",
                      static_cast<int>(message_count), static_cast<int>(attach_count));
        write_log('+', log_text);
    }
    host::close_all_streams();
    // A file left in place for an error must reach the sysop, as cron mails a failed job.
    host::exit_process(error_seen ? 255 : 0);
}

// The activity log: the Begin line, the tagged entry lines, appending across
// runs, silence in test mode and when nothing happened, and open failures.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <sstream>
#include <string>
#include <vector>

#include "ravlo.h"
#include "support/driver_node.h"
#include "support/scratch.h"

using namespace ravlo_test;

namespace {

using Words = std::vector<std::string>;

const std::string missing_config_message = "Unable to open SQUISH configuration file";
const std::string log_open_message = "Unable to open Logfile";

// The log of a complete run over the node of write_node.
std::string complete_run_log(int packets, int flow_files) {
    std::string log = masked_begin_line();
    for (int i = 0; i < packets; ++i) log += log_entry('#', message_line());
    for (int i = 0; i < flow_files; ++i) log += log_entry('#', attach_line());
    return log + log_removed() + log_end(packets, flow_files);
}

}  // namespace

// A complete run appends Begin, its "#" lines, the ":" removal and the End
// line, in that order; the End line carries both counts.
TEST(ActivityLog, CompleteRuns) {
    struct Case {
        int packets;
        int flow_files;
    };
    const Case cases[] = {{1, 0}, {0, 1}, {2, 1}, {1, 3}};
    for (const Case& c : cases) {
        SCOPED_TRACE(std::to_string(c.packets) + " packets, " + std::to_string(c.flow_files) + " flow files");
        Scratch node;
        write_node(node, c.packets, c.flow_files);
        RunResult run = run_ravlo(node.root(), {"-lrun.log"});
        expect_run(run, banner() + scan_output(c.packets, c.flow_files) + normal_summary(c.packets, c.flow_files), 0);
        std::string log = node.read("run.log");
        EXPECT_EQ(mask_log_times(log), complete_run_log(c.packets, c.flow_files));
        EXPECT_EQ(node.tree(),
                  tree_after_move(c.packets, c.flow_files) + "run.log " + std::to_string(log.size()) + "\n");
    }
}

// A run with nothing to log never opens the log: no file, not even an empty one.
TEST(ActivityLog, NothingToLogCreatesNoFile) {
    Scratch node;
    write_node(node, 0, 0);
    node.write(point_directory + "/readme.txt", "not mail\n");  // keeps the point directory
    node.make_directory("out/00f00124.pnt/sub");                // a directory that cannot be removed
    std::string before = node.tree();
    RunResult run = run_ravlo(node.root(), {"-lrun.log"});
    expect_run(run, banner() + scanning_line() + "\n\n" + normal_summary(0, 0), 0);
    EXPECT_EQ(node.tree(), before);
}

// Removing an empty point directory is logged, but a run that moved nothing
// writes no End line and says "Nothing to do".
TEST(ActivityLog, OnlyARemovedDirectory) {
    Scratch node;
    write_node(node, 0, 0);
    node.make_directory(point_directory);
    RunResult run = run_ravlo(node.root(), {"-lrun.log"});
    expect_run(run, banner() + scanning_line() + "\n" + normal_summary(0, 0), 0);
    std::string log = node.read("run.log");
    EXPECT_EQ(mask_log_times(log), masked_begin_line() + log_removed());
    EXPECT_EQ(node.tree(), "SQUISH.CFG " + std::to_string(node_config.size()) + "\nout/\nrun.log " +
                               std::to_string(log.size()) + "\n");
}

// Test mode never creates or writes the log: not for moves, not for a
// removed directory, not for a fatal stop, and not into an existing log.
TEST(ActivityLog, TestModeNeverLogs) {
    struct Case {
        Words words;
        int packets;
        int flow_files;
        bool empty_point_directory;
        bool existing_log;
        std::string output;
        int exit_code;
    };
    const Case cases[] = {
        {{"-t", "-lrun.log"},
         1,
         1,
         false,
         false,
         scan_output(1, 1) + "1 message(s) will be remapped if TESTMODE is disabled\n"
                             "1 file attach(s) will be remapped if TESTMODE is disabled\n\n",
         0},
        {{"-lrun.log", "-t"},
         2,
         0,
         false,
         true,
         scan_output(2, 0) + "2 message(s) will be remapped if TESTMODE is disabled\n\n",
         0},
        {{"-t", "-lrun.log"}, 0, 0, true, false, scanning_line() + "\n" + normal_summary(0, 0), 0},
        {{"-t", "-lrun.log", "-cmissing.cfg"},
         1,
         1,
         false,
         false,
         syntax_help() + missing_config_message + "\a\n\n",
         255},
        {{"-t", "-lrun.log", "-cmissing.cfg"},
         0,
         0,
         false,
         true,
         syntax_help() + missing_config_message + "\a\n\n",
         255},
        {{"-t", "-lnodir/run.log"},
         1,
         0,
         false,
         false,
         scan_output(1, 0) + "1 message(s) will be remapped if TESTMODE is disabled\n\n",
         0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.words[0] + " " + c.words[1] + " packets " + std::to_string(c.packets));
        Scratch node;
        write_node(node, c.packets, c.flow_files);
        if (c.empty_point_directory) node.make_directory(point_directory);
        if (c.existing_log) node.write("run.log", "earlier run\n");
        std::string before = node.tree();
        RunResult run = run_ravlo(node.root(), c.words);
        EXPECT_EQ(run.output, banner() + test_mode_notice() + c.output);
        // Of the configuration that cannot be opened; or, as the node has no
        // Password statement, of the boss packet a real run would make.
        std::string errors = c.exit_code == 255 ? file_error(node, "missing.cfg", missing_reason())
                             : c.packets > 0    ? no_password_line({2, 240, 291, 0})
                                                : "";
        EXPECT_EQ(run.errors, errors);
        EXPECT_EQ(run.exit_code, c.exit_code);
        if (c.empty_point_directory) {
            // The emptiness check does not look at test mode; its log line does.
            EXPECT_EQ(node.tree(), "SQUISH.CFG " + std::to_string(node_config.size()) + "\nout/\n");
        } else {
            EXPECT_EQ(node.tree(), before);
        }
        if (c.existing_log) {
            EXPECT_EQ(node.read("run.log"), "earlier run\n");
        }
    }
}

// A fatal stop as the first event gives Begin and an unterminated "!" line;
// the next run's Begin line completes it. Between two complete runs the log
// shows one empty line.
TEST(ActivityLog, RunsAppendOneAfterAnother) {
    Scratch node;
    RunResult failed = run_ravlo(node.root(), {"-lrun.log", "-cmissing.cfg"});
    expect_run(failed, banner() + syntax_help() + missing_config_message + "\a\n\n", 255);
    std::string fatal_log = masked_begin_line() + log_entry('!', missing_config_message);
    EXPECT_EQ(mask_log_times(node.read("run.log")), fatal_log);
    EXPECT_EQ(node.tree(), sized_log("run.log", fatal_log) + "\n");

    write_node(node, 1, 1);
    RunResult first = run_ravlo(node.root(), {"-lrun.log"});
    EXPECT_EQ(first.exit_code, 0);
    EXPECT_EQ(mask_log_times(node.read("run.log")), fatal_log + complete_run_log(1, 1));

    write_node(node, 2, 0);
    RunResult second = run_ravlo(node.root(), {"-LRUN.LOG"});
    EXPECT_EQ(second.output, banner() + scan_output(2, 0) + normal_summary(2, 0));
    EXPECT_EQ(second.exit_code, 0);
    std::string log = mask_log_times(node.read("run.log"));
    EXPECT_EQ(log, fatal_log + complete_run_log(1, 1) + complete_run_log(2, 0));
    EXPECT_NE(log.find("attachs=1\n\n+ "), std::string::npos);  // one empty line between the runs
}

// The log is appended to, whatever its content and the case of its name.
TEST(ActivityLog, ExistingLogIsKept) {
    const std::string earlier = std::string("earlier line\r\n\x1A"
                                            "binary ") +
                                '\0' + "\xFF tail without line end";
    struct Case {
        std::string disk_name;
        std::string option;
    };
    const Case cases[] = {{"run.log", "-lrun.log"}, {"Run.Log", "-lrun.log"}, {"RUN.LOG", "/Lrun.LOG"}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.disk_name);
        Scratch node;
        write_node(node, 1, 0);
        node.write(c.disk_name, earlier);
        RunResult run = run_ravlo(node.root(), {c.option});
        EXPECT_EQ(run.exit_code, 0);
        EXPECT_EQ(run.errors, "");
        std::string log = node.read(c.disk_name);
        EXPECT_EQ(mask_log_times(log), from_host_lines(earlier) + complete_run_log(1, 0));
        EXPECT_EQ(node.tree(), tree_of({"SQUISH.CFG " + std::to_string(node_config.size()), "out/",
                                        "out/00f00123.cut " + std::to_string(point_packet().size()),
                                        c.disk_name + " " + std::to_string(log.size())}));
    }
}

// A log that cannot be opened stops the run before the step that wanted to
// log touches anything; when a fatal stop wanted to log, both messages show.
TEST(ActivityLog, LogThatCannotBeOpened) {
    struct Case {
        Words words;
        int packets;
        std::string output;
        // The stops' lines on standard error: "@name" is a missing file's, "@name:reason" another's.
        std::vector<std::string> errors;
    };
    const std::string stop = log_open_message + "\a\n\n";
    const Case cases[] = {
        {{"-lnodir/run.log"}, 1, scanning_line() + message_line() + stop, {"@nodir/run.log"}},
        {{"-lout"}, 1, scanning_line() + message_line() + stop, {"@out:Is a directory"}},  // a directory
        {{"-lnodir/run.log", "-cmissing.cfg"},
         1,
         syntax_help() + missing_config_message + "\a\n\n" + stop,
         {"@missing.cfg", "@nodir/run.log"}},
        {{"-lnodir/run.log", "-c"},
         0,
         syntax_help() + missing_config_message + "\a\n\n" + stop,
         {missing_config_message, "@nodir/run.log"}},
        {{"-lnodir\\run.log"}, 0, "", {}},  // nothing to log: the name is never tried
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.words[0] + " " + (c.words.size() > 1 ? c.words[1] : ""));
        Scratch node;
        write_node(node, c.packets, 0);
        std::string before = node.tree();
        RunResult run = run_ravlo(node.root(), c.words);
        std::string errors;
        for (const std::string& line : c.errors) {
            std::size_t colon = line.find(':');
            if (line[0] != '@') {
                errors += error_line(line);
            } else if (colon == std::string::npos) {
                errors += file_error(node, line.substr(1), missing_reason());
            } else {
                errors += file_error(node, line.substr(1, colon - 1), line.substr(colon + 1));
            }
        }
        EXPECT_EQ(run.errors, errors);
        if (c.output.empty()) {
            EXPECT_EQ(run.output, banner() + scanning_line() + normal_summary(0, 0));
            EXPECT_EQ(run.exit_code, 0);
        } else {
            EXPECT_EQ(run.output, banner() + c.output);
            EXPECT_EQ(run.exit_code, 255);
        }
        EXPECT_EQ(node.tree(), before);
    }
}

// A log line that cannot be written is lost without a message; the run goes
// on, later lines still arrive, and the exit code stays 0.
TEST(ActivityLog, LinesThatCannotBeWrittenAreLost) {
    RAVLO_REQUIRE(have_program("strace"), "strace is not installed");
    struct Case {
        std::string when;  // which writes to the log fail
        std::string log;
    };
    const Case cases[] = {
        {"1+", ""},
        {"2", masked_begin_line() + log_removed() + log_end(1, 0)},
        {"4", masked_begin_line() + log_entry('#', message_line()) + log_removed()},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE("failing writes " + c.when);
        Scratch node;
        write_node(node, 1, 0);
        RunResult run =
            run_ravlo(node.root(), {"-lrun.log"}, inject_failure(node.path("run.log"), "write", "ENOSPC", c.when));
        expect_run(run, banner() + scan_output(1, 0) + normal_summary(1, 0), 0);
        std::string log = node.read("run.log");
        EXPECT_EQ(mask_log_times(log), c.log);
        EXPECT_EQ(node.tree(), tree_after_move(1, 0) + "run.log " + std::to_string(log.size()) + "\n");
    }
}

// The widest address numbers give remap texts of 73 and 74 characters; their
// entry lines of 96 and 97 characters are written whole.
TEST(ActivityLog, LongEntryLinesAreWrittenWhole) {
    struct Case {
        std::string address;
        std::string directory;
        std::string point_file;
        std::string boss;
        std::string shown;  // zone:net/node.point
        std::string boss_shown;
    };
    const Case cases[] = {
        {"-32768:1/1", "80008000.pnt", "00008000", "80008000", "-32768:-32768/-32768.-32768", "-32768:-32768/-32768"},
        {"32767:1/1", "ffffffff.pnt", "0001ffff", "ffffffff", "32767:-1/-1.-1", "32767:-1/-1"},
        {"-1:1/1", "8000ffff.pnt", "12348001", "8000ffff", "-1:-32768/-1.-32767", "-1:-32768/-1"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.address);
        Scratch node;
        node.write("SQUISH.CFG", "Address " + c.address + "\nOutbound out\n");
        std::string packet_bytes = point_packet();
        node.write("out/" + c.directory + "/" + c.point_file + ".cut", packet_bytes);
        node.write("out/" + c.directory + "/" + c.point_file + ".clo", flow_line(1));
        RunResult run = run_ravlo(node.root(), {"-lrun.log"});
        std::string message = "Remapping message to " + c.shown + " -> " + c.boss_shown + "\n";
        std::string attach = "Remapping file attach " + c.shown + " \xC4\x10 " + c.boss_shown + "\n";
        expect_run(run, banner() + scanning_line() + message + attach + "\n" + normal_summary(1, 1), 0);
        std::string log = node.read("run.log");
        EXPECT_EQ(mask_log_times(log), masked_begin_line() + log_entry('#', message) + log_entry('#', attach) +
                                           log_removed() + log_end(1, 1));
        EXPECT_EQ(node.tree(), "SQUISH.CFG " + std::to_string(node.read("SQUISH.CFG").size()) + "\nout/\nout/" +
                                   c.boss + ".clo " + std::to_string(flow_line(1).size()) + "\nout/" + c.boss +
                                   ".cut " + std::to_string(packet_bytes.size()) + "\nrun.log " +
                                   std::to_string(log.size()) + "\n");
    }
    // The widest case really goes past the 79 characters of a line.
    EXPECT_EQ(std::string("Remapping file attach -32768:-32768/-32768.-32768 \xC4\x10 -32768:-32768/-32768\n").size(),
              74u);
}

// ---- Time stamps ---------------------------------------------------------------

namespace {

const char* const months[] = {"Jan", "Feb", "Mar", "Apr", "May", "Jun", "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};

std::string stamp_at(std::time_t when) {
    std::tm parts = *std::localtime(&when);
    char text[32];
    std::snprintf(text, sizeof text, "%02d %s %02d:%02d:%02d", parts.tm_mday, months[parts.tm_mon], parts.tm_hour,
                  parts.tm_min, parts.tm_sec);
    return text;
}

// Sets TZ for this process and the runs it starts; puts the old one back.
class LocalZone {
public:
    explicit LocalZone(const std::string& zone) {
        if (const char* old = std::getenv("TZ")) {
            had_old_ = true;
            old_ = old;
        }
        set_environment("TZ", zone.c_str());
        tzset();
    }
    ~LocalZone() {
        set_environment("TZ", had_old_ ? old_.c_str() : nullptr);
        tzset();
    }

private:
    bool had_old_ = false;
    std::string old_;
};

// A POSIX zone whose local time of day is `target` seconds at `now`.
std::string zone_for(std::time_t now, long target) {
    long utc = static_cast<long>(now % 86400);
    long offset = utc - target;  // local = UTC - offset
    if (offset > 43200) offset -= 86400;
    if (offset < -43200) offset += 86400;
    char sign = offset < 0 ? '-' : '+';
    long size = offset < 0 ? -offset : offset;
    char zone[40];
    std::snprintf(zone, sizeof zone, "RAV%c%02ld:%02ld:%02ld", sign, size / 3600, size / 60 % 60, size % 60);
    return zone;
}

}  // namespace

// Every stamp is the host's local date and time of its line, day and time
// fields zero-padded. The local zone is chosen so that the run happens at
// about 09:03:07, where every time field needs its leading zero.
TEST(ActivityLog, TimeStampsAreLocalTime) {
    RAVLO_REQUIRE(local_time_follows_tz(), "the local zone is chosen through TZ, which this host's clock ignores");
    std::time_t start = std::time(nullptr);
    LocalZone zone(zone_for(start, 9 * 3600 + 3 * 60 + 7));
    Scratch node;
    write_node(node, 1, 1);
    RunResult run = run_ravlo(node.root(), {"-lrun.log"});
    std::time_t end = std::time(nullptr);
    ASSERT_EQ(run.exit_code, 0);

    std::string log = node.read("run.log");
    // "T DD Mon hh:mm:ss RAVL ..." at the start of each line.
    std::vector<std::string> stamps;
    std::istringstream lines(log);
    for (std::string line; std::getline(lines, line);) {
        if (line.size() < 23 || std::string("+#:!").find(line[0]) == std::string::npos || line[1] != ' ' ||
            line.compare(17, 6, " RAVL ") != 0) {
            continue;
        }
        std::string stamp = line.substr(2, 15);
        if (mask_log_times(stamp) == "DD Mon hh:mm:ss") stamps.push_back(stamp);
    }
    ASSERT_EQ(stamps.size(), 5u) << log;  // Begin, two remaps, removal, End
    std::vector<std::string> possible;
    for (std::time_t when = start; when <= end; ++when) possible.push_back(stamp_at(when));
    for (const std::string& stamp : stamps) {
        EXPECT_NE(std::find(possible.begin(), possible.end(), stamp), possible.end())
            << stamp << " is no local time of the run; first possible " << possible.front();
    }
    if (end - start < 50) {
        EXPECT_EQ(stamps[0].substr(7, 5), "09:03") << stamps[0];
    }
}

// ---- write_log itself ----------------------------------------------------------

namespace {

class WriteLog : public ::testing::Test {
protected:
    void SetUp() override {
        init_globals();
        log_path_ = node_.path("run.log");
        ASSERT_LT(log_path_.size(), 80u);
        std::strcpy(log_file_name, log_path_.c_str());
    }
    void TearDown() override { host::close_all_streams(); }

    Scratch node_;
    std::string log_path_;
};

}  // namespace

// A text longer than any line buffer reaches the log whole, and the Begin
// line comes once, ahead of the first entry only.
TEST_F(WriteLog, TextsOfAnyLengthAreWrittenWhole) {
    std::string long_text;
    for (int i = 0; i < 30; ++i) long_text += "word" + std::to_string(i) + " ";
    long_text += "\n";
    ASSERT_GT(long_text.size(), 160u);
    std::string texts[] = {std::string(56, 'x') + "\n", std::string(57, 'y'), long_text, "% %s %d\n", ""};
    for (const std::string& text : texts) write_log('#', text.c_str());
    write_log('!', "last");
    EXPECT_EQ(log_not_opened, 0);
    host::close_all_streams();
    std::string expected = masked_begin_line();
    for (const std::string& text : texts) expected += log_entry('#', text);
    expected += log_entry('!', "last");
    EXPECT_EQ(mask_log_times(node_.read("run.log")), expected);
}

TEST_F(WriteLog, TestModeOpensNothing) {
    test_mode = 1;
    write_log('#', "anything\n");
    write_log('!', "stop");
    EXPECT_EQ(log_not_opened, 1);
    EXPECT_EQ(node_.tree(), "");
}

// A failed open ends the run through the fatal stop with only its own message.
TEST_F(WriteLog, OpenFailureStops) {
    std::string missing = node_.path("nodir/run.log");
    std::strcpy(log_file_name, missing.c_str());
    std::string console = node_.path("console");
    EXPECT_EXIT(
        {
            if (!std::freopen(console.c_str(), "w", stdout)) std::abort();
            write_log('#', "Remapping\n");
        },
        ::testing::ExitedWithCode(255), "");
    EXPECT_EQ(from_host_lines(node_.read("console")), log_open_message + "\a\n\n");
    EXPECT_EQ(node_.tree(), sized_log("console", log_open_message + "\a\n\n") + "\n");
}

// On Linux the log is UTF-8 whatever the locale (cron gives none): the attach
// line's arrow as a UTF-8 console shows it, so that grep and file take the
// log for text. On Windows it keeps its code page 437 bytes.
TEST(ActivityLog, AttachLineEncodingOfTheHost) {
    for (const char* locale : {"LANG=C", "LANG=C.UTF-8"}) {
        SCOPED_TRACE(locale);
        Scratch node;
        write_node(node, 0, 1);
        set_environment("LC_ALL", nullptr);
        set_environment("LANG", std::string(locale).substr(5).c_str());
        RunResult run = run_ravlo(node.root(), {"-lrun.log"});
        set_environment("LANG", nullptr);
        expect_run(run, banner() + scan_output(0, 1) + normal_summary(0, 1), 0, "");
        const std::string log = node.read("run.log");
        const std::string line = "RAVL Remapping file attach 2:240/291.1 ";
        std::size_t at = log.find(line);
        ASSERT_NE(at, std::string::npos) << log;
        const std::string arrow =
            log.substr(at + line.size(), log.find(" 2:240/291", at + line.size()) - at - line.size());
        if (std::string(host_line_end) == "\r\n") {
            EXPECT_EQ(arrow, "\xC4\x10");
        } else {
            EXPECT_EQ(arrow, "\xE2\x94\x80\xE2\x96\xBA");  // U+2500 U+25BA
            for (unsigned char c : log)
                EXPECT_TRUE(c < 0x80 || c == 0xE2 || c == 0x94 || c == 0x96 || c == 0x80 || c == 0xBA);
        }
    }
}

// Text from outside in a logged line keeps its UTF-8; any other byte above
// 127 is a code page 437 character, written as such, so the log stays UTF-8.
TEST(ActivityLog, LoggedBytesStayUtf8) {
    Scratch node;
    std::string path = node.path("run.log");
    ASSERT_LT(path.size(), 80u);
    init_globals();
    std::strcpy(log_file_name, path.c_str());
    write_log('#', "path \xC3\xA9t\xC3\xA9 latin \xE9t\xE9 square \xFE arrow \xC4\x10 torn \xE2\x94\n");
    host::close_all_streams();
    const std::string log = node.read("run.log");
    const std::string text = log.substr(log.find("RAVL path"));
    if (std::string(host_line_end) == "\r\n") {
        EXPECT_EQ(text, "RAVL path \xC3\xA9t\xC3\xA9 latin \xE9t\xE9 square \xFE arrow \xC4\x10 torn \xE2\x94\r\n");
    } else {
        EXPECT_EQ(text, "RAVL path \xC3\xA9t\xC3\xA9 latin \xCE\x98t\xCE\x98 square \xE2\x96\xA0 arrow "
                        "\xE2\x94\x80\xE2\x96\xBA torn \xCE\x93\xC3\xB6\n");
    }
}

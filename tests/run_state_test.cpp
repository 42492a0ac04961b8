// The run state's start values and the fatal stop.
#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "ravlo.h"
#include "support/driver_node.h"
#include "support/scratch.h"

using namespace ravlo_test;

using Words = std::vector<std::string>;

// The texts built piece by piece read as printf writes them, and a piece
// that does not fit leaves what was built before it, unfinished and marked.
TEST(RunState, BuiltTextsReadAsPrintfWritesThem) {
    // The smallest long long is written as a subtraction because 9223372036854775808 is itself too
    // large for the type. Its text is the longest here, 20 characters, so 32 bytes hold it with
    // its terminator.
    const long long decimals[] = {0, 7, -7, 99, 32767, -32768, 9223372036854775807LL, -9223372036854775807LL - 1};
    for (long long value : decimals) {
        char built[32];
        char expected[32];
        TextBuild build = start_text(built, sizeof built);
        put_decimal(build, value);
        // printf is the yardstick: its text for the same value decides what put_decimal must have
        // built, sign included.
        std::snprintf(expected, sizeof expected, "%lld", value);
        EXPECT_TRUE(build.fits);
        EXPECT_STREQ(built, expected);
    }
    // The digit count is an exact width: short values are padded with zeros, as 0xF in 4 digits
    // gives 000F, and long ones lose their high digits.
    struct Hex {
        unsigned long long value;
        int digits;
        bool upper_case;
        const char* expected;
    };
    const Hex hexes[] = {{0xBEEF, 4, true, "BEEF"},  {0xF, 4, true, "000F"},
                         {0x12345, 4, true, "2345"},  // the low digits, as a 16-bit field holds them
                         {0x1A, 2, false, "1a"},     {0x0123456789ABCDEFULL, 16, false, "0123456789abcdef"},
                         {0, 8, false, "00000000"}};
    for (const Hex& hex : hexes) {
        char built[32];
        TextBuild build = start_text(built, sizeof built);
        put_hex(build, hex.value, hex.digits, hex.upper_case);
        EXPECT_TRUE(build.fits);
        EXPECT_STREQ(built, hex.expected);
    }
    char stamp[16];
    TextBuild clock = start_text(stamp, sizeof stamp);
    // Single digits get a leading zero, so 0, 9 and 59 follow one another as 00, 09 and 59.
    for (int value : {0, 9, 59}) put_two_digits(clock, value);
    EXPECT_STREQ(stamp, "000959");
    // The buffer still has room here, 6 of its 16 bytes being used. What is refused is the value,
    // since 100 has no two-digit form.
    put_two_digits(clock, 100);
    EXPECT_FALSE(clock.fits);

    // Eight bytes take seven characters and the terminator, so the first text fills the buffer
    // exactly and still counts as fitting.
    char small[8];
    TextBuild build = start_text(small, sizeof small);
    put_text(build, "1234567");
    EXPECT_TRUE(build.fits);
    put_char(build, 'x');
    // An empty piece needs no room, yet it must not set the flag back: once a piece has been
    // refused, the build stays marked as unfinished.
    put_text(build, "");
    EXPECT_FALSE(build.fits);
    EXPECT_STREQ(small, "1234567");
    EXPECT_EQ(build.length, 7u);
}

TEST(RunState, InitGlobalsResetsWhateverWasThere) {
    for (int round = 0; round < 2; ++round) {
        // Junk everywhere, different each round, so no value is right by luck.
        unsigned char junk = round == 0 ? 0xA5 : 0x01;
        std::memset(outbound_table, junk, sizeof outbound_table);
        std::memset(password_table, junk, sizeof password_table);
        // The fill stops one byte short of the end and leaves alone the place where a name of full
        // length has its terminator.
        std::memset(current_outbound, 'o', sizeof current_outbound - 1);
        std::memset(log_file_name, 'l', sizeof log_file_name - 1);
        test_mode = 1;
        // Between them the two rounds give the counters positive and negative values, some of them
        // beyond 16 bits.
        message_count = round == 0 ? -1 : 70000;
        attach_count = round == 0 ? 12345 : -70000;
        default_zone = -2;
        current_zone = 7;
        // The start value of this flag is 1, unlike the zeros elsewhere, so 0 is the value that
        // shows whether it was reset.
        log_not_opened = 0;

        init_globals();

        SCOPED_TRACE("round " + std::to_string(round));
        // Each row is checked, not just the first, since the junk went over both tables whole. For
        // the texts a zero first byte is enough: that makes them empty, whatever follows.
        for (int row = 0; row < table_rows; ++row) {
            EXPECT_EQ(outbound_table[row].path[0], '\0') << "outbound row " << row;
            EXPECT_EQ(outbound_table[row].zone, 0) << "outbound row " << row;
            EXPECT_EQ(password_table[row].zone, 0) << "password row " << row;
            EXPECT_EQ(password_table[row].net, 0) << "password row " << row;
            EXPECT_EQ(password_table[row].node, 0) << "password row " << row;
            EXPECT_EQ(password_table[row].password[0], '\0') << "password row " << row;
        }
        EXPECT_EQ(message_count, 0);
        EXPECT_EQ(attach_count, 0);
        EXPECT_EQ(log_not_opened, 1);
        EXPECT_EQ(test_mode, 0);
        EXPECT_EQ(default_zone, 0);
        EXPECT_EQ(current_zone, 0);
        EXPECT_EQ(current_outbound[0], '\0');
        EXPECT_EQ(log_file_name[0], '\0');
    }
}

// ---- fatal_stop ------------------------------------------------------------------

namespace {

// Each case runs fatal_stop in a child process whose standard output goes to
// the file "console" of the scratch directory.
class FatalStop : public ::testing::Test {
protected:
    // The globals are shared by all tests in the process. Without this, a log name or test mode
    // set by an earlier test would be carried into the child that runs fatal_stop.
    void SetUp() override { init_globals(); }
    void TearDown() override { host::close_all_streams(); }

    // Call this after SetUp, which empties the name. At most 79 characters pass, and the check
    // must come before strcpy, which has no bound of its own. A long temporary directory can
    // therefore fail the test here. A failed ASSERT returns from this helper only, with the name
    // still empty.
    void use_log(const std::string& relative) {
        std::string path = node_.path(relative);
        ASSERT_LT(path.size(), 80u);
        std::strcpy(log_file_name, path.c_str());
    }
    std::string console_path() const { return node_.path("console"); }
    std::string console() const { return from_host_lines(node_.read("console")); }
    // The tree without the console file.
    std::string files() const {
        // Cuts out one whole line with its line end: "console 40\nrun.log 12\n" becomes "run.log
        // 12\n". Every case creates the console file, so it would otherwise show up in each
        // comparison.
        std::string tree = node_.tree();
        std::size_t at = tree.find("console ");
        if (at != std::string::npos) tree.erase(at, tree.find('\n', at) - at + 1);
        return tree;
    }

    // As a member it is destroyed after TearDown has run, so streams are closed before the
    // directory object goes.
    Scratch node_;
};

// The child's memory is lost when it ends, so tests can look only at its exit code and the files
// it leaves. Standard output goes to a file because EXPECT_EXIT matches standard error alone, and
// the empty pattern accepts whatever is there. A failed redirection aborts, which is not an exit
// with 255 and so fails the test. A comma in the statement outside parentheses would split the
// macro argument.
#define EXPECT_FATAL_STOP(statement)                                              \
    EXPECT_EXIT(                                                                  \
        {                                                                         \
            if (!std::freopen(console_path().c_str(), "w", stdout)) std::abort(); \
            statement;                                                            \
        },                                                                        \
        ::testing::ExitedWithCode(255), "")

}  // namespace

TEST_F(FatalStop, WithoutLogPrintsMessageBellAndEmptyLine) {
    // SetUp left the log name empty, so the console must be the only file that appears.
    EXPECT_FATAL_STOP(fatal_stop("CREATE error - message to Bossnode"));
    EXPECT_EQ(console(), "CREATE error - message to Bossnode\a\n\n");
    EXPECT_EQ(files(), "");
}

// The message is text, not a format.
TEST_F(FatalStop, MessageIsPrintedAsItStands) {
    // Used as a format, this text would make printf fetch arguments that were never passed, and %n
    // would even write through one. The last two bytes check that characters outside printable
    // ASCII come through unchanged.
    EXPECT_FATAL_STOP(fatal_stop("100% %s %d %n done \xC4\x10"));
    EXPECT_EQ(console(), "100% %s %d %n done \xC4\x10\a\n\n");
}

// The "!" line has no line end; a log not yet opened gets its Begin line first.
TEST_F(FatalStop, LogsTheMessageWithoutLineEnd) {
    use_log("run.log");
    EXPECT_FATAL_STOP(fatal_stop("READ error PKT header"));
    EXPECT_EQ(console(), "READ error PKT header\a\n\n");
    EXPECT_EQ(mask_log_times(node_.read("run.log")), masked_begin_line() + log_entry('!', "READ error PKT header"));
}

TEST_F(FatalStop, AfterEarlierEntriesNoSecondBeginLine) {
    use_log("run.log");
    // Both calls must share one child: what write_log remembers about the open log would not
    // survive into a second process.
    EXPECT_FATAL_STOP({
        write_log('#', "Remapping message to 2:240/291.1 -> 2:240/291\n");
        fatal_stop("DELETE error of original Pointmessage");
    });
    EXPECT_EQ(mask_log_times(node_.read("run.log")),
              masked_begin_line() + log_entry('#', "Remapping message to 2:240/291.1 -> 2:240/291\n") +
                  log_entry('!', "DELETE error of original Pointmessage"));
}

TEST_F(FatalStop, TestModeWritesNoLog) {
    // A usable log name is set on purpose, so that test mode alone accounts for the missing log.
    use_log("run.log");
    test_mode = 1;
    EXPECT_FATAL_STOP(fatal_stop("OPEN error existing point message"));
    EXPECT_EQ(console(), "OPEN error existing point message\a\n\n");
    EXPECT_EQ(files(), "");
}

// The log cannot be opened: both messages, each with its bell and empty line.
TEST_F(FatalStop, LogThatCannotBeOpenedGivesBothMessages) {
    // The directory is never made, so opening the log fails inside the stop itself. The original
    // message must come first, and the second one must end the run without another attempt to log.
    // The directory must not be created either.
    use_log("nodir/run.log");
    EXPECT_FATAL_STOP(fatal_stop("SEEK error while positioning for appending message"));
    EXPECT_EQ(console(), "SEEK error while positioning for appending message\a\n\nUnable to open Logfile\a\n\n");
    EXPECT_EQ(files(), "");
}

// Streams still open are closed, so what they hold buffered reaches the disk.
TEST_F(FatalStop, ClosesOpenStreams) {
    std::string path = node_.path("boss.clo");
    // The stream is left open on purpose, so only fatal_stop can bring its text to the disk. The
    // count 12 is the 11 characters of C:\FILE.ZIP, whose backslash is doubled in the source, and
    // the line end.
    EXPECT_FATAL_STOP({
        host::Stream* stream = host::open_stream(path.c_str(), host::OpenMode::create_new);
        if (!stream || !host::write_text(stream, "C:\\FILE.ZIP\n", 12)) std::abort();
        fatal_stop("WRITE error - file attach to Bossnode");
    });
    // The file is read raw, so the single line end that was written shows as the two bytes it
    // becomes on disk.
    EXPECT_EQ(node_.read("boss.clo"), "C:\\FILE.ZIP\r\n");
}

// A fatal stop in the middle of the scan: what was moved stays moved, no
// summary is printed, no End line is logged.
TEST(FatalStopRun, MidScanLeavesEarlierWork) {
    Scratch node;
    write_node(node, 1, 1);
    node.make_directory("out/00f00123.clo");  // the boss flow file cannot be opened
    RunResult run = run_ravlo(node.root(), {"-lrun.log"});
    expect_run(run,
               banner() + scanning_line() + message_line() + attach_line() +
                   "CREATE or OPEN error - file attach to Bossnode\a\n\n",
               255);
    // The raw log is kept because the tree below needs its real size, while the comparison needs
    // the times masked.
    std::string log = node.read("run.log");
    EXPECT_EQ(mask_log_times(log), masked_begin_line() + log_entry('#', message_line()) +
                                       log_entry('#', attach_line()) +
                                       log_entry('!', "CREATE or OPEN error - file attach to Bossnode"));
    // The packet already stands under the boss's name, while the point's flow file is still in
    // place with its full line, because its attach was the step that failed.
    EXPECT_EQ(node.tree(), tree_of({"SQUISH.CFG " + std::to_string(node_config.size()), "out/", "out/00f00123.clo/",
                                    "out/00f00123.cut " + std::to_string(point_packet().size()), "out/00f00123.pnt/",
                                    "out/00f00123.pnt/00000001.clo " + std::to_string(flow_line(1).size()),
                                    "run.log " + std::to_string(log.size())}));
}

// Every fatal stop also writes one line on standard error, for cron's mail:
// the file it concerns and the system's reason, or, where no call on a file
// failed, the message itself. The report and the log stay as they were.
TEST(FatalStopRun, SaysWhichFileAndWhyOnStandardError) {
    struct Case {
        const char* what;
        Words words;
        // Makes the failure; false when the host cannot.
        bool (*prepare)(const Scratch& node, std::unique_ptr<SmallDisk>& disk, std::unique_ptr<Immutable>& guard);
        std::string file;    // of the line; empty: the message stands alone
        std::string reason;  // empty: the host's words for a missing name
        std::string message;
    };
    const Case cases[] = {
        {"read-only outbound",
         {},
         [](const Scratch& node, std::unique_ptr<SmallDisk>& disk, std::unique_ptr<Immutable>&) {
             // The order matters: the disk is mounted before the node is written, or the mount
             // would hide the packet, and it turns read-only only once the packet is there.
             disk = std::make_unique<SmallDisk>(node.path("out"), "1m");
             if (!disk->mounted()) return false;
             write_node(node, 1, 0);
             return disk->set_read_only(true);
         },
         "out/.ravlo-undo",
         "Read-only file system",
         "WRITE error - undo record of Bossnode"},
        {"immutable outbound",
         {},
         [](const Scratch& node, std::unique_ptr<SmallDisk>&, std::unique_ptr<Immutable>& guard) {
             // The node is written first, because an immutable directory accepts no new entries.
             write_node(node, 1, 0);
             guard = std::make_unique<Immutable>(node.path("out"));
             return guard->set();
         },
         "out/.ravlo-undo",
         "Operation not permitted",
         "WRITE error - undo record of Bossnode"},
        {"missing configuration",
         {"-cetc/ravlo.cfg"},
         [](const Scratch& node, std::unique_ptr<SmallDisk>&, std::unique_ptr<Immutable>&) {
             write_node(node, 1, 0);
             return true;
         },
         "etc/ravlo.cfg",
         "",
         "Unable to open SQUISH configuration file"},
        {"log that cannot be written",
         {"-lrun.log"},
         [](const Scratch& node, std::unique_ptr<SmallDisk>&, std::unique_ptr<Immutable>& guard) {
             write_node(node, 1, 0);
             // The log has to exist beforehand, so that the refusal comes from the file's own flag
             // and not from a missing name.
             node.write("run.log", "earlier runs\n");
             guard = std::make_unique<Immutable>(node.path("run.log"));
             return guard->set();
         },
         "run.log",
         "Operation not permitted",
         "Unable to open Logfile"},
        {"log in a directory that does not exist",
         {"-llog/run.log"},
         [](const Scratch& node, std::unique_ptr<SmallDisk>&, std::unique_ptr<Immutable>&) {
             write_node(node, 1, 0);
             return true;
         },
         "log/run.log",
         "",
         "Unable to open Logfile"},
        {"boss flow file name taken by a directory",
         {},
         [](const Scratch& node, std::unique_ptr<SmallDisk>&, std::unique_ptr<Immutable>&) {
             // With a flow file and no packet, the file attach is the step that meets the
             // directory.
             write_node(node, 0, 1);
             node.make_directory("out/00f00123.clo");
             return true;
         },
         "out/00f00123.clo",
         "Is a directory",
         "CREATE or OPEN error - file attach to Bossnode"},
        {"no call failed",
         {},
         [](const Scratch& node, std::unique_ptr<SmallDisk>&, std::unique_ptr<Immutable>&) {
             std::string lines = node_config;
             // Each line names a different node, 2:240/1 to 2:240/100, so none repeats another.
             // The stop comes from counting entries, which leaves no file or system reason to
             // report.
             for (int i = 1; i <= 100; ++i) lines += "Password 2:240/" + std::to_string(i) + " pw\n";
             node.write("SQUISH.CFG", lines);
             return true;
         },
         "",
         "",
         "Too many Password entries - aborted !"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        Scratch node;
        // Both are declared after the scratch directory and so are destroyed before it: the flag
        // and the mount are released first.
        std::unique_ptr<SmallDisk> disk;
        std::unique_ptr<Immutable> guard;
        if (!c.prepare(node, disk, guard)) {
            // Only this case is passed over; GTEST_SKIP would leave the whole test and drop the
            // cases that need no special rights.
            std::printf("skipped: %s (a tmpfs mount or chattr +i is needed, as root)%s\n", c.what, skip_note());
            continue;
        }
        RunResult run = run_ravlo(node.root(), c.words);
        EXPECT_EQ(run.exit_code, 255);
        // The report is searched, not compared whole, because how much of it precedes the stop
        // differs from case to case.
        EXPECT_NE(run.output.find(stop_text(c.message)), std::string::npos) << run.output;
        // Windows words its reasons its own way: there the path is compared.
        bool own_words = std::string(host_line_end) == "\r\n" && !c.reason.empty() && c.reason != "Is a directory";
        std::string expected = c.file.empty()
                                   ? error_line(c.message)
                                   : file_error(node, c.file, c.reason.empty() ? missing_reason() : c.reason);
        // Keeps the line up to and including the last colon and blank, which drops the reason but
        // still pins down where the path ends.
        if (own_words) expected = expected.substr(0, expected.rfind(": ") + 2);
        EXPECT_EQ(own_words ? run.errors.substr(0, expected.size()) : run.errors, expected);
    }
}

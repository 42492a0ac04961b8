// The outbound scan: zone outbound directories, further outbound rows, point
// directories and the emptiness check, seen from whole runs of the program.
#include <dirent.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <map>
#include <sstream>
#include <string>
#include <vector>

#include "support/packets.h"
#include "support/scratch.h"

using namespace ravlo_test;

namespace {

const char log_option[] = "-lRAVLO.LOG";
const char log_name[] = "ravlo.log";  // created in lower case on this host

std::string point_packet(int zone, int net, int node, int point) {
    return packet({zone, net, node, point}, {zone, net, node, 0}, "", 1);
}

std::string remap(int zone, int net, int node, int point) { return remap_line(Mail::packet, {zone, net, node, point}); }

const std::string path_too_long = "Path longer than 79 characters - aborted !";

std::string file_line(const std::string& name, const std::string& bytes) {
    return name + " " + std::to_string(bytes.size()) + "\n";
}

// The lines of a tree listing in the order Scratch::tree() gives them.
std::string sorted_lines(const std::string& text) {
    std::vector<std::string> lines;
    std::istringstream in(text);
    for (std::string line; std::getline(in, line);) lines.push_back(line);
    std::sort(lines.begin(), lines.end());
    std::string out;
    for (const std::string& line : lines) out += line + "\n";
    return out;
}

std::string upper(std::string text) {
    for (char& c : text) c = static_cast<char>(c >= 'a' && c <= 'z' ? c - 'a' + 'A' : c);
    return text;
}

// The expected console text of a zone search: for every entry of the scratch
// root whose base name is `base` (in any case), its block, in directory
// order. Every such entry must have a block, possibly an empty one.
std::string in_zone_order(const Scratch& node, const std::string& base,
                          const std::map<std::string, std::string>& blocks) {
    std::string text;
    for (const std::string& name : directory_order(node.root())) {
        std::string entry_base = name.substr(0, name.find('.'));
        if (upper(entry_base) != upper(base)) continue;
        auto block = blocks.find(name);
        if (block == blocks.end()) {
            ADD_FAILURE() << "no expected block for " << name;
            continue;
        }
        text += block->second;
    }
    return text;
}

std::string config_text(const std::string& statements) { return "Address 2:240/100\n" + statements; }

}  // namespace

// ---- Zone outbound directories -------------------------------------------------

TEST(OutboundScan, MainOutboundOnlyMovesMailAndRemovesTheEmptiedPointDirectory) {
    const std::string cfg = config_text("Outbound out\n");
    const std::string mail = point_packet(2, 240, 291, 1);
    const std::string expected_scan = scanning_line("out") + remap(2, 240, 291, 1) + "\n";

    Scratch node;
    node.write("SQUISH.CFG", cfg);
    node.write("out/00F00123.PNT/00000001.CUT", mail);
    RunResult run = run_ravlo(node.root(), {log_option});
    expect_run(run, banner() + expected_scan + summary(1, 0), 0);
    std::string log = node.read(log_name);
    EXPECT_EQ(node.tree(),
              file_line("SQUISH.CFG", cfg) + "out/\n" + file_line("out/00f00123.cut", mail) + file_line(log_name, log));
    EXPECT_EQ(node.read("out/00f00123.cut"), mail);
    EXPECT_EQ(mask_log_times(log), log_begin() + log_entry('#', remap(2, 240, 291, 1)) + log_removed() + log_end(1, 0));

    Scratch trial;
    trial.write("SQUISH.CFG", cfg);
    trial.write("out/00F00123.PNT/00000001.CUT", mail);
    std::string before = trial.tree();
    RunResult test = run_ravlo(trial.root(), {"-t", log_option});
    expect_run(test, banner() + test_mode_notice() + expected_scan + summary(1, 0, true), 0);
    EXPECT_EQ(trial.tree(), before);
}

TEST(OutboundScan, MissingMainOutboundBesideAnExistingSibling) {
    const std::string cfg = config_text("Outbound out\n");
    const std::string mail = point_packet(3, 240, 291, 1);
    Scratch node;
    node.write("SQUISH.CFG", cfg);
    node.write("out.003/00F00123.PNT/00000001.CUT", mail);
    RunResult run = run_ravlo(node.root(), {});
    expect_run(run, banner() + scanning_line("out.003") + remap(3, 240, 291, 1) + "\n" + summary(1, 0), 0,
               missing_main_outbound(node, "out"));
    EXPECT_EQ(node.tree(), file_line("SQUISH.CFG", cfg) + "out.003/\n" + file_line("out.003/00f00123.cut", mail));
}

// SQ in any case is never scanned, and an extension that does not begin with
// a hexadecimal digit names no zone: none of them prints a line.
TEST(OutboundScan, SquishAndNonZoneSiblingsAreNeverScanned) {
    const std::string cfg = config_text("Outbound out\n");
    Scratch node;
    node.write("SQUISH.CFG", cfg);
    node.make_directory("out");
    for (const char* sibling : {"out.SQ", "out.sq", "out.Sq", "out.sQ", "out.XYZ", "out.G2", "out.-2"}) {
        node.write(std::string(sibling) + "/00F00123.PNT/00000001.CUT", point_packet(2, 240, 291, 1));
        node.make_directory(std::string(sibling) + "/00F00124.PNT");  // empty: would be removed if visited
    }
    std::string before = node.tree();
    RunResult run = run_ravlo(node.root(), {log_option});
    expect_run(run, banner() + scanning_line("out") + summary(0, 0), 0);
    EXPECT_EQ(node.tree(), before);
}

// The zone is read from the extension and the directory scanned is the one
// the written form names: out.2 is announced and scanned as out.002, so
// out.002 is visited twice and out.2 itself never.
TEST(OutboundScan, ShortZoneExtensionIsScannedInItsWrittenForm) {
    const std::string cfg = config_text("Outbound out\n");
    const std::string unseen = point_packet(2, 240, 999, 1);
    const std::string mail = point_packet(2, 240, 292, 1);

    {
        Scratch node;
        node.write("SQUISH.CFG", cfg);
        node.write("out.2/00F003E7.PNT/00000001.CUT", unseen);
        std::string before = node.tree();
        RunResult run = run_ravlo(node.root(), {});
        expect_run(run, banner() + scanning_line("out.002") + summary(0, 0), 0, missing_main_outbound(node, "out"));
        EXPECT_EQ(node.tree(), before);
    }
    {
        Scratch node;
        node.write("SQUISH.CFG", cfg);
        node.write("out.2/00F003E7.PNT/00000001.CUT", unseen);
        node.write("out.002/00F00124.PNT/00000001.CUT", mail);
        std::string before = node.tree();
        RunResult test = run_ravlo(node.root(), {"-t"});
        std::string visit = scanning_line("out.002") + remap(2, 240, 292, 1) + "\n";
        expect_run(test, banner() + test_mode_notice() + visit + visit + summary(2, 0, true), 0,
                   missing_main_outbound(node, "out") + no_password_line({2, 240, 292, 0}));
        EXPECT_EQ(node.tree(), before);

        RunResult run = run_ravlo(node.root(), {});
        expect_run(run, banner() + visit + scanning_line("out.002") + summary(1, 0), 0,
                   missing_main_outbound(node, "out"));
        EXPECT_EQ(node.tree(), file_line("SQUISH.CFG", cfg) + "out.002/\n" + file_line("out.002/00f00124.cut", mail) +
                                   "out.2/\nout.2/00F003E7.PNT/\n" +
                                   file_line("out.2/00F003E7.PNT/00000001.CUT", unseen));
    }
}

TEST(OutboundScan, LetterZoneExtensionIsWrittenInLowerCaseAndFoundInEitherCase) {
    for (const char* sibling : {"out.00a", "out.00A"}) {
        SCOPED_TRACE(sibling);
        const std::string cfg = config_text("Outbound out\n");
        const std::string mail = point_packet(10, 240, 291, 1);
        Scratch node;
        node.write("SQUISH.CFG", cfg);
        node.write(std::string(sibling) + "/00F00123.PNT/00000001.CUT", mail);
        RunResult run = run_ravlo(node.root(), {});
        expect_run(run, banner() + scanning_line("out.00a") + remap(10, 240, 291, 1) + "\n" + summary(1, 0), 0,
                   missing_main_outbound(node, "out"));
        EXPECT_EQ(node.tree(), file_line("SQUISH.CFG", cfg) + sibling + "/\n" +
                                   file_line(std::string(sibling) + "/00f00123.cut", mail));
    }
}

// BAK begins with the hexadecimal digits B and A: zone 0xBA, scanned as
// out.0ba; the BAK directory itself is not looked into.
TEST(OutboundScan, BakSiblingIsReadAsZoneBa) {
    const std::string cfg = config_text("Outbound out\n");
    Scratch node;
    node.write("SQUISH.CFG", cfg);
    node.write("out.BAK/00F003E7.PNT/00000001.CUT", point_packet(186, 240, 999, 1));
    {
        RunResult run = run_ravlo(node.root(), {"-t"});
        expect_run(run, banner() + test_mode_notice() + scanning_line("out.0ba") + summary(0, 0), 0,
                   missing_main_outbound(node, "out"));
    }
    node.write("out.0ba/00F00123.PNT/00000001.CUT", point_packet(186, 240, 291, 1));
    std::string before = node.tree();
    RunResult run = run_ravlo(node.root(), {"-t"});
    std::string visit = scanning_line("out.0ba") + remap(186, 240, 291, 1) + "\n";
    expect_run(run, banner() + test_mode_notice() + visit + visit + summary(2, 0, true), 0,
               missing_main_outbound(node, "out") + no_password_line({186, 240, 291, 0}));
    EXPECT_EQ(node.tree(), before);
}

// An ordinary file matched by the zone search or the point-directory search
// is taken as a directory: nothing below it is found and it stays.
TEST(OutboundScan, OrdinaryFilesNamedLikeSiblingsOrPointDirectoriesStay) {
    const std::string cfg = config_text("Outbound out\n");
    Scratch node;
    node.write("SQUISH.CFG", cfg);
    node.write("out/00F00123.PNT", "not a directory");
    node.write("out.003", "not a directory either");
    std::string before = node.tree();
    std::string order =
        in_zone_order(node, "out", {{"out", scanning_line("out") + "\n"}, {"out.003", scanning_line("out.003")}});
    RunResult run = run_ravlo(node.root(), {log_option});
    expect_run(run, banner() + order + summary(0, 0), 0);
    EXPECT_EQ(node.tree(), before);
}

// ---- Further outbound rows -----------------------------------------------------

// Rows 1 and later are "%s.%03x" of their path and zone, printed whether they
// exist or not, without any search for their siblings; row 0's zone is unused.
TEST(OutboundScan, FurtherOutboundRowsExistingAndMissing) {
    const std::string cfg = config_text("Outbound out 9\nOutbound FAR 31\nOutbound gone 7\n");
    const std::string main_mail = point_packet(2, 240, 291, 1);
    const std::string far_mail = point_packet(31, 240, 291, 1);
    const std::string sibling_mail = point_packet(32, 240, 291, 1);
    Scratch node;
    node.write("SQUISH.CFG", cfg);
    node.write("out/00F00123.PNT/00000001.CUT", main_mail);
    node.write("far.01f/00F00123.PNT/00000001.CUT", far_mail);
    node.write("far.020/00F00123.PNT/00000001.CUT", sibling_mail);
    node.make_directory("far/00F00124.PNT");
    RunResult run = run_ravlo(node.root(), {});
    expect_run(run,
               banner() + scanning_line("out") + remap(2, 240, 291, 1) + "\n" + scanning_line("FAR.01f") +
                   remap(31, 240, 291, 1) + "\n" + scanning_line("gone.007") + summary(2, 0),
               0);
    EXPECT_EQ(node.tree(), file_line("SQUISH.CFG", cfg) + "far.01f/\n" + file_line("far.01f/00f00123.cut", far_mail) +
                               "far.020/\nfar.020/00F00123.PNT/\n" +
                               file_line("far.020/00F00123.PNT/00000001.CUT", sibling_mail) +
                               "far/\nfar/00F00124.PNT/\nout/\n" + file_line("out/00f00123.cut", main_mail));
}

// A sibling configured again as a further row is visited twice: test mode
// reports its mail twice, a real run finds nothing left the second time.
TEST(OutboundScan, SiblingAlsoConfiguredAsFurtherOutbound) {
    const std::string cfg = "Address 1:240/291\nOutbound out\nOutbound out 2\n";
    const std::string mail = point_packet(2, 240, 291, 1);
    const std::string visit = scanning_line("out.002") + remap(2, 240, 291, 1) + "\n";
    Scratch node;
    node.write("SQUISH.CFG", cfg);
    node.write("out.002/00F00123.PNT/00000001.CUT", mail);
    std::string before = node.tree();

    RunResult test = run_ravlo(node.root(), {"-t", log_option});
    // No Password statement: once for the node, though its directory is visited twice.
    expect_run(test, banner() + test_mode_notice() + visit + visit + summary(2, 0, true), 0,
               missing_main_outbound(node, "out") + no_password_line({2, 240, 291, 0}));
    EXPECT_EQ(node.tree(), before);

    RunResult run = run_ravlo(node.root(), {log_option});
    expect_run(run, banner() + visit + scanning_line("out.002") + summary(1, 0), 0, missing_main_outbound(node, "out"));
    std::string log = node.read(log_name);
    EXPECT_EQ(node.tree(), file_line("SQUISH.CFG", cfg) + "out.002/\n" + file_line("out.002/00f00123.cut", mail) +
                               file_line(log_name, log));
    EXPECT_EQ(mask_log_times(log), log_begin() + log_entry('#', remap(2, 240, 291, 1)) + log_removed() + log_end(1, 0));
}

// ---- Point directories -----------------------------------------------------------

TEST(OutboundScan, EmptyPointDirectoryIsRemovedAndLoggedButNotLoggedInTestMode) {
    const std::string cfg = config_text("Outbound out\n");
    const std::string expected_scan = scanning_line("out") + "\n";
    {
        Scratch node;
        node.write("SQUISH.CFG", cfg);
        node.make_directory("out/00F00123.PNT");
        RunResult run = run_ravlo(node.root(), {log_option});
        expect_run(run, banner() + expected_scan + summary(0, 0), 0);
        std::string log = node.read(log_name);
        EXPECT_EQ(node.tree(), file_line("SQUISH.CFG", cfg) + "out/\n" + file_line(log_name, log));
        EXPECT_EQ(mask_log_times(log), log_begin() + log_removed());
    }
    {
        Scratch node;
        node.write("SQUISH.CFG", cfg);
        node.make_directory("out/00F00123.PNT");
        RunResult run = run_ravlo(node.root(), {"-t", log_option});
        expect_run(run, banner() + test_mode_notice() + expected_scan + summary(0, 0), 0);
        EXPECT_EQ(node.tree(), file_line("SQUISH.CFG", cfg) + "out/\n");
    }
}

// Another ordinary file (with or without an extension), a hidden file or a
// subdirectory keeps the point directory; nothing is logged, and each
// directory still ends with its one empty line.
TEST(OutboundScan, PointDirectoriesThatAreNotEmptyStay) {
    const std::string cfg = config_text("Outbound out\n");
    Scratch node;
    node.write("SQUISH.CFG", cfg);
    node.write("out/00F00001.PNT/00000001.HUT", "hold");
    node.write("out/00F00002.PNT/README", "notes");
    node.write("out/00F00003.PNT/.hidden", "");
    node.make_directory("out/00F00004.PNT/sub");
    std::string before = node.tree();
    for (const char* mode : {"", "-t"}) {
        SCOPED_TRACE(mode);
        std::vector<std::string> arguments = {log_option};
        if (*mode) arguments.push_back(mode);
        RunResult run = run_ravlo(node.root(), arguments);
        expect_run(run,
                   banner() + (*mode ? test_mode_notice() : "") + scanning_line("out") + "\n\n\n\n" + summary(0, 0), 0);
        EXPECT_EQ(node.tree(), before);  // no log file either
    }
}

TEST(OutboundScan, FailedRemovalIsPassedOverSilently) {
    RAVLO_REQUIRE(running_as_root(), "mounting a tmpfs needs root");
    const std::string cfg = config_text("Outbound out\n");
    Scratch node;
    node.write("SQUISH.CFG", cfg);
    SmallDisk disk(node.path("out"), "1m");
    RAVLO_REQUIRE(disk.mounted(), "cannot mount a tmpfs here");
    node.make_directory("out/00F00123.PNT");
    ASSERT_TRUE(disk.set_read_only(true));
    std::string before = node.tree();
    RunResult run = run_ravlo(node.root(), {log_option});
    expect_run(run, banner() + scanning_line("out") + "\n" + summary(0, 0), 0);
    EXPECT_EQ(node.tree(), before);
}

// Net and node are two runs of at most four hexadecimal digits, split by
// count; the boss packet is named from them with "%04X%04X".
TEST(OutboundScan, NetAndNodeAreReadFromThePointDirectoryName) {
    struct Case {
        const char* directory;
        int net;
        int node;
        const char* boss_packet;
    };
    const Case cases[] = {
        {"1230A.PNT", 0x1230, 0xA, "1230000a.cut"},       {"00F00123.PNT", 240, 291, "00f00123.cut"},
        {"00F001239.PNT", 240, 291, "00f00123.cut"},  // nothing after the node is examined
        {"0000FFFF.PNT", 0, -1, "0000ffff.cut"},          {"FFFF0001.PNT", -1, 1, "ffff0001.cut"},
        {"1a2B3c4D.PNT", 0x1A2B, 0x3C4D, "1a2b3c4d.cut"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.directory);
        const std::string cfg = config_text("Outbound out\n");
        const std::string mail = point_packet(2, c.net, c.node, 1);
        const std::string point_path = std::string("out/") + c.directory + "/00000001.CUT";
        const std::string expected_scan = scanning_line("out") + remap(2, c.net, c.node, 1) + "\n";
        Scratch node;
        node.write("SQUISH.CFG", cfg);
        node.write(point_path, mail);
        std::string before = node.tree();

        RunResult test = run_ravlo(node.root(), {"-t"});
        expect_run(test, banner() + test_mode_notice() + expected_scan + summary(1, 0, true), 0);
        EXPECT_EQ(node.tree(), before);

        RunResult run = run_ravlo(node.root(), {});
        expect_run(run, banner() + expected_scan + summary(1, 0), 0);
        EXPECT_EQ(node.tree(),
                  file_line("SQUISH.CFG", cfg) + "out/\n" + file_line(std::string("out/") + c.boss_packet, mail));
    }
}

// A name that does not begin with two runs of hexadecimal digits names no boss
// node: nothing is printed (not even the empty line), moved or removed.
// 1234.PNT has a net but no node.
TEST(OutboundScan, PointDirectoryWithoutNetAndNodeIsPassedOver) {
    const std::string cfg = config_text("Outbound out\n");
    Scratch node;
    node.write("SQUISH.CFG", cfg);
    node.write("out/1234.PNT/00000001.CUT", point_packet(2, 0x1234, 0, 1));
    node.write("out/XYZ.PNT/00000001.CUT", point_packet(2, 0, 0, 1));
    node.make_directory("out/G0F00123.PNT");
    node.make_directory("out/.PNT");
    node.make_directory("out/ABCD.PNT");
    std::string before = node.tree();
    for (const char* mode : {"", "-t"}) {
        SCOPED_TRACE(mode);
        std::vector<std::string> arguments = {log_option};
        if (*mode) arguments.push_back(mode);
        RunResult run = run_ravlo(node.root(), arguments);
        expect_run(run, banner() + (*mode ? test_mode_notice() : "") + scanning_line("out") + summary(0, 0), 0);
        EXPECT_EQ(node.tree(), before);
    }
}

// ---- Letter case and paths ---------------------------------------------------------

// A lower-case Unix tree, an upper-case one, and an upper-case configuration
// over a lower-case tree all give the same run.
TEST(OutboundScan, LowerAndUpperCaseTreesBehaveAlike) {
    struct Case {
        const char* configured;
        const char* main_directory;
        const char* sibling;
        const char* first_point;
        const char* second_point;
        const char* packet;
    };
    const Case cases[] = {
        {"outbound", "outbound", "outbound.002", "00f00123.pnt", "00f00124.pnt", "00000001.cut"},
        {"OUTBOUND", "OUTBOUND", "OUTBOUND.002", "00F00123.PNT", "00F00124.PNT", "00000001.CUT"},
        {"OUTBOUND", "outbound", "outbound.002", "00f00123.pnt", "00f00124.pnt", "00000001.cut"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.main_directory + std::string(" as ") + c.configured);
        const std::string cfg = config_text(std::string("Outbound ") + c.configured + "\n");
        const std::string main_mail = point_packet(2, 240, 291, 1);
        const std::string zone_mail = point_packet(2, 240, 292, 1);
        const std::string main_dir = c.main_directory;
        const std::string sibling = c.sibling;
        Scratch node;
        node.write("SQUISH.CFG", cfg);
        node.write(main_dir + "/" + c.first_point + "/" + c.packet, main_mail);
        node.write(sibling + "/" + c.second_point + "/" + c.packet, zone_mail);
        std::string main_block = scanning_line(c.configured) + remap(2, 240, 291, 1) + "\n";
        std::string zone_block = scanning_line(std::string(c.configured) + ".002") + remap(2, 240, 292, 1) + "\n";
        std::string order = in_zone_order(node, c.main_directory, {{main_dir, main_block}, {sibling, zone_block}});
        std::string main_log = log_entry('#', remap(2, 240, 291, 1)) + log_removed();
        std::string zone_log = log_entry('#', remap(2, 240, 292, 1)) + log_removed();
        std::string log_order = in_zone_order(node, c.main_directory, {{main_dir, main_log}, {sibling, zone_log}});
        RunResult run = run_ravlo(node.root(), {log_option});
        expect_run(run, banner() + order + summary(2, 0), 0);
        std::string log = node.read(log_name);
        EXPECT_EQ(node.tree(),
                  sorted_lines(file_line("SQUISH.CFG", cfg) + main_dir + "/\n" +
                               file_line(main_dir + "/00f00123.cut", main_mail) + sibling + "/\n" +
                               file_line(sibling + "/00f00124.cut", zone_mail) + file_line(log_name, log)));
        EXPECT_EQ(mask_log_times(log), log_begin() + log_order + log_end(2, 0));
    }
}

// A main outbound path ending with a separator is searched, and shown, as if
// it did not; its siblings are found all the same.
TEST(OutboundScan, MainOutboundPathWithTrailingSeparator) {
    for (const char* configured : {"out", "out/", "out\\", "out//"}) {
        SCOPED_TRACE(configured);
        const std::string cfg = config_text(std::string("Outbound ") + configured + "\n");
        const std::string main_mail = point_packet(2, 240, 291, 1);
        const std::string zone_mail = point_packet(3, 240, 292, 1);
        Scratch node;
        node.write("SQUISH.CFG", cfg);
        node.write("out/00F00123.PNT/00000001.CUT", main_mail);
        node.write("out.003/00F00124.PNT/00000001.CUT", zone_mail);
        std::string order = in_zone_order(node, "out",
                                          {{"out", scanning_line("out") + remap(2, 240, 291, 1) + "\n"},
                                           {"out.003", scanning_line("out.003") + remap(3, 240, 292, 1) + "\n"}});
        RunResult run = run_ravlo(node.root(), {});
        expect_run(run, banner() + order + summary(2, 0), 0);
        EXPECT_EQ(node.tree(), file_line("SQUISH.CFG", cfg) + "out.003/\n" +
                                   file_line("out.003/00f00124.cut", zone_mail) + "out/\n" +
                                   file_line("out/00f00123.cut", main_mail));
    }
}

// Without an Outbound statement nothing is searched: the current directory,
// which here looks like an outbound, is never opened.
TEST(OutboundScan, NoOutboundStatementSearchesNothing) {
    RAVLO_REQUIRE(have_program("strace"), "strace is needed to see which directories are opened");
    const struct {
        const char* statements;
        const char* missing;
    } cases[] = {{"", "no Outbound statement"}, {"Outbound\n", "the first Outbound statement names no directory"}};
    for (const auto& c : cases) {
        const char* statements = c.statements;
        SCOPED_TRACE(statements);
        const std::string cfg = config_text(statements) + "Password 2:240/291 secret\n";
        Scratch node;
        node.write("SQUISH.CFG", cfg);
        node.write("00F00123.PNT/00000001.CUT", point_packet(2, 240, 291, 1));
        node.make_directory("00F00124.PNT");
        node.make_directory("x.PNT");
        node.make_directory(".002/00F00125.PNT");
        node.make_directory("002/00F00126.PNT");
        std::string before = node.tree();
        Scratch trace_place;
        std::string trace = trace_place.path("trace");
        RunResult run = run_ravlo(node.root(), {log_option},
                                  {"strace", "-f", "-qq", "-o", trace, "-e", "trace=openat,open,getdents64,rmdir"});
        expect_run(run, banner() + summary(0, 0), 0, file_error(node, "SQUISH.CFG", c.missing));
        EXPECT_EQ(node.tree(), before);
        std::string calls = trace_place.read("trace");
        EXPECT_EQ(calls.find("O_DIRECTORY"), std::string::npos) << calls;
        EXPECT_EQ(calls.find("getdents"), std::string::npos) << calls;
        EXPECT_EQ(calls.find("rmdir"), std::string::npos) << calls;
    }
}

// An empty first statement still leaves the main outbound unsearched, while
// the further rows are visited.
TEST(OutboundScan, EmptyMainOutboundStillVisitsFurtherRows) {
    const std::string cfg = config_text("Outbound\nOutbound far 5\n");
    const std::string mail = point_packet(5, 240, 291, 1);
    Scratch node;
    node.write("SQUISH.CFG", cfg);
    node.make_directory("00F00124.PNT");
    node.write("far.005/00F00123.PNT/00000001.CUT", mail);
    RunResult run = run_ravlo(node.root(), {});
    expect_run(run, banner() + scanning_line("far.005") + remap(5, 240, 291, 1) + "\n" + summary(1, 0), 0,
               file_error(node, "SQUISH.CFG", "the first Outbound statement names no directory"));
    EXPECT_EQ(node.tree(), "00F00124.PNT/\n" + file_line("SQUISH.CFG", cfg) + "far.005/\n" +
                               file_line("far.005/00f00123.cut", mail));
}

// A path or pattern that would pass 79 characters stops the run before
// anything below it is touched: the zone search pattern (main path of 78), a
// point directory path (main path of 70), a further row (path of 76).
TEST(OutboundScan, OverlongPathsStopTheRunBeforeAnythingIsTouched) {
    const std::string stop_log = log_entry('!', path_too_long);
    for (std::size_t length : {78u, 70u}) {
        SCOPED_TRACE(length);
        const std::string main_path(length, 'o');
        const std::string cfg = config_text("Outbound " + main_path + "\n");
        Scratch node;
        node.write("SQUISH.CFG", cfg);
        node.make_directory(main_path + "/00F00123.PNT");  // empty: a visit would remove it
        node.write(main_path + "/00F00124.PNT/00000001.CUT", point_packet(2, 240, 292, 1));
        std::string before = node.tree();
        RunResult run = run_ravlo(node.root(), {log_option});
        expect_run(run, banner() + (length == 70 ? scanning_line(main_path) : "") + stop_text(path_too_long), 255);
        std::string log = node.read(log_name);
        EXPECT_EQ(mask_log_times(log), log_begin() + stop_log);
        EXPECT_EQ(node.tree(), before + file_line(log_name, log));
    }
    {
        SCOPED_TRACE("further row");
        const std::string row_path(76, 'f');
        const std::string cfg = config_text("Outbound out\nOutbound " + row_path + " 5\n");
        Scratch node;
        node.write("SQUISH.CFG", cfg);
        node.make_directory("out/00F00123.PNT");
        node.make_directory(row_path + ".005/00F00125.PNT");
        RunResult run = run_ravlo(node.root(), {log_option});
        expect_run(run, banner() + scanning_line("out") + "\n" + stop_text(path_too_long), 255);
        std::string log = node.read(log_name);
        EXPECT_EQ(mask_log_times(log), log_begin() + log_removed() + stop_log);
        EXPECT_EQ(node.tree(), file_line("SQUISH.CFG", cfg) + row_path + ".005/\n" + row_path +
                                   ".005/00F00125.PNT/\nout/\n" + file_line(log_name, log));
    }
}

// ---- The node's own point directories ------------------------------------------------

namespace {

// A point directory of the outbound "out" (zone as the configuration gives
// it) or of its sibling "out.001", and whether the configuration makes its
// boss node one of the node's own addresses.
struct OwnPointsDirectory {
    std::string outbound;
    int zone;
    std::string name;
    int net;
    int node;
    bool empty;  // no point file at all: a foreign one is removed, in test mode too
};

struct OwnPointsCase {
    const char* name;
    std::string addresses;
    int main_zone;
    std::vector<std::string> own;  // "outbound/name" of the directories left alone
};

std::ostream& operator<<(std::ostream& out, const OwnPointsCase& c) { return out << c.name; }

const OwnPointsDirectory own_points_directories[] = {
    {"out", 2, "00f00064.pnt", 240, 100, false},     {"out", 2, "00f00123.pnt", 240, 291, false},
    {"out.001", 1, "00f00064.pnt", 240, 100, true},  {"out.001", 1, "00ea0005.pnt", 234, 5, false},
    {"out.001", 1, "00f00123.pnt", 240, 291, false},
};

const OwnPointsCase own_points_cases[] = {
    {"OneAddress", "Address 2:240/100\n", 2, {"out/00f00064.pnt"}},
    {"AkasInTwoZones",
     "Address 2:240/100\nAddress 2:240/291\nAddress 1:240/100\n",
     2,
     {"out/00f00064.pnt", "out/00f00123.pnt", "out.001/00f00064.pnt"}},
    // A point that cannot be read keeps its start value 0, as a formatted scan
    // leaves it; the dot or at sign of a comment changes nothing.
    {"DomainForms",
     "Address 2:240/100@fidonet\nAddress 1:240/100.0@fidonet\nAddress 1:234/5 ; x.y@z\n",
     2,
     {"out/00f00064.pnt", "out.001/00f00064.pnt", "out.001/00ea0005.pnt"}},
    // Its boss node's other points are no points of its own.
    {"NodeThatIsItselfAPoint", "Address 2:240/100.5\nAddress 1:240/100.5@fidonet\n", 2, {}},
    // Zone 0 gives no zone to the main outbound and names a node only in an
    // outbound of zone 0.
    {"ZoneZeroAndAnotherAddress", "Address 0:240/100\nAddress 2:240/291\n", 2, {"out/00f00123.pnt"}},
    {"ZoneZeroOnly", "Address 0:240/100\n", 0, {"out/00f00064.pnt"}},
    {"IncompleteAddressesNameNoNode", "Address 2\nAddress 2:240\nAddress 2:240/\n", 2, {}},
};

bool is_own(const OwnPointsCase& c, const OwnPointsDirectory& d) {
    return std::find(c.own.begin(), c.own.end(), d.outbound + "/" + d.name) != c.own.end();
}

int directory_zone(const OwnPointsCase& c, const OwnPointsDirectory& d) {
    return d.outbound == "out" ? c.main_zone : d.zone;
}

const std::string own_points_flow_line = "/var/spool/ftn/files/point1.zip\n";

// A node with crash mail of point 1 (a packet and a flow file) in every point
// directory that is not empty.
void write_own_points_node(const Scratch& node, const OwnPointsCase& c) {
    node.write("SQUISH.CFG", c.addresses + "Outbound out\n");
    for (const OwnPointsDirectory& d : own_points_directories) {
        std::string directory = d.outbound + "/" + d.name;
        if (d.empty) {
            node.make_directory(directory);
            continue;
        }
        int zone = directory_zone(c, d);
        node.write(directory + "/00000001.cut", point_packet(zone, d.net, d.node, 1));
        node.write(directory + "/00000001.clo", own_points_flow_line);
    }
}

// What the run prints and logs for each zone outbound directory, in the
// order its search meets the point directories.
struct OwnPointsExpected {
    std::map<std::string, std::string> console;  // by zone outbound directory
    std::map<std::string, std::string> log;      // its remap and removal lines
    int messages = 0;
    int attaches = 0;
};

OwnPointsExpected own_points_expected(const Scratch& node, const OwnPointsCase& c) {
    OwnPointsExpected expected;
    for (const std::string outbound : {"out", "out.001"}) {
        std::string& text = expected.console[outbound];
        std::string& log = expected.log[outbound];
        text = scanning_line(outbound);
        for (const std::string& name : directory_order(node.path(outbound))) {
            for (const OwnPointsDirectory& d : own_points_directories) {
                if (d.outbound != outbound || d.name != name || is_own(c, d)) continue;
                if (!d.empty) {
                    Address point{directory_zone(c, d), d.net, d.node, 1};
                    for (Mail mail : {Mail::packet, Mail::flow_file}) {
                        text += remap_line(mail, point);
                        log += log_entry('#', remap_line(mail, point));
                    }
                    ++expected.messages;
                    ++expected.attaches;
                }
                log += log_removed();
                text += "\n";
            }
        }
    }
    return expected;
}

// The listing a run must leave: the own directories as they were; of the
// foreign ones, for real, only their boss files, and in test mode all but
// the empty one.
std::string own_points_tree_after(const Scratch& node, const OwnPointsCase& c, const std::string& before,
                                  bool test_run) {
    std::vector<std::string> lines;
    for (const std::string& line : split_lines(before)) {
        bool gone = false;
        for (const OwnPointsDirectory& d : own_points_directories) {
            std::string directory = d.outbound + "/" + d.name + "/";
            if (!is_own(c, d) && (!test_run || d.empty) && line.compare(0, directory.size(), directory) == 0) {
                gone = true;
            }
        }
        if (!gone) lines.push_back(line);
    }
    if (test_run) return tree_of(lines);
    for (const OwnPointsDirectory& d : own_points_directories) {
        if (is_own(c, d) || d.empty) continue;
        char boss[16];
        std::snprintf(boss, sizeof boss, "%04x%04x", d.net, d.node);
        lines.push_back(sized(d.outbound + "/" + boss + ".cut", point_packet(directory_zone(c, d), d.net, d.node, 1)));
        lines.push_back(sized(d.outbound + "/" + boss + ".clo", "/var/spool/ftn/files/point1.zip\r\n"));
    }
    lines.push_back(sized_log("run.log", mask_log_times(node.read("run.log"))));
    return tree_of(lines);
}

class OwnPoints : public testing::TestWithParam<OwnPointsCase> {};

// The node's own point directories are left exactly as they are, with no
// line, in test mode and for real; every other one is remapped as always.
TEST_P(OwnPoints, OwnPointDirectoriesAreLeftAloneForeignOnesRemapped) {
    const OwnPointsCase& c = GetParam();
    for (bool test_run : {true, false}) {
        SCOPED_TRACE(test_run ? "-t" : "for real");
        Scratch node;
        write_own_points_node(node, c);
        std::string before = node.tree();
        OwnPointsExpected expected = own_points_expected(node, c);

        RunResult run = run_ravlo(node.root(), {test_run ? "-t" : "-lrun.log"});
        expect_run(run,
                   banner() + (test_run ? test_mode_notice() : "") + in_zone_order(node, "out", expected.console) +
                       summary(expected.messages, expected.attaches, test_run),
                   0);
        EXPECT_EQ(node.tree(), own_points_tree_after(node, c, before, test_run));
        for (const OwnPointsDirectory& d : own_points_directories) {
            if (!is_own(c, d) || d.empty) continue;
            std::string directory = d.outbound + "/" + d.name;
            EXPECT_EQ(node.read(directory + "/00000001.cut"), point_packet(directory_zone(c, d), d.net, d.node, 1));
            EXPECT_EQ(node.read(directory + "/00000001.clo"), own_points_flow_line);
        }
        if (!test_run) {
            std::string log = in_zone_order(node, "out", expected.log);
            EXPECT_EQ(mask_log_times(node.read("run.log")),
                      log_begin() + log + log_end(expected.messages, expected.attaches));
        }
    }
}

INSTANTIATE_TEST_SUITE_P(OutboundScan, OwnPoints, testing::ValuesIn(own_points_cases),
                         [](const testing::TestParamInfo<OwnPointsCase>& info) {
                             return std::string(info.param.name);
                         });

}  // namespace

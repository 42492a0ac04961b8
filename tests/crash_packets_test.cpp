// The crash packet pass as a whole run sees it: point packets merged into the
// boss node's crash packet with the link password and addressed to the boss
// node, and every failed step
// undone so that each piece of mail stays in exactly one place.
#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <functional>
#include <string>
#include <vector>

#include "support/packets.h"
#include "support/scratch.h"
#include "support/seam.h"

using namespace ravlo_test;

namespace {

using Words = std::vector<std::string>;

const std::string password_line = "Password 2:240/291 SECRET\n";
const std::string config = "Address 2:240/1\nOutbound out\n" + password_line;
const std::string point_directory = "out/00f00123.pnt";
const std::string point_cut = point_directory + "/00000001.cut";
const std::string boss_cut = "out/00f00123.cut";
const Words log_option = {"-lravlo.log"};

const std::string create_failed = "CREATE error - message to Bossnode";
const std::string open_point_on_create = "OPEN error existing message from Point";
const std::string open_point_on_append = "OPEN error existing point message";
const std::string reopen_failed = "OPEN error of previously created CUT-File";
const std::string password_write_failed = "WRITE error while inserting password";
const std::string delete_failed = "DELETE error of original Pointmessage";
const std::string boss_too_short = "Previously created CUT-File too short - aborted !";
const std::string read_boss_failed = "READ error of previously created CUT-File";
const std::string read_point_failed = "READ error existing point message";
const std::string write_failed = "WRITE error - message to Bossnode";
const std::string record_failed = "WRITE error - undo record of Bossnode";
const std::string flag_failed = "CREATE error - busy flag of Bossnode";

// ---- Packets -----------------------------------------------------------------

// What the tracker leaves for a point of 2:240/291: a packet from this node
// to the point, with the point's own password.
std::string point_packet(int point, const std::string& password, int messages = 1,
                         const std::string& text = "Hello\r") {
    return packet({2, 240, 1, 0}, {2, 240, 291, point}, password, messages, text);
}

// A packet the boss node's crash packet already held before the run.
std::string boss_packet(int messages = 1) { return packet({2, 240, 1, 0}, {2, 240, 291, 0}, "BOSSPASS", messages); }

// The program's copy block.
constexpr std::size_t copy_block = 128 * 1024;

// A packet of about `size` bytes, its messages long enough to need several
// copy blocks.
std::string large_packet(int point, std::size_t size) {
    std::string text;
    while (text.size() < size) text += "A line of the point's crash mail, to be moved whole.\r";
    return point_packet(point, "POINTPW", 2, text.substr(0, size / 2));
}

// A point packet of four copy blocks and some, so that every block of the copy
// can be made to fail; built once.
const std::string& failing_point() {
    static const std::string bytes = large_packet(1, 4 * copy_block + 20000);
    return bytes;
}

std::string bytes(const char* text, std::size_t size) { return std::string(text, size); }

// A boss packet created from a point packet built by packet(): the password
// field written whole, NUL-padded, at offset 26 (a shorter packet padded up
// to it), and the destination point of the type 2+ header (offset 52) set to 0.
std::string created(std::string packet_bytes, const std::string& password) {
    if (packet_bytes.size() < 34) packet_bytes.resize(34, '\0');
    std::string field = password;
    field.resize(8, '\0');
    packet_bytes.replace(26, 8, field);
    if (packet_bytes.size() >= 58) packet_bytes.replace(52, 2, 2, '\0');
    return packet_bytes;
}

// The boss packet without its last two bytes, then the point packet from 58.
std::string appended(const std::string& boss, const std::string& point) {
    return boss.substr(0, boss.size() - 2) + point.substr(58);
}

// ---- Expected console, log and tree ------------------------------------------

// The run over the node's one point directory, its points announced in this order.
PointDirectoryRun node_run(const std::vector<int>& points, const std::string& outbound = "out") {
    return {Mail::packet, {2, 240, 291, 0}, points, outbound};
}

// One announced point packet of the node's point directory: moved, or left
// in place with its line.
struct Announced {
    int point;
    std::string left_line;  // empty: moved
};

// The run over the node's one point directory, its packets announced in this
// order, some left in place: the run goes on, and ends with exit code 255.
std::string left_output(const std::vector<Announced>& steps, int attaches = 0, const std::string& outbound = "out") {
    std::string text = banner() + scanning_line(outbound);
    int moved = 0;
    for (const Announced& step : steps) {
        text += remap_line(Mail::packet, {2, 240, 291, step.point});
        if (step.left_line.empty()) ++moved;
        text += step.left_line;
    }
    if (attaches) text += remap_line(Mail::flow_file, {2, 240, 291, 1});
    return text + "\n" + summary(moved, attaches);
}

std::string left_log(const std::vector<Announced>& steps, int attaches = 0) {
    std::string text = log_begin();
    int moved = 0;
    for (const Announced& step : steps) {
        text += log_entry('#', remap_line(Mail::packet, {2, 240, 291, step.point}));
        if (step.left_line.empty()) ++moved;
        if (!step.left_line.empty()) text += log_entry('!', step.left_line);
    }
    if (attaches) text += log_entry('#', remap_line(Mail::flow_file, {2, 240, 291, 1}));
    return text + (moved || attaches ? log_end(moved, attaches) : "");
}

// The line for a point packet left in place, as the run names it.
std::string point_packet_left(const std::string& name, const std::string& why, const std::string& outbound = "out") {
    return "Point packet " + outbound + "\\00F00123.PNT\\" + name + " " + why + " - left in place\n";
}

}  // namespace

// One point packet into a boss packet that is missing, empty or present (in
// any letter case): created as a copy with the link password, or appended to
// in place of its last two bytes.
TEST(CrashPackets, PointPacketReachesTheBossPacket) {
    const std::string point = point_packet(1, "POINTPW");
    const std::string boss = boss_packet(2);
    const std::string empty_packet = point.substr(0, 58) + bytes("\0\0", 2);
    const std::string large = large_packet(1, 10000);
    // Not what Ravlo creates: an append takes any boss header as it is.
    const std::string boss_to_point = packet({2, 240, 1, 0}, {2, 240, 291, 7}, "BOSSPASS", 1);
    struct Case {
        const char* what;
        std::string passwords;  // Password statements of SQUISH.CFG
        std::string boss_name;  // empty: no boss packet before the run
        std::string boss_before;
        std::string point;
        std::string boss_after;
    };
    const Case cases[] = {
        {"created, no password row: 8 NUL bytes", "", "", "", point, created(point, "")},
        {"created with the link password", password_line, "", "", point, created(point, "SECRET")},
        {"created from a packet of several blocks", password_line, "", "", large, created(large, "SECRET")},
        {"created from a packet without messages", password_line, "", "", empty_packet,
         created(empty_packet, "SECRET")},
        {"appended, boss header and password kept", password_line, boss_cut, boss, point, appended(boss, point)},
        {"appended, a boss header naming a point kept", password_line, boss_cut, boss_to_point, point,
         appended(boss_to_point, point)},
        {"appended, packet of several blocks", password_line, boss_cut, boss, large, appended(boss, large)},
        {"appended to 00F00123.CUT", password_line, "out/00F00123.CUT", boss, point, appended(boss, point)},
        {"appended to 00F00123.cut", password_line, "out/00F00123.cut", boss, point, appended(boss, point)},
        {"appended to a boss packet of 60 bytes", "", boss_cut, boss.substr(0, 58) + bytes("\0\0", 2), point,
         boss.substr(0, 58) + point.substr(58)},
        {"appended, a point packet without messages adds nothing", password_line, boss_cut, boss, empty_packet, boss},
        {"empty boss packet written in place", password_line, "out/00F00123.CUT", "", point, created(point, "SECRET")},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        Scratch node;
        const std::string cfg = "Address 2:240/1\nOutbound out\n" + c.passwords;
        node.write("SQUISH.CFG", cfg);
        node.write(point_cut, c.point);
        if (!c.boss_name.empty()) node.write(c.boss_name, c.boss_before);
        const std::string boss_name = c.boss_name.empty() ? boss_cut : c.boss_name;

        RunResult run = run_ravlo(node.root(), log_option);
        expect_run(run, node_run({1}).moved_output(), 0);
        const std::string log = mask_log_times(node.read("ravlo.log"));
        EXPECT_EQ(log, node_run({1}).moved_log());
        EXPECT_EQ(node.tree(), tree_of({sized("SQUISH.CFG", cfg), "out/", sized(boss_name, c.boss_after),
                                        sized_log("ravlo.log", log)}));
        EXPECT_EQ(node.read(boss_name), c.boss_after);
    }
}

// Several points of one boss node: the first creates the boss packet and
// gets the password, the later ones are appended, in search order. The names
// 0001000A and 0000FFFF are points 10 and -1.
TEST(CrashPackets, SeveralPointsCreateThenAppend) {
    struct Point {
        const char* name;
        int number;
        std::string bytes;
    };
    const Point points[] = {
        {"00000001.CUT", 1, point_packet(1, "ONEPASS1", 1)},
        {"0001000A.cut", 10, point_packet(10, "TENPASS", 3)},
        {"0000FFFF.Cut", -1, large_packet(-1, 9000)},
    };
    for (bool with_log : {true, false}) {
        SCOPED_TRACE(with_log ? "with a log" : "without a log");
        Scratch node;
        node.write("SQUISH.CFG", config);
        for (const Point& p : points) node.write(point_directory + "/" + p.name, p.bytes);

        std::vector<int> order;
        std::string boss_after;
        for (const std::string& name : directory_order(node.path(point_directory))) {
            for (const Point& p : points) {
                if (name != p.name) continue;
                order.push_back(p.number);
                boss_after = boss_after.empty() ? created(p.bytes, "SECRET") : appended(boss_after, p.bytes);
            }
        }
        ASSERT_EQ(order.size(), 3u);

        RunResult run = run_ravlo(node.root(), with_log ? log_option : Words{});
        expect_run(run, node_run(order).moved_output(), 0);
        std::vector<std::string> tree = {sized("SQUISH.CFG", config), "out/", sized(boss_cut, boss_after)};
        if (with_log) {
            const std::string log = mask_log_times(node.read("ravlo.log"));
            EXPECT_EQ(log, node_run(order).moved_log());
            tree.push_back(sized_log("ravlo.log", log));
        }
        EXPECT_EQ(node.tree(), tree_of(tree));
        EXPECT_EQ(node.read(boss_cut), boss_after);
    }
}

// The check a sysop runs once: test mode names on standard error each boss
// node whose packet would carry no password, once, and a real run, for which
// a link without a password is a link all the same, says nothing of it.
TEST(CrashPackets, TestModeNamesBossNodesWithoutPassword) {
    struct Case {
        const char* what;
        std::string passwords;
        bool test_mode;
        std::vector<Address> named;  // the lines, in the order of the point directories
    };
    const Address boss{2, 240, 291, 0};
    const Address other{2, 240, 292, 0};
    const Case cases[] = {
        {"no Password statement", "", true, {boss, other}},
        {"both bosses have one", "Password 2:240/291 ONE\nPassword 2:240/292.0@fidonet TWO\n", true, {}},
        {"binkd's form of the address", "Password 2:240/291@fidonet ONE\nPassword 2:240/292 TWO\n", true, {}},
        {"one of them has one", "Password 2:240/292 TWO\n", true, {boss}},
        {"a statement without its password word", "Password 2:240/291\nPassword 2:240/292 TWO\n", true, {boss}},
        {"another zone's statement", "Password 1:240/291 ONE\nPassword 2:240/292 TWO\n", true, {boss}},
        {"a real run", "", false, {}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        Scratch node;
        node.write("SQUISH.CFG", "Address 2:240/1\nOutbound out\n" + c.passwords);
        // Two packets for the one boss: still one line for it.
        node.write(point_cut, point_packet(1, ""));
        node.write(point_directory + "/00000002.cut", point_packet(2, ""));
        node.write("out/00f00124.pnt/00000001.cut", packet({2, 240, 1, 0}, {2, 240, 292, 1}, "", 1));
        node.write("out/00f00124.pnt/00000001.clo", "^C:\\FILE.ZIP\r\n");
        RunResult run = run_ravlo(node.root(), c.test_mode ? Words{"-t"} : Words{});
        EXPECT_EQ(run.exit_code, 0);
        EXPECT_NE(run.output.find(c.test_mode ? "3 message(s) will be remapped" : "3 message(s) successfully"),
                  std::string::npos);
        // The point directories come in the directory's order.
        std::vector<std::string> directories;
        for (const std::string& name : directory_order(node.path("out"))) {
            if (name == "00f00123.pnt" || name == "00f00124.pnt") directories.push_back(name);
        }
        std::string errors;
        for (const std::string& name : directories) {
            for (const Address& named : c.named) {
                if ((named.node == 291) == (name == "00f00123.pnt")) errors += no_password_line(named);
            }
        }
        EXPECT_EQ(run.errors, c.test_mode ? errors : "");
    }
}

// Which Password statement gives the created boss packet its password, and
// how the 8-byte field looks afterwards: the point's own password never
// stays, and only the address word decides how a statement is read.
TEST(CrashPackets, LinkPasswordRules) {
    const std::string point = point_packet(1, "POINTPW8");
    struct Case {
        const char* what;
        std::string passwords;
        std::string field;  // the boss packet's bytes 26 to 33
    };
    const Case cases[] = {
        {"no statement: 8 NUL bytes", "", bytes("\0\0\0\0\0\0\0\0", 8)},
        {"first matching row wins", "Password 2:240/291 FIRST\nPassword 2:240/291 SECOND\n", bytes("FIRST\0\0\0", 8)},
        {"a point's statement stands for its boss", "Password 2:240/291.5 PNTFORM\nPassword 2:240/291 NODEFORM\n",
         bytes("PNTFORM\0", 8)},
        {"domain form", "Password 2:240/291.0@fidonet DOMAIN\n", bytes("DOMAIN\0\0", 8)},
        {"a later match after rows of other links",
         "Password 2:240/292 NODE\nPassword 2:241/291 NET\n"
         "Password 1:240/291 ZONE\nPassword 2:240/291 RIGHT\n",
         bytes("RIGHT\0\0\0", 8)},
        {"another zone does not match", "Password 1:240/291 ZONE1\n", bytes("\0\0\0\0\0\0\0\0", 8)},
        {"an empty password of the first match gives 8 NUL bytes", "Password 2:240/291\nPassword 2:240/291 LATER\n",
         bytes("\0\0\0\0\0\0\0\0", 8)},
        {"a dot in the password word", "Password 2:240/291 BOSS.PW\n", bytes("BOSS.PW\0", 8)},
        {"a dot and an at sign in a comment", "Password 2:240/291 BOSSPW ; J. Smith, js@example\n",
         bytes("BOSSPW\0\0", 8)},
        {"an at sign in a point-form password word", "Password 2:240/291.0 PW@HOME\n", bytes("PW@HOME\0", 8)},
        {"a domain without a point names the node, as binkd writes it",
         "Password 2:240/291@fidonet NODOM\nPassword 2:240/291 LATER\n", bytes("NODOM\0\0\0", 8)},
        {"a domain without a point, for another node", "Password 2:240/292@fidonet OTHER\nPassword 2:240/291 LATER\n",
         bytes("LATER\0\0\0", 8)},
        {"5 characters over 8 leave no trailing characters", "Password 2:240/291 ABCDE\n", bytes("ABCDE\0\0\0", 8)},
        {"8 characters fill the field", "Password 2:240/291 12345678\n", "12345678"},
        {"a longer word is cut to 8", "Password 2:240/291 LongPassword\n", "LongPass"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        Scratch node;
        const std::string cfg = "Address 2:240/1\nOutbound out\n" + c.passwords;
        node.write("SQUISH.CFG", cfg);
        node.write(point_cut, point);

        RunResult run = run_ravlo(node.root(), {});
        expect_run(run, node_run({1}).moved_output(), 0);
        EXPECT_EQ(node.tree(), tree_of({sized("SQUISH.CFG", cfg), "out/", sized(boss_cut, point)}));
        const std::string boss = node.read(boss_cut);
        EXPECT_EQ(password_field(boss), c.field);
        EXPECT_EQ(boss, created(point, c.field));
    }
}

namespace {

void put_word(std::string& bytes, std::size_t offset, int value) {
    bytes[offset] = static_cast<char>(value & 0xFF);
    bytes[offset + 1] = static_cast<char>((value >> 8) & 0xFF);
}

// A type 2.2 header (FSC-0045) from 2:240/1 to point 1 of 2:240/291.
std::string type_2_2_header() {
    std::string header(58, '\0');
    put_word(header, 0, 1);     // origin node
    put_word(header, 2, 291);   // destination node
    put_word(header, 6, 1);     // destination point
    put_word(header, 16, 2);    // subversion
    put_word(header, 18, 2);    // packet version
    put_word(header, 20, 240);  // origin net
    put_word(header, 22, 240);  // destination net
    header.replace(26, 8, "POINTPW8");
    put_word(header, 34, 2);
    put_word(header, 36, 2);
    header.replace(38, 7, "fidonet");
    header.replace(46, 7, "fidonet");
    return header;
}

}  // namespace

// A created boss packet is addressed to the boss node: the destination point
// of a type 2+ or type 2.2 header becomes 0. No other header byte changes,
// and a header of any other kind keeps its bytes but the password.
TEST(CrashPackets, CreatedPacketIsAddressedToTheBossNode) {
    const std::string two_plus = packet_header({2, 240, 1, 0}, {2, 240, 291, 1}, "POINTPW8");
    std::string plain = two_plus;  // FTS-0001: zeros behind the zones, but here a 1 where 2+ has the point
    plain.replace(38, 20, std::string(20, '\0'));
    put_word(plain, 52, 1);
    std::string more_bits = two_plus;
    put_word(more_bits, 40, 0x0300);
    put_word(more_bits, 44, 0x0003);
    std::string unswapped_copy = two_plus;
    put_word(unswapped_copy, 40, 0x0001);
    std::string no_bit_0 = two_plus;
    put_word(no_bit_0, 40, 0x0200);
    put_word(no_bit_0, 44, 0x0002);
    std::string two_plus_baud_2 = two_plus;
    put_word(two_plus_baud_2, 16, 2);
    std::string subversion_3 = type_2_2_header();
    put_word(subversion_3, 16, 3);
    std::string version_3 = type_2_2_header();
    put_word(version_3, 18, 3);
    struct Case {
        const char* what;
        std::string header;
        int point_offset;  // of the destination point set to 0, or -1
    };
    const Case cases[] = {
        {"type 2+", two_plus, 52},
        {"type 2+ with more capability bits", more_bits, 52},
        {"type 2+ whose baud word reads like a 2.2 subversion", two_plus_baud_2, 52},
        {"type 2.2", type_2_2_header(), 6},
        {"plain type 2", plain, -1},
        {"capability copy not byte-swapped", unswapped_copy, -1},
        {"capability word without bit 0", no_bit_0, -1},
        {"packet version 2 with subversion 3", subversion_3, -1},
        {"subversion 2 with packet version 3", version_3, -1},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        ASSERT_EQ(c.header.size(), 58u);
        Scratch node;
        node.write("SQUISH.CFG", config);
        const std::string point =
            c.header + packed_message({2, 240, 1, 0}, {2, 240, 291, 1}, "Hi", "Hello\r") + bytes("\0\0", 2);
        node.write(point_cut, point);
        std::string boss_after = point;
        boss_after.replace(26, 8, bytes("SECRET\0\0", 8));
        if (c.point_offset >= 0) boss_after.replace(c.point_offset, 2, 2, '\0');

        RunResult run = run_ravlo(node.root(), {});
        expect_run(run, node_run({1}).moved_output(), 0);
        EXPECT_EQ(node.tree(), tree_of({sized("SQUISH.CFG", config), "out/", sized(boss_cut, boss_after)}));
        EXPECT_EQ(node.read(boss_cut), boss_after);
    }
}

// The zone of the outbound being scanned picks the row: the same net and
// node in two zones get different passwords.
TEST(CrashPackets, PasswordOfTheScannedZone) {
    Scratch node;
    const std::string cfg = "Address 2:240/1\nOutbound out\nPassword 3:240/291 THREE\nPassword 2:240/291 TWO\n";
    node.write("SQUISH.CFG", cfg);
    const std::string point = point_packet(1, "POINTPW8");
    node.write(point_cut, point);
    node.write("out.003/00f00123.pnt/00000001.cut", point);

    RunResult run = run_ravlo(node.root(), {});
    const std::string zone3_line = remap_line(Mail::packet, {3, 240, 291, 1});
    EXPECT_EQ(run.errors, "");
    EXPECT_EQ(run.exit_code, 0);
    // The main outbound and its zone sibling come in search order.
    const std::string main_part = scanning_line("out") + node_run({1}).remaps() + "\n";
    const std::string zone3_part = scanning_line("out.003") + zone3_line + "\n";
    const std::string tail = "2 message(s) successfully remapped\n\n";
    EXPECT_TRUE(run.output == banner() + main_part + zone3_part + tail ||
                run.output == banner() + zone3_part + main_part + tail)
        << run.output;
    EXPECT_EQ(node.tree(), tree_of({sized("SQUISH.CFG", cfg), "out/", sized(boss_cut, point), "out.003/",
                                    sized("out.003/00f00123.cut", point)}));
    EXPECT_EQ(password_field(node.read(boss_cut)), bytes("TWO\0\0\0\0\0", 8));
    EXPECT_EQ(password_field(node.read("out.003/00f00123.cut")), bytes("THREE\0\0\0", 8));
}

// Test mode prints and counts every point packet and touches nothing, not
// even the log.
TEST(CrashPackets, TestModeTouchesNothing) {
    for (bool boss_exists : {false, true}) {
        SCOPED_TRACE(boss_exists ? "existing boss packet" : "no boss packet");
        Scratch node;
        node.write("SQUISH.CFG", config);
        if (boss_exists) node.write(boss_cut, boss_packet());
        node.write(point_directory + "/00000001.cut", point_packet(1, "A"));
        node.write(point_directory + "/0000FFFF.CUT", bytes("short", 5));
        std::vector<int> points;
        for (const std::string& name : directory_order(node.path(point_directory))) {
            points.push_back(name == "00000001.cut" ? 1 : -1);
        }
        const std::string before = node.tree();

        RunResult run = run_ravlo(node.root(), {"-t", "-lravlo.log"});
        expect_run(run,
                   banner() + test_mode_notice() + scanning_line("out") + node_run(points).remaps() +
                       "\n2 message(s) will be remapped if TESTMODE is disabled\n\n",
                   0);
        EXPECT_EQ(node.tree(), before);
        EXPECT_EQ(node.read(boss_cut), boss_exists ? boss_packet() : "<missing>");
        EXPECT_EQ(node.read(point_directory + "/00000001.cut"), point_packet(1, "A"));
    }
}

// Only ordinary files named *.CUT are point packets; what else the point
// directory holds stays, and so does the directory.
TEST(CrashPackets, OnlyOrdinaryFilesArePointPackets) {
    Scratch node;
    node.write("SQUISH.CFG", config);
    const std::string point = point_packet(1, "");
    node.write(point_cut, point);
    node.make_directory(point_directory + "/00000002.cut");
    RAVLO_REQUIRE(make_fifo(node.path(point_directory + "/00000003.cut")), "a FIFO is needed");
    node.write(point_directory + "/.00000004.cut", "hidden");

    RunResult run = run_ravlo(node.root(), log_option);
    expect_run(run, node_run({1}).moved_output(), 0);
    const std::string log = mask_log_times(node.read("ravlo.log"));
    EXPECT_EQ(log, node_run({1}).moved_log(false));
    EXPECT_EQ(node.tree(),
              tree_of({sized("SQUISH.CFG", config), "out/", sized(boss_cut, created(point, "SECRET")),
                       point_directory + "/", point_directory + "/.00000004.cut 6", point_directory + "/00000002.cut/",
                       point_directory + "/00000003.cut (special)", sized_log("ravlo.log", log)}));
}

namespace {

// A node whose one point packet may need several blocks, with the boss packet
// missing, empty or present. The outbound is named by its full path, so that
// strace can pick out one file by its name.
enum class Boss { missing, empty, present };

const char* boss_state_name(Boss state) {
    switch (state) {
        case Boss::missing:
            return "no boss packet";
        case Boss::empty:
            return "empty boss packet";
        case Boss::present:
            return "existing boss packet";
    }
    return "";
}

struct FailingNode {
    Scratch node;
    Boss state;
    std::string point_bytes;
    // An existing boss packet's own last two bytes, written over by the
    // copy's first bytes, come back.
    std::string boss_before;
    bool boss_is_directory = false;
    std::string before;

    explicit FailingNode(Boss boss_state, const std::string& passwords = password_line,
                         std::string point = failing_point())
        : state(boss_state), point_bytes(std::move(point)) {
        if (state == Boss::present) boss_before = boss_packet(2);
        node.write("SQUISH.CFG", "Address 2:240/1\nOutbound " + outbound() + "\n" + passwords);
        node.write(point_cut, point_bytes);
        if (state != Boss::missing) node.write(boss_cut, boss_before);
        before = node.tree();
    }

    std::string outbound() const { return node.path("out"); }

    // The run stopped at this step with `message`, and every file is as it
    // was before the run.
    void expect_undone(const RunResult& run, const std::string& message,
                       const std::vector<int>& announced = {1}) const {
        FileBytes kept = {{point_cut, point_bytes}};
        if (!boss_is_directory) kept.push_back({boss_cut, state == Boss::missing ? "<missing>" : boss_before});
        ravlo_test::expect_undone(node, run, node_run(announced, outbound()), message, before, kept);
    }
};

// Copy writes of a packet: one per copy block.
std::string writes_for(const std::string& packet_bytes) {
    return std::to_string((packet_bytes.size() + copy_block - 1) / copy_block);
}

}  // namespace

// Injected failures at every checked step: each ends the run with its
// message, the boss packet as before this packet and the point packet in place.
TEST(CrashPackets, FailedStepIsUndone) {
    RAVLO_REQUIRE(have_program("strace"), "strace is needed to make system calls fail");
    const std::string point = failing_point();
    const std::string no_messages = point.substr(0, 58) + bytes("\0\0", 2);
    const std::string none;
    struct Case {
        const char* what;
        std::vector<Boss> states;
        bool on_boss;  // else on the point packet
        const char* syscall;
        const char* error;
        std::string when;
        std::string message;
        std::string passwords = password_line;
        std::string point_bytes = failing_point();
    };
    const std::vector<Boss> create = {Boss::missing, Boss::empty};
    const std::vector<Boss> append = {Boss::present};
    const Case cases[] = {
        // Opening.
        {"boss cannot be created", {Boss::missing}, true, "openat", "EACCES", "1+", create_failed},
        {"empty boss cannot be opened", {Boss::empty}, true, "openat", "EACCES", "1+", create_failed},
        {"existing boss cannot be opened, and is not truncated", append, true, "openat", "EACCES", "1+", reopen_failed},
        {"point cannot be opened", create, false, "openat", "EACCES", "1+", open_point_on_create},
        {"point cannot be opened", append, false, "openat", "EACCES", "1+", open_point_on_append},
        // Positioning and reading.
        // An append reads and writes the boss packet at offsets, and passes
        // over the point packet's header unread: its reads are at offsets too.
        {"boss's last two bytes cannot be read", append, true, "pread64", "EIO", "1", read_boss_failed},
        // A created packet's copy reads at offsets from its header on.
        {"first block, with the header, fails", create, false, "pread64", "EIO", "1", read_point_failed},
        {"second block fails", create, false, "pread64", "EIO", "2", read_point_failed},
        {"first block after the header fails", append, false, "pread64", "EIO", "1", read_point_failed},
        {"second block after the header fails", append, false, "pread64", "EIO", "2", read_point_failed},
        {"point read fails mid-copy", create, false, "pread64", "EIO", "4", read_point_failed},
        {"point read fails mid-copy", append, false, "pread64", "EIO", "3", read_point_failed},
        // Writing and making durable. A created packet's header, the
        // password in it, goes with its first block.
        {"first write fails", create, true, "pwrite64", "ENOSPC", "1", write_failed},
        {"first write fails", append, true, "pwrite64", "ENOSPC", "1", write_failed},
        {"third write fails", create, true, "pwrite64", "ENOSPC", "3", write_failed},
        {"third write fails", append, true, "pwrite64", "ENOSPC", "3", write_failed},
        {"password sync fails", create, true, "fdatasync", "EIO", "1", password_write_failed},
        {"close after the password fails", create, true, "close", "EIO", "1", password_write_failed},
        {"sync fails, no password row", create, true, "fdatasync", "EIO", "1", password_write_failed, none},
        {"close after the field fails, no password row", create, true, "close", "EIO", "1", password_write_failed,
         none},
        {"first write fails, no password row", create, true, "pwrite64", "ENOSPC", "1", write_failed, none},
        {"sync fails", append, true, "fdatasync", "EIO", "1", write_failed},
        {"close fails", append, true, "close", "EIO", "1", write_failed},
        // Deleting the point packet.
        {"point cannot be deleted",
         {Boss::missing, Boss::empty, Boss::present},
         false,
         "unlink,unlinkat",
         "EPERM",
         "1+",
         delete_failed},
        {"point without messages cannot be deleted", append, false, "unlink,unlinkat", "EBUSY", "1+", delete_failed,
         password_line, no_messages},
    };
    ASSERT_EQ(writes_for(point), "5");  // so that the third write falls mid-copy
    for (const Case& c : cases) {
        for (Boss state : c.states) {
            SCOPED_TRACE(std::string(c.what) + ", " + boss_state_name(state));
            FailingNode failing(state, c.passwords, c.point_bytes);
            const std::string target = failing.node.path(c.on_boss ? boss_cut : point_cut);
            RunResult run =
                run_ravlo(failing.node.root(), log_option, inject_failure(target, c.syscall, c.error, c.when));
            if (std::string(c.syscall) == "close") {
                // The boss packet stays open for the pass's next move and is
                // closed at the pass's end, after the point packet went: its
                // mail was synced before, and the stop loses nothing.
                EXPECT_EQ(run.exit_code, 255) << run.output;
                EXPECT_NE(run.output.find(c.message), std::string::npos) << run.output;
                EXPECT_FALSE(failing.node.exists(point_cut));
                const std::string body = failing.point_bytes.substr(58, failing.point_bytes.size() - 60);
                EXPECT_NE(failing.node.read(boss_cut).find(body), std::string::npos);
                EXPECT_EQ(failing.node.tree().find(".bsy"), std::string::npos) << failing.node.tree();
                EXPECT_EQ(failing.node.tree().find(".ravlo-undo"), std::string::npos) << failing.node.tree();
                continue;
            }
            if (c.message == open_point_on_create || c.message == open_point_on_append) {
                // A point packet that is there but cannot be opened leaves its directory waiting alone.
                expect_directory_left(failing.node, run, "holds a point file that cannot be opened", failing.before,
                                      {{point_cut, failing.point_bytes}});
                continue;
            }
            failing.expect_undone(run, c.message);
        }
    }
}

// A look at the upper-case boss packet that fails is no absence of it: no
// lower-case one is made beside it. Once, the next look finds it; always,
// the run stops with the mail in place.
TEST(CrashPackets, FailedLookNeverMakesASecondBossPacket) {
    RAVLO_REQUIRE(have_program("strace"), "strace is needed to make system calls fail");
    const std::string upper_boss = "out/00F00123.CUT";
    const struct {
        const char* when;
        bool moved;
    } cases[] = {{"1", true}, {"1+", false}};
    for (const auto& c : cases) {
        SCOPED_TRACE(std::string("failing looks: ") + c.when);
        Scratch node;
        node.write("SQUISH.CFG", config);
        const std::string point = point_packet(1, "POINTPW");
        node.write(point_cut, point);
        node.write(upper_boss, boss_packet());
        RunResult run = run_ravlo(node.root(), {}, inject_failure(upper_boss, "statx", "EIO", c.when));
        EXPECT_EQ(run.exit_code, c.moved ? 0 : 255) << run.output;
        EXPECT_FALSE(node.exists(boss_cut)) << node.tree();
        if (c.moved) {
            EXPECT_EQ(node.read(upper_boss), appended(boss_packet(), point));
            EXPECT_FALSE(node.exists(point_cut));
        } else {
            EXPECT_NE(run.output.find(create_failed), std::string::npos) << run.output;
            EXPECT_EQ(node.read(upper_boss), boss_packet());
            EXPECT_EQ(node.read(point_cut), point);
        }
    }
}

// A new boss packet whose directory entry cannot be made durable is removed
// again. The outbound's first syncs are those of the undo record and the busy flag.
TEST(CrashPackets, FailedDirectorySyncRemovesCreatedBoss) {
    RAVLO_REQUIRE(have_program("strace"), "strace is needed to make system calls fail");
    for (bool with_password : {true, false}) {
        SCOPED_TRACE(with_password ? "with a link password" : "without a link password");
        FailingNode failing(Boss::missing, with_password ? password_line : "");
        RunResult run = run_ravlo(failing.node.root(), log_option,
                                  inject_failure(failing.outbound(), "fsync", "EIO", boss_directory_sync));
        failing.expect_undone(run, password_write_failed);
    }
}

// Boss packets that cannot take an append: too short to hold a header and
// the end of a packet. Nothing changes.
TEST(CrashPackets, TooShortForAnAppend) {
    const std::string boss = boss_packet();
    const std::string point = point_packet(1, "POINTPW");
    struct Case {
        const char* what;
        std::string boss_before;
        std::string point;
        std::string message;
    };
    const Case cases[] = {
        {"boss of 1 byte", "\x01", point, boss_too_short},
        {"boss of 2 bytes", bytes("\0\0", 2), point, boss_too_short},
        {"boss of 59 bytes", boss.substr(0, 57) + bytes("\0\0", 2), point, boss_too_short},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        Scratch node;
        node.write("SQUISH.CFG", config);
        node.write(boss_cut, c.boss_before);
        node.write(point_cut, c.point);
        const std::string before = node.tree();

        RunResult run = run_ravlo(node.root(), log_option);
        expect_run(run, node_run({1}).stopped_output(c.message), 255);
        const std::string log = mask_log_times(node.read("ravlo.log"));
        EXPECT_EQ(log, node_run({1}).stopped_log(c.message));
        EXPECT_EQ(node.tree(), before + sized_log("ravlo.log", log) + "\n");
        EXPECT_EQ(node.read(boss_cut), c.boss_before);
        EXPECT_EQ(node.read(point_cut), c.point);
    }
}

// Only whole packets are merged, as a tosser reads them: the header, each
// message's fixed fields and four texts, then the 00 00 end. A packet that
// does not read so stays in its point directory with a line that says why;
// the intact packet behind it is merged all the same, on the create and the
// append path, and the run ends with exit code 255.
TEST(CrashPackets, OnlyWholePointPacketsAreMerged) {
    const std::string boss = boss_packet(2);
    const std::string whole = point_packet(1, "POINTPW", 2);
    std::string damaged = whole;
    damaged[58] = 3;  // the first message's type word
    struct Case {
        const char* what;
        std::string bytes;
        std::string why;
    };
    const Case cases[] = {
        {"cut mid-message at 4096 bytes", large_packet(1, 10000).substr(0, 4096), "is torn at byte 4096"},
        {"cut after more than a copy block", large_packet(1, 3 * copy_block).substr(0, copy_block + 5000),
         "is torn at byte " + std::to_string(copy_block + 5000)},
        {"empty", "", "is empty"},
        {"shorter than a header", whole.substr(0, 57), "is shorter than a packet header"},
        {"a header alone", whole.substr(0, 58), "is torn at byte 58"},
        {"whole messages without the end", whole.substr(0, whole.size() - 2),
         "is torn at byte " + std::to_string(whole.size() - 2)},
        {"a type word that is no message", damaged, "holds no message at byte 58"},
        {"bytes behind its end", whole + "JUNK", "has 4 bytes behind its end"},
        {"a second packet behind its end", whole + whole,
         "has " + std::to_string(whole.size()) + " bytes behind its end"},
    };
    for (const Case& c : cases) {
        for (bool boss_present : {false, true}) {
            SCOPED_TRACE(std::string(c.what) + (boss_present ? ", boss packet present" : ", no boss packet"));
            Scratch node;
            node.write("SQUISH.CFG", config);
            if (boss_present) node.write(boss_cut, boss);
            // The packet that does not read goes under the name the search gives first.
            node.write(point_directory + "/00000001.cut", "");
            node.write(point_directory + "/00000002.cut", "");
            const std::vector<std::string> order = directory_order(node.path(point_directory));
            ASSERT_EQ(order.size(), 2u);
            const std::string& bad_name = order[0];
            const std::string& good_name = order[1];
            const int bad_point = bad_name == "00000001.cut" ? 1 : 2;
            const int good_point = 3 - bad_point;
            const std::string good = point_packet(good_point, "POINTPW");
            node.write(point_directory + "/" + bad_name, c.bytes);
            node.write(point_directory + "/" + good_name, good);
            std::string upper_name = bad_name;
            for (char& ch : upper_name) ch = static_cast<char>(std::toupper(static_cast<unsigned char>(ch)));

            RunResult run = run_ravlo(node.root(), log_option);
            const std::vector<Announced> steps = {{bad_point, point_packet_left(upper_name, c.why)}, {good_point, ""}};
            expect_run(run, left_output(steps), 255);
            const std::string log = mask_log_times(node.read("ravlo.log"));
            EXPECT_EQ(log, left_log(steps));
            const std::string boss_after = boss_present ? appended(boss, good) : created(good, "SECRET");
            EXPECT_EQ(node.read(boss_cut), boss_after);
            EXPECT_EQ(node.read(point_directory + "/" + bad_name), c.bytes);
            EXPECT_EQ(node.tree(),
                      tree_of({sized("SQUISH.CFG", config), "out/", sized(boss_cut, boss_after), point_directory + "/",
                               sized(point_directory + "/" + bad_name, c.bytes), sized_log("ravlo.log", log)}));
        }
    }
}

// A boss packet whose end is torn takes no append: it must end with its last
// text's NUL and the 00 00 (or be a header and the 00 00). Written over from
// two bytes before its end, its last message would be cut, and a tosser that
// stops at the tear loses everything behind it. Its point packets wait,
// each with a line naming it; the node's file attaches go on.
TEST(CrashPackets, TornBossPacketTakesNoAppend) {
    const std::string boss = boss_packet(2);
    const std::string cases[][2] = {
        {"cut mid-message", boss.substr(0, 150)},
        {"last two bytes not 00 00", boss.substr(0, boss.size() - 2) + "\x01\x02"},
        {"cut inside its end", boss.substr(0, boss.size() - 1)},
        {"its last text's end missing", boss.substr(0, boss.size() - 3) + bytes("\0\0", 2)},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c[0]);
        Scratch node;
        node.write("SQUISH.CFG", config);
        node.write(boss_cut, c[1]);
        node.write(point_cut, point_packet(1, "POINTPW"));
        node.write(point_directory + "/00000001.clo", "C:\\FILES\\ONE.ZIP\r\n");

        RunResult run = run_ravlo(node.root(), log_option);
        const std::string line = "Bossnode packet out\\00F00123.CUT is torn at its end - 00000001.CUT left in place\n";
        expect_run(run, left_output({{1, line}}, 1), 255);
        const std::string log = mask_log_times(node.read("ravlo.log"));
        EXPECT_EQ(log, left_log({{1, line}}, 1));
        EXPECT_EQ(node.read(boss_cut), c[1]);
        EXPECT_EQ(node.read(point_cut), point_packet(1, "POINTPW"));
        EXPECT_EQ(node.read("out/00f00123.clo"), "C:\\FILES\\ONE.ZIP\r\n");
        EXPECT_EQ(node.tree(), tree_of({sized("SQUISH.CFG", config), "out/", sized(boss_cut, c[1]),
                                        sized("out/00f00123.clo", "C:\\FILES\\ONE.ZIP\r\n"), point_directory + "/",
                                        sized(point_cut, point_packet(1, "POINTPW")), sized_log("ravlo.log", log)}));
    }
}

// The boss files Ravlo creates keep the point files' privacy, whatever the
// umask: a boss packet, which holds the link password, gets no more than
// 0600, a boss flow file the point flow file's bits; the undo record and the
// busy flags, seen while the run holds them, are 0600.
TEST(CrashPackets, CreatedFilesKeepThePointFilesPrivacy) {
    unsigned former_mask = 0;
    RAVLO_REQUIRE(set_creation_mask(022, former_mask) && have_seam(),
                  "POSIX permission bits and the test seam are needed");
    struct Case {
        unsigned mask;
        unsigned point_bits;
        unsigned packet_bits;
        unsigned flow_bits;
    };
    const Case cases[] = {
        {022, 0600, 0600, 0600},
        {022, 0644, 0600, 0644},
        {077, 0600, 0600, 0600},
        {077, 0644, 0600, 0644},
    };
    for (const Case& c : cases) {
        auto octal = [](unsigned bits) {
            return std::to_string(bits >> 6 & 7) + std::to_string(bits >> 3 & 7) + std::to_string(bits & 7);
        };
        SCOPED_TRACE("umask " + octal(c.mask) + ", point files " + octal(c.point_bits));
        Scratch node;
        node.write("SQUISH.CFG", config);
        node.write(point_cut, point_packet(1, "POINTPW"));
        node.write(point_directory + "/00000001.clo", "C:\\FILES\\ONE.ZIP\r\n");
        ASSERT_TRUE(set_permission_bits(node.path(point_cut), c.point_bits));
        ASSERT_TRUE(set_permission_bits(node.path(point_directory + "/00000001.clo"), c.point_bits));
        unsigned ignored = 0;
        ASSERT_TRUE(set_creation_mask(c.mask, ignored));
        // Before the point flag goes, after the last step, all three are there.
        const SeamAction action = {"unlink", "00000001.bsy", 1, false,
                                   "stat -c '%a %n' out/.ravlo-undo out/00f00123.bsy out/00f00123.pnt/00000001.bsy "
                                   "> modes.txt"};
        RunResult run = run_ravlo_with(node.root(), {}, action);
        set_creation_mask(022, ignored);
        EXPECT_EQ(run.exit_code, 0) << run.output;
        unsigned bits = 0;
        ASSERT_TRUE(permission_bits(node.path(boss_cut), bits));
        EXPECT_EQ(bits, c.packet_bits) << "boss packet";
        ASSERT_TRUE(permission_bits(node.path("out/00f00123.clo"), bits));
        EXPECT_EQ(bits, c.flow_bits) << "boss flow file";
        EXPECT_EQ(node.read("modes.txt"),
                  "600 out/.ravlo-undo\n600 out/00f00123.bsy\n600 out/00f00123.pnt/00000001.bsy\n");
    }
    set_creation_mask(former_mask, former_mask);
}

// A point packet whose path would not fit 79 characters stops the run before
// any file is touched; test mode stops the same way, so that it never
// promises a move that a real run refuses.
TEST(CrashPackets, OverLongPointPathTouchesNothing) {
    // "out\00f00123.pnt\" is 17 characters; a 63-character name makes 80.
    const std::string name = "00000001" + std::string(51, '0') + ".cut";
    ASSERT_EQ(name.size(), 63u);
    for (bool test_mode : {false, true}) {
        SCOPED_TRACE(test_mode ? "test mode" : "outside test mode");
        Scratch node;
        node.write("SQUISH.CFG", config);
        node.write(point_directory + "/" + name, point_packet(1, "POINTPW"));
        const std::string before = node.tree();

        RunResult run = run_ravlo(node.root(), test_mode ? Words{"-t", "-lravlo.log"} : log_option);
        const std::string message = "Path longer than 79 characters - aborted !";
        if (test_mode) {
            expect_run(
                run, banner() + test_mode_notice() + scanning_line("out") + node_run({1}).remaps() + stop_text(message),
                255);
            EXPECT_EQ(node.tree(), before);
        } else {
            expect_run(run, node_run({1}).stopped_output(message), 255);
            const std::string log = mask_log_times(node.read("ravlo.log"));
            EXPECT_EQ(log, node_run({1}).stopped_log(message));
            EXPECT_EQ(node.tree(), before + sized_log("ravlo.log", log) + "\n");
        }
    }
}

// A failure at the second point packet leaves the first one moved and puts
// the boss packet back as it was before the second, whichever comes first.
TEST(CrashPackets, FailureKeepsEarlierPacketsMoved) {
    RAVLO_REQUIRE(have_program("strace"), "strace is needed to make system calls fail");
    for (bool boss_exists : {false, true}) {
        SCOPED_TRACE(boss_exists ? "existing boss packet" : "no boss packet");
        Scratch node;
        node.write("SQUISH.CFG", "Address 2:240/1\nOutbound " + node.path("out") + "\n" + password_line);
        const std::string boss = boss_packet();
        const std::string first = point_packet(1, "ONE");
        const std::string second = point_packet(2, "TWO", 2);
        const std::string failing = point_directory + "/00000002.cut";
        if (boss_exists) node.write(boss_cut, boss);
        node.write(point_cut, first);
        node.write(failing, second);
        const bool first_goes_first = directory_order(node.path(point_directory)).front() == "00000001.cut";

        RunResult run =
            run_ravlo(node.root(), log_option, inject_failure(node.path(failing), "unlink,unlinkat", "EPERM", "1+"));
        const std::vector<int> points = first_goes_first ? std::vector<int>{1, 2} : std::vector<int>{2};
        expect_run(run, node_run(points, node.path("out")).stopped_output(delete_failed), 255);
        const std::string log = mask_log_times(node.read("ravlo.log"));
        EXPECT_EQ(log, node_run(points).stopped_log(delete_failed));

        std::vector<std::string> tree = {sized("SQUISH.CFG", node.read("SQUISH.CFG")), "out/", point_directory + "/",
                                         sized(failing, second), sized_log("ravlo.log", log)};
        std::string boss_after = boss_exists ? boss : "<missing>";
        if (first_goes_first) boss_after = boss_exists ? appended(boss, first) : created(first, "SECRET");
        if (first_goes_first) {
            tree.push_back(sized(boss_cut, boss_after));
        } else {
            tree.push_back(sized(point_cut, first));
            if (boss_exists) tree.push_back(sized(boss_cut, boss_after));
        }
        EXPECT_EQ(node.tree(), tree_of(tree));
        EXPECT_EQ(node.read(boss_cut), boss_after);
        EXPECT_EQ(node.read(failing), second);
    }
}

// Failures the host produces by itself: immutable files and directories, a
// read-only outbound or point directory, a boss packet name taken by a
// directory.
TEST(CrashPackets, HostFailuresAreUndone) {
    {
        SCOPED_TRACE("boss packet name is a directory");
        FailingNode failing(Boss::missing);
        failing.node.make_directory(boss_cut);
        failing.boss_is_directory = true;
        failing.before = failing.node.tree();
        failing.expect_undone(run_ravlo(failing.node.root(), log_option), reopen_failed);
    }
    // Immutable files first: Windows can make a file so, but not a directory.
    {
        SCOPED_TRACE("immutable existing boss packet");
        FailingNode failing(Boss::present);
        Immutable guard(failing.node.path(boss_cut));
        RAVLO_REQUIRE(guard.set(), "chattr +i is needed (root on ext4)");
        failing.expect_undone(run_ravlo(failing.node.root(), log_option), reopen_failed);
    }
    for (bool whole_directory : {false, true}) {
        for (Boss state : {Boss::missing, Boss::empty, Boss::present}) {
            SCOPED_TRACE(std::string(whole_directory ? "immutable point directory, " : "immutable point packet, ") +
                         boss_state_name(state));
            FailingNode failing(state);
            Immutable guard(failing.node.path(whole_directory ? point_directory : point_cut));
            RAVLO_REQUIRE(guard.set(), "chattr +i is needed (root on ext4)");
            RunResult run = run_ravlo(failing.node.root(), log_option);
            // The point's own flag cannot go up in an immutable point directory:
            // it waits alone, with its line, and nothing moves.
            if (whole_directory) {
                expect_directory_left(failing.node, run, "takes no busy flag", failing.before,
                                      {{point_cut, failing.point_bytes}});
            } else {
                failing.expect_undone(run, delete_failed);
            }
        }
    }
    {
        // The undo record and the busy flag go into the outbound before the
        // node's first line.
        SCOPED_TRACE("immutable outbound, no boss packet");
        FailingNode failing(Boss::missing);
        Immutable guard(failing.node.path("out"));
        RAVLO_REQUIRE(guard.set(), "chattr +i is needed (root on ext4)");
        failing.expect_undone(run_ravlo(failing.node.root(), log_option), record_failed, {});
    }
    for (Boss state : {Boss::missing, Boss::present}) {
        SCOPED_TRACE(std::string("read-only outbound, ") + boss_state_name(state));
        Scratch node;
        SmallDisk disk(node.path("out"), "1m");
        RAVLO_REQUIRE(disk.mounted(), "mounting a small tmpfs is not allowed here");
        node.write("SQUISH.CFG", config);
        const std::string point = point_packet(1, "POINTPW");
        node.write(point_cut, point);
        if (state == Boss::present) node.write(boss_cut, boss_packet());
        ASSERT_TRUE(disk.set_read_only(true));
        const std::string before = node.tree();
        RunResult run = run_ravlo(node.root(), log_option);
        expect_undone(node, run, node_run({}), record_failed, before,
                      {{point_cut, point}, {boss_cut, state == Boss::missing ? "<missing>" : boss_packet()}});
    }
    for (Boss state : {Boss::missing, Boss::present}) {
        SCOPED_TRACE(std::string("read-only point directory, ") + boss_state_name(state));
        FailingNode failing(state);
        const std::string point_bytes = failing.point_bytes;
        SmallDisk disk(failing.node.path(point_directory), "1m");
        RAVLO_REQUIRE(disk.mounted(), "mounting a small tmpfs is not allowed here");
        failing.node.write(point_cut, point_bytes);
        ASSERT_TRUE(disk.set_read_only(true));
        failing.before = failing.node.tree();
        // Nor in a read-only one: it waits alone, with its line.
        expect_directory_left(failing.node, run_ravlo(failing.node.root(), log_option), "takes no busy flag",
                              failing.before, {{point_cut, point_bytes}});
    }
}

// The outbound on a small disk that fills up in the middle of the copy: the
// boss packet is put back (a created one removed, an appended one cut back
// with its old last two bytes) and the point packet stays.
TEST(CrashPackets, FullDiskLosesNothing) {
    RAVLO_REQUIRE(running_as_root(), "mounting a small tmpfs needs root");
    for (Boss state : {Boss::missing, Boss::empty, Boss::present}) {
        SCOPED_TRACE(boss_state_name(state));
        Scratch node;
        SmallDisk disk(node.path("out"), "512k");
        RAVLO_REQUIRE(disk.mounted(), "mounting a small tmpfs is not allowed here");
        const std::string point = large_packet(1, 96 * 1024);
        const std::string boss_before = state == Boss::present ? boss_packet(3) : "";
        node.write("SQUISH.CFG", config);
        node.write(point_cut, point);
        if (state != Boss::missing) node.write(boss_cut, boss_before);

        // Fill the disk, then free 16 KiB: the copy gets a few blocks in.
        ASSERT_TRUE(disk.fill(16 * 1024));
        const std::string before = node.tree();

        RunResult run = run_ravlo(node.root(), log_option);
        expect_undone(node, run, node_run({1}), write_failed, before,
                      {{point_cut, point}, {boss_cut, state == Boss::missing ? "<missing>" : boss_before}});
    }
}

// The boss packet (and the entry of a new one) reaches the disk before the
// point packet is deleted.
TEST(CrashPackets, DurableBeforeDelete) {
    RAVLO_REQUIRE(have_program("strace"), "strace is needed to watch the system calls");
    for (Boss state : {Boss::missing, Boss::present}) {
        SCOPED_TRACE(boss_state_name(state));
        Scratch node;
        Scratch trace_place;
        node.write("SQUISH.CFG", config);
        const std::string point = point_packet(1, "POINTPW");
        node.write(point_cut, point);
        if (state == Boss::present) node.write(boss_cut, boss_packet());
        const std::string trace = trace_place.path("trace");
        RunResult run = run_ravlo(
            node.root(), {}, {"strace", "-f", "-qq", "-y", "-o", trace, "-e", "trace=fsync,fdatasync,unlink,unlinkat"});
        expect_run(run, node_run({1}).moved_output(), 0);
        EXPECT_EQ(node.read(boss_cut),
                  state == Boss::present ? appended(boss_packet(), point) : created(point, "SECRET"));

        const std::vector<std::string> lines = split_lines(trace_place.read("trace"));
        long boss_sync = first_line_with(lines, {"fdatasync(", node.path(boss_cut) + ">"});
        long directory_sync = first_line_with(lines, {"fsync(", node.path("out") + ">"});
        long point_delete = first_line_with(lines, {"unlink", "00000001.cut"});
        SCOPED_TRACE(trace_place.read("trace"));
        ASSERT_GE(boss_sync, 0);
        ASSERT_GE(point_delete, 0);
        EXPECT_LT(boss_sync, point_delete);
        if (state == Boss::missing) {
            ASSERT_GE(directory_sync, 0);
            EXPECT_LT(directory_sync, point_delete);
        }
    }
}

// A created boss packet that a failed copy removes again is removed for good:
// the outbound directory is synced after the removal, so that no half-written
// copy can come back after a crash and be taken for the boss node's mail.
TEST(CrashPackets, RemovedBossPacketIsDurablyGone) {
    RAVLO_REQUIRE(have_program("strace"), "strace is needed to make system calls fail");
    Scratch node;
    Scratch trace_place;
    node.write("SQUISH.CFG", "Address 2:240/1\nOutbound " + node.path("out") + "\n" + password_line);
    const std::string point = point_packet(1, "POINTPW");
    node.write(point_cut, point);
    const std::string trace = trace_place.path("trace");
    // The boss packet's first write fails; its removal and the directory's
    // sync are traced (strace matches paths as the program names them, so the
    // outbound is named in full).
    RunResult run =
        run_ravlo(node.root(), {},
                  {"strace", "-f", "-qq", "-y", "-o", trace, "-P", node.path(boss_cut), "-P", node.path("out"), "-e",
                   "trace=pwrite64,unlink,unlinkat,fsync", "-e", "inject=pwrite64:error=ENOSPC:when=1"});
    EXPECT_EQ(run.exit_code, 255);
    EXPECT_FALSE(node.exists(boss_cut));
    EXPECT_EQ(node.read(point_cut), point);

    const std::string text = trace_place.read("trace");
    std::size_t removal = text.find("unlink");
    ASSERT_NE(removal, std::string::npos) << text;
    std::size_t sync = text.find("fsync(", removal);
    ASSERT_NE(sync, std::string::npos) << text;
    EXPECT_NE(text.find(node.path("out") + ">", sync), std::string::npos) << text;
}

// A read of the point packet that ends before the length the packet had at
// its open (the packet cut meanwhile) ends it there: the packet does not read
// to its end, the blocks already copied are taken back out of the boss
// packet, and the point packet stays.
TEST(CrashPackets, PointReadEndingEarlyIsNoWholePacket) {
    RAVLO_REQUIRE(have_program("strace"), "strace is needed to make system calls fail");
    for (Boss state : {Boss::missing, Boss::present}) {
        SCOPED_TRACE(boss_state_name(state));
        FailingNode failing(state);
        RunResult run = run_ravlo(failing.node.root(), log_option,
                                  {"strace", "-f", "-qq", "-o", "/dev/null", "-P", failing.node.path(point_cut), "-e",
                                   "trace=pread64", "-e", "inject=pread64:retval=0:when=2"});
        const long long read_to = (state == Boss::present ? 58 : 0) + static_cast<long long>(copy_block);
        const std::string line =
            point_packet_left("00000001.CUT", "is torn at byte " + std::to_string(read_to), failing.outbound());
        expect_run(run, left_output({{1, line}}, 0, failing.outbound()), 255);
        const std::string log = mask_log_times(failing.node.read("ravlo.log"));
        EXPECT_EQ(log, left_log({{1, line}}));
        EXPECT_EQ(failing.node.tree(), failing.before + sized_log("ravlo.log", log) + "\n");
        EXPECT_EQ(failing.node.read(boss_cut), state == Boss::missing ? "<missing>" : failing.boss_before);
        EXPECT_EQ(failing.node.read(point_cut), failing.point_bytes);
    }
}

// A torn point packet larger than the copy buffer has had blocks appended
// when its end shows the tear. When the boss packet cannot be put back, the
// run stops as any failed step does: the message says so, and the record and
// the flags stay for the next run, which puts the boss packet back and leaves
// the packet in place again.
TEST(CrashPackets, TornPacketWhoseUndoFailsStopsTheRun) {
    RAVLO_REQUIRE(have_program("strace"), "strace is needed to make system calls fail");
    const std::string torn = large_packet(1, 3 * copy_block).substr(0, copy_block + 5000);
    FailingNode failing(Boss::present, password_line, torn);
    const std::string boss = failing.node.path(boss_cut);
    RunResult run = run_ravlo(failing.node.root(), log_option,
                              {"strace", "-f", "-qq", "-o", "/dev/null", "-P", boss, "-e", "trace=ftruncate", "-e",
                               "inject=ftruncate:error=EIO"});
    const std::string line =
        point_packet_left("00000001.CUT", "is torn at byte " + std::to_string(torn.size()), failing.outbound());
    const std::string message = write_failed + " - Bossnode file NOT restored !";
    expect_run(run, banner() + scanning_line(failing.outbound()) + node_run({1}).remaps() + line + stop_text(message),
               255);
    EXPECT_EQ(mask_log_times(failing.node.read("ravlo.log")),
              node_run({1}).logged_remaps() + log_entry('!', line) + log_entry('!', message));
    EXPECT_TRUE(failing.node.exists("out/.ravlo-undo"));
    EXPECT_TRUE(failing.node.exists("out/00f00123.bsy"));
    EXPECT_EQ(failing.node.read(point_cut), torn);

    RunResult next = run_ravlo(failing.node.root(), {});
    const std::string repaired = "Interrupted run repaired for 2:240/291 - step undone\n";
    const std::string left =
        point_packet_left("00000001.CUT", "is torn at byte " + std::to_string(torn.size()), failing.outbound());
    expect_run(
        next,
        banner() + scanning_line(failing.outbound()) + repaired + node_run({1}).remaps() + left + "\n" + summary(0, 0),
        255);
    EXPECT_EQ(failing.node.read(boss_cut), failing.boss_before);
    EXPECT_EQ(failing.node.read(point_cut), torn);
    EXPECT_FALSE(failing.node.exists("out/.ravlo-undo"));
    EXPECT_FALSE(failing.node.exists("out/00f00123.bsy"));
}

// When the boss packet cannot be put back either, the message says so: the
// sysop must know that it may hold part of a point packet that stays.
TEST(CrashPackets, FailedUndoIsReported) {
    RAVLO_REQUIRE(have_program("strace"), "strace is needed to make system calls fail");
    FailingNode failing(Boss::present);
    const std::string boss = failing.node.path(boss_cut);
    // The third copy write (at its offset) fails, and so does the truncation
    // that would undo the two before it.
    RunResult run = run_ravlo(failing.node.root(), log_option,
                              {"strace", "-f", "-qq", "-o", "/dev/null", "-P", boss, "-e", "trace=pwrite64,ftruncate",
                               "-e", "inject=pwrite64:error=ENOSPC:when=3", "-e", "inject=ftruncate:error=EIO"});
    const std::string message = write_failed + " - Bossnode file NOT restored !";
    expect_run(run, node_run({1}, failing.outbound()).stopped_output(message), 255);
    EXPECT_EQ(mask_log_times(failing.node.read("ravlo.log")), node_run({1}).stopped_log(message));
    EXPECT_EQ(failing.node.read(point_cut), failing.point_bytes);
    EXPECT_NE(failing.node.read(boss_cut), failing.boss_before);
}

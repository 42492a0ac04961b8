// A merged boss packet as the boss node's own tosser reads it: Debian's
// crashmail, with the link password configured for the sending node, must
// import every message of every point packet and accept the password.
#include <dirent.h>
#include <sys/wait.h>

#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "support/packets.h"
#include "support/scratch.h"

using namespace ravlo_test;

namespace {

const std::string squish_config = "Address 2:240/1\nOutbound out\nPassword 2:240/291 SECRET\n";
const std::string point_directory = "out/00f00123.pnt";
const std::string boss_cut = "out/00f00123.cut";

std::string quoted(const std::string& word) { return "'" + word + "'"; }

// Runs a shell command; its standard output and error together.
std::string shell(const std::string& command, int* exit_code = nullptr) {
    std::string output;
    FILE* pipe = popen((command + " 2>&1").c_str(), "r");
    if (!pipe) return output;
    char buffer[4096];
    for (std::size_t got; (got = std::fread(buffer, 1, sizeof buffer, pipe)) > 0;) output.append(buffer, got);
    int status = pclose(pipe);
    if (exit_code) *exit_code = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    return output;
}

bool ends_with(const std::string& text, const std::string& end) {
    return text.size() >= end.size() && text.compare(text.size() - end.size(), end.size(), end) == 0;
}

// One netmail packet written by crashwrite for a point of 2:240/291, with
// the point's own packet password.
std::string crashwrite_packet(const Scratch& place, int point, const std::string& password) {
    const std::string directory = place.path("crashwrite" + std::to_string(point));
    place.make_directory("crashwrite" + std::to_string(point));
    place.write("text.txt", "Crash mail for point " + std::to_string(point) + "\r\n");
    std::string output = shell("crashwrite DIR " + quoted(directory) + " FROMADDR 2:240/1 TOADDR 2:240/291." +
                               std::to_string(point) + " FROMNAME 'Node Sysop' TONAME 'Point " + std::to_string(point) +
                               "' SUBJECT 'Crash mail' TEXT " + quoted(place.path("text.txt")) + " PASSWORD " + password);
    std::vector<std::string> written = directory_order(directory);
    if (written.size() != 1) {
        ADD_FAILURE() << "crashwrite wrote no packet:\n" << output;
        return "";
    }
    return place.read("crashwrite" + std::to_string(point) + "/" + written[0]);
}

struct Toss {
    std::string output;      // crashmail's console output
    long imported = -1;      // its "Imported messages" count
    std::size_t stored = 0;  // *.msg files in the netmail area
    bool renamed_bad = false;
    bool inbound_empty = false;
};

// Tosses one packet at the boss node 2:240/291, whose crashmail knows the
// sending node 2:240/1 with `link_password` and imports netmail for its
// points 1 and 2.
Toss toss(const std::string& packet_bytes, const std::string& link_password) {
    Scratch boss;
    for (const char* directory : {"inbound", "outbound", "netmail", "bad", "tmp"}) boss.make_directory(directory);
    const std::string prefs = "SYSOP \"Boss Sysop\"\n"
                              "LOGFILE \"" + boss.path("crashmail.log") + "\"\n"
                              "LOGLEVEL 3\n"
                              "DEFAULTZONE 2\n"
                              "INBOUND \"" + boss.path("inbound") + "\"\n"
                              "OUTBOUND \"" + boss.path("outbound") + "\"\n"
                              "TEMPDIR \"" + boss.path("tmp") + "\"\n"
                              "CREATEPKTDIR \"" + boss.path("tmp") + "\"\n"
                              "PACKETDIR \"" + boss.path("tmp") + "\"\n"
                              "STATSFILE \"" + boss.path("crashmail.stats") + "\"\n"
                              "DUPEFILE \"" + boss.path("crashmail.dupes") + "\" 200\n"
                              "DUPEMODE BAD\n"
                              "AKA 2:240/291\n"
                              "NODE 2:240/1 \"\" \"" + link_password + "\"\n"
                              "NETMAIL \"NETMAIL\" 2:240/291 MSG \"" + boss.path("netmail") + "\"\n"
                              "IMPORT 2:240/291.1 2:240/291.2\n"
                              "AREA \"BAD\" 2:240/291 MSG \"" + boss.path("bad") + "\"\n";
    boss.write("crashmail.prefs", prefs);
    // Only ????????.pkt names are tossed as packets.
    boss.write("inbound/00000001.pkt", packet_bytes);

    Toss result;
    result.output = shell("cd " + quoted(boss.root()) + " && crashmail SETTINGS crashmail.prefs TOSS");
    const std::string label = "Imported messages:";
    std::size_t at = result.output.find(label);
    if (at != std::string::npos) result.imported = std::strtol(result.output.c_str() + at + label.size(), nullptr, 10);
    for (const std::string& name : directory_order(boss.path("netmail"))) result.stored += ends_with(name, ".msg") ? 1 : 0;
    std::vector<std::string> left = directory_order(boss.path("inbound"));
    for (const std::string& name : left) result.renamed_bad = result.renamed_bad || ends_with(name, ".bad");
    result.inbound_empty = left.empty();
    return result;
}

bool accepted(const Toss& result, long messages) {
    return result.imported == messages && result.stored == static_cast<std::size_t>(messages) &&
           result.output.find("Wrong password") == std::string::npos && !result.renamed_bad && result.inbound_empty;
}

}  // namespace

// Two points' crash packets, one from crashwrite and one with two messages,
// merged by a run into a new boss packet: crashmail imports all three
// messages under the link password. The controls show that the check fails
// for a wrong password, for a field without NUL padding and for packets
// joined without dropping the first end of packet.
TEST(Crashmail, TossesTheMergedBossPacket) {
    RAVLO_REQUIRE(have_program("crashmail") && have_program("crashwrite"),
                  "Debian's crashmail package is not installed (apt-get install -y crashmail)");
    Scratch node;
    node.write("SQUISH.CFG", squish_config);
    // An 8-character point password under the 6-character link password.
    const std::string first = crashwrite_packet(node, 1, "POINTPW1");
    ASSERT_FALSE(first.empty());
    ASSERT_EQ(password_field(first), "POINTPW1");
    const std::string second = packet({2, 240, 1, 0}, {2, 240, 291, 2}, "POINTPW2", 2);
    node.write(point_directory + "/00000001.cut", first);
    node.write(point_directory + "/00000002.cut", second);
    const bool first_goes_first = directory_order(node.path(point_directory)).front() == "00000001.cut";

    RunResult run = run_ravlo(node.root(), {});
    EXPECT_EQ(run.errors, "");
    ASSERT_EQ(run.exit_code, 0) << run.output;
    EXPECT_NE(run.output.find("2 message(s) successfully remapped"), std::string::npos) << run.output;
    EXPECT_FALSE(node.exists(point_directory));
    const std::string merged = node.read(boss_cut);
    EXPECT_EQ(password_field(merged), std::string("SECRET\0\0", 8));
    const std::string& created_from = first_goes_first ? first : second;
    const std::string& appended_from = first_goes_first ? second : first;
    EXPECT_EQ(merged.size(), created_from.size() + appended_from.size() - 60);

    Toss good = toss(merged, "SECRET");
    EXPECT_TRUE(accepted(good, 3)) << good.output;
    // crashmail compares the password without regard to letter case.
    Toss lower = toss(merged, "secret");
    EXPECT_TRUE(accepted(lower, 3)) << lower.output;

    Toss wrong = toss(merged, "OTHERPW");
    EXPECT_FALSE(accepted(wrong, 3)) << wrong.output;
    EXPECT_NE(wrong.output.find("Wrong password"), std::string::npos) << wrong.output;
    EXPECT_TRUE(wrong.renamed_bad);
    EXPECT_EQ(wrong.imported, 0);

    std::string unpadded = merged;
    unpadded.replace(26, 8, "SECRET" + password_field(created_from).substr(6));
    Toss leftover = toss(unpadded, "SECRET");
    EXPECT_FALSE(accepted(leftover, 3)) << leftover.output;
    EXPECT_NE(leftover.output.find("Wrong password"), std::string::npos) << leftover.output;

    // Bytes after the first 00 00 are ignored: only the count shows it.
    const std::string joined = merged.substr(0, created_from.size()) + appended_from;
    Toss naive = toss(joined, "SECRET");
    EXPECT_FALSE(accepted(naive, 3)) << naive.output;
    EXPECT_EQ(naive.imported, first_goes_first ? 1 : 2) << naive.output;
}

// A boss packet that existed before the run keeps its own header and
// password and gains the point's messages.
TEST(Crashmail, TossesAnAppendedBossPacket) {
    RAVLO_REQUIRE(have_program("crashmail") && have_program("crashwrite"),
                  "Debian's crashmail package is not installed (apt-get install -y crashmail)");
    Scratch node;
    node.write("SQUISH.CFG", squish_config);
    const std::string boss = crashwrite_packet(node, 1, "BOSSLINK");
    ASSERT_FALSE(boss.empty());
    node.write(boss_cut, boss);
    node.write(point_directory + "/00000002.cut", packet({2, 240, 1, 0}, {2, 240, 291, 2}, "POINTPW2", 3));

    RunResult run = run_ravlo(node.root(), {});
    EXPECT_EQ(run.errors, "");
    ASSERT_EQ(run.exit_code, 0) << run.output;
    const std::string merged = node.read(boss_cut);
    EXPECT_EQ(merged.substr(0, 58), boss.substr(0, 58));

    Toss good = toss(merged, "BOSSLINK");
    EXPECT_TRUE(accepted(good, 4)) << good.output;
    Toss wrong = toss(merged, "SECRET");
    EXPECT_FALSE(accepted(wrong, 4)) << wrong.output;
    EXPECT_NE(wrong.output.find("Wrong password"), std::string::npos) << wrong.output;
}

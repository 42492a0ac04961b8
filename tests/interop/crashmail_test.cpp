// A merged boss packet as the boss node's own tosser reads it: Debian's
// crashmail, with the link password configured for the sending node, must
// import every message of every point packet and accept the password, also
// when it checks that the packet is addressed to it.
#include <gtest/gtest.h>

#include <cstdio>
#include <string>
#include <vector>

#include "support/crashmail.h"
#include "support/packets.h"
#include "support/scratch.h"

using namespace ravlo_test;

namespace {

const std::string squish_config = "Address 2:240/1\nOutbound out\nPassword 2:240/291 SECRET\n";
const std::string point_directory = "out/00f00123.pnt";
const std::string boss_cut = "out/00f00123.cut";

// One netmail packet written by crashwrite for a point of 2:240/291, with
// the point's own packet password.
std::string crashwrite_packet(const Scratch& place, int point, const std::string& password) {
    const std::string directory = place.path("crashwrite" + std::to_string(point));
    place.make_directory("crashwrite" + std::to_string(point));
    place.write("text.txt", "Crash mail for point " + std::to_string(point) + "\r\n");
    std::string output =
        shell("crashwrite DIR " + quoted(directory) + " FROMADDR 2:240/1 TOADDR 2:240/291." + std::to_string(point) +
              " FROMNAME 'Node Sysop' TONAME 'Point " + std::to_string(point) + "' SUBJECT 'Crash mail' TEXT " +
              quoted(place.path("text.txt")) + " PASSWORD " + password);
    std::vector<std::string> written = directory_order(directory);
    if (written.size() != 1) {
        ADD_FAILURE() << "crashwrite wrote no packet:\n" << output;
        return "";
    }
    return place.read("crashwrite" + std::to_string(point) + "/" + written[0]);
}

// Point mail as crashmail leaves it when it is this node's tracker: netmail
// from 2:240/5 for each point of 2:240/291 routed, held, and packed into
// `outbound`/00f00123.pnt as one type 2+ packet a point, with the point's own
// packet password. Crash mail for a point it refuses, so its held packets are
// renamed to the crash packets a tracker leaves.
void tracker_point_mail(const std::string& outbound, const std::vector<int>& points) {
    Scratch tracker;
    for (const char* directory : {"inbound", "netmail", "bad", "tmp", "written"}) tracker.make_directory(directory);
    std::string prefs = "SYSOP \"Node Sysop\"\n"
                        "LOGFILE \"" +
                        tracker.path("crashmail.log") +
                        "\"\n"
                        "DEFAULTZONE 2\n"
                        "INBOUND \"" +
                        tracker.path("inbound") +
                        "\"\n"
                        "OUTBOUND \"" +
                        outbound +
                        "\"\n"
                        "TEMPDIR \"" +
                        tracker.path("tmp") +
                        "\"\n"
                        "CREATEPKTDIR \"" +
                        tracker.path("tmp") +
                        "\"\n"
                        "PACKETDIR \"" +
                        tracker.path("tmp") +
                        "\"\n"
                        "STATSFILE \"" +
                        tracker.path("crashmail.stats") +
                        "\"\n"
                        "DUPEFILE \"" +
                        tracker.path("crashmail.dupes") +
                        "\" 200\n"
                        "AKA 2:240/1\n"
                        "NETMAIL \"NETMAIL\" 2:240/1 MSG \"" +
                        tracker.path("netmail") +
                        "\"\n"
                        "AREA \"BAD\" 2:240/1 MSG \"" +
                        tracker.path("bad") +
                        "\"\n"
                        "ROUTE \"2:240/291.*\" \"2:240/291.*\" 2:240/1\n"
                        "CHANGE * 2:240/291.* Hold\n";
    for (int point : points)
        prefs += "NODE 2:240/291." + std::to_string(point) + " \"\" \"POINTPW" + std::to_string(point) + "\"\n";
    tracker.write("crashmail.prefs", prefs);
    tracker.write("text.txt", "Crash mail for a point\r\n");
    for (int point : points) {
        shell("crashwrite DIR " + quoted(tracker.path("written")) + " FROMADDR 2:240/5 TOADDR 2:240/291." +
              std::to_string(point) + " PKTTOADDR 2:240/1 FROMNAME Someone TONAME 'Point " + std::to_string(point) +
              "' SUBJECT 'Crash mail' TEXT " + quoted(tracker.path("text.txt")));
    }
    for (const std::string& name : directory_order(tracker.path("written"))) {
        tracker.write("inbound/" + name, tracker.read("written/" + name));
    }
    std::string output =
        shell("cd " + quoted(tracker.root()) + " && crashmail SETTINGS crashmail.prefs TOSS NOSECURITY");
    const std::string point_directory = outbound + "/00f00123.pnt/";
    for (int point : points) {
        char name[16];
        std::snprintf(name, sizeof name, "%08x", point);
        const std::string held = point_directory + name + ".hut";
        if (std::rename(held.c_str(), (point_directory + name + ".cut").c_str()) != 0) {
            ADD_FAILURE() << "crashmail packed no point mail for point " << point << ":\n" << output;
        }
    }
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

// crashmail, as the tracker, leaves type 2+ point mail addressed to the
// points; the boss packet a run creates from it is addressed to the boss node,
// so crashmail at the boss takes it with every message even when it checks
// the destination. Put the point back and the same check refuses the packet.
TEST(Crashmail, TossesACreatedBossPacketAtADestinationCheck) {
    RAVLO_REQUIRE(have_program("crashmail") && have_program("crashwrite"),
                  "Debian's crashmail package is not installed (apt-get install -y crashmail)");
    Scratch node;
    node.write("SQUISH.CFG", squish_config);
    tracker_point_mail(node.path("out"), {1, 2});
    const std::vector<std::string> left = directory_order(node.path(point_directory));
    ASSERT_EQ(left.size(), 2u);
    const std::string first = node.read(point_directory + "/" + left[0]);
    ASSERT_GE(first.size(), 58u);
    // Type 2+ (the capability word and its swapped copy), addressed to the point.
    EXPECT_EQ(first.substr(44, 2), std::string("\1\0", 2));
    EXPECT_EQ(first.substr(40, 2), std::string("\0\1", 2));
    EXPECT_EQ(first.substr(52, 2), std::string(left[0] == "00000001.cut" ? "\1\0" : "\2\0", 2));

    RunResult run = run_ravlo(node.root(), {});
    EXPECT_EQ(run.errors, "");
    ASSERT_EQ(run.exit_code, 0) << run.output;
    EXPECT_NE(run.output.find("2 message(s) successfully remapped"), std::string::npos) << run.output;
    const std::string merged = node.read(boss_cut);
    ASSERT_GE(merged.size(), 58u);
    EXPECT_EQ(merged.substr(52, 2), std::string("\0\0", 2));
    EXPECT_EQ(password_field(merged), std::string("SECRET\0\0", 8));

    Toss checked = toss(merged, "SECRET", true);
    EXPECT_TRUE(accepted(checked, 2)) << checked.output;

    std::string to_point = merged;
    to_point.replace(52, 2, first.substr(52, 2));
    Toss refused = toss(to_point, "SECRET", true);
    EXPECT_FALSE(accepted(refused, 2)) << refused.output;
    EXPECT_NE(refused.output.find(", not to me"), std::string::npos) << refused.output;
    EXPECT_EQ(refused.imported, 0) << refused.output;
    EXPECT_TRUE(refused.renamed_bad);
}

// The test seam acts at the instant it is told, and nowhere else: a command
// run just before or after the nth matching call of a run, seeing the files
// as they stand at that instant.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "support/packets.h"
#include "support/scratch.h"
#include "support/seam.h"

using namespace ravlo_test;

namespace {

// Two point packets for 2:240/291.
void make_node(const Scratch& node) {
    node.write("squish.cfg", "Address 2:240/1\nOutbound out\n");
    for (const char* name : {"00000001.cut", "00000002.cut"}) {
        node.write(std::string("out/00f00123.pnt/") + name, packet({2, 240, 1, 0}, {2, 240, 291, 1}, "", 1));
    }
}

// What the command sees: the point directory's packets (not the run's point
// flags), and the boss packet's size.
const std::string listing = "ls out/00f00123.pnt | grep -v bsy > seen.txt; wc -c < out/00f00123.cut >> seen.txt";

struct Case {
    const char* what;
    SeamAction action;
    std::string seen;  // seen.txt after the run
};

TEST(Seam, RunsTheCommandAtTheChosenCall) {
    RAVLO_REQUIRE(have_seam(), "the seam preloads a library into the run");
    // The run takes the point packets in the order the directory gives them.
    Scratch order;
    make_node(order);
    const std::vector<std::string> taken = directory_order(order.path("out/00f00123.pnt"));
    ASSERT_EQ(taken.size(), 2u);
    const std::string both = "00000001.cut\n00000002.cut\n";
    const std::string second = taken[1] + "\n";
    const std::size_t size = packet({2, 240, 1, 0}, {2, 240, 291, 1}, "", 1).size();
    const std::string one_packet = std::to_string(size) + "\n";
    const std::string two_packets = std::to_string(2 * size - 60) + "\n";  // one header, one end
    const std::vector<Case> cases = {
        {"before the first point packet's delete", {"unlink", ".cut", 1, false, listing}, both + one_packet},
        {"after it", {"unlink", ".cut", 1, true, listing}, second + one_packet},
        {"before the second", {"unlink", ".cut", 2, false, listing}, second + two_packets},
        {"on a descriptor's path: before the boss packet's second sync",
         {"fdatasync", "out/00f00123.cut", 2, false, listing},
         second + two_packets},
        {"a call that never matches", {"unlink", "no such path", 1, false, listing}, "<missing>"},
    };
    for (const Case& one : cases) {
        SCOPED_TRACE(one.what);
        Scratch node;
        make_node(node);
        RunResult run = run_ravlo_with(node.root(), {}, one.action);
        EXPECT_EQ(run.exit_code, 0) << run.output;
        EXPECT_EQ(run.errors, "");
        EXPECT_EQ(node.read("seen.txt"), one.seen);
    }
}

TEST(Seam, DoesNothingWhenToldNothing) {
    RAVLO_REQUIRE(have_seam(), "the seam preloads a library into the run");
    Scratch plain;
    Scratch seamed;
    make_node(plain);
    make_node(seamed);
    RunResult expected = run_ravlo(plain.root(), {"-lravlo.log"});
    RunResult run = run_ravlo_with(seamed.root(), {"-lravlo.log"}, {"unlink", "", 1, false, ""});
    EXPECT_EQ(run.output, expected.output);
    EXPECT_EQ(run.exit_code, expected.exit_code);
    EXPECT_EQ(seamed.tree(), plain.tree());
    EXPECT_EQ(mask_log_times(seamed.read("ravlo.log")), mask_log_times(plain.read("ravlo.log")));
}

}  // namespace

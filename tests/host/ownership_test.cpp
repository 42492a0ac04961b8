// Files a run as root creates take the owner and group of the directory they
// are made in, so that the node's own user can go on using them: boss files,
// flags (the hidden temporary they are placed from too), the undo record and
// a new log. A point flag that is a second name of the node's flag has that
// flag's owner.
#include <gtest/gtest.h>

#include <cstdlib>
#include <string>

#include "support/packets.h"
#include "support/scratch.h"
#include "support/seam.h"

namespace {

using ravlo_test::Scratch;

TEST(HostOwnership, RootRunGivesCreatedFilesTheDirectoryOwner) {
    RAVLO_REQUIRE(ravlo_test::running_as_root(), "files change owners only in a run as root");
    RAVLO_REQUIRE(ravlo_test::have_seam(), "the seam library is needed to look at the flags during the run");
    Scratch node;
    node.write("SQUISH.CFG", "Address 2:240/100\nOutbound out\n");
    node.write("out/00f00123.pnt/00000001.cut", ravlo_test::packet({2, 240, 100, 0}, {2, 240, 291, 1}, "", 1));
    node.write("out/00f00123.pnt/00000001.clo", "^C:\\FILE.ZIP\r\n");
    node.make_directory("logs");
    // Each directory its own owner, none of them root.
    const std::string root = "'" + node.root() + "'";
    ASSERT_EQ(std::system(("chown 1234:1235 " + root + "/out && chown -R 1236:1237 " + root +
                           "/out/00f00123.pnt && chown 1238:1239 " + root + "/logs")
                              .c_str()),
              0);

    // Once the point's flag is up: the record and the node's flag, and the
    // point's flag, a second name of the node's, with its owner.
    ravlo_test::SeamAction action{
        "linkat", "00000001.bsy", 1, true,
        "stat -c '%n %u:%g' out/.ravlo-undo out/00f00123.bsy out/00f00123.pnt/00000001.bsy > during.txt"};
    ravlo_test::RunResult run = ravlo_test::run_ravlo_with(node.root(), {"-llogs/ravlo.log"}, action);
    ASSERT_EQ(run.exit_code, 0) << run.output << run.errors;
    EXPECT_EQ(node.read("during.txt"),
              "out/.ravlo-undo 1234:1235\nout/00f00123.bsy 1234:1235\nout/00f00123.pnt/00000001.bsy 1234:1235\n");

    ASSERT_EQ(std::system(
                  ("cd " + root + " && stat -c '%n %u:%g' out/00f00123.cut out/00f00123.clo logs/ravlo.log > after.txt")
                      .c_str()),
              0);
    EXPECT_EQ(node.read("after.txt"),
              "out/00f00123.cut 1234:1235\nout/00f00123.clo 1234:1235\nlogs/ravlo.log 1238:1239\n");
}

}  // namespace

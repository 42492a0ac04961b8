// The run as a whole: options, configuration file, summary, exit code.
#include <gtest/gtest.h>

#include "support/scratch.h"

using namespace ravlo_test;

TEST(RunDriver, EmptyConfigurationHasNothingToDo) {
    Scratch node;
    node.write("SQUISH.CFG", "");
    RunResult run = run_ravlo(node.root(), {});
    EXPECT_EQ(run.output, banner() + "Nothing to do\n\n");
    EXPECT_EQ(run.errors, "");
    EXPECT_EQ(run.exit_code, 0);
    EXPECT_EQ(node.tree(), "SQUISH.CFG 0\n");
}

TEST(RunDriver, MissingConfigurationShowsSyntaxAndStops) {
    Scratch node;
    RunResult run = run_ravlo(node.root(), {});
    EXPECT_EQ(run.output, banner() + syntax_help() + "Unable to open SQUISH configuration file\a\n\n");
    EXPECT_EQ(run.exit_code, 255);
    EXPECT_EQ(node.tree(), "");
}

// The run as a whole: options, configuration file, summary, exit code.
#include <gtest/gtest.h>

#include <cstdlib>
#include <string>
#include <vector>

#include "support/driver_node.h"
#include "support/scratch.h"

using namespace ravlo_test;

namespace {

using Words = std::vector<std::string>;

std::string words_text(const Words& words) {
    std::string text;
    for (const std::string& word : words) text += "[" + word + "]";
    return text;
}

const std::string fatal_bell = "\a\n\n";
const std::string overlong_message = "Option value longer than 79 characters - aborted !";
const std::string missing_config_message = "Unable to open SQUISH configuration file";

}  // namespace

TEST(RunDriver, EmptyConfigurationHasNothingToDo) {
    Scratch node;
    node.write("SQUISH.CFG", "");
    RunResult run = run_ravlo(node.root(), {});
    // The report is the same; standard error says what is missing.
    expect_run(run, banner() + "Nothing to do\n\n", 0, file_error(node, "SQUISH.CFG", "no Outbound statement"));
    EXPECT_EQ(node.tree(), "SQUISH.CFG 0\n");
}

TEST(RunDriver, MissingConfigurationShowsSyntaxAndStops) {
    Scratch node;
    RunResult run = run_ravlo(node.root(), {});
    EXPECT_EQ(run.output, banner() + syntax_help() + "Unable to open SQUISH configuration file\a\n\n");
    EXPECT_EQ(run.exit_code, 255);
    EXPECT_EQ(node.tree(), "");
}

// Every summary line under its condition; a complete run always ends with 0.
TEST(RunDriver, SummaryLines) {
    struct Case {
        bool test_mode;
        int packets;
        int flow_files;
    };
    const Case cases[] = {
        {true, 2, 0},  {true, 0, 1},  {true, 2, 1},  {true, 0, 0},
        {false, 2, 0}, {false, 0, 1}, {false, 2, 1}, {false, 0, 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string(c.test_mode ? "test mode, " : "normal mode, ") + std::to_string(c.packets) +
                     " packets, " + std::to_string(c.flow_files) + " flow files");
        Scratch node;
        write_node(node, c.packets, c.flow_files);
        std::string before = node.tree();
        RunResult run = run_ravlo(node.root(), c.test_mode ? Words{"-t"} : Words{});
        std::string expected = banner();
        if (c.test_mode) expected += test_mode_notice();
        expected += scan_output(c.packets, c.flow_files);
        expected += c.test_mode ? test_summary(c.packets, c.flow_files) : normal_summary(c.packets, c.flow_files);
        expect_run(run, expected, 0);
        if (c.test_mode || (c.packets == 0 && c.flow_files == 0)) {
            EXPECT_EQ(node.tree(), before);
        } else {
            EXPECT_EQ(node.tree(), tree_after_move(c.packets, c.flow_files));
        }
    }
}

// However the test option is written and wherever it stands, the notice comes
// once, right after the banner, and nothing is touched or logged.
TEST(RunDriverOptions, TestOptionSpellings) {
    const Words cases[] = {
        {"-t"}, {"/T"}, {"-tx"}, {"/tEST"}, {"-t", "-t"}, {"-lrun.log", "bare", "-T"}, {"/t", "-lrun.log", "/T"},
    };
    for (const Words& words : cases) {
        SCOPED_TRACE(words_text(words));
        Scratch node;
        write_node(node, 1, 1);
        std::string before = node.tree();
        RunResult run = run_ravlo(node.root(), words);
        expect_run(run, banner() + test_mode_notice() + scan_output(1, 1) + test_summary(1, 1), 0);
        EXPECT_EQ(node.tree(), before);
    }
}

// Words that are no accepted option change nothing: the run is the one
// without arguments, which reads SQUISH.CFG, writes no log and is no test.
TEST(RunDriverOptions, IgnoredWords) {
    const Words cases[] = {
        {},       {"/?"}, {"-h"},  {"-x"}, {"-"},        {"/"},
        {"bare"}, {""},   {"--t"}, {"t"},  {"lrun.log"}, {"-?", "-h", "/x", "-", "SQUISH.CFG", "-1"},
    };
    for (const Words& words : cases) {
        SCOPED_TRACE(words_text(words));
        Scratch node;
        write_node(node, 1, 1);
        RunResult run = run_ravlo(node.root(), words);
        expect_run(run, banner() + scan_output(1, 1) + normal_summary(1, 1), 0);
        EXPECT_EQ(node.tree(), tree_after_move(1, 1));
    }
}

// An empty log value empties the name: a bare -l at the end of the line.
TEST(RunDriverOptions, LogOptionsThatLeaveNoLog) {
    const Words cases[] = {
        {"-l"},
        {"-lrun.log", "-l"},
        {"/Lrun.log", "/l"},
        {"-t", "-l"},
    };
    for (const Words& words : cases) {
        SCOPED_TRACE(words_text(words));
        Scratch node;
        write_node(node, 1, 1);
        std::string before = node.tree();
        RunResult run = run_ravlo(node.root(), words);
        bool test = words[0] == "-t";
        expect_run(run,
                   banner() + (test ? test_mode_notice() + scan_output(1, 1) + test_summary(1, 1)
                                    : scan_output(1, 1) + normal_summary(1, 1)),
                   0);
        EXPECT_EQ(node.tree(), test ? before : tree_after_move(1, 1));
    }
}

// A bare -l or -c takes the next word as its value, whatever that word holds,
// as getopt does: -l /tmp/x names a log, it never turns on test mode. The
// attached forms stay as they are.
TEST(RunDriverOptions, BareOptionTakesTheNextWord) {
    struct Case {
        Words words;         // "@" at the start of a word stands for the scratch directory
        std::string log;     // where the log stands afterwards; empty: none
        std::string config;  // the configuration read
        bool test_mode;
    };
    const Case cases[] = {
        {{"-l", "run.log"}, "run.log", "SQUISH.CFG", false},
        {{"/L", "RUN.LOG"}, "run.log", "SQUISH.CFG", false},
        {{"-l", "@/log/ravlo.log"}, "log/ravlo.log", "SQUISH.CFG", false},  // begins with /t under /tmp
        {{"-c", "@/etc/ravlo.cfg", "-l", "@/log/ravlo.log"}, "log/ravlo.log", "etc/ravlo.cfg", false},
        {{"-c", "etc/ravlo.cfg"}, "", "etc/ravlo.cfg", false},
        {{"-cetc/ravlo.cfg", "-l", "run.log"}, "run.log", "etc/ravlo.cfg", false},
        {{"-l", "-t"}, "-t", "SQUISH.CFG", false},
        {{"-l", "run.log", "-t"}, "", "SQUISH.CFG", true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(words_text(c.words));
        Scratch node;
        write_node(node, 1, 1);
        node.make_directory("log");
        Words words = c.words;
        for (std::string& word : words) {
            if (word[0] == '@') word = node.root() + word.substr(1);
        }
        if (c.config != "SQUISH.CFG") {
            node.write(c.config, node_config);
            node.write("SQUISH.CFG", "");  // a configuration that would find nothing
        }
        std::string before = node.tree();
        RunResult run = run_ravlo(node.root(), words);
        if (c.test_mode) {
            expect_run(run, banner() + test_mode_notice() + scan_output(1, 1) + test_summary(1, 1), 0,
                       no_password_line({2, 240, 291, 0}));
            EXPECT_EQ(node.tree(), before);
            continue;
        }
        expect_run(run, banner() + scan_output(1, 1) + normal_summary(1, 1), 0, "");
        EXPECT_FALSE(node.exists(point_directory));
        if (!c.log.empty()) {
            EXPECT_EQ(mask_log_times(node.read(c.log)), masked_begin_line() + log_entry('#', message_line()) +
                                                            log_entry('#', attach_line()) + log_removed() +
                                                            log_end(1, 1));
        }
        EXPECT_EQ(node.exists("log/ravlo.log"), c.log == "log/ravlo.log");
    }
}

TEST(RunDriverOptions, LaterConfigurationOptionWins) {
    struct Case {
        Words words;
        std::string outbound;
    };
    const Case cases[] = {
        {{"-cfirst.cfg", "-csecond.cfg"}, "two"},
        {{"-csecond.cfg", "/Cfirst.cfg"}, "one"},
        {{"-cmissing.cfg", "-Cfirst.cfg"}, "one"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(words_text(c.words));
        Scratch node;
        node.write("first.cfg", "Outbound one\n");
        node.write("second.cfg", "Outbound two\n");
        node.make_directory("one");
        node.make_directory("two");
        RunResult run = run_ravlo(node.root(), c.words);
        expect_run(run, banner() + "Scanning outbound: " + c.outbound + "\n" + normal_summary(0, 0), 0);
    }
}

// Values are taken in upper case; the names on disk are found in any case, a
// new log gets a lower-case name, and bytes above 127 stay as they are.
TEST(RunDriverOptions, ValuesFindNamesInAnyCase) {
    struct Case {
        Words words;
        std::string config_name;
        std::string log_name;  // as it must stand on disk afterwards; empty: none
    };
    const Case cases[] = {
        {{"-cmy.cfg"}, "my.cfg", ""},
        {{"-cMY.CFG"}, "my.cfg", ""},
        {{"/cmy.cfg"}, "My.Cfg", ""},
        {{"-cmy.cfg", "-lrun.log"}, "my.cfg", "run.log"},
        {{"-LRUN.LOG", "-Cmy.cfg"}, "MY.CFG", "run.log"},
        {{"-lRun.Log"}, "SQUISH.CFG", "run.log"},
        {{"-c\xE9t\xE9.cfg", "-l\x84rger.log"}, "\xE9t\xE9.cfg", "\x84rger.log"},
        {{"-C\xC9T\xC9.CFG"}, "\xC9t\xC9.cfg", ""},
        {{"-cetc\\my.cfg", "-llogs\\Ravlo.log"}, "Etc/My.Cfg", "Logs/ravlo.log"},
        {{"-cetc/squish.cfg"}, "ETC/SQUISH.CFG", ""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(words_text(c.words));
        Scratch node;
        write_node(node, 1, 1);
        std::vector<std::string> lines;
        for (const std::string& name : {c.config_name, c.log_name}) {
            std::size_t slash = name.find('/');
            if (slash == std::string::npos) continue;
            node.make_directory(name.substr(0, slash));
            lines.push_back(name.substr(0, slash + 1));
        }
        if (c.config_name != "SQUISH.CFG") {
            node.write(c.config_name, node.read("SQUISH.CFG"));
            node.write("SQUISH.CFG", "");  // a config that would find nothing
        }
        RunResult run = run_ravlo(node.root(), c.words);
        expect_run(run, banner() + scan_output(1, 1) + normal_summary(1, 1), 0);
        lines.push_back("SQUISH.CFG " + std::to_string(node.read("SQUISH.CFG").size()));
        lines.push_back("out/");
        lines.push_back("out/00f00123.clo " + std::to_string(flow_line(1).size()));
        lines.push_back("out/00f00123.cut " + std::to_string(point_packet().size()));
        if (c.config_name != "SQUISH.CFG") lines.push_back(c.config_name + " " + std::to_string(node_config.size()));
        if (!c.log_name.empty()) {
            std::string log = masked_begin_line() + log_entry('#', message_line()) + log_entry('#', attach_line()) +
                              log_removed() + log_end(1, 1);
            EXPECT_EQ(mask_log_times(node.read(c.log_name)), log);
            lines.push_back(sized_log(c.log_name, log));
        }
        EXPECT_EQ(node.tree(), tree_of(lines));
    }
}

TEST(RunDriverOptions, ConfigurationThatCannotBeOpened) {
    struct Case {
        Words words;
        bool test_mode;
        std::string name;    // the file that cannot be opened; empty: none is named
        std::string reason;  // empty: the host's words for a missing name
    };
    const Case cases[] = {
        {{"-c"}, false, "", ""},
        {{"/C"}, false, "", ""},
        {{"-cmy.cfg", "-c"}, false, "", ""},
        {{"-t", "-c"}, true, "", ""},
        {{"-cmissing.cfg"}, false, "missing.cfg", ""},
        {{"-c", "Missing.Cfg"}, false, "missing.cfg", ""},
        {{"-cnodir/my.cfg"}, false, "nodir/my.cfg", ""},
        {{"-cout"}, false, "out", "Is a directory"},  // a directory is no configuration file
        {{"-c", "-t"}, false, "-t", ""},              // the value is "-T": no test mode
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(words_text(c.words));
        Scratch node;
        write_node(node, 1, 1);
        node.write("my.cfg", node_config);
        std::string before = node.tree();
        RunResult run = run_ravlo(node.root(), c.words);
        const std::string errors = c.name.empty()
                                       ? error_line(missing_config_message)
                                       : file_error(node, c.name, c.reason.empty() ? missing_reason() : c.reason);
        expect_run(
            run,
            banner() + (c.test_mode ? test_mode_notice() : "") + syntax_help() + missing_config_message + fatal_bell,
            255, errors);
        EXPECT_EQ(node.tree(), before);
    }
}

// A value is refused whole at 80 characters, never cut to a name that could
// exist; 79 characters are taken.
TEST(RunDriverOptions, ValueLengthLimit) {
    const std::string name79 = std::string(75, 'n') + ".cfg";
    const std::string name80 = std::string(76, 'n') + ".cfg";
    const std::string cut80 = name80.substr(0, 79);
    ASSERT_EQ(name79.size(), 79u);
    ASSERT_EQ(name80.size(), 80u);

    struct Case {
        Words words;
        bool refused;
        bool test_mode;
    };
    const Case cases[] = {
        {{"-c" + name80}, true, false},
        {{"-c" + cut80}, false, false},
        {{"-t", "-c" + name80}, true, true},
        {{"-c" + name80, "-t"}, true, true},
        {{"-l" + name80}, true, false},
        {{"-lrun.log", "-l" + name80}, true, false},
        {{"-c" + name80, "-cSQUISH.CFG"}, true, false},
        {{"-c" + name79}, false, false},
        {{"-l" + name79}, false, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(words_text(c.words));
        Scratch node;
        write_node(node, 1, 1);
        // Every name the value could be cut to holds a working configuration.
        node.write(name79, node_config);
        node.write(name80, node_config);
        node.write(cut80, node_config);
        std::string before = node.tree();
        RunResult run = run_ravlo(node.root(), c.words);
        EXPECT_EQ(run.errors, c.refused ? error_line(overlong_message) : "");
        if (c.refused) {
            EXPECT_EQ(run.output, banner() + (c.test_mode ? test_mode_notice() : "") + syntax_help() +
                                      overlong_message + fatal_bell);
            EXPECT_EQ(run.exit_code, 255);
            EXPECT_EQ(node.tree(), before);
        } else {
            EXPECT_EQ(run.output, banner() + scan_output(1, 1) + normal_summary(1, 1));
            EXPECT_EQ(run.exit_code, 0);
            EXPECT_EQ(node.exists("out/00f00123.pnt"), false);
        }
    }
}

// A log named by 79 characters is created under that whole name.
TEST(RunDriverOptions, LogNameOf79Characters) {
    const std::string name79 = std::string(75, 'r') + ".log";
    Scratch node;
    write_node(node, 1, 0);
    RunResult run = run_ravlo(node.root(), {"-l" + name79});
    expect_run(run, banner() + scan_output(1, 0) + normal_summary(1, 0), 0);
    EXPECT_EQ(mask_log_times(node.read(name79)),
              masked_begin_line() + log_entry('#', message_line()) + log_removed() + log_end(1, 0));
}

// With a log name, an over-long configuration value is a fatal stop like any
// other: it is logged.
TEST(RunDriverOptions, OverlongValueWithLogIsLogged) {
    Scratch node;
    write_node(node, 1, 1);
    std::string before = node.tree();
    RunResult run = run_ravlo(node.root(), {"-lrun.log", "-c" + std::string(80, 'c')});
    expect_run(run, banner() + syntax_help() + overlong_message + fatal_bell, 255);
    EXPECT_EQ(mask_log_times(node.read("run.log")), masked_begin_line() + log_entry('!', overlong_message));
}

// A name that ends with a separator names a directory, never a file: neither
// the configuration file nor a new log may be found or made by dropping it.
TEST(RunDriverOptions, TrailingSeparatorNamesNoFile) {
    {
        Scratch node;
        write_node(node, 1, 0);
        std::string before = node.tree();
        RunResult run = run_ravlo(node.root(), {"-cSQUISH.CFG/"});
        EXPECT_EQ(run.output, banner() + syntax_help() + missing_config_message + fatal_bell);
        EXPECT_EQ(run.exit_code, 255);
        EXPECT_EQ(node.tree(), before);
    }
    {
        Scratch node;
        write_node(node, 1, 0);
        std::string before = node.tree();
        RunResult run = run_ravlo(node.root(), {"-lrun.log\\"});
        EXPECT_EQ(run.output, banner() + scanning_line() + message_line() + "Unable to open Logfile" + fatal_bell);
        EXPECT_EQ(run.exit_code, 255);
        EXPECT_EQ(node.tree(), before);
    }
}

// The tests' scratch directories go where TMPDIR says, so that a run of the
// suite can be kept off a small /tmp.
TEST(RunDriverScratch, ScratchDirectoriesHonourTmpdir) {
    RAVLO_REQUIRE(scratch_follows_tmpdir(), "the temporary directory is named by TMP and TEMP");
    Scratch outer;
    const char* saved = std::getenv("TMPDIR");
    std::string saved_value = saved ? saved : "";
    set_environment("TMPDIR", outer.root().c_str());
    {
        Scratch inner;
        EXPECT_EQ(inner.root().compare(0, outer.root().size() + 1, outer.root() + "/"), 0) << inner.root();
        write_node(inner, 1, 0);
        RunResult run = run_ravlo(inner.root(), {"-t"});
        EXPECT_EQ(run.exit_code, 0);
    }
    set_environment("TMPDIR", saved ? saved_value.c_str() : nullptr);
    EXPECT_EQ(outer.tree(), "");
}

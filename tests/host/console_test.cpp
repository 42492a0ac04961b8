// The console: code page 437 shown as Unicode on a UTF-8 terminal, the bytes
// as they stand everywhere else, and a configured path always as written.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "support/host_support.h"
#include "support/scratch.h"

namespace {

using ravlo_test::Output;
using ravlo_test::RunResult;
using ravlo_test::Scratch;

// A node whose test run prints the banner's 0xFE, the flow line's 0xC4 0x10
// arrow, and a configured outbound path holding the byte 0xC4.
class HostConsole : public ::testing::Test {
protected:
    void SetUp() override {
        // With the boss's password, so that the test run has nothing to say on standard error.
        scratch.write("SQUISH.CFG", "Address 2:240/100\nOutbound out\xC4\nPassword 2:240/291 LINKPW\n");
        scratch.write("out\xC4/00f00123.pnt/00000001.cut", std::string(60, 'p'));
        scratch.write("out\xC4/00f00123.pnt/00000001.clo", "^c:\\file.txt\r\n");
    }

    RunResult run(const std::string& locale, Output output) const {
        RunResult run = ravlo_test::run_program(scratch.root(), {RAVLO_BINARY, "-t"},
                                                {"LC_ALL", "LC_CTYPE", "LANG=" + locale}, output);
        run.output = ravlo_test::from_host_lines(run.output);
        return run;
    }

    Scratch scratch;
};

// The program's own bytes as a UTF-8 terminal must show them.
std::string as_unicode(const std::string& bytes) {
    std::string text;
    for (unsigned char c : bytes) {
        if (c == 0xFE) {
            text += "\xE2\x96\xA0";  // U+25A0
        } else if (c == 0xC4) {
            text += "\xE2\x94\x80";  // U+2500
        } else if (c == 0x10) {
            text += "\xE2\x96\xBA";  // U+25BA
        } else {
            text += static_cast<char>(c);
        }
    }
    return text;
}

std::size_t count(const std::string& text, const std::string& part) {
    std::size_t found = 0;
    for (std::size_t at = text.find(part); at != std::string::npos; at = text.find(part, at + 1)) ++found;
    return found;
}

TEST_F(HostConsole, RedirectedOutputKeepsTheBytes) {
    for (const char* locale : {"C.UTF-8", "C"}) {
        RunResult piped = run(locale, Output::pipe);
        EXPECT_EQ(piped.exit_code, 0);
        EXPECT_EQ(piped.errors, "");
        EXPECT_EQ(piped.output.substr(0, ravlo_test::banner().size()), ravlo_test::banner()) << locale;
        EXPECT_EQ(count(piped.output, "\xFE"), 2u);
        EXPECT_EQ(count(piped.output, "\xC4\x10"), 1u);
        EXPECT_EQ(count(piped.output, "Scanning outbound: out\xC4\n"), 1u);
        EXPECT_EQ(count(piped.output, "\xE2"), 0u);
    }
}

TEST_F(HostConsole, Utf8TerminalShowsCodePage437AsUnicode) {
    RAVLO_REQUIRE(ravlo_test::have_terminal(), "a pseudo-terminal is needed");
    RunResult piped = run("C.UTF-8", Output::pipe);
    ASSERT_EQ(piped.exit_code, 0);
    ASSERT_EQ(count(piped.output, "\xC4\x10"), 1u);

    RunResult shown = run("C.UTF-8", Output::terminal);
    EXPECT_EQ(shown.exit_code, 0);
    EXPECT_EQ(shown.errors, "");
    // Everything as the pipe got it, but the program's own 0xFE and 0xC4 0x10;
    // the configured path's 0xC4 goes out as written.
    const std::string path_line = "Scanning outbound: out\xC4\n";
    std::size_t at = piped.output.find(path_line);
    ASSERT_NE(at, std::string::npos);
    std::string expected =
        as_unicode(piped.output.substr(0, at)) + path_line + as_unicode(piped.output.substr(at + path_line.size()));
    EXPECT_EQ(shown.output, expected);
    EXPECT_EQ(count(shown.output, "\xE2\x96\xA0"), 2u);
    EXPECT_EQ(count(shown.output, "\xE2\x94\x80\xE2\x96\xBA"), 1u);
    EXPECT_EQ(shown.output.substr(0, 23), "\nRavlo/DOS v.1.10 \xE2\x96\xA0 S");
}

TEST_F(HostConsole, TerminalInAnotherLocaleKeepsTheBytes) {
    RAVLO_REQUIRE(ravlo_test::have_terminal(), "a pseudo-terminal is needed");
    RunResult piped = run("C", Output::pipe);
    for (const char* locale : {"C", "POSIX"}) {
        RunResult shown = run(locale, Output::terminal);
        EXPECT_EQ(shown.exit_code, 0);
        EXPECT_EQ(shown.errors, "");
        EXPECT_EQ(shown.output, piped.output) << locale;
    }
}

TEST(HostConsoleBanner, EmptyConfigurationOnATerminal) {
    RAVLO_REQUIRE(ravlo_test::have_terminal(), "a pseudo-terminal is needed");
    Scratch scratch;
    scratch.write("SQUISH.CFG", "");
    RunResult shown = ravlo_test::run_program(scratch.root(), {RAVLO_BINARY}, {"LC_ALL", "LC_CTYPE", "LANG=C.UTF-8"},
                                              Output::terminal);
    EXPECT_EQ(shown.exit_code, 0);
    EXPECT_EQ(shown.errors, ravlo_test::error_line(scratch.path("SQUISH.CFG") + ": no Outbound statement"));
    const std::string banner = as_unicode(ravlo_test::banner());
    EXPECT_EQ(shown.output.substr(0, banner.size()), banner);
    EXPECT_EQ(banner.substr(0, 23), "\nRavlo/DOS v.1.10 \xE2\x96\xA0 S");
    RunResult piped = ravlo_test::run_ravlo(scratch.root(), {});
    EXPECT_EQ(shown.output, as_unicode(piped.output));
}

// A run killed right after its first remap line, before it touches the boss
// packet: its report in a file or a pipe holds every line written until then.
// Both point files are of point 1, so the line reads the same in any order.
TEST(HostConsoleKilledRun, RedirectedReportKeepsTheLinesBeforeTheKill) {
    RAVLO_REQUIRE(ravlo_test::have_program("strace"), "strace is needed");
    for (bool to_file : {true, false}) {
        SCOPED_TRACE(to_file ? "file" : "pipe");
        Scratch node;
        // strace names the boss packet by the path the program opens.
        node.write("SQUISH.CFG", "Address 2:240/100\nOutbound " + node.path("out") + "\n");
        const ravlo_test::Address point{2, 240, 291, 1};
        node.write("out/00f00123.pnt/00000001.cut", ravlo_test::packet(point, {2, 240, 291, 0}, "", 1));
        node.write("out/00f00123.pnt/1.cut", ravlo_test::packet(point, {2, 240, 291, 0}, "", 1));
        std::vector<std::string> wrapper = {"strace", "-f", "-qq", "-o", "/dev/null", "-P", node.path("out/00f00123.cut"),
                                            "-e", "trace=openat", "-e", "inject=openat:signal=KILL:when=1"};
        if (to_file) wrapper.insert(wrapper.end(), {"sh", "-c", "exec \"$@\" >report.txt", "sh"});
        RunResult run = ravlo_test::run_ravlo(node.root(), {}, wrapper);
        EXPECT_NE(run.exit_code, 0);
        std::string report = to_file ? node.read("report.txt") : run.output;
        EXPECT_EQ(report, ravlo_test::banner() + ravlo_test::scanning_line(node.path("out")) +
                              ravlo_test::remap_line(ravlo_test::Mail::packet, point));
        EXPECT_TRUE(node.exists("out/00f00123.pnt/00000001.cut"));
        EXPECT_TRUE(node.exists("out/00f00123.pnt/1.cut"));
    }
}

// A report into a pipe whose reader is gone before the first line: the
// writes fail, and the run still moves all mail and ends as usual.
TEST(HostConsoleKilledRun, ReportIntoAClosedPipeCompletesTheRun) {
    Scratch node;
    RAVLO_REQUIRE(ravlo_test::make_fifo(node.path("pipe")), "a FIFO is needed");
    node.write("SQUISH.CFG", "Address 2:240/100\nOutbound out\n");
    const ravlo_test::Address point{2, 240, 291, 1};
    const std::string mail = ravlo_test::packet(point, {2, 240, 291, 0}, "", 1);
    node.write("out/00f00123.pnt/00000001.cut", mail);
    // Opened for reading and writing, the FIFO gets a writer without
    // blocking; with that descriptor closed, no reader is left.
    std::vector<std::string> wrapper = {"sh", "-c", "exec 3<>pipe 4>pipe 3<&- && exec \"$@\" >&4 4>&-", "sh"};
    RunResult run = ravlo_test::run_ravlo(node.root(), {"-lrun.log"}, wrapper);
    EXPECT_EQ(run.exit_code, 0);
    EXPECT_EQ(run.output, "");
    EXPECT_FALSE(node.exists("out/00f00123.pnt"));
    EXPECT_EQ(node.read("out/00f00123.cut"), mail);
    EXPECT_NE(node.read("run.log").find("End.  messages=1"), std::string::npos) << node.read("run.log");
}

}  // namespace

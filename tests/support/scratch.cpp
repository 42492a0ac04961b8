/*
 * Drives the built ravlo in a scratch directory and compares what it printed, logged and left on
 * disk with text composed here. Captured console and log text first has its line ends brought to
 * LF, and log time stamps become a fixed mask, so expected text can be written once for both
 * hosts. Small builders give single lines, PointDirectoryRun joins them into a whole console or
 * log text, and the expect functions compare that with the RunResult and the scratch tree. File
 * sizes go the other way: they are worked out from LF text back to the bytes on the host's disk.
 */
#include "support/scratch.h"

#include "support/host_support.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <fstream>
#include <sstream>
#include <stdexcept>

namespace ravlo_test {

void Scratch::write(const std::string& relative, const std::string& bytes) const {
    std::size_t slash = relative.rfind('/');
    // A name without a slash lies directly in the root, which needs no directory made.
    if (slash != std::string::npos) make_directory(relative.substr(0, slash));
    std::ofstream file(path(relative), std::ios::binary | std::ios::trunc);
    file.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
    // A failed open leaves the stream in its fail state and the write keeps it, so this one test
    // covers both.
    if (!file) throw std::runtime_error("cannot write " + relative);
}

std::string Scratch::read(const std::string& relative) const {
    std::ifstream file(path(relative), std::ios::binary);
    // Any file that cannot be opened reads as this text rather than throwing, so a comparison can
    // expect an absent file or show it in its failure message.
    if (!file) return "<missing>";
    std::ostringstream bytes;
    // An empty file sets the fail state of `bytes` here, yet str() still gives the right empty
    // text.
    bytes << file.rdbuf();
    return bytes.str();
}

RunResult run_ravlo(const std::string& directory, const std::vector<std::string>& arguments,
                    const std::vector<std::string>& wrapper) {
    std::vector<std::string> words = wrapper;
    words.push_back(RAVLO_BINARY);
    words.insert(words.end(), arguments.begin(), arguments.end());
    RunResult run = run_program(directory, words, {});
    // Both streams are normalised here, so callers compare with LF text and must not expect CR LF.
    run.output = from_host_lines(run.output);
    run.errors = from_host_lines(run.errors);
    return run;
}

std::string banner() {
    // The bytes 0xFE stay as they are, since console text is compared without the UTF-8 change
    // that log_text makes. The blank after each ends the hex escape, which would otherwise take in
    // following hex digits.
    return "\nRavlo/DOS v.1.10 \xFE Squish 'CM to Point' remapping tool \xFE Freeware version\n"
           "Moves the crash mail of points to their boss nodes - try it with -t first\n\n";
}

std::string test_mode_notice() { return "Testmode active - no changes will be made\n\n"; }

std::string syntax_help() {
    return "Syntax: Ravlo [-t] [-l<logfile>] [-c<cfgfile>]\n\n"
           "Every parameter may be preceeded by a '-' or a '/'.\n\n"
           "t           = Testmode. Ravlo will show you what it will do.\n"
           "l<logfile>  = Ravlo will log its actions - if any (!) - to a file\n"
           "              named <logfile>.\n"
           "c<cfgfile>  = Ravlo will scan <cfgfile> for your SQUISH settings.\n"
           "              By default Ravlo will try to open SQUISH.CFG in the\n"
           "              current directory.\n\n";
}

std::string from_host_lines(const std::string& text) {
    // The std::string makes this compare characters; two plain char pointers would be compared by
    // address.
    if (host_line_end == std::string("\n")) return text;
    std::string lines;
    for (std::size_t at = 0; at < text.size(); ++at) {
        // compare() clips at the end of the text, so a last lone CR is no match and is copied as
        // it is. "a\r\nb\n" becomes "a\nb<LF without CR>\n".
        if (text.compare(at, 2, "\r\n") == 0) {
            lines += '\n';
            ++at;
        } else if (text[at] == '\n') {
            lines += "<LF without CR>\n";
        } else {
            lines += text[at];
        }
    }
    return lines;
}

std::string sized_log(const std::string& name, const std::string& masked_log) {
    std::size_t line_ends = static_cast<std::size_t>(std::count(masked_log.begin(), masked_log.end(), '\n'));
    // Adds back the CR that from_host_lines took from each line end: "ab\ncd\n" is 6 bytes with LF
    // and 8 with CR LF. Masked stamps don't disturb the size, as the mask has the same 15
    // characters as a stamp.
    std::size_t size = masked_log.size() + line_ends * (std::string(host_line_end).size() - 1);
    return name + " " + std::to_string(size);
}

std::string mask_log_times(const std::string& host_log) {
    const std::string log = from_host_lines(host_log);
    static const char* const months[] = {"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                         "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};
    // "DD Mon hh:mm:ss": digits, blank, month, blank, digits with colons.
    auto is_stamp = [&](std::size_t at) {
        if (at + 15 > log.size()) return false;
        // Each digit's highest value: day 3x, hour 2x, minutes and seconds 5x.
        const char* shape = "39 Mmm 29:59:59";
        // Digits are bounded one by one, not as numbers: "05 Dec 09:03:07" passes, "45 Dec" fails
        // at its first digit, and "39 Dec 29:59:59" would pass. The letters of the shape match
        // neither test; the month is looked up below.
        for (std::size_t i = 0; i < 15; ++i) {
            char c = log[at + i];
            if (shape[i] >= '0' && shape[i] <= '9' && !(c >= '0' && c <= shape[i])) return false;
            if ((shape[i] == ' ' || shape[i] == ':') && c != shape[i]) return false;
        }
        std::string month = log.substr(at + 3, 3);
        return std::find(std::begin(months), std::end(months), month) != std::end(months);
    };
    std::string masked;
    // A stamp is looked for at each position, not just at the start of a line, and a match is
    // skipped whole.
    for (std::size_t at = 0; at < log.size();) {
        if (is_stamp(at)) {
            masked += "DD Mon hh:mm:ss";
            at += 15;
        } else {
            masked += log[at++];
        }
    }
    return masked;
}

std::string log_text(const std::string& text) {
    if (host_line_end != std::string("\n")) return text;  // Windows: code page 437 as it stands
    std::string utf8;
    // Unsigned, because a plain char may be signed and 0xC4 would then never compare equal.
    for (unsigned char c : text) {
        if (c == 0xC4) {
            utf8 += "\xE2\x94\x80";  // U+2500
        } else if (c == 0x10) {
            utf8 += "\xE2\x96\xBA";  // U+25BA
        } else {
            utf8 += static_cast<char>(c);
        }
    }
    return utf8;
}

std::string log_entry(char tag, const std::string& text) {
    // No line end is added: the caller's text brings its own, or none, as with a stop message.
    return std::string(1, tag) + " DD Mon hh:mm:ss RAVL " + log_text(text);
}

void expect_run(const RunResult& run, const std::string& output, int exit_code) {
    EXPECT_EQ(run.output, output);
    EXPECT_EQ(run.exit_code, exit_code);
    const std::vector<std::string> lines = split_lines(run.errors);
    // split_lines gives the same result with or without a final LF, so an unfinished last line has
    // to be caught separately.
    const bool whole_lines = run.errors.empty() || run.errors.back() == '\n';
    if (exit_code == 255) {
        EXPECT_TRUE(whole_lines && (lines.size() == 1 || lines.size() == 2)) << run.errors;
        for (const std::string& line : lines) EXPECT_EQ(line.compare(0, 7, "ravlo: "), 0) << line;
        return;
    }
    // Test mode is read from the expected output, not from the run, so the caller's text decides
    // whether password lines are allowed.
    const bool test_mode = output.find(test_mode_notice()) != std::string::npos;
    // A line for address 0:0/0 serves as a pattern: what stands before and after the address must
    // match, while the address itself is not checked. It follows any change to no_password_line,
    // as long as its text still holds one "0:0/0".
    const std::string no_password = no_password_line({0, 0, 0, 0});
    const std::string start = no_password.substr(0, no_password.find("0:0/0"));
    const std::string end = no_password.substr(no_password.find("0:0/0") + 5);
    EXPECT_TRUE(whole_lines) << run.errors;
    for (const std::string& line : lines) {
        // `end` includes the LF that split_lines removed, so it is put back before comparing.
        std::string with_end = line + "\n";
        bool password_line = test_mode && with_end.compare(0, start.size(), start) == 0 &&
                             with_end.size() > end.size() &&
                             with_end.compare(with_end.size() - end.size(), end.size(), end) == 0;
        EXPECT_TRUE(password_line) << "on standard error: " << line;
    }
}

void expect_run(const RunResult& run, const std::string& output, int exit_code, const std::string& errors) {
    EXPECT_EQ(run.output, output);
    EXPECT_EQ(run.errors, errors);
    EXPECT_EQ(run.exit_code, exit_code);
}

std::string shown(const std::string& path) {
    std::string text = path;
    if (host_line_end != std::string("\n")) std::replace(text.begin(), text.end(), '/', '\\');
    return text;
}

std::string file_error(const Scratch& node, const std::string& relative, const std::string& text) {
    return error_line(shown(node.path(relative)) + ": " + text);
}

// The host:: qualifier is needed: without it the call would find this very function and recurse
// without end.
std::string missing_reason() { return host::missing_reason(); }

std::string missing_main_outbound(const Scratch& node, const std::string& relative) {
    return error_line("main outbound " + shown(node.path(relative)) + ": " + missing_reason());
}

std::string error_line(const std::string& text) { return "ravlo: " + text + "\n"; }

std::string no_password_line(const Address& boss) {
    return error_line("a boss packet made for " + std::to_string(boss.zone) + ":" + std::to_string(boss.net) + "/" +
                      std::to_string(boss.node) + " would carry no password");
}

std::string remap_line(Mail mail, const Address& point) {
    // Seven 32-bit numbers of at most 11 characters, with the longer format's fixed text, need
    // about 110 bytes, so the line is not cut.
    char line[120];
    // One argument list serves both formats, so each must keep the same seven numbers in the same
    // order. The bytes 0xC4 0x10 suit the console; log_entry turns them into the log's form.
    const char* format = mail == Mail::packet ? "Remapping message to %d:%d/%d.%d -> %d:%d/%d\n"
                                              : "Remapping file attach %d:%d/%d.%d \xC4\x10 %d:%d/%d\n";
    std::snprintf(line, sizeof line, format, point.zone, point.net, point.node, point.point, point.zone, point.net,
                  point.node);
    return line;
}

std::string scanning_line(const std::string& outbound) { return "Scanning outbound: " + outbound + "\n"; }

std::string summary(int messages, int attaches, bool test_mode) {
    // summary(2, 1) gives "2 message(s) successfully remapped", then "1 file attach(s)
    // successfully remapped", then an empty line. A count of zero leaves its line out.
    const std::string done = test_mode ? " will be remapped if TESTMODE is disabled\n" : " successfully remapped\n";
    std::string text;
    if (messages) text += std::to_string(messages) + " message(s)" + done;
    if (attaches) text += std::to_string(attaches) + " file attach(s)" + done;
    if (!messages && !attaches) text += "Nothing to do\n";
    return text + "\n";
}

std::string stop_text(const std::string& message) { return message + "\a\n\n"; }

std::string log_begin() { return "\n" + log_entry('+', "Begin, Ravlo/DOS v.1.10\n"); }

std::string log_removed() { return log_entry(':', "Removed empty point directory\n"); }

std::string log_end(int messages, int attaches) {
    return log_entry(
        '+', "End.  messages=" + std::to_string(messages) + ", file attachs=" + std::to_string(attaches) + "\n");
}

std::string PointDirectoryRun::remaps() const {
    std::string text;
    for (int point : points) text += remap_line(mail, {boss.zone, boss.net, boss.node, point});
    return text;
}

std::string PointDirectoryRun::moved_output() const {
    // Each entry of `points` counts as one message or one attach, so a point with two announced
    // messages must be listed twice.
    int count = static_cast<int>(points.size());
    return banner() + scanning_line(outbound) + remaps() + "\n" +
           (mail == Mail::packet ? summary(count, 0) : summary(0, count));
}

std::string PointDirectoryRun::logged_remaps() const {
    std::string text = log_begin();
    for (int point : points) text += log_entry('#', remap_line(mail, {boss.zone, boss.net, boss.node, point}));
    return text;
}

std::string PointDirectoryRun::moved_log(bool directory_removed) const {
    int count = static_cast<int>(points.size());
    std::string text = logged_remaps();
    if (directory_removed) text += log_removed();
    return text + (mail == Mail::packet ? log_end(count, 0) : log_end(0, count));
}

std::string PointDirectoryRun::stopped_output(const std::string& message) const {
    return banner() + scanning_line(outbound) + remaps() + stop_text(message);
}

std::string PointDirectoryRun::stopped_log(const std::string& message) const {
    // The message ends the log without a line end, while stop_text puts a bell and two line ends
    // behind it on the console.
    return logged_remaps() + log_entry('!', message);
}

void expect_undone(const Scratch& node, const RunResult& run, const PointDirectoryRun& announced,
                   const std::string& message, const std::string& tree_before, const FileBytes& kept) {
    expect_run(run, announced.stopped_output(message), 255);
    const std::string log = mask_log_times(node.read("ravlo.log"));
    EXPECT_EQ(log, announced.stopped_log(message));
    // The log's line is simply put last, so `tree_before` must hold no ravlo.log and no entry that
    // sorts after it, tree() being sorted.
    EXPECT_EQ(node.tree(), tree_before + sized_log("ravlo.log", log) + "\n");
    for (const auto& file : kept) EXPECT_EQ(node.read(file.first), file.second) << file.first;
}

void expect_directory_left(const Scratch& node, const RunResult& run, const std::string& what,
                           const std::string& tree_before, const FileBytes& kept) {
    EXPECT_EQ(run.exit_code, 255) << run.output;
    // Stops at the open parenthesis because the system's reason follows, and its words differ by
    // host and error.
    const std::string line = " " + what + " - left for the next run (";
    EXPECT_NE(run.output.find(line), std::string::npos) << run.output;
    EXPECT_NE(run.errors.find(line), std::string::npos) << run.errors;
    const std::string log = node.read("ravlo.log");
    EXPECT_NE(log.find(line), std::string::npos) << log;
    // The size comes from the log just read, since its full text is not known here. The listing
    // thus proves that nothing else was added, removed or resized.
    EXPECT_EQ(node.tree(), tree_before + sized_log("ravlo.log", mask_log_times(log)) + "\n");
    for (const auto& file : kept) EXPECT_EQ(node.read(file.first), file.second) << file.first;
}

std::string tree_of(std::vector<std::string> lines) {
    // Sorts its own copy, taken by value, so the caller's list keeps its order.
    std::sort(lines.begin(), lines.end());
    std::string text;
    for (const std::string& line : lines) text += line + "\n";
    return text;
}

std::vector<std::string> split_lines(const std::string& text) {
    std::vector<std::string> lines;
    std::size_t start = 0;
    for (std::size_t end; (end = text.find('\n', start)) != std::string::npos; start = end + 1) {
        lines.push_back(text.substr(start, end - start));
    }
    // Keeps an unfinished last line, but makes no empty one after a final LF: "a\n\nb" gives "a",
    // "", "b", and "a\n" gives just "a".
    if (start < text.size()) lines.push_back(text.substr(start));
    return lines;
}

long first_line_with(const std::vector<std::string>& lines, const std::vector<std::string>& parts) {
    for (std::size_t i = 0; i < lines.size(); ++i) {
        bool all = true;
        // The parts may stand in any order in the line and may overlap; with no parts at all, the
        // first line matches.
        for (const std::string& part : parts) all = all && lines[i].find(part) != std::string::npos;
        if (all) return static_cast<long>(i);
    }
    return -1;
}

std::string sized(const std::string& name, const std::string& bytes) {
    return name + " " + std::to_string(bytes.size());
}

std::vector<std::string> inject_failure(const std::string& host_path, const std::string& syscall,
                                        const std::string& error, const std::string& when) {
    // These words go in front of the program as run_ravlo's wrapper. The trace goes to /dev/null
    // because strace would otherwise write it to standard error, where expect_run would take it
    // for ravlo's own lines. -P limits the injection to calls on `host_path`, and `when` counts
    // among those: "3" fails just the third, "2+" the second and all later ones.
    return {"strace",
            "-f",
            "-qq",
            "-o",
            "/dev/null",
            "-P",
            host_path,
            "-e",
            "trace=" + syscall,
            "-e",
            "inject=" + syscall + ":error=" + error + ":when=" + when};
}

}  // namespace ravlo_test

// Streams: MS-DOS text mode done over the bytes, binary mode, and failures
// that reach the caller.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <iterator>

#include <string>
#include <vector>

#include "host/host.h"
#include "support/host_support.h"
#include "support/scratch.h"

namespace {

using ravlo_test::Scratch;

// Makes pieces readable and their borders visible: "ab" in one piece gives [ab], in two gives
// [a][b]. An empty list gives an empty string, which differs from one empty piece, [].
std::string shown(const std::vector<std::string>& pieces) {
    std::string text;
    for (const std::string& piece : pieces) {
        text += "[";
        for (char c : piece) {
            // Where char is signed, a byte such as 0xC4 would be negative and print as more than
            // two hex digits. The unsigned value keeps it at \xC4.
            unsigned char u = static_cast<unsigned char>(c);
            if (u == '\n') {
                text += "\\n";
            } else if (u == '\r') {
                text += "\\r";
            } else if (u < 0x20 || u >= 0x7F) {
                char hex[8];
                std::snprintf(hex, sizeof hex, "\\x%02X", u);
                text += hex;
            } else {
                text += c;
            }
        }
        text += "]";
    }
    return text;
}

// Every piece read_text_line delivers until it delivers nothing, and then
// checks that the end stays the end.
std::vector<std::string> text_pieces(const std::string& path, std::size_t size) {
    // The checks in this function are not fatal because gtest's ASSERT macros cannot be used in
    // one that returns a value. That is why a null stream is tested again and left by hand.
    host::Stream* stream = host::open_stream(path.c_str(), host::OpenMode::read);
    EXPECT_NE(stream, nullptr);
    if (!stream) return {};
    std::vector<std::string> pieces;
    // Filled with '#', so a terminator that read_text_line failed to write is noticed below and
    // not hidden by a zero already in place.
    std::vector<char> buffer(size + 1, '#');
    for (;;) {
        std::size_t got = host::read_text_line(stream, buffer.data(), size);
        // The size includes the terminator, so a size of 4 allows pieces of at most 3 bytes.
        EXPECT_LE(got + 1, size);
        EXPECT_EQ(buffer[got], '\0');
        // Zero can only mean the end, because an empty line still delivers its "\n" and counts as
        // 1.
        if (got == 0) break;
        // Built with the count and not as a C string, since a piece may hold NUL bytes.
        pieces.emplace_back(buffer.data(), got);
        // Stops a reader that never reports the end, so the test fails instead of running on.
        if (pieces.size() > 100000) break;
    }
    EXPECT_EQ(host::read_text_line(stream, buffer.data(), size), 0u);
    // Reaching the end, even twice, is not a failure of the stream.
    EXPECT_FALSE(host::stream_failed(stream));
    EXPECT_TRUE(host::close_stream(stream));
    return pieces;
}

struct TextCase {
    std::string bytes;
    // The buffer size given to read_text_line, with room for the terminator counted in.
    std::size_t size;
    std::vector<std::string> pieces;
};

TEST(HostTextStreams, Reading) {
    using namespace std::string_literals;
    // A CR is dropped and the byte after it goes out untested, so "\r\r\r\n" becomes "\r\n": first
    // CR dropped, second delivered, third dropped, LF delivered. With size 4, "abc\r\nd" fills a
    // piece with "abc" and the line end becomes a piece of its own. The literals are split after
    // \x1A where a following letter would be read as part of the hex escape, and the s suffix
    // keeps bytes after a NUL.
    const std::vector<TextCase> cases = {
        {"", 256, {}},
        {"a\r\nb\r\n", 256, {"a\n", "b\n"}},
        {"a\nb", 256, {"a\n", "b"}},
        {"\r\n\r\n", 256, {"\n", "\n"}},
        {"a\rb\n", 256, {"ab\n"}},          // a lone CR is dropped
        {"a\r\r\nb", 256, {"a\r\n", "b"}},  // the byte after a CR is delivered untested
        {"\r\r\r\n", 256, {"\r\n"}},
        {"ab\r", 256, {"ab"}},  // CR at the end of the file
        {"\r", 256, {}},
        {"\x1A"
         "after\r\n",
         256,
         {}},  // 0x1A at the start ends the text
        {"a\r\n\x1A"
         "b\r\n",
         256,
         {"a\n"}},
        {"a\r\n\x1A", 256, {"a\n"}},
        {"ab\x1A"
         "cd\r\nef\r\n",
         256,
         {"ab"}},  // mid-line: the text ends for good
        {"a\r\x1A"
         "b\n",
         256,
         {"a"}},                          // also right after a CR
        {"a\0b\r\n"s, 256, {"a\0b\n"s}},  // NUL bytes are counted
        {"\0\0\n\0"s, 256, {"\0\0\n"s, "\0"s}},
        {"\xFF\xC4\x10\n", 256, {"\xFF\xC4\x10\n"}},
        {"abcdefghij\r\n", 4, {"abc", "def", "ghi", "j\n"}},  // size - 1 bytes a piece
        {"ab\r\ncd", 4, {"ab\n", "cd"}},
        {"abc\r\nd", 4, {"abc", "\n", "d"}},
        {"abc", 2, {"a", "b", "c"}},
        {"a\rbc", 2, {"a", "b", "c"}},
    };
    Scratch scratch;
    for (const TextCase& c : cases) {
        scratch.write("text", c.bytes);
        // Both sides are compared in their shown form, so a mismatch prints control bytes and
        // piece borders legibly.
        EXPECT_EQ(shown(text_pieces(scratch.path("text"), c.size)), shown(c.pieces))
            << "bytes " << shown({c.bytes}) << " size " << c.size;
    }
}

TEST(HostTextStreams, ReadingAcrossTheInputBuffer) {
    // Line ends and a CR pair placed on and around every 4096-byte boundary
    // the layer might read in.
    Scratch scratch;
    // The value is the offset of the CR. At 4095 the CR is the last byte of one 4096-byte block
    // and its LF the first of the next; at 4094 the pair just fits; at 4096 it starts the next
    // block. 8190 and 8191 repeat the first two cases one block on.
    for (std::size_t at : {4094u, 4095u, 4096u, 8190u, 8191u}) {
        std::string bytes(at, 'x');
        bytes += "\r\n";
        bytes += std::string(5000, 'y') + "\r\r\nz\r";
        scratch.write("long", bytes);
        // Size 4000 gives pieces of up to 3999 bytes, so the cuts between pieces fall at other
        // places than the block borders.
        std::vector<std::string> pieces = text_pieces(scratch.path("long"), 4000);
        std::vector<std::string> expected;
        std::string line = std::string(at, 'x') + "\n";
        // Cuts the long line as the reader should. For 4095 it has 4096 bytes with its LF and
        // gives pieces of 3999 and 97. A rest of exactly 3999 stays whole, hence the strict
        // comparison.
        while (line.size() > 3999) {
            expected.push_back(line.substr(0, 3999));
            line.erase(0, 3999);
        }
        expected.push_back(line);
        expected.push_back(std::string(3999, 'y'));
        // The 5000 y bytes leave 1001 after the first 3999. Of "\r\r\n" the first CR is dropped
        // and the second delivered, and the CR after z vanishes at the end of the file.
        expected.push_back(std::string(1001, 'y') + "\r\n");
        expected.push_back("z");
        EXPECT_EQ(pieces, expected) << "line end at " << at;
    }
}

TEST(HostTextStreams, WritingTurnsEachLineFeedIntoCrLf) {
    using namespace std::string_literals;
    Scratch scratch;
    const std::string path = scratch.root() + "/OUT.CLO";
    host::Stream* stream = host::open_stream(path.c_str(), host::OpenMode::create_new);
    ASSERT_NE(stream, nullptr);
    // Six bytes become nine, because each of the three LFs gains a CR. The CR already before the
    // second LF is not merged with it, so "b\r\n" is written as "b\r\r\n".
    ASSERT_TRUE(host::write_text(stream, "a\nb\r\n\n", 6));
    // NUL, 0x1A and a lone CR go out unchanged. The length is passed because the text contains a
    // NUL.
    ASSERT_TRUE(host::write_text(stream, "\0\x1A\r"s.c_str(), 3));
    std::string many(5000, '\n');  // more than the output buffer holds, doubled
    ASSERT_TRUE(host::write_text(stream, many.data(), many.size()));
    ASSERT_TRUE(host::write_text(stream, "end", 3));
    EXPECT_EQ(host::stream_length(stream), 9 + 3 + 10000 + 3);  // the length sees what is buffered
    ASSERT_TRUE(host::close_stream(stream));
    std::string expected = "a\r\nb\r\r\n\r\n\0\x1A\r"s;
    for (int i = 0; i < 5000; ++i) expected += "\r\n";
    expected += "end";
    // The file was created as OUT.CLO and is read back as out.clo: a new file gets its name in
    // lower case.
    EXPECT_EQ(scratch.read("out.clo"), expected);
}

TEST(HostTextStreams, AppendingKeepsWhatIsThereAndOrdersBinaryAfterText) {
    Scratch scratch;
    // The old content ends in 0x1A, which would end the text for a reader. Appending must neither
    // stop at that byte nor overwrite it.
    scratch.write("boss.clo", "old\r\n\x1A");
    const std::string path = scratch.root() + "/BOSS.CLO";
    host::Stream* stream = host::open_stream(path.c_str(), host::OpenMode::append_log);
    ASSERT_NE(stream, nullptr);
    ASSERT_TRUE(host::write_text(stream, "new\n", 4));
    ASSERT_TRUE(host::write_at(stream, host::at_position, "B", 1));  // after the buffered text, not before it
    ASSERT_TRUE(host::write_text(stream, "last\n", 5));
    // Pushes the buffered text out, so the content can be compared while the stream is still open.
    ASSERT_TRUE(host::sync_stream(stream));
    EXPECT_EQ(scratch.read("boss.clo"), "old\r\n\x1Anew\r\nBlast\r\n");
    ASSERT_TRUE(host::write_text(stream, "tail\n", 5));
    // This closes the stream as well, so the pointer must not be used after it.
    host::close_all_streams();  // a fatal stop's closing writes out what is buffered
    EXPECT_EQ(scratch.read("boss.clo"), "old\r\n\x1Anew\r\nBlast\r\ntail\r\n");
}

TEST(HostBinaryStreams, ReadWriteSeekTruncateLength) {
    using namespace std::string_literals;
    Scratch scratch;
    scratch.write("o/boss.cut", "");
    const std::string path = scratch.root() + "/O/BOSS.CUT";

    host::Stream* stream = host::open_stream(path.c_str(), host::OpenMode::update);
    ASSERT_NE(stream, nullptr);
    // 15 bytes, holding each byte that text mode treats specially. The s suffix keeps those after
    // the NUL.
    const std::string bytes = "hello\r\n\0\x1A world"s;
    ASSERT_TRUE(host::write_at(stream, host::at_position, bytes.data(), bytes.size()));
    EXPECT_EQ(host::stream_length(stream), 15);
    // Writing left the position at the end, so the bytes can be read back only after returning to
    // the start.
    ASSERT_TRUE(host::seek(stream, 0, host::SeekFrom::start));
    char buffer[32] = {};
    ASSERT_TRUE(host::read_exact(stream, buffer, 15));
    EXPECT_EQ(std::string(buffer, 15), bytes);  // byte for byte: no CR or 0x1A rule
    // At the end read_bytes gives 0 and read_exact gives false, and neither marks the stream as
    // failed.
    EXPECT_EQ(host::read_bytes(stream, buffer, sizeof buffer), 0u);
    EXPECT_FALSE(host::read_exact(stream, buffer, 1));
    EXPECT_FALSE(host::stream_failed(stream));

    // Two before the end of 15 bytes is offset 13, where "ld" begins.
    ASSERT_TRUE(host::seek(stream, -2, host::SeekFrom::end));
    ASSERT_TRUE(host::read_exact(stream, buffer, 2));
    EXPECT_EQ(std::string(buffer, 2), "ld");
    ASSERT_TRUE(host::seek(stream, 6, host::SeekFrom::start));
    // Replaces the LF at offset 6 without changing the length; the "!" written at the end then
    // makes it 16.
    ASSERT_TRUE(host::write_at(stream, host::at_position, "X", 1));
    ASSERT_TRUE(host::seek(stream, 0, host::SeekFrom::end));
    ASSERT_TRUE(host::write_at(stream, host::at_position, "!", 1));
    EXPECT_EQ(host::stream_length(stream), 16);
    ASSERT_TRUE(host::truncate_stream(stream, 5));
    EXPECT_EQ(host::stream_length(stream), 5);
    // The position was 16, beyond the new end at 5. Without this seek the "?" would not land
    // directly after "hello".
    ASSERT_TRUE(host::seek(stream, 0, host::SeekFrom::end));
    ASSERT_TRUE(host::write_at(stream, host::at_position, "?", 1));
    // The file has 6 bytes, so this target lies before its start and is refused.
    EXPECT_FALSE(host::seek(stream, -100, host::SeekFrom::end));
    ASSERT_TRUE(host::sync_stream(stream));
    // Takes the path of the file, not of its directory.
    EXPECT_TRUE(host::sync_parent_directory(path.c_str()));
    ASSERT_TRUE(host::close_stream(stream));
    EXPECT_EQ(scratch.read("o/boss.cut"), "hello?");

    // Opening for update neither truncates nor moves the end.
    stream = host::open_stream((scratch.root() + "\\o\\Boss.Cut").c_str(), host::OpenMode::update);
    ASSERT_NE(stream, nullptr);
    ASSERT_TRUE(host::read_exact(stream, buffer, 6));
    EXPECT_EQ(std::string(buffer, 6), "hello?");
    ASSERT_TRUE(host::close_stream(stream));
    EXPECT_EQ(scratch.read("o/boss.cut"), "hello?");
}

// A file that grows while it is read (written through a link to it, say)
// is read only as far as it reached at the open, in both modes.
TEST(HostStreams, ReadingEndsWhereTheFileEndedAtTheOpen) {
    Scratch scratch;
    scratch.write("o/grows.clo", "one\r\n");
    const std::string path = scratch.root() + "/o/GROWS.CLO";
    host::Stream* binary = host::open_stream(path.c_str(), host::OpenMode::read);
    // A second stream on the same file, opened before it grows, so the limit can be checked for
    // text reading on its own.
    host::Stream* text = host::open_stream(path.c_str(), host::OpenMode::read);
    ASSERT_NE(binary, nullptr);
    ASSERT_NE(text, nullptr);
    {
        // The extra bytes go in past the host layer, and the enclosing block closes this writer so
        // that they are on disk before the reads below.
        std::ofstream more(scratch.path("o/grows.clo"), std::ios::binary | std::ios::app);
        more << std::string(5000, 'x') << "\r\n";
    }
    char buffer[8192];
    // "one\r\n" is 5 bytes in binary mode and 4 in text mode, where the CR is dropped. The buffer
    // has room for the added bytes, so the end noted at the open is what stops the read.
    EXPECT_EQ(host::read_bytes(binary, buffer, sizeof buffer), 5u);
    EXPECT_EQ(host::read_bytes(binary, buffer, sizeof buffer), 0u);
    EXPECT_EQ(host::read_text_line(text, buffer, 4000), 4u);
    EXPECT_EQ(std::string(buffer), "one\n");
    EXPECT_EQ(host::read_text_line(text, buffer, 4000), 0u);
    EXPECT_FALSE(host::stream_failed(binary));
    // A seek back reads the same bytes again, and no further.
    ASSERT_TRUE(host::seek(binary, 1, host::SeekFrom::start));
    // From offset 1, four of the original five bytes remain.
    EXPECT_EQ(host::read_bytes(binary, buffer, sizeof buffer), 4u);
    EXPECT_TRUE(host::close_stream(binary));
    EXPECT_TRUE(host::close_stream(text));
}

TEST(HostBinaryStreams, TextReadingStartsAgainAfterASeek) {
    Scratch scratch;
    // The 0x1A stands at offset 5 and "two" begins at 6.
    scratch.write("f", "one\r\n\x1Atwo\r\n");
    host::Stream* stream = host::open_stream(scratch.path("f").c_str(), host::OpenMode::read);
    ASSERT_NE(stream, nullptr);
    char line[16];
    EXPECT_EQ(host::read_text_line(stream, line, sizeof line), 4u);
    // The mark has ended the text, although more bytes follow it in the file.
    EXPECT_EQ(host::read_text_line(stream, line, sizeof line), 0u);
    // A seek must also clear the remembered end of text, or the next read would still give 0.
    // Offset 6 is just behind the mark.
    ASSERT_TRUE(host::seek(stream, 6, host::SeekFrom::start));
    EXPECT_EQ(host::read_text_line(stream, line, sizeof line), 4u);
    EXPECT_STREQ(line, "two\n");
    ASSERT_TRUE(host::seek(stream, 0, host::SeekFrom::start));
    EXPECT_EQ(host::read_text_line(stream, line, sizeof line), 4u);
    EXPECT_STREQ(line, "one\n");
    ASSERT_TRUE(host::close_stream(stream));
}

TEST(HostBinaryStreams, EveryStreamSlotCanBeClosedAtOnce) {
    Scratch scratch;
    std::vector<host::Stream*> open;
    // Opens files until the layer refuses. 64 is more than the table is expected to hold, so a
    // null stream is the normal way out of this loop.
    for (int i = 0; i < 64; ++i) {
        host::Stream* stream =
            host::open_stream((scratch.root() + "/F" + std::to_string(i)).c_str(), host::OpenMode::create_new);
        if (!stream) break;
        // Too little to be written out at once, so each stream has pending text when they are all
        // closed together.
        ASSERT_TRUE(host::write_text(stream, "x\n", 2));
        open.push_back(stream);
    }
    ASSERT_GE(open.size(), 4u);
    ASSERT_LT(open.size(), 64u);  // the table is bounded, and full now
    host::close_all_streams();
    // Finding "x\r\n" in each file shows that closing wrote out the pending text of every stream,
    // not just the last one.
    for (std::size_t i = 0; i < open.size(); ++i) EXPECT_EQ(scratch.read("f" + std::to_string(i)), "x\r\n");
    // The table was full, so this open succeeds only if closing gave slots back.
    host::Stream* again = host::open_stream((scratch.root() + "/F0").c_str(), host::OpenMode::read);
    ASSERT_NE(again, nullptr);
    EXPECT_TRUE(host::close_stream(again));
}

// ---- Failures, made by strace in a child run of this program ---------------------

struct FailureCase {
    const char* role;
    const char* syscall;
    const char* error;
    // Which calls fail, in strace's own notation: "1+" means from the first call on, "2+" from the
    // second, letting one call through.
    const char* when;
    const char* expected;  // the child's report
};

// The child's part: each role does one thing to `path` and reports what the
// layer said.
void play_role(const std::string& role, const std::string& path) {
    auto report = [](const std::string& what, bool value) {
        // Gives lines such as "opened=1". The expected texts in the table depend on this form and
        // on the order of the report calls in each role.
        ravlo_test::child_report(what + "=" + (value ? "1" : "0"));
    };
    if (role == "read_text") {
        host::Stream* stream = host::open_stream(path.c_str(), host::OpenMode::read);
        report("opened", stream != nullptr);
        char line[64];
        std::size_t got = host::read_text_line(stream, line, sizeof line);
        ravlo_test::child_report("got=" + std::to_string(got));
        report("failed", host::stream_failed(stream));
        host::close_stream(stream);
    } else if (role == "read_binary") {
        host::Stream* stream = host::open_stream(path.c_str(), host::OpenMode::read);
        char bytes[64];
        // Two reads, because the failure is set to begin at the second pread64: the first must
        // deliver its four bytes before the second fails.
        report("first", host::read_exact(stream, bytes, 4));
        report("second", host::read_exact(stream, bytes, 4));
        report("failed", host::stream_failed(stream));
        host::close_stream(stream);
    } else if (role == "write_binary") {
        host::Stream* stream = host::open_stream(path.c_str(), host::OpenMode::update);
        // A binary write goes to the file at once, so a full disk shows in this result. The close
        // afterwards must still report the failure.
        report("written", host::write_at(stream, host::at_position, "abcd", 4));
        report("failed", host::stream_failed(stream));
        report("closed", host::close_stream(stream));
    } else if (role == "write_text") {
        host::Stream* stream = host::open_stream(path.c_str(), host::OpenMode::append_log);
        // Five bytes stay in the buffer and the call succeeds even with a full disk. The error can
        // first show when close writes them out, hence buffered=1 and closed=0.
        report("buffered", host::write_text(stream, "line\n", 5));
        report("closed", host::close_stream(stream));
    } else if (role == "sync") {
        host::Stream* stream = host::open_stream(path.c_str(), host::OpenMode::update);
        report("buffered", host::write_text(stream, "line\n", 5));
        // The text itself can be written here; it is the fdatasync after it that fails and must
        // turn the result false.
        report("synced", host::sync_stream(stream));
        host::close_stream(stream);
    } else if (role == "close") {
        host::Stream* stream = host::open_stream(path.c_str(), host::OpenMode::update);
        report("buffered", host::write_text(stream, "line\n", 5));
        // Here the write succeeds and the close call itself fails, which must reach the caller
        // too.
        report("closed", host::close_stream(stream));
    } else if (role == "truncate") {
        host::Stream* stream = host::open_stream(path.c_str(), host::OpenMode::update);
        report("truncated", host::truncate_stream(stream, 2));
        host::close_stream(stream);
    } else if (role == "seek") {
        host::Stream* stream = host::open_stream(path.c_str(), host::OpenMode::update);
        report("sought", host::seek(stream, 0, host::SeekFrom::end));
        host::close_stream(stream);
    }
}

TEST(HostStreamFailures, ReachTheCaller) {
    // The test runs this program again as a child, and the child enters this same test. A role is
    // set only there, so the child plays its part and returns before the table that would start
    // more children.
    const std::string role = ravlo_test::child_role();
    if (!role.empty()) {
        play_role(role, std::getenv("RAVLO_HOST_CHILD_FILE"));
        return;
    }
    RAVLO_REQUIRE(ravlo_test::have_program("strace"), "strace is not installed");
    // Each row fails one system call and states what the layer must say about it. The control row
    // injects into a call the role does not depend on: "line\r\n" then reads as "line\n", so
    // got=5, which shows that running under strace is not what causes the failures.
    const std::vector<FailureCase> cases = {
        {"read_text", "pread64", "EIO", "1+", "opened=1\ngot=0\nfailed=1\n"},
        {"read_binary", "pread64", "EIO", "2+", "first=1\nsecond=0\nfailed=1\n"},
        {"write_binary", "write", "ENOSPC", "1+", "written=0\nfailed=1\nclosed=0\n"},
        {"write_text", "write", "ENOSPC", "1+", "buffered=1\nclosed=0\n"},
        {"sync", "fdatasync", "EIO", "1+", "buffered=1\nsynced=0\n"},
        {"close", "close", "EIO", "1+", "buffered=1\nclosed=0\n"},
        {"truncate", "ftruncate", "EIO", "1+", "truncated=0\n"},
        {"seek", "lseek", "EINVAL", "1+", "sought=0\n"},
        // A control: the same role with nothing injected.
        {"read_text", "getpid", "EIO", "1+", "opened=1\ngot=5\nfailed=0\n"},
    };
    for (const FailureCase& c : cases) {
        // A new directory for each row, since several roles change the file.
        Scratch scratch;
        scratch.write("target.dat", "line\r\nmore\r\n");
        const std::string file = scratch.path("target.dat");
        // The test's own full name selects what the child runs, so renaming the test means
        // changing this string as well.
        std::string report = ravlo_test::run_child_role(
            "HostStreamFailures.ReachTheCaller", c.role, {"RAVLO_HOST_CHILD_FILE=" + file},
            ravlo_test::inject_failure(file, c.syscall, c.error, c.when), scratch.path("report"));
        EXPECT_EQ(report, c.expected) << c.role << " with " << c.syscall << " failing";
    }
}

TEST(HostStreamSpecialFiles, AreNeverOpened) {
    const std::vector<std::string> names = {"FIFO.CUT", "NULL.CUT", "DIR.PNT", "DANGLING.CUT"};
    const std::vector<host::OpenMode> modes = {host::OpenMode::read, host::OpenMode::update, host::OpenMode::append_log,
                                               host::OpenMode::create_new};
    // The child tries each name in each mode, 16 opens in all, and reports how many gave a stream.
    if (ravlo_test::child_role() == "open_special") {
        int opened = 0;
        const std::string directory = std::getenv("RAVLO_HOST_CHILD_FILE");
        for (const std::string& name : names) {
            for (host::OpenMode mode : modes) {
                if (host::Stream* stream = host::open_stream((directory + "/" + name).c_str(), mode)) {
                    ++opened;
                    host::close_stream(stream);
                }
            }
        }
        ravlo_test::child_report("opened=" + std::to_string(opened));
        return;
    }
    RAVLO_REQUIRE(ravlo_test::have_program("strace"), "strace is not installed");
    Scratch scratch;
    ASSERT_TRUE(ravlo_test::make_fifo(scratch.path("fifo.cut")));
    ASSERT_TRUE(ravlo_test::make_symlink("/dev/null", scratch.path("null.cut")));
    // No gone.cut exists. A create that followed this link would make one, which the last check
    // looks for.
    ASSERT_TRUE(ravlo_test::make_symlink("gone.cut", scratch.path("dangling.cut")));
    scratch.make_directory("dir.pnt");
    // Placed beside the scratch directory and not in it, so the test removes it itself.
    const std::string record = scratch.root() + ".record";
    // Here strace only records. It follows child processes and logs nothing but the calls that
    // open files, so an open that was tried and then given up is seen as well, not just a stream
    // that was returned.
    std::string report = ravlo_test::run_child_role(
        "HostStreamSpecialFiles.AreNeverOpened", "open_special", {"RAVLO_HOST_CHILD_FILE=" + scratch.root()},
        {"strace", "-f", "-qq", "-o", record, "-e", "trace=open,openat,creat"}, scratch.path("report"));
    EXPECT_EQ(report, "opened=0\n");
    std::ifstream file(record);
    std::string line;
    int calls = 0;
    while (std::getline(file, line)) {
        ++calls;
        // An exclusive create refused by the name's own entry follows no link
        // and opens nothing: it is how a create asks for its lower-case name.
        bool refused_create = line.find("O_EXCL") != std::string::npos && line.find("= -1 EEXIST") != std::string::npos;
        if (refused_create) continue;
        // These are the names as they stand on disk, along with the missing target of the dangling
        // link. Seeing one in a remaining line means the entry was opened or tried.
        for (const char* name : {"fifo.cut", "null.cut", "dir.pnt", "dangling.cut", "gone.cut"}) {
            EXPECT_EQ(line.find(name), std::string::npos) << line;
        }
    }
    std::remove(record.c_str());
    // An empty record would let the loop above pass without having checked a line.
    EXPECT_GT(calls, 0) << "strace recorded nothing";
    EXPECT_FALSE(scratch.exists("gone.cut"));
}

}  // namespace

// Reads at an offset leave the position alone, and end where the file ends.
TEST(HostStreamRead, AtOffsets) {
    Scratch scratch;
    // 9 + 1000 + 2 = 1011 bytes, so the last two begin at offset 1009, the value of keep. The two
    // end bytes differ from the rest, so a read that is off by one shows.
    const std::string boss = "boss head" + std::string(1000, 'b') + "\x01\x02";
    scratch.write("boss.cut", boss);
    host::Stream* to = host::open_stream(scratch.path("boss.cut").c_str(), host::OpenMode::update);
    ASSERT_NE(to, nullptr);
    const long long keep = static_cast<long long>(boss.size()) - 2;
    char tail[3] = {};
    ASSERT_EQ(host::read_at(to, keep, tail, 2), 2u);
    EXPECT_EQ(std::string(tail, 2), "\x01\x02");
    // Three bytes are asked for where two are left. The short count marks the end, and the stream
    // does not count as failed.
    EXPECT_EQ(host::read_at(to, keep, tail, 3), 2u);  // past the end
    EXPECT_FALSE(host::stream_failed(to));
    EXPECT_TRUE(host::close_stream(to));
}

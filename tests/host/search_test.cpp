// Directory search: MS-DOS wildcards without regard to case, upper-case
// names, the two attribute choices, and the entries that are never delivered.
#include <gtest/gtest.h>
#include <algorithm>
#include <cctype>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <set>
#include <string>
#include <vector>

#include "host/host.h"
#include "support/host_support.h"
#include "support/scratch.h"

namespace {

using ravlo_test::read_whole;
using ravlo_test::Scratch;

// Drives one search from find_first until a call returns false. The result is sorted so that no
// expectation depends on the order in which the directory yields its entries. Repeats are kept, so
// an entry delivered twice shows up as a doubled name.
std::vector<std::string> search_all(const std::string& pattern, unsigned attribute) {
    std::vector<std::string> names;
    host::Search search;
    for (bool found = host::find_first(pattern.c_str(), attribute, search); found; found = host::find_next(search)) {
        // The name is copied into a string here because the same record goes back to find_next,
        // which puts the next name in it.
        names.push_back(search.name);
    }
    std::sort(names.begin(), names.end());
    return names;
}

// Puts a space after each name, the last one included, so expected literals end in a space: two
// names give "A B " and an empty result gives "".
std::string joined(const std::vector<std::string>& names) {
    std::string text;
    for (const std::string& name : names) text += name + " ";
    return text;
}

// The two lengths sit on either side of the longest name a search delivers: 79 characters must
// appear in the results, 80 must not.
const std::string name_79(79, 'L');
const std::string name_80(80, 'M');

// One directory holding every kind of entry the searches meet.
class HostSearch : public ::testing::Test {
protected:
    void SetUp() override {
        // Each of these files holds its own name, spelled as on disk, as its content.
        // DeliveredNameFindsItsEntry relies on that to tell which entry a path reached. "x.pnt" is
        // a plain file with the extension the directories use, so *.pnt under search_files must
        // give it alone.
        for (const char* file : {"00000001.cut", "0000000A.CUT", "Mixed.Cut", "readme", "x.pnt", "a.b.c", "ab", "abc.d",
                                 ".hidden.cut", ".pnt"}) {
            scratch.write(std::string("t/") + file, file);
        }
        // "namex.002" begins like "name.002" but has a longer base, so NAME.* must leave it out
        // while *.002 takes both.
        for (const char* directory :
             {"00f00123.pnt", "00F00124.PNT", "name", "name.002", "NAME.sq", "namex.002", "sub", ".hidden.pnt"}) {
            scratch.make_directory(std::string("t/") + directory);
        }
        // On some hosts a backslash is an ordinary character in a name. Such an entry lies
        // directly in t but would read like a path below sub or 00f00125, so it must not be
        // delivered.
        if (ravlo_test::backslash_in_names()) {
            scratch.write("t/sub\\00000002.cut", "sub\\00000002.cut");
            scratch.make_directory("t/00f00125\\x.pnt");
        }
        // Neither long name has an extension, so both "*" and "*.*" would match them and the
        // length alone decides. Their contents are not their names, which does no harm because the
        // content check searches for *.CUT.
        scratch.write("t/" + name_79, "long");
        scratch.write("t/" + name_80, "too long");
        // Where the host has no FIFOs or links, entries with the system or the
        // hidden attribute stand for the ones never delivered, and a copy or a
        // directory of its own for a link that is followed.
        using ravlo_test::make_symlink;
        // A fatal failure in SetUp keeps the test body from running, so no test passes merely
        // because an entry that must be refused was not there.
        ASSERT_TRUE(ravlo_test::make_fifo(scratch.path("t/fifo.cut")) ||
                    ravlo_test::make_unlisted_file(scratch.path("t/fifo.cut"), true));
        // No missing.cut is ever created, so this link leads nowhere. It ends in .cut so that the
        // patterns would match it if links without a target were let through.
        ASSERT_TRUE(make_symlink("missing.cut", scratch.path("t/dangling.cut")) ||
                    ravlo_test::make_unlisted_file(scratch.path("t/dangling.cut"), false));
        if (!make_symlink("readme", scratch.path("t/linked.cut"))) scratch.write("t/linked.cut", "readme");
        // A followed link counts as what it leads to. LINKDIR.PNT is therefore expected where
        // directories are wanted and absent under search_files.
        if (!make_symlink("sub", scratch.path("t/linkdir.pnt"))) scratch.make_directory("t/linkdir.pnt");
        if (!make_symlink(".", scratch.path("t/.dotlink"))) scratch.make_directory("t/.dotlink");
        // A missing socket does not fail the fixture. The flag lets the one test that needs the
        // entry ask for it while the others still run.
        have_socket = ravlo_test::make_socket(scratch.path("t/sock.cut")) ||
                      ravlo_test::make_unlisted_file(scratch.path("t/sock.cut"), true);
    }

    std::string in_t(const std::string& pattern) const { return scratch.root() + "/t/" + pattern; }

    Scratch scratch;
    bool have_socket = false;
};

struct SearchCase {
    const char* pattern;
    // One of the two host constants. In the table, search_files gives plain files, and
    // search_files_and_directories gives the same files with the directories added.
    unsigned attribute;
    std::vector<std::string> expected;  // sorted, upper case
};

// The base ends at the first dot, and the table follows from that. "a?.*" takes AB but neither
// A.B.C, whose base has one character, nor ABC.D, whose base has three. "*.b*" takes A.B.C because
// its extension is "B.C", and "*.b" does not. "*b*.*" skips A.B.C because its B stands after the
// dot. An extension of "*" also accepts names with no extension.
TEST_F(HostSearch, PatternsAndAttributes) {
    const std::string l79 = name_79;
    // Rows that repeat a pattern under both attributes show what the attribute changes: "*.*"
    // gives 18 names with directories and 10 without, the eight others being the directories and
    // the link to one.
    const std::vector<SearchCase> cases = {
        {"*.*",
         host::search_files_and_directories,
         {"00000001.CUT", "0000000A.CUT", "00F00123.PNT", "00F00124.PNT", "A.B.C", "AB", "ABC.D", l79, "LINKDIR.PNT",
          "LINKED.CUT", "MIXED.CUT", "NAME", "NAME.002", "NAME.SQ", "NAMEX.002", "README", "SUB", "X.PNT"}},
        {"*.*",
         host::search_files,
         {"00000001.CUT", "0000000A.CUT", "A.B.C", "AB", "ABC.D", l79, "LINKED.CUT", "MIXED.CUT", "README", "X.PNT"}},
        {"*.PNT", host::search_files_and_directories, {"00F00123.PNT", "00F00124.PNT", "LINKDIR.PNT", "X.PNT"}},
        {"*.pnt", host::search_files, {"X.PNT"}},
        {"*.CUT", host::search_files, {"00000001.CUT", "0000000A.CUT", "LINKED.CUT", "MIXED.CUT"}},
        {"*.cUt", host::search_files_and_directories, {"00000001.CUT", "0000000A.CUT", "LINKED.CUT", "MIXED.CUT"}},
        // The main outbound's own pattern: itself and its siblings, not a longer base name.
        {"NAME.*", host::search_files_and_directories, {"NAME", "NAME.002", "NAME.SQ"}},
        {"name.*", host::search_files_and_directories, {"NAME", "NAME.002", "NAME.SQ"}},
        {"NAME.*", host::search_files, {}},
        {"*.002", host::search_files_and_directories, {"NAME.002", "NAMEX.002"}},
        // No extension in the pattern: only names without one.
        {"*", host::search_files_and_directories, {"AB", l79, "NAME", "README", "SUB"}},
        {"*", host::search_files, {"AB", l79, "README"}},
        {"*.", host::search_files_and_directories, {"AB", l79, "NAME", "README", "SUB"}},
        {"name", host::search_files_and_directories, {"NAME"}},
        {"NAME", host::search_files, {}},
        // `?` is exactly one character.
        {"??", host::search_files_and_directories, {"AB"}},
        {"?", host::search_files_and_directories, {}},
        {"????????.CUT", host::search_files, {"00000001.CUT", "0000000A.CUT"}},
        {"?????.CUT", host::search_files, {"MIXED.CUT"}},
        {"a?.*", host::search_files, {"AB"}},
        {"a??.?", host::search_files, {"ABC.D"}},
        // The extension is everything after the first dot.
        {"a.*", host::search_files, {"A.B.C"}},
        {"*.b*", host::search_files, {"A.B.C"}},
        {"*.b", host::search_files, {}},
        {"a*.*", host::search_files, {"A.B.C", "AB", "ABC.D"}},
        {"*b*.*", host::search_files, {"AB", "ABC.D"}},
        {"0000000a.cut", host::search_files, {"0000000A.CUT"}},
        {"mixed.CUT", host::search_files, {"MIXED.CUT"}},
        {"00f0*.pnt", host::search_files_and_directories, {"00F00123.PNT", "00F00124.PNT"}},
        {"*23.PNT", host::search_files_and_directories, {"00F00123.PNT"}},
        {"sub", host::search_files, {}},
        {"*.SQ", host::search_files_and_directories, {"NAME.SQ"}},
        {"nothing.*", host::search_files_and_directories, {}},
    };
    for (const SearchCase& c : cases) {
        std::vector<std::string> expected = c.expected;
        // Both sides go through the same sort, so a new row may list its names in whatever order
        // reads best.
        std::sort(expected.begin(), expected.end());
        // The check is not fatal, so one run reports each row that fails, and the message names
        // the pattern and attribute because the joined names alone do not.
        EXPECT_EQ(joined(search_all(in_t(c.pattern), c.attribute)), joined(expected))
            << "pattern " << c.pattern << " attribute " << c.attribute;
    }
}

TEST_F(HostSearch, NeverDeliversHiddenOrSpecialEntries) {
    // Without the socket entry the SOCK.CUT check below would pass without testing anything.
    RAVLO_REQUIRE(have_socket, "cannot bind a socket in the scratch directory");
    for (unsigned attribute : {host::search_files_and_directories, host::search_files}) {
        std::vector<std::string> all = search_all(in_t("*.*"), attribute);
        std::vector<std::string> bare = search_all(in_t("*"), attribute);
        // The two results are pooled because "*" and "*.*" take different routes through the
        // extension rule, and an unwanted entry must not slip through either. Repeats in the pool
        // do not matter to the checks below.
        all.insert(all.end(), bare.begin(), bare.end());
        for (const std::string& name : all) {
            EXPECT_NE(name[0], '.') << name;
            EXPECT_EQ(name.find('\\'), std::string::npos) << name;
            EXPECT_NE(name, "FIFO.CUT");
            EXPECT_NE(name, "SOCK.CUT");
            EXPECT_NE(name, "DANGLING.CUT");
            // This is the length of name_80, one more than the longest name that is delivered.
            EXPECT_NE(name.size(), 80u);
        }
        // The FIFO, socket, dangling link and hidden file all end in .cut, so the pattern fits
        // them and their kind must keep them out. No directory in t has that extension, so both
        // attributes give the same four names.
        EXPECT_EQ(joined(search_all(in_t("*.cut"), attribute)), "00000001.CUT 0000000A.CUT LINKED.CUT MIXED.CUT ");
        // The fixture holds four names that start with a dot, and even a pattern that starts with
        // one must bring up none of them.
        EXPECT_EQ(joined(search_all(in_t(".*"), attribute)), "");
        EXPECT_EQ(joined(search_all(in_t("?????.cut"), attribute)), "MIXED.CUT ");
    }
}

TEST_F(HostSearch, PatternDirectoryFoundInAnyCaseAndWithEitherSeparator) {
    // The directory on disk is "t". Between them the four spellings change its case, use
    // backslashes, double a separator and mix both kinds in one path.
    for (const std::string& pattern : {scratch.root() + "/T/*.CUT", scratch.root() + "\\t\\*.cut",
                                       scratch.root() + "/t//*.cut", scratch.root() + "\\T/*.Cut"}) {
        EXPECT_EQ(joined(search_all(pattern, host::search_files)), "00000001.CUT 0000000A.CUT LINKED.CUT MIXED.CUT ")
            << pattern;
    }
    EXPECT_EQ(joined(search_all(scratch.root() + "/T/NAME.*", host::search_files_and_directories)),
              "NAME NAME.002 NAME.SQ ");
    // The next three searches find nothing for different reasons: the directory is absent, the
    // path runs through a plain file, and the directory is there but empty. The caller sees the
    // same plain end in each case.
    EXPECT_EQ(joined(search_all(scratch.root() + "/missing/*.*", host::search_files_and_directories)), "");
    EXPECT_EQ(joined(search_all(scratch.root() + "/t/readme/*.*", host::search_files_and_directories)), "");
    EXPECT_EQ(joined(search_all(scratch.root() + "/t/sub/*.*", host::search_files_and_directories)), "");
}

TEST_F(HostSearch, DeliveredNameFindsItsEntry) {
    // The upper-case name, joined into a path, must reach the real entry.
    host::Search search;
    // Counts the rounds, since the checks inside the loop would also pass if it never ran.
    int seen = 0;
    for (bool found = host::find_first(in_t("*.CUT").c_str(), host::search_files, search); found;
         found = host::find_next(search)) {
        // The directory, the separators and the file name all differ here from their form on disk,
        // as in a path a program joins from a delivered name.
        std::string path = scratch.root() + "\\T\\" + search.name;
        host::Stream* stream = host::open_stream(path.c_str(), host::OpenMode::read);
        ASSERT_NE(stream, nullptr) << path;
        char bytes[32] = {};
        // 31 bytes is more than any content expected here; the longest is 12, as in
        // "0000000A.CUT". A longer content would therefore show up as a mismatch.
        std::size_t got = host::read_bytes(stream, bytes, sizeof bytes - 1);
        EXPECT_TRUE(host::close_stream(stream));
        std::string content(bytes, got);  // each file holds its own name as written on disk
        // This entry is reached through the link, or is its copy, so it holds the text of readme
        // and not its own name.
        if (std::string(search.name) == "LINKED.CUT") {
            EXPECT_EQ(content, "readme");
        } else {
            // Contents keep their case on disk, so "Mixed.Cut" is raised to "MIXED.CUT" before
            // comparing. The cast is needed because toupper is undefined for negative char values.
            for (char& c : content) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
            EXPECT_EQ(content, search.name);
        }
        ++seen;
    }
    // The four are 00000001.CUT, 0000000A.CUT, LINKED.CUT and MIXED.CUT.
    EXPECT_EQ(seen, 4);
}

// A running search's entry is reached by the path the program joins from the
// pattern's own text, but only where that text names the searched directory as
// it stands: a path that only looks alike names no entry of the search.
TEST(HostSearchLend, OnlyThePatternsOwnDirectoryReachesTheEntry) {
    struct Case {
        std::string pattern;  // below the root
        std::string other;    // a path that must not reach t/a.cut
    };
    // In each row the search runs in t, yet the other path goes through a component named "*.cut"
    // or "*", which does not exist on disk. Taking the pattern's text loosely as the directory
    // would wrongly lead that path to a.cut.
    const Case cases[] = {
        {"/t/*.cut/", "/t/*.cut/A.CUT"},                          // trailing separator: a search of t
        {"/t" + std::string(5000, '/') + "*.cut", "/t/*/A.CUT"},  // folded into one, however long
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.pattern);
        Scratch scratch;
        scratch.write("t/a.cut", "a");
        host::Search search;
        // The search is left running through the checks below, because the link between a joined
        // path and the search's entry is what they test.
        ASSERT_TRUE(host::find_first((scratch.root() + c.pattern).c_str(), host::search_files, search));
        EXPECT_STREQ(search.name, "A.CUT");
        const std::string other = scratch.root() + c.other;
        EXPECT_EQ(host::entry_status(other.c_str()).kind, host::EntryKind::missing);
        // A wrong match would cost a file here, so the refusal is checked twice: by this result
        // and by the content read back at the end.
        EXPECT_FALSE(host::delete_file(other.c_str()));
        // The entry itself, by the program's joined path.
        const std::string own = scratch.root() + "\\T\\A.CUT";
        // This must come before find_end, while A.CUT is still the entry the running search stands
        // on.
        EXPECT_EQ(host::entry_status(own.c_str()).kind, host::EntryKind::file);
        host::find_end(search);
        EXPECT_EQ(scratch.read("t/a.cut"), "a");
    }
}

TEST(HostSearchRecord, ServesSeveralSearchesInTurn) {
    Scratch scratch;
    // Directory a holds two matches, so a search there is still unfinished after its first name.
    // The different extension in b shows which directory a name came from.
    scratch.write("a/1.cut", "");
    scratch.write("a/2.cut", "");
    scratch.write("b/3.clo", "");
    host::Search search;
    ASSERT_TRUE(host::find_first((scratch.root() + "/a/*.cut").c_str(), host::search_files, search));
    // A new search on a running record ends the old one first.
    ASSERT_TRUE(host::find_first((scratch.root() + "/b/*.*").c_str(), host::search_files, search));
    // Only b holds this name. Getting 1.CUT or 2.CUT would mean the first search had carried on.
    EXPECT_STREQ(search.name, "3.CLO");
    EXPECT_FALSE(host::find_next(search));
    EXPECT_FALSE(host::find_next(search));  // stays ended
    ASSERT_TRUE(host::find_first((scratch.root() + "/a/*.cut").c_str(), host::search_files, search));
    // Ending twice must do no harm, and 2.CUT, not yet delivered, must not come out afterwards.
    host::find_end(search);
    host::find_end(search);
    EXPECT_FALSE(host::find_next(search));
    // A search that matches nothing fails at its first call, even on a record that has served
    // before.
    EXPECT_FALSE(host::find_first((scratch.root() + "/b/*.cut").c_str(), host::search_files, search));
}

TEST(HostSearchRecord, DeletingEachDeliveredFileDeliversEveryOneOnce) {
    Scratch scratch;
    std::vector<std::string> expected;
    // The names run from 00000000.cut to 0000012b.cut. With fixed width and digits sorting before
    // letters, expected is already in sorted order and needs no sort of its own.
    for (int i = 0; i < 300; ++i) {
        char name[16];
        std::snprintf(name, sizeof name, "%08x.cut", i);
        scratch.write(std::string("p/") + name, name);
        // Raised to upper case after the file was written, so the disk keeps the lower-case name
        // and expected holds the form a search delivers.
        for (char* c = name; *c; ++c) *c = static_cast<char>(std::toupper(static_cast<unsigned char>(*c)));
        expected.push_back(name);
    }
    // A file the pattern does not match, to show that the loop deletes nothing beyond what it was
    // handed.
    scratch.write("p/keep.clo", "");
    std::vector<std::string> delivered;
    host::Search search;
    std::string pattern = scratch.root() + "\\P\\*.CUT";
    for (bool found = host::find_first(pattern.c_str(), host::search_files, search); found;
         found = host::find_next(search)) {
        delivered.push_back(search.name);
        // The file goes while the search stands on it, so going on to the next entry must not
        // depend on this one still being there.
        EXPECT_TRUE(host::delete_file((scratch.root() + "\\P\\" + search.name).c_str())) << search.name;
    }
    std::sort(delivered.begin(), delivered.end());
    // Comparing whole lists catches a skipped name as well as one delivered twice.
    EXPECT_EQ(delivered, expected);
    EXPECT_EQ(scratch.tree(), "p/\np/keep.clo 0\n");
}

TEST(HostSearchRecord, NamesDifferingOnlyInCaseAreBothDeliveredAndHandledOnce) {
    // On a host that ignores case the second write below would replace the first, leaving a single
    // entry.
    RAVLO_REQUIRE(ravlo_test::case_sensitive_names(), "names differing only in case are needed");
    Scratch scratch;
    scratch.write("o/dup.cut", "lower");
    scratch.write("o/DUP.CUT", "upper");
    scratch.write("o/p.pnt/1.cut", "in lower");
    scratch.write("o/P.PNT/1.cut", "in upper");

    std::vector<std::string> contents;
    host::Search search;
    for (bool found = host::find_first((scratch.root() + "/o/*.cut").c_str(), host::search_files, search); found;
         found = host::find_next(search)) {
        // Both entries come out under the same name, so the content is what tells them apart.
        EXPECT_STREQ(search.name, "DUP.CUT");
        // The path is the same string in both rounds. It must lead to the entry just delivered, so
        // it is read before find_next moves on; a plain lookup by name could give the same file
        // twice.
        contents.push_back(read_whole(scratch.root() + "/o/" + search.name));
    }
    std::sort(contents.begin(), contents.end());
    EXPECT_EQ(joined(contents), "lower upper ");

    // The same for directories: each point directory's own file is reached.
    contents.clear();
    for (bool found =
             host::find_first((scratch.root() + "/o/*.pnt").c_str(), host::search_files_and_directories, search);
         found; found = host::find_next(search)) {
        EXPECT_STREQ(search.name, "P.PNT");
        // The path goes on below the delivered directory, so the right one of the two must be
        // chosen in the middle of a path and "1.CUT" then found there as 1.cut.
        contents.push_back(read_whole(scratch.root() + "\\o\\" + search.name + "\\1.CUT"));
    }
    std::sort(contents.begin(), contents.end());
    // Two pieces, "in lower" and "in upper", each followed by the space that joined adds.
    EXPECT_EQ(joined(contents), "in lower in upper ");
}

// A directory's kept listing serves only until a search of another directory
// begins, whichever way that search reads its own directory.
TEST(HostSearchRecord, SearchOfAnotherDirectoryEndsTheKeptListing) {
    Scratch scratch;
    scratch.write("a/1.cut", "");
    scratch.make_directory("b/00f00001.pnt");
    const std::string files = scratch.root() + "/a/*.cut";
    // Reads directory a once, which gives the layer a listing it could keep.
    EXPECT_EQ(joined(search_all(files, host::search_files)), "1.CUT ");
    EXPECT_EQ(joined(search_all(scratch.root() + "/b/*.pnt", host::search_files_and_directories)), "00F00001.PNT ");
    // Written straight to disk and not through the host layer, so the layer gets no word of the
    // change.
    scratch.write("a/2.cut", "");  // another program's
    // A listing kept from the first search would still say 1.CUT alone.
    EXPECT_EQ(joined(search_all(files, host::search_files)), "1.CUT 2.CUT ");
}

// A search hands out each entry once while the run removes what it was
// handed, over a directory of several reads' worth of entries: the outbound
// loses its point directories as the scan goes.
TEST(HostSearchStream, EachEntryOnceWhileTheRunRemovesThem) {
    Scratch scratch;
    constexpr int count = 3000;
    for (int i = 0; i < count; ++i) {
        char name[32];
        // The names run from 00010000.pnt to 00010bb7.pnt, and the buffer also holds the "o/" in
        // front.
        std::snprintf(name, sizeof name, "o/0001%04x.pnt", i);
        scratch.make_directory(name);
    }
    host::Search search;
    std::string pattern = scratch.root() + "/o/*.pnt";
    // The set drops repeats while handed counts each delivery. Both must reach 3000: 3000
    // deliveries with 2999 different names would mean one came twice and another was missed.
    std::set<std::string> delivered;
    int handed = 0;
    for (bool found = host::find_first(pattern.c_str(), host::search_files_and_directories, search); found;
         found = host::find_next(search)) {
        ++handed;
        delivered.insert(search.name);
        // Fatal, because a directory that stays behind would undo the condition under test, a
        // listing that shrinks while it is read.
        ASSERT_TRUE(host::remove_directory((scratch.root() + "/o/" + search.name).c_str())) << search.name;
    }
    EXPECT_EQ(handed, count);
    EXPECT_EQ(delivered.size(), static_cast<std::size_t>(count));
}

}  // namespace

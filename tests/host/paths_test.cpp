// Lookup without regard to letter case, lower-case creation, deletion and
// removal, and the layer's name index staying true to the run's own changes.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <string>
#include <vector>

#include "host/host.h"
#include "support/host_support.h"
#include "support/scratch.h"

namespace {

using ravlo_test::read_whole;
using ravlo_test::Scratch;
using ravlo_test::tree_of;

// The cast to unsigned char is needed because std::toupper is undefined for a negative char other
// than EOF. The text is taken by value, so a caller's string stays as it was, and upper, lower and
// inverted share one signature so that the spellings table can hold them.
std::string upper(std::string text) {
    for (char& c : text) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    return text;
}
std::string lower(std::string text) {
    for (char& c : text) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    return text;
}
// Swaps the case of each letter, so a name with letters differs from its disk form at every one of
// them: "00f00123.Pnt" becomes "00F00123.pNT". Digits and dots pass through std::toupper
// unchanged.
std::string inverted(std::string text) {
    for (char& c : text) {
        unsigned char u = static_cast<unsigned char>(c);
        c = static_cast<char>(std::isupper(u) ? std::tolower(u) : std::toupper(u));
    }
    return text;
}
// Changes '/' and nothing else, so backslashes already in the text stay, and a call with '/'
// returns the text as it came. Test paths can therefore be written once with '/' and turned
// afterwards.
std::string with_separator(std::string text, char separator) {
    for (char& c : text) {
        if (c == '/') c = separator;
    }
    return text;
}

// True when the open, the write and the close all succeeded. False does not tell which of them
// failed, so the tests that expect a refusal also compare the tree or the file's content to show
// that nothing was left behind or overwritten.
bool create_with(const std::string& path, host::OpenMode mode, const std::string& bytes) {
    host::Stream* stream = host::open_stream(path.c_str(), mode);
    if (!stream) return false;
    bool ok = host::write_at(stream, host::at_position, bytes.data(), bytes.size());
    // The close stands first in the condition: with ok in front, a failed write would skip it and
    // leave the stream open.
    return host::close_stream(stream) && ok;
}

// Turns the kind into a word so that a failed expectation prints "missing" rather than a number.
// The switch has no default, which lets a compiler that warns about unhandled enumerators point
// here when EntryKind grows; "?" is left for a value outside the enumeration.
const char* kind_name(host::EntryKind kind) {
    switch (kind) {
        case host::EntryKind::missing:
            return "missing";
        case host::EntryKind::file:
            return "file";
        case host::EntryKind::directory:
            return "directory";
        case host::EntryKind::other:
            return "other";
        case host::EntryKind::failed:
            return "failed";
    }
    return "?";
}
// Puts the question to the layer anew on each call. The tests ask for the same path before and
// after a change, so an answer remembered from before the change shows up as a wrong kind.
std::string kind_of(const std::string& path) { return kind_name(host::entry_status(path.c_str()).kind); }

// Trees as they lie on disk: the outbound, a point directory, a point packet.
struct Tree {
    const char* name;
    // Relative to the scratch root and two levels deep, so letter case has to be resolved in
    // directories above the point directory too.
    const char* outbound;
    const char* point_directory;
    // The stem holds the hexadecimal letter a, so that respelling changes the stem as well as the
    // extension; digits alone would read the same in each spelling.
    const char* packet;
    const char* created_boss;  // the boss packet as the layer must create it
};
// The created boss packet is lower case in all three rows, the upper-case tree included: a new
// name does not copy the style of its surroundings.
const Tree trees[] = {
    {"lower", "lower/out", "00f00123.pnt", "0000000a.cut", "00f00123.cut"},
    {"upper", "UPPER/OUT", "00F00123.PNT", "0000000A.CUT", "00f00123.cut"},
    {"mixed", "Mixed/Out", "00f00123.Pnt", "0000000a.Cut", "00f00123.cut"},
};

// One way a program might write a path that lies on disk in some other case. It is applied to the
// part below the scratch root; the root itself is passed on as it is.
struct Spelling {
    const char* name;
    std::string (*spell)(std::string);
};
// The identity, so that the unchanged spelling is a table row like the others and the loops need
// no special case.
std::string as_on_disk(std::string text) { return text; }
const Spelling spellings[] = {{"as on disk", as_on_disk}, {"upper", upper}, {"lower", lower}, {"inverted", inverted}};

// Three trees, four spellings and two separators give 24 rounds, each in a scratch directory of
// its own, because a round ends by deleting what it looked up. Within a round the order matters:
// lookups first, then refused calls, then the deletions that empty the point directory.
TEST(HostLookup, FindsDeletesAndRemovesInEveryCase) {
    for (const Tree& tree : trees) {
        for (const Spelling& spelling : spellings) {
            for (char separator : {'/', '\\'}) {
                SCOPED_TRACE(std::string(tree.name) + " tree, " + spelling.name + " path, separator " + separator);
                Scratch scratch;
                const std::string disk_directory = std::string(tree.outbound) + "/" + tree.point_directory;
                const std::string disk_packet = disk_directory + "/" + tree.packet;
                scratch.write(disk_packet, "content");
                // Keeps the point directory occupied after the packet is gone, so that its removal
                // can be seen to fail once more before the last file is deleted.
                scratch.write(disk_directory + "/keep.clo", "");
                // Builds a path as the program would pass it. For the mixed tree, inverted, with a
                // backslash, "Mixed/Out/00f00123.Pnt" becomes the root followed by
                // "\mIXED\oUT\00F00123.pNT".
                auto program = [&](const std::string& relative) {
                    return scratch.root() + separator + with_separator(spelling.spell(relative), separator);
                };
                const std::string outbound = program(tree.outbound);
                const std::string directory = program(disk_directory);
                const std::string packet = program(disk_packet);
                const std::string absent = program(disk_directory + "/00000002.cut");

                EXPECT_EQ(kind_of(outbound), "directory");
                EXPECT_EQ(kind_of(directory), "directory");
                EXPECT_EQ(kind_of(packet), "file");
                EXPECT_EQ(host::entry_status(packet.c_str()).size, 7);
                EXPECT_EQ(kind_of(absent), "missing");
                // A path that goes on below a name that does not exist is plainly missing, not a
                // failed lookup; the next line asks the same with a missing directory in the
                // middle.
                EXPECT_EQ(kind_of(program(disk_directory + "/00000002.cut/x")), "missing");
                EXPECT_EQ(kind_of(program(std::string(tree.outbound) + "/nothing/00000001.cut")), "missing");
                EXPECT_EQ(read_whole(packet), "content");
                EXPECT_EQ(read_whole(absent), "<not opened>");
                // Update mode must not create the file it fails to find; a file made here would
                // also keep the directory from being removed below.
                EXPECT_EQ(host::open_stream(absent.c_str(), host::OpenMode::update), nullptr);
                EXPECT_FALSE(host::delete_file(absent.c_str()));

                // Neither call takes the other's kind of entry, nor a full directory.
                EXPECT_FALSE(host::remove_directory(directory.c_str()));
                EXPECT_FALSE(host::delete_file(directory.c_str()));
                EXPECT_FALSE(host::remove_directory(packet.c_str()));
                // Checked by the disk name: the refused remove_directory on the packet must not
                // have deleted it.
                EXPECT_TRUE(scratch.exists(disk_packet));

                EXPECT_TRUE(host::delete_file(packet.c_str()));
                EXPECT_FALSE(scratch.exists(disk_packet));
                // The path resolved to a file a moment ago, so a layer that kept that result would
                // still say "file" here.
                EXPECT_EQ(kind_of(packet), "missing");
                EXPECT_FALSE(host::delete_file(packet.c_str()));
                EXPECT_FALSE(host::remove_directory(directory.c_str()));  // keep.clo is still there
                // The name is written KEEP.clo while the disk has keep.clo, so even the "as on
                // disk" spelling has to match across letter case here.
                EXPECT_TRUE(host::delete_file(program(disk_directory + "/KEEP.clo").c_str()));
                EXPECT_TRUE(host::remove_directory(directory.c_str()));
                EXPECT_FALSE(scratch.exists(disk_directory));
                EXPECT_EQ(kind_of(directory), "missing");
                // The packet's path is asked again now that its parent is gone too: it must fail
                // at the directory, whatever was resolved through it earlier.
                EXPECT_EQ(kind_of(packet), "missing");
                EXPECT_FALSE(host::remove_directory(directory.c_str()));
                // Only the outbound and its parent may remain. For the lower tree the part before
                // the first '/' is "lower", which gives "lower/" and "lower/out/", one per line.
                EXPECT_EQ(scratch.tree(), std::string(tree.outbound).substr(0, std::string(tree.outbound).find('/')) +
                                              "/\n" + tree.outbound + "/\n");
            }
        }
    }
}

// Creation has two halves: existing directories are found in whatever case they have, and the new
// last name is put in lower case, but only after no name in another case was found.
TEST(HostLookup, CreatesLowerCaseNamesOnlyWhereNoCaseExists) {
    for (const Tree& tree : trees) {
        for (const Spelling& spelling : spellings) {
            SCOPED_TRACE(std::string(tree.name) + " tree, " + spelling.name + " path");
            Scratch scratch;
            scratch.write(std::string(tree.outbound) + "/" + tree.point_directory + "/" + tree.packet, "p");
            auto program = [&](const std::string& relative) {
                return scratch.root() + "\\" + with_separator(spelling.spell(relative), '\\');
            };
            const std::string boss = std::string(tree.outbound) + "/00F00123.CUT";
            ASSERT_TRUE(create_with(program(boss), host::OpenMode::create_new, "boss"));
            // The directory part keeps its case on disk and the last name alone is lowered: in the
            // upper tree this is "UPPER/OUT/00f00123.cut".
            const std::string created = std::string(tree.outbound) + "/" + tree.created_boss;
            EXPECT_EQ(scratch.read(created), "boss");
            // Now it exists: a second creation in any case is refused and leaves it alone.
            for (const std::string& again : {boss, upper(boss), lower(boss), inverted(boss)}) {
                // Each name goes through the round's own spelling as well, so some of the four
                // coincide; in the inverted round, inverted(boss) comes back as boss itself.
                EXPECT_FALSE(create_with(program(again), host::OpenMode::create_new, "again")) << again;
            }
            EXPECT_EQ(scratch.read(created), "boss");

            const std::string log = std::string(tree.outbound) + "/RAVLO.LOG";
            ASSERT_TRUE(create_with(program(log), host::OpenMode::append_log, "one\n"));
            // The first append made the log in lower case; this one and the next must find that
            // file through other spellings instead of starting a second log.
            ASSERT_TRUE(create_with(program(upper(log)), host::OpenMode::append_log, "two\n"));
            ASSERT_TRUE(create_with(program(inverted(log)), host::OpenMode::append_log, "three\n"));
            EXPECT_EQ(scratch.read(std::string(tree.outbound) + "/ravlo.log"), "one\ntwo\nthree\n");

            const std::string outbound = tree.outbound;
            const std::string point_directory = outbound + "/" + tree.point_directory;
            // The whole tree is compared, so a twin in another case would show. The sizes are 1
            // for "p", 4 for "boss" and 14 for the three log lines, 4 + 4 + 6.
            EXPECT_EQ(scratch.tree(), tree_of({outbound.substr(0, outbound.find('/')) + "/", outbound + "/",
                                               point_directory + "/", point_directory + "/" + tree.packet + " 1",
                                               created + " 4", outbound + "/ravlo.log 14"}));
        }
    }
}

// The names on disk are mixed case, so neither an all-lower nor an all-upper guess finds them.
// Create_new has to refuse such a name, while append_log and update have to open it and leave its
// spelling alone.
TEST(HostLookup, ExistingNameInAnotherCaseIsUsedNotDoubled) {
    Scratch scratch;
    scratch.write("o/Boss.Cut", "old");
    scratch.write("o/Activity.Log", "old\n");
    for (const char* name : {"BOSS.CUT", "boss.cut", "Boss.Cut", "bOSS.cUT"}) {
        EXPECT_FALSE(create_with(scratch.root() + "/o/" + name, host::OpenMode::create_new, "new")) << name;
    }
    ASSERT_TRUE(create_with(scratch.root() + "/O/ACTIVITY.LOG", host::OpenMode::append_log, "new\n"));
    host::Stream* update = host::open_stream((scratch.root() + "\\O\\BOSS.CUT").c_str(), host::OpenMode::update);
    ASSERT_NE(update, nullptr);
    // The write below goes to the stream's current position, so the seek must come first for "+"
    // to land after "old".
    ASSERT_TRUE(host::seek(update, 0, host::SeekFrom::end));
    ASSERT_TRUE(host::write_at(update, host::at_position, "+", 1));
    ASSERT_TRUE(host::close_stream(update));
    EXPECT_EQ(scratch.tree(), "o/\no/Activity.Log 8\no/Boss.Cut 4\n");
    EXPECT_EQ(scratch.read("o/Activity.Log"), "old\nnew\n");
    EXPECT_EQ(scratch.read("o/Boss.Cut"), "old+");
}

// Both creating modes are tried, since neither may make the directories a path lacks. The missing
// part is the file's own parent in the first path and the outermost directory in the second, where
// an "o" does exist but not below it. The third puts a drive in front of a full path, which names
// no directory.
TEST(HostLookup, NoCreationBelowAMissingDirectory) {
    Scratch scratch;
    scratch.make_directory("o");
    for (host::OpenMode mode : {host::OpenMode::create_new, host::OpenMode::append_log}) {
        EXPECT_FALSE(create_with(scratch.root() + "/o/missing/NEW.CUT", mode, "x"));
        EXPECT_FALSE(create_with(scratch.root() + "/missing/o/NEW.CUT", mode, "x"));
        EXPECT_FALSE(create_with("C:\\" + scratch.root() + "/o/NEW.CUT", mode, "x"));
    }
    EXPECT_EQ(scratch.tree(), "o/\n");
}

// One file under two names, through a link or in another letter case, is one
// file; two files with the same bytes are two.
TEST(HostLookup, SameFileThroughLinksAndCase) {
    Scratch scratch;
    scratch.write("o/boss.cut", "mail");
    scratch.write("o/other.cut", "mail");
    scratch.make_directory("o/p.pnt");
    ASSERT_TRUE(ravlo_test::make_hard_link(scratch.path("o/boss.cut"), scratch.path("o/p.pnt/hard.cut")));
    // Windows test hosts make no symbolic links: those cases are left out there.
    const bool symbolic = ravlo_test::make_symlink("../boss.cut", scratch.path("o/p.pnt/soft.cut")) &&
                          ravlo_test::make_symlink("p.pnt", scratch.path("o/linked.pnt"));
    // Failing to make the links is accepted only where paths have drive letters; elsewhere it
    // fails the test, so the symbolic cases cannot drop out unnoticed.
    ASSERT_TRUE(symbolic || ravlo_test::drive_letter_paths());
    // In the first row soft.cut leads through "../boss.cut" to o/boss.cut. In the fourth,
    // linked.pnt leads to p.pnt, whose hard.cut is a second name of that same file. The last three
    // rows fix the rule for absent files: a missing name is the same file as nothing, not even as
    // itself.
    const struct {
        const char* path;
        const char* other;
        bool same;
        bool needs_symbolic;
    } cases[] = {
        {"o/P.PNT/SOFT.CUT", "O/BOSS.CUT", true, true}, {"o/p.pnt/hard.cut", "o/boss.cut", true, false},
        {"o\\boss.cut", "O/Boss.Cut", true, false},     {"o/linked.pnt/hard.cut", "o/p.pnt/soft.cut", true, true},
        {"o/other.cut", "o/boss.cut", false, false},    {"o/missing.cut", "o/boss.cut", false, false},
        {"o/boss.cut", "o/missing.cut", false, false},  {"o/missing.cut", "o/missing.cut", false, false},
    };
    for (const auto& c : cases) {
        if (c.needs_symbolic && !symbolic) continue;
        EXPECT_EQ(host::same_file((scratch.root() + "/" + c.path).c_str(), (scratch.root() + "/" + c.other).c_str()),
                  c.same)
            << c.path << " and " << c.other;
    }
}

TEST(HostLookup, PathForms) {
    Scratch scratch;
    scratch.write("Out/00F00123.PNT/1.cut", "12345");
    const std::string root = scratch.root();
    // The rows share one scratch directory and run in order, so the rows with a trailing separator
    // come after the file has been resolved; keep them there. The names cut short, such as
    // "00F00123.PN" and "1.CU", check that a name matches as a whole and not by its beginning.
    const std::vector<std::pair<std::string, std::string>> cases = {
        {root + "/out/00f00123.pnt/1.CUT", "file"},
        {root + "\\OUT\\00F00123.PNT\\1.CUT", "file"},
        {root + "\\\\OUT//00F00123.PNT\\/1.CUT", "file"},
        {root + "/out/./00f00123.pnt/../00F00123.PNT/1.cut", "file"},
        // A trailing separator names a directory, also right after the file was seen.
        {root + "/out/00f00123.pnt/1.CUT/", "missing"},
        {root + "\\OUT\\00F00123.PNT\\1.CUT\\", "missing"},
        {root + "/OUT/", "directory"},
        {root + "\\OUT\\", "directory"},
        {root + "/OUT/00F00123.PNT\\", "directory"},
        {root + "/OUT/00F00123", "missing"},
        {root + "/OUT/00F00123.PN", "missing"},
        {root + "/OUT/00F00123.PNT/1.CU", "missing"},
        {"C:" + root + "/OUT", "missing"},
        {"C:\\OUT", "missing"},
        {"", "missing"},
    };
    for (const auto& c : cases) EXPECT_EQ(kind_of(c.first), c.second) << c.first;
}

TEST(HostLookup, EntryKindsAndOpeningOnlyRegularFiles) {
    Scratch scratch;
    scratch.write("o/target.cut", "target");
    scratch.make_directory("o/dir.pnt");
    RAVLO_REQUIRE(ravlo_test::make_fifo(scratch.path("o/fifo.cut")) &&
                      ravlo_test::make_symlink("target.cut", scratch.path("o/link.cut")) &&
                      ravlo_test::make_symlink("dir.pnt", scratch.path("o/linkdir.pnt")) &&
                      ravlo_test::make_symlink("gone.cut", scratch.path("o/dangling.cut")),
                  "FIFOs and symbolic links are needed");
    const std::string o = scratch.root() + "/O/";

    EXPECT_EQ(kind_of(o + "TARGET.CUT"), "file");
    EXPECT_EQ(kind_of(o + "LINK.CUT"), "file");
    // The size is that of the file behind the link, 6 for "target"; the link's own text,
    // "target.cut", is 10 characters long.
    EXPECT_EQ(host::entry_status((o + "LINK.CUT").c_str()).size, 6);
    EXPECT_EQ(kind_of(o + "DIR.PNT"), "directory");
    EXPECT_EQ(kind_of(o + "LINKDIR.PNT"), "directory");
    EXPECT_EQ(kind_of(o + "FIFO.CUT"), "other");
    // The name is present in the directory, but its target is not, and the status follows the
    // link.
    EXPECT_EQ(kind_of(o + "DANGLING.CUT"), "missing");

    EXPECT_EQ(read_whole(o + "LINK.CUT"), "target");
    // Opening a FIFO must neither block nor succeed; nor does anything open a directory.
    for (host::OpenMode mode :
         {host::OpenMode::read, host::OpenMode::update, host::OpenMode::append_log, host::OpenMode::create_new}) {
        // Sixteen opens, four modes by four names. DANGLING.CUT is the subtle one: its status is
        // missing, yet the creating modes must refuse it, because the name is taken and creating
        // through it would make gone.cut.
        for (const char* name : {"FIFO.CUT", "DIR.PNT", "LINKDIR.PNT", "DANGLING.CUT"}) {
            host::Stream* stream = host::open_stream((o + name).c_str(), mode);
            EXPECT_EQ(stream, nullptr) << name << " mode " << static_cast<int>(mode);
            // Reached only when the expectation above has failed; it keeps that failure from
            // leaving a stream open for the rest of the loop.
            if (stream) host::close_stream(stream);
        }
    }
    // The dangling link's target was not created through it.
    EXPECT_FALSE(scratch.exists("o/gone.cut"));
    // A link to a directory is not a directory to be removed, and the empty directory behind it
    // must survive the attempt.
    EXPECT_FALSE(host::remove_directory((o + "LINKDIR.PNT").c_str()));
    EXPECT_TRUE(scratch.exists("o/dir.pnt"));
}

// Once a probe misses, the directory is read into an index; the run's own
// creations and deletions there must still be seen.
TEST(HostLookupIndex, SeesTheRunsOwnCreationsAndDeletions) {
    Scratch scratch;
    scratch.write("o/Mixed.Dat", "m");
    scratch.write("o/SubDir/inner.txt", "i");
    scratch.make_directory("o/Empty");
    const std::string o = scratch.root() + "\\O\\";

    EXPECT_EQ(kind_of(o + "MIXED.DAT"), "file");  // found through the index
    // A miss just before the creation of the same name: the creation has to correct whatever the
    // layer recorded about the directory, or the lookups below would still miss.
    EXPECT_EQ(kind_of(o + "NEW.CUT"), "missing");
    ASSERT_TRUE(create_with(o + "NEW.CUT", host::OpenMode::create_new, "new"));
    EXPECT_EQ(scratch.read("o/new.cut"), "new");
    for (const char* name : {"NEW.CUT", "new.cut", "New.Cut"}) {
        EXPECT_EQ(kind_of(o + name), "file") << name;
        EXPECT_EQ(host::entry_status((o + name).c_str()).size, 3) << name;
        EXPECT_FALSE(create_with(o + name, host::OpenMode::create_new, "x")) << name;
    }
    ASSERT_TRUE(create_with(o + "RAVLO.LOG", host::OpenMode::append_log, "a"));
    ASSERT_TRUE(create_with(o + "Ravlo.Log", host::OpenMode::append_log, "b"));
    EXPECT_EQ(scratch.read("o/ravlo.log"), "ab");

    EXPECT_TRUE(host::delete_file((o + "new.CUT").c_str()));
    EXPECT_EQ(kind_of(o + "NEW.CUT"), "missing");
    EXPECT_FALSE(host::delete_file((o + "NEW.CUT").c_str()));
    // The name goes through a second life: created, deleted, then created again from another
    // spelling, and again as new.cut.
    ASSERT_TRUE(create_with(o + "New.Cut", host::OpenMode::create_new, "again"));
    EXPECT_EQ(scratch.read("o/new.cut"), "again");

    EXPECT_TRUE(host::delete_file((o + "MIXED.DAT").c_str()));
    EXPECT_EQ(kind_of(o + "mixed.dat"), "missing");
    // With Mixed.Dat deleted its old spelling must be forgotten as well: the new file is
    // mixed.dat, 9 bytes for "lower now", as the final tree shows.
    ASSERT_TRUE(create_with(o + "MIXED.DAT", host::OpenMode::append_log, "lower now"));

    // A removed directory and everything once resolved below it are gone.
    EXPECT_EQ(kind_of(o + "EMPTY\\X.CUT"), "missing");
    EXPECT_TRUE(host::remove_directory((o + "EMPTY").c_str()));
    EXPECT_EQ(kind_of(o + "EMPTY"), "missing");
    // Empty was resolved by the lookup before its removal; using that stale result would look for
    // a place in a directory that no longer exists.
    EXPECT_FALSE(create_with(o + "EMPTY\\X.CUT", host::OpenMode::create_new, "x"));
    EXPECT_FALSE(create_with(o + "EMPTY\\X.CUT", host::OpenMode::append_log, "x"));
    EXPECT_EQ(kind_of(o + "SUBDIR\\INNER.TXT"), "file");
    EXPECT_TRUE(host::delete_file((o + "SUBDIR\\INNER.TXT").c_str()));
    EXPECT_EQ(kind_of(o + "SUBDIR\\INNER.TXT"), "missing");
    EXPECT_TRUE(host::remove_directory((o + "subdir").c_str()));
    // The file and then its directory were deleted, each after being looked up, so neither the
    // remembered file nor the remembered parent may answer now.
    EXPECT_EQ(kind_of(o + "SUBDIR\\INNER.TXT"), "missing");

    EXPECT_EQ(scratch.tree(), "o/\no/mixed.dat 9\no/new.cut 5\no/ravlo.log 2\n");
}

// Two names that differ only in case share one place in a lookup without case. Deleting one must
// leave the other to be found, so forgetting the shared name altogether would be wrong.
TEST(HostLookupIndex, NamesDifferingOnlyInCaseSurviveTheDeletionOfOne) {
    RAVLO_REQUIRE(ravlo_test::case_sensitive_names(), "names differing only in case are needed");
    Scratch scratch;
    scratch.write("o/x.cut", "lower");
    scratch.write("o/X.CUT", "upper");
    scratch.write("o/Other.Dat", "");
    const std::string o = scratch.root() + "/o/";
    EXPECT_EQ(kind_of(o + "OTHER.DAT"), "file");  // the index now exists

    ASSERT_TRUE(host::delete_file((o + "X.cut").c_str()));
    // "X.cut" matches neither file exactly, and which of the two is deleted is left open, so the
    // expected tree is taken from the survivor. Both contents are 5 bytes long, so the size is 5
    // either way.
    std::string left = scratch.exists("o/x.cut") ? "o/x.cut 5\n" : "o/X.CUT 5\n";
    EXPECT_EQ(scratch.tree(), "o/\no/Other.Dat 0\n" + left);
    for (const char* name : {"x.cut", "X.CUT", "X.cut"}) EXPECT_EQ(kind_of(o + name), "file") << name;
    // The survivor still occupies the name in every case, so a creation must be refused.
    EXPECT_FALSE(create_with(o + "x.cut", host::OpenMode::create_new, "x"));

    ASSERT_TRUE(host::delete_file((o + "x.CUT").c_str()));
    EXPECT_EQ(kind_of(o + "x.cut"), "missing");
    EXPECT_EQ(scratch.tree(), "o/\no/Other.Dat 0\n");
}

// The search stays open across the deletion, the lookups and the new creation. It reports the name
// in upper case, POINT.CUT for Point.Cut on disk, so paths built from it depend on lookup without
// case, and what the search has read must not bring the deleted entry back.
TEST(HostLookupIndex, AnEntryDeletedUnderARunningSearchIsGone) {
    Scratch scratch;
    scratch.write("p/Point.Cut", "point");
    scratch.write("p/Other.Dat", "");
    const std::string p = scratch.root() + "\\P\\";
    host::Search search;
    ASSERT_TRUE(host::find_first((p + "*.CUT").c_str(), host::search_files, search));
    ASSERT_STREQ(search.name, "POINT.CUT");
    EXPECT_EQ(kind_of(p + search.name), "file");
    ASSERT_TRUE(host::delete_file((p + search.name).c_str()));
    EXPECT_EQ(kind_of(p + search.name), "missing");
    EXPECT_EQ(read_whole(p + search.name), "<not opened>");
    EXPECT_FALSE(host::delete_file((p + search.name).c_str()));
    // The freed name can be used again while the search is still open, and the new file is
    // point.cut in lower case, not the old Point.Cut.
    EXPECT_TRUE(create_with(p + search.name, host::OpenMode::create_new, "new"));
    EXPECT_EQ(kind_of(p + search.name), "file");
    host::find_end(search);
    EXPECT_EQ(scratch.tree(), "p/\np/Other.Dat 0\np/point.cut 3\n");

    // The same for a directory removed while the search that found it runs.
    scratch.make_directory("q/Sub.Pnt");
    ASSERT_TRUE(host::find_first((scratch.root() + "/q/*.PNT").c_str(), host::search_files_and_directories, search));
    const std::string sub = scratch.root() + "/q/" + search.name;
    ASSERT_TRUE(host::remove_directory(sub.c_str()));
    EXPECT_EQ(kind_of(sub), "missing");
    EXPECT_FALSE(create_with(sub + "/X.CUT", host::OpenMode::append_log, "x"));
    // Once the directory is gone its name is free for a file. The path ends in the upper-case name
    // the search returned, and the file appears as sub.pnt.
    EXPECT_TRUE(create_with(sub, host::OpenMode::append_log, "now a file"));
    host::find_end(search);
    EXPECT_EQ(scratch.read("q/sub.pnt"), "now a file");
}

}  // namespace

namespace {

// A drive letter and its root are directories, and a device name is never
// opened or created, whatever its case or extension: on Windows only.
TEST(HostLookupWindows, DriveRootsAndDeviceNames) {
    RAVLO_REQUIRE(ravlo_test::drive_letter_paths(), "drive letters and device names are Windows's");
    Scratch scratch;
    const std::string drive = scratch.root().substr(0, 2);
    // The rest of the test builds on the first two characters being a drive such as "C:", so it
    // stops here if they are not.
    ASSERT_EQ(drive[1], ':') << scratch.root();
    for (const std::string& root : {drive + "/", drive + "\\", drive + "//"}) {
        EXPECT_EQ(kind_of(root), "directory") << root;
    }
    scratch.write("o/file.cut", "x");
    const std::string o = scratch.root() + "/O/";
    EXPECT_EQ(kind_of(o + "FILE.CUT"), "file");
    EXPECT_EQ(kind_of(o + "FILE.CUT/"), "missing");
    EXPECT_EQ(kind_of(o + "FILE.CUT\\"), "missing");
    const std::vector<host::OpenMode> modes = {host::OpenMode::read, host::OpenMode::update, host::OpenMode::append_log,
                                               host::OpenMode::create_new};
    // Bare names, names with an extension and different cases: Windows treats each as a device,
    // even where the extension makes it look like a packet or a point directory. Opening NUL would
    // otherwise succeed and swallow the written bytes, and create_with would return true with no
    // file made.
    for (const char* name : {"NUL", "nul.cut", "Con", "COM1.PNT", "aux.log", "lpt9"}) {
        EXPECT_EQ(kind_of(o + name), "other") << name;
        for (host::OpenMode mode : modes) {
            EXPECT_FALSE(create_with(o + name, mode, "x")) << name;
        }
    }
    EXPECT_EQ(scratch.tree(), "o/\no/file.cut 1\n");
}

}  // namespace

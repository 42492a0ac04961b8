// The configuration reader: Address, Outbound and Password statements, read
// in-process into the tables, and its table limits seen from a whole run.
#include <gtest/gtest.h>

#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "ravlo.h"
#include "support/packets.h"
#include "support/scratch.h"

using namespace ravlo_test;

namespace {

// Expected content of one outbound row as the table stores it, not as the statement writes it. The
// first Outbound statement is expected with zone 0 whatever number follows its path, and a later
// zone is reduced to 16 bits, so 65538 is written here as 2.
struct OutboundRow {
    std::string path;
    int zone;
};

// Expected content of one password row, again in stored form: numbers keep their low 16 bits with
// sign, and the password is cut to eight characters. For example 123456789012 becomes 6676,
// because 123456782336 is the multiple of 65536 just below it.
struct PasswordRow {
    int zone;
    int net;
    int node;
    std::string password;
};

// One configuration text with the state it must leave behind. The default zone is 0 when no
// Address statement gives a non-zero one. The outbound count covers statements without a path too,
// so it can exceed the number of rows that hold a path.
struct ReaderCase {
    const char* name;
    std::string text;
    int default_zone;
    int outbound_count;
    std::vector<OutboundRow> outbounds;  // rows from 0 on; every later row keeps its start values
    std::vector<PasswordRow> passwords;  // the same
};

// GoogleTest finds this operator by the argument's namespace and uses it to print a parameter;
// without it a failing case would be shown as a dump of raw bytes.
std::ostream& operator<<(std::ostream& out, const ReaderCase& c) { return out << c.name; }

std::string text_of(const char* buffer, std::size_t size) {
    // The search is bounded by the buffer size, so a field filled to its last byte without a
    // terminator is reported as a failure instead of being read past its end.
    const void* end = std::memchr(buffer, '\0', size);
    EXPECT_NE(end, nullptr) << "text buffer not terminated";
    // Without a terminator the whole buffer is returned, so the caller's comparison still runs and
    // shows what the field holds.
    return end ? std::string(buffer, static_cast<const char*>(end)) : std::string(buffer, size);
}

// Reads `text` as the configuration file, from start values, as a run does.
std::int16_t read_config_text(const std::string& text) {
    Scratch node;
    node.write("SQUISH.CFG", text);
    // The tables and the default zone are globals shared by the in-process tests. Resetting them
    // before each read keeps rows of an earlier case from showing up as results of this one;
    // expect_tables relies on it when it checks that unused rows hold their start values.
    init_globals();
    host::Stream* config = host::open_stream(node.path("SQUISH.CFG").c_str(), host::OpenMode::read);
    EXPECT_NE(config, nullptr);
    // GoogleTest's ASSERT macros return without a value and so cannot be used in a function that
    // returns one. The failure is recorded by EXPECT, and -1 leaves early because no case expects
    // it as a count.
    if (!config) return -1;
    // The returned count is that of the Outbound statements alone. Passwords, own nodes and the
    // default zone are delivered through the globals, which the callers inspect after the stream
    // is closed.
    std::int16_t count = read_configuration(config);
    host::close_stream(config);
    return count;
}

// Compares the default zone, the count and the full length of both tables with the case. Going on
// to table_rows, and not only to the rows listed, also catches a statement that wrote a row it
// should have left alone.
void expect_tables(const ReaderCase& c, std::int16_t count) {
    EXPECT_EQ(default_zone, c.default_zone);
    EXPECT_EQ(count, c.outbound_count);
    for (int row = 0; row < table_rows; ++row) {
        SCOPED_TRACE("outbound row " + std::to_string(row));
        // Rows beyond the listed ones are expected to be empty with zone 0. A case with two
        // outbounds therefore checks rows 0 and 1 against its list and row 2 onwards against the
        // start values.
        OutboundRow want = row < static_cast<int>(c.outbounds.size()) ? c.outbounds[row] : OutboundRow{"", 0};
        EXPECT_EQ(text_of(outbound_table[row].path, sizeof outbound_table[row].path), want.path);
        EXPECT_EQ(outbound_table[row].zone, want.zone);
    }
    for (int row = 0; row < table_rows; ++row) {
        SCOPED_TRACE("password row " + std::to_string(row));
        PasswordRow want = row < static_cast<int>(c.passwords.size()) ? c.passwords[row] : PasswordRow{0, 0, 0, ""};
        const PasswordEntry& got = password_table[row];
        EXPECT_EQ(got.zone, want.zone);
        EXPECT_EQ(got.net, want.net);
        EXPECT_EQ(got.node, want.node);
        EXPECT_EQ(text_of(got.password, sizeof got.password), want.password);
    }
}

// A long line is read in pieces of 254 characters, and the next piece is treated like a new line.
// Text put after this filler therefore stands where a keyword counts, while 253 or 255 characters
// in front of it do not work. Some cases build the same length with blanks: "Password 1:2/3 first"
// has 20 characters and is followed by 234. It must be defined above the case tables, since
// objects of one source file are initialised in order.
const std::string filler_254(254, 'x');
// The longest outbound path that is accepted: one slash and 78 letters make 79 characters. The
// limit cases add a single character to it to reach 80, which stops the run.
const std::string path_79 = "/" + std::string(78, 'p');

class ReaderTable : public testing::TestWithParam<ReaderCase> {};

// Runs in the test's own process. The text is read while the arguments are evaluated, so the
// tables are filled before expect_tables looks at them.
TEST_P(ReaderTable, FillsTablesAsWritten) {
    const ReaderCase& c = GetParam();
    expect_tables(c, read_config_text(c.text));
}

// Numbers in these cases are stored as signed 16-bit values. 65538 is 65536 + 2 and gives 2, 32768
// gives -32768, and -32769 gives 32767. The long row of nines is one less than a power of ten that
// 65536 divides, which leaves -1. 18446744073709551618 is two more than the 64th power of two and
// gives 2. The names become test names, so they must be unique and hold only letters and digits.
const ReaderCase reader_cases[] = {
    {"KeywordsOnlyInTheirOwnCaseAndAtTheLineStart",
     "address 2\nADDRESS 3\n Address 4\n\tAddress 5\n"
     "outbound /a\nOUTBOUND /b\n Outbound /c\n\tOutbound /d\n"
     "password 1:2/3 pw\nPASSWORD 1:2/3 pw\n Password 1:2/3 pw\n; Address 6\n",
     0,
     0,
     {},
     {}},
    {"KeywordWithLettersAttachedCountsAndTheWholeWordIsSkipped",
     "OutboundXYZ /main 5\nOutbound/var/out /second 4\nAddressABC 3:1/1\n"
     "PasswordsAre 1:2/3 secret\nOutbound" +
         std::string(100, 'L') + " /third 7\n",
     3,
     3,
     {{"/main", 0}, {"/second", 4}, {"/third", 7}},
     {{1, 2, 3, "secret"}}},
    {"AddressWordSwallowsAnAttachedAddress", "Address2:240/291\nAddress 4:1/1\n", 4, 0, {}, {}},
    {"AddressFirstNonZeroZoneWins",
     "Address 0:1/1\nAddress fido\nAddress\nAddress :5\nAddress 2:240/291\nAddress 3:1/1\n",
     2,
     0,
     {},
     {}},
    {"AddressAfterTheOutboundsStillSetsTheZone",
     "Outbound /main\nOutbound /two 3\nAddress 2:240/291\nAddress 4:1/1\n",
     2,
     2,
     {{"/main", 0}, {"/two", 3}},
     {}},
    {"AddressZoneThatWrapsToZeroIsPassedOver", "Address 65536:1/1\nAddress -0\nAddress 65538:1/1\n", 2, 0, {}, {}},
    {"AddressNegativeZone", "Address -5:1/1\nAddress 2\n", -5, 0, {}, {}},
    {"AddressPlusSignAndLeadingZeros", "Address +007:1/1\n", 7, 0, {}, {}},
    {"AddressSignWithoutDigits", "Address +\nAddress - 3\nAddress 9\n", 9, 0, {}, {}},
    {"AddressManyDigitsKeepTheLow16Bits", "Address 99999999999999999999999999999999999999\n", -1, 0, {}, {}},
    {"AddressHighZoneTurnsNegative", "Address 32768\n", -32768, 0, {}, {}},
    {"AddressBelowTheRangeTurnsPositive", "Address -32769\n", 32767, 0, {}, {}},
    // A UTF-8 byte order mark, as a Windows editor saves it, is skipped before
    // the first line's statement and nowhere else.
    {"ByteOrderMarkBeforeTheFirstStatementIsSkipped",
     "\xEF\xBB\xBFOutbound /main\r\nAddress 2:240/100\r\n",
     2,
     1,
     {{"/main", 0}},
     {}},
    {"ByteOrderMarkBeforeALaterStatementKeepsItIgnored",
     "Address 2:240/100\n\xEF\xBB\xBFOutbound /main\n\xEF\xBB\xBFPassword 1:2/3 pw\n",
     2,
     0,
     {},
     {}},
    {"ByteOrderMarkIsSkippedOnlyOnce", "\xEF\xBB\xBF\xEF\xBB\xBFOutbound /main\n", 0, 0, {}, {}},
    {"ByteOrderMarkInALongFirstLinesRemainderKeepsItIgnored",
     filler_254 + "\xEF\xBB\xBFOutbound /main\n",
     0,
     0,
     {},
     {}},
    {"FirstOutboundIgnoresItsNumber", "Outbound /main 7\n", 0, 1, {{"/main", 0}}, {}},
    {"LaterOutboundsWithAndWithoutZones",
     "Outbound /main 7\nOutbound /two\nOutbound /three zone\nOutbound /four 3\nOutbound\n"
     "Outbound /six -1\nOutbound /seven 65538\nOutbound /eight +4abc\nOutbound /nine 18446744073709551618\n",
     0,
     9,
     {{"/main", 0},
      {"/two", 0},
      {"/three", 0},
      {"/four", 3},
      {"", 0},
      {"/six", -1},
      {"/seven", 2},
      {"/eight", 4},
      {"/nine", 2}},
     {}},
    {"FirstOutboundWithoutPathStillTakesRowZero",
     "Outbound\nOutbound   \nOutbound /two 2\n",
     0,
     3,
     {{"", 0}, {"", 0}, {"/two", 2}},
     {}},
    {"OutboundPathKeptExactlyAsWritten",
     "Outbound C:\\Bink\\Out\\\nOutbound ./Mixed/Case.Dir/ 0x12\n",
     0,
     2,
     {{"C:\\Bink\\Out\\", 0}, {"./Mixed/Case.Dir/", 0}},
     {}},
    {"OutboundPathOf79CharactersIsTakenWhole",
     "Outbound " + path_79 + "\nOutbound " + path_79 + " 3\n",
     0,
     2,
     {{path_79, 0}, {path_79, 3}},
     {}},
    // With and without a point, with and without a domain: each names the node.
    {"PasswordForms",
     "Password 1:234/5 node\nPassword 1:234/5.6 point\nPassword 1:234/5.6@fidonet domain\n"
     "Password 2:240/291.1@fido.net dotdom\nPassword 2:5020/1@fidonet nopoint\nPassword 2:5020/1@fido.net dotted\n"
     "Password 2:5020/1@ fidonet spaced\nPassword 2:5020/1.0@fidonet zero\n",
     0,
     0,
     {},
     {{1, 234, 5, "node"},
      {1, 234, 5, "point"},
      {1, 234, 5, "domain"},
      {2, 240, 291, "dotdom"},
      {2, 5020, 1, "nopoint"},
      {2, 5020, 1, "dotted"},
      {2, 5020, 1, "spaced"},
      {2, 5020, 1, "zero"}}},
    {"PasswordWordHoldingTheFormCharacter",
     "Password 2:240/291.1@fidonet p@ss\nPassword 2:240/291.1 pa.ss\nPassword 2:240/291.1@fidonet a.b@c\n",
     0,
     0,
     {},
     {{2, 240, 291, "p@ss"}, {2, 240, 291, "pa.ss"}, {2, 240, 291, "a.b@c"}}},
    // Only the address word chooses the form: a dot or an at sign in the
    // password word, in a comment or in the keyword's own word changes nothing.
    {"PasswordFormChosenByTheAddressWord",
     "Password 2:240/291 BOSS.PW\n"
     "Password 2:240/291 BOSSPW ; J. Smith, js@example\n"
     "Password 2:240/291.0 PW@HOME\n"
     "Password 1:234/5 p@ss\n"
     "Password 1:234/5.6 a@b.c ; x@y\n"
     "Password 1:234/5 pw ; v1.0\n"
     "Password@. 1:234/5 kw\n",
     0,
     0,
     {},
     {{2, 240, 291, "BOSS.PW"},
      {2, 240, 291, "BOSSPW"},
      {2, 240, 291, "PW@HOME"},
      {1, 234, 5, "p@ss"},
      {1, 234, 5, "a@b.c"},
      {1, 234, 5, "pw"},
      {1, 234, 5, "kw"}}},
    // Blanks inside an address are skipped, but the form comes from the first
    // word: "3:4/5.6" is the point form, so the "@" that follows is the password.
    {"PasswordBlanksAndAnySeparator",
     "Password  1 : 234 / 5   pw  trailing words\nPassword 1-234-5 dash\nPassword 3:4/5.6   @   dom   spaced\n"
     "Password 3:4/5.6@   dom   spaced\n",
     0,
     0,
     {},
     {{1, 234, 5, "pw"}, {1, 234, 5, "dash"}, {3, 4, 5, "@"}, {3, 4, 5, "spaced"}}},
    {"PasswordCutToEightCharacters",
     "Password 1:1/1 123456789\nPassword 1:1/2 abcdefgh\nPassword 1:1/3 abcdefghijklmnopqrs\n"
     "Password 1:1/4.5@fidonet ABCDEFGHIJKLMNOPQRSTUVWXYZ0123456789ABCDEFGHIJKLMNOPQRSTUVWXYZ\n"
     "Password 1:1/5 a\n",
     0,
     0,
     {},
     {{1, 1, 1, "12345678"}, {1, 1, 2, "abcdefgh"}, {1, 1, 3, "abcdefgh"}, {1, 1, 4, "ABCDEFGH"}, {1, 1, 5, "a"}}},
    {"PasswordOverLongDomainWordIsPassedOver",
     "Password 1:2/3.4@" + std::string(200, 'd') + " pw\n",
     0,
     0,
     {},
     {{1, 2, 3, "pw"}}},
    {"PasswordNumbersLow16BitsAndSigns",
     "Password 65538:-1/+3 pw\nPassword -65538:32768/123456789012.7 pt\nPassword 1:2/3.99999999999@x dm\n",
     0,
     0,
     {},
     {{2, -1, 3, "pw"}, {-2, -32768, 6676, "pt"}, {1, 2, 3, "dm"}}},
    // Statements whose address does not fit its form still take a row, but
    // the row keeps its start values, so that it matches no boss node. A
    // missing password word is an empty password for the address.
    {"PasswordMalformedStatementsTakeTheirRows",
     "Password 1:234/5@\n"       // no domain word
     "Password 1:234/5.x pw\n"   // point no number
     "Password 1:234/5.6@\n"     // no domain word
     "Password 1:234/5\n"        // no password word
     "Password fido:234/5 pw\n"  // zone no number
     "Password 1:net/5 pw\n"     // net no number
     "Password 1:234\n"          // line ends where a separator is due
     "Password\n"
     "Password 7:8/9 good\n",
     0,
     0,
     {},
     {{0, 0, 0, ""},
      {0, 0, 0, ""},
      {0, 0, 0, ""},
      {1, 234, 5, ""},
      {0, 0, 0, ""},
      {0, 0, 0, ""},
      {0, 0, 0, ""},
      {0, 0, 0, ""},
      {7, 8, 9, "good"}}},
    {"TwoStatementsForOneAddressKeepFileOrder",
     "Password 1:2/3 first\nPassword 1:2/3 second\n",
     0,
     0,
     {},
     {{1, 2, 3, "first"}, {1, 2, 3, "second"}}},
    {"KeywordAt255thCharacterStartsAStatement",
     filler_254 + "Password 1:2/3 long\n" + filler_254 + "Outbound /main\n" + filler_254 + filler_254 + "Address 6\n",
     6,
     1,
     {{"/main", 0}},
     {{1, 2, 3, "long"}}},
    {"KeywordAt254thOr256thCharacterIsNoStatement",
     std::string(253, 'x') + "Password 1:2/3 early\n" + std::string(255, 'x') + "Password 1:2/3 late\n" +
         std::string(253, 'x') + "Address 6\n",
     0,
     0,
     {},
     {}},
    {"LongStatementLineGoesOnAsAnotherStatement",
     "Password 1:2/3 first" + std::string(234, ' ') + "Password 4:5/6 second\n",
     0,
     0,
     {},
     {{1, 2, 3, "first"}, {4, 5, 6, "second"}}},
    {"LineOfExactly254CharactersThenAStatement",
     "Outbound /main" + std::string(240, ' ') + "\nPassword 1:2/3 next\n",
     0,
     1,
     {{"/main", 0}},
     {{1, 2, 3, "next"}}},
    {"CtrlZAtALineStartEndsTheReading",
     "Address 2\nOutbound /main\n\x1aPassword 1:2/3 pw\nOutbound /two 3\nAddress 4\n",
     2,
     1,
     {{"/main", 0}},
     {}},
    {"CtrlZAsTheOnlyByte",
     "\x1a"
     "Address 2\nOutbound /main\n",
     0,
     0,
     {},
     {}},
    {"CrLfFile",
     "Address 2:240/291\r\nOutbound /main\r\nOutbound /two 3\r\nPassword 2:240/291 secret\r\n"
     "Password 2:240/291.1 pt\r\nOutbound\r\nPassword 1:1/1\r\n",
     2,
     3,
     {{"/main", 0}, {"/two", 3}, {"", 0}},
     {{2, 240, 291, "secret"}, {2, 240, 291, "pt"}, {1, 1, 1, ""}}},
    {"LastLineWithoutLineEnd", "Outbound /main\nPassword 1:2/3 last", 0, 1, {{"/main", 0}}, {{1, 2, 3, "last"}}},
    {"TabsAreBlanks",
     "Address\t5:1/1\nOutbound\t/main\t7\nOutbound\t/two\t\t4\t\nPassword\t1:2/3\tnode\n"
     "Password\t1:2/3.4@fido\tdomain\nPassword\t1\t:\t2\t/\t3\t.\t4\t@\tfido\tdomain\n",
     5,
     2,
     {{"/main", 0}, {"/two", 4}},
     {{1, 2, 3, "node"}, {1, 2, 3, "domain"}, {1, 2, 3, "."}}},
    {"OtherLinesAreIgnored", "; comment\n\nNetFile /in\nOrigin Outbound /x\nAreasBBS areas.bbs\n", 0, 0, {}, {}},
};

// The last argument takes the test name from the case instead of its index, so a single case can
// be selected by a filter such as ConfigReader/ReaderTable.FillsTablesAsWritten/CrLfFile.
INSTANTIATE_TEST_SUITE_P(ConfigReader, ReaderTable, testing::ValuesIn(reader_cases),
                         [](const testing::TestParamInfo<ReaderCase>& info) { return std::string(info.param.name); });

// ---- The table limits ------------------------------------------------------------

std::string password_lines(int count) {
    std::string text;
    for (int i = 0; i < count; ++i) {
        // Net, node and password all depend on the index, so a lost or shifted row is visible in
        // the comparison. Index 0 gives "Password 1:0/1 pw0" and index 98 gives "Password 1:98/99
        // pw98".
        text += "Password 1:" + std::to_string(i) + "/" + std::to_string(i + 1) + " pw" + std::to_string(i) + "\n";
    }
    return text;
}

// Node addresses 1:1/1 and on; a point's statement names no node of its own.
std::string address_lines(int count, const char* point = "") {
    std::string text;
    // The point text is appended directly to the node number: a count of 2 with ".1" gives 1:1/1.1
    // and 1:1/2.1. Counting starts at 1, so table row 98 belongs to node 99.
    for (int i = 1; i <= count; ++i) text += "Address 1:1/" + std::to_string(i) + point + "\n";
    return text;
}

std::string outbound_lines(int count) {
    std::string text;
    // The zone is the index plus 10, which keeps it different from the row number. A mix-up of the
    // two would otherwise go unnoticed.
    for (int i = 0; i < count; ++i) text += "Outbound /out" + std::to_string(i) + " " + std::to_string(i + 10) + "\n";
    return text;
}

// Ninety-nine statements of a kind is the highest number that is read; the hundredth stops a run,
// as the limit cases show. The rows behind the 99 filled ones must still hold their start values.
TEST(ConfigReader, NinetyNineOfEachKindAreAllRead) {
    ReaderCase c{"", "Address 2\n" + outbound_lines(99) + password_lines(99), 2, 99, {}, {}};
    for (int i = 0; i < 99; ++i) {
        // The first line is "Outbound /out0 10", but the first Outbound statement ignores its
        // number, so row 0 expects zone 0 and row 1 expects 11.
        c.outbounds.push_back({"/out" + std::to_string(i), i == 0 ? 0 : i + 10});
        c.passwords.push_back({1, i, i + 1, "pw" + std::to_string(i)});
    }
    expect_tables(c, read_config_text(c.text));
}

TEST(ConfigReader, NinetyNineOfEachKindInterleavedAreAllRead) {
    // Alternating the kinds, so that neither limit counts the other's lines.
    std::string text;
    for (int i = 0; i < 99; ++i) {
        text += "Outbound /out" + std::to_string(i) + " " + std::to_string(i + 10) + "\n";
        text += "Password 1:" + std::to_string(i) + "/" + std::to_string(i + 1) + " pw" + std::to_string(i) + "\n";
    }
    // The text has 198 statements, of which only the 99 Outbound lines enter the returned count.
    EXPECT_EQ(read_config_text(text), 99);
    EXPECT_EQ(text_of(outbound_table[98].path, text_size), "/out98");
    // The last pair has index 98, so its zone is 98 + 10 = 108.
    EXPECT_EQ(outbound_table[98].zone, 108);
    EXPECT_EQ(password_table[98].net, 98);
    EXPECT_EQ(text_of(password_table[98].password, password_size), "pw98");
    // Row 99 lies directly behind the last filled row and must still be empty in both tables.
    EXPECT_EQ(text_of(outbound_table[99].path, text_size), "");
    EXPECT_EQ(text_of(password_table[99].password, password_size), "");
}

// ---- Whole runs --------------------------------------------------------------------

const Address boss{2, 240, 291, 0};
// A point below the boss node, with the same zone, net and node. The packet path used for it
// follows from these numbers in hexadecimal: net 240 is 00F0 and node 291 is 0123, which gives
// 00F00123.PNT, and point 1 gives 00000001.CUT.
const Address point{2, 240, 291, 1};

// A node whose outbound holds one point packet, waiting to be remapped.
void write_point_mail(const Scratch& node) { node.write("out/00F00123.PNT/00000001.CUT", packet(point, boss, "", 1)); }

// A configuration that must stop a whole run, with the message expected. The message is held
// without the bell and the line ends, which the test adds.
struct LimitCase {
    const char* name;
    std::string text;  // after the Address and Outbound lines naming the outbound
    const char* message;
};

std::ostream& operator<<(std::ostream& out, const LimitCase& c) { return out << c.name; }

class LimitRun : public testing::TestWithParam<LimitCase> {};

// The configuration is read to its end or to its error before any mail is handled. A run that
// exceeds a limit must therefore exit with 255 and leave the waiting point packet where it is.
TEST_P(LimitRun, StopsBeforeTheOutboundIsTouched) {
    const LimitCase& c = GetParam();
    Scratch node;
    write_point_mail(node);
    node.write("SQUISH.CFG", "Address 2:240/100\nOutbound out\n" + c.text);
    // The snapshot is taken after the test's own last write, so any difference found later comes
    // from the run.
    std::string before = node.tree();

    // No test mode option is given here. A run that went past the configuration would really remap
    // the packet, and the comparisons below would show it.
    RunResult run = run_ravlo(node.root(), {});
    expect_run(run, banner() + c.message + "\a\n\n", 255);
    EXPECT_EQ(node.tree(), before);
    EXPECT_EQ(node.read("out/00F00123.PNT/00000001.CUT"), packet(point, boss, "", 1));
}

const char too_many_passwords[] = "Too many Password entries - aborted !";
const char too_many_outbounds[] = "Too many Outbound entries - aborted !";
const char too_many_addresses[] = "Too many Address entries - aborted !";
const char outbound_too_long[] = "Outbound path longer than 79 characters - aborted !";

// Takes a copy and removes its last character, the line feed, so the hundredth statement is ended
// by the end of the file alone. The text must not be empty, because pop_back on an empty string is
// undefined.
std::string without_last_line_end(std::string text) {
    text.pop_back();
    return text;
}

// The test puts one Address and one Outbound line in front of these texts, and they count. So 99
// further Outbound or Address lines reach the hundredth statement, while Password needs a full
// 100. The case with the long line counts 1 + 98 and then the statement behind the filler. The
// malformed Password counts because it takes a row like a valid one.
const LimitCase limit_cases[] = {
    {"HundredthPasswordAsLastLine", password_lines(100), too_many_passwords},
    {"HundredthPasswordAsLastLineWithoutLineEnd", without_last_line_end(password_lines(100)), too_many_passwords},
    {"HundredthPasswordBeforeMoreLines", password_lines(100) + "Password 1:1/1 more\nOutbound other 3\n",
     too_many_passwords},
    {"HundredthMalformedPassword", password_lines(99) + "Password\n", too_many_passwords},
    // The first Outbound line of the file is the one naming the outbound.
    {"HundredthOutboundAsLastLine", outbound_lines(99), too_many_outbounds},
    {"HundredthOutboundAsLastLineWithoutLineEnd", without_last_line_end(outbound_lines(99)), too_many_outbounds},
    {"HundredthOutboundWithoutPath", outbound_lines(98) + "Outbound\n", too_many_outbounds},
    {"HundredthOutboundInALongLinesRemainder", outbound_lines(98) + filler_254 + "Outbound /x 1\n", too_many_outbounds},
    // The first Address line names the node's main address.
    {"HundredthAddressAsLastLine", address_lines(99), too_many_addresses},
    {"HundredthAddressInDomainForm", address_lines(98) + "Address 1:1/1.0@fidonet\n", too_many_addresses},
    {"OutboundPathOf80Characters", "Outbound " + path_79 + "q 3\n", outbound_too_long},
    {"OutboundPathOf200Characters", "Outbound /" + std::string(200, 'p') + "\n", outbound_too_long},
};

INSTANTIATE_TEST_SUITE_P(ConfigReader, LimitRun, testing::ValuesIn(limit_cases),
                         [](const testing::TestParamInfo<LimitCase>& info) { return std::string(info.param.name); });

// Here the path of 80 characters stands in the first Outbound statement, whereas in the limit
// cases it follows a valid one. The valid statement after it does not save the run. The test mode
// notice comes before the message, as it is printed before the configuration fails.
TEST(ConfigReader, OverLongFirstOutboundPathStopsTheRun) {
    Scratch node;
    write_point_mail(node);
    node.write("SQUISH.CFG", "Address 2\nOutbound " + path_79 + "/\nOutbound out 2\n");
    std::string before = node.tree();
    RunResult run = run_ravlo(node.root(), {"-t"});
    expect_run(run, banner() + test_mode_notice() + outbound_too_long + "\a\n\n", 255);
    EXPECT_EQ(node.tree(), before);
}

TEST(ConfigReader, NinetyNineOfEachKindCompleteTheRun) {
    Scratch node;
    node.make_directory("out");
    std::string text = "Address 2\nOutbound out\n";
    std::string expected = "Scanning outbound: out\n";
    // Starts at 1 because "Outbound out" is already the first of the 99 statements.
    for (int i = 1; i < 99; ++i) {
        text += "Outbound none " + std::to_string(i) + "\n";
        char zone[8];
        std::snprintf(zone, sizeof zone, "%03x", i);
        // Outbounds after the first are scanned under their path with the zone as three lower-case
        // hexadecimal digits: 10 gives "none.00a" and 98 gives "none.062". Zone 2 gets its suffix
        // as well, although it equals the Address zone. The directories do not exist, yet they are
        // announced and the run ends normally.
        expected += std::string("Scanning outbound: none.") + zone + "\n";
    }
    text += password_lines(99);
    node.write("SQUISH.CFG", text);
    RunResult run = run_ravlo(node.root(), {"-t"});
    expect_run(run, banner() + test_mode_notice() + expected + "Nothing to do\n\n", 0);
}

// An Address statement adds a row only if it gives zone, net and node and its point is absent or
// 0. So 2:240/101.0@fidonet is entered and 2:240/102.7@fidonet is not. Zone 0 is accepted here
// although it does not set the default zone. The numbers wrap as elsewhere: net 65535 is stored as
// -1 and node 65636 as 100.
TEST(ConfigReader, AddressFormsNameTheNodesOwnNodes) {
    struct Case {
        std::string text;
        std::vector<NodeAddress> own;
    };
    const Case cases[] = {
        {"Address 2:240/100\nAddress 1:234/5\n", {{2, 240, 100}, {1, 234, 5}}},
        {"Address 2:240/100.0\nAddress 2:240/100.5\n", {{2, 240, 100}}},
        {"Address 2:240/100@fidonet\nAddress 2:240/101.0@fidonet\nAddress 2:240/102.7@fidonet\n",
         {{2, 240, 100}, {2, 240, 101}}},
        {"Address 0:240/100\nAddress -1:65535/65636\n", {{0, 240, 100}, {-1, -1, 100}}},
        {"Address 2\nAddress 2:240\nAddress 2:240/\nAddress\n", {}},
        {"Address 2 : 240 / 100 . 3\n", {{2, 240, 100}}},  // the word 2 has no dot: node form
        {"Address 2:240/100 ; my.node@home\n", {{2, 240, 100}}},
        {"AddressAKA 2:240/100\n address 2:240/101\n", {{2, 240, 100}}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.text);
        read_config_text(c.text);
        // A wrong count ends the test here, before the loop would compare rows that were not
        // filled.
        ASSERT_EQ(own_node_count, static_cast<int>(c.own.size()));
        for (std::size_t row = 0; row < c.own.size(); ++row) {
            EXPECT_EQ(own_node_table[row].zone, c.own[row].zone);
            EXPECT_EQ(own_node_table[row].net, c.own[row].net);
            EXPECT_EQ(own_node_table[row].node, c.own[row].node);
        }
    }
}

// Only a statement that names a node takes a row, so a point's many
// statements never reach the limit.
TEST(ConfigReader, NinetyNineNodeAddressesAndAnyPointsAreRead) {
    // These are 399 statements, far beyond the limit of 99 if the 300 point addresses were counted
    // too.
    read_config_text(address_lines(99) + address_lines(300, ".1"));
    EXPECT_EQ(own_node_count, 99);
    EXPECT_EQ(own_node_table[98].node, 99);
    EXPECT_EQ(default_zone, 1);
}

// The zone and the paths read reach the scan: the main outbound gets the
// Address zone, a further outbound its own.
TEST(ConfigReader, ReadValuesReachTheScan) {
    Scratch node;
    write_point_mail(node);
    const Address boss3{3, 16, 10, 0};
    const Address point3{3, 16, 10, 7};
    // The directory carries the suffix .003 that the configuration does not write: "fido/zone3 3"
    // is turned into it from path and zone. The file name follows the address again, with net 16
    // as 0010, node 10 as 000A and point 7 as 00000007.
    node.write("fido/zone3.003/0010000A.PNT/00000007.CUT", packet(point3, boss3, "", 1));
    // The first outbound's number 5 is ignored. Its zone is the 2 from the Address line, even
    // though that line comes later, so the first message is reported as 2:240/291.1. The second
    // outbound keeps its own zone 3.
    node.write("SQUISH.CFG", "; outbounds first, the address after them\r\n"
                             "Outbound out 5\r\n"
                             "Outbound\tfido/zone3 3\r\n"
                             "Address 2:240/100\r\n"
                             "Password 2:240/291 secret\r\n");
    std::string before = node.tree();
    RunResult run = run_ravlo(node.root(), {"-t"});
    expect_run(run,
               banner() + test_mode_notice() +
                   "Scanning outbound: out\n"
                   "Remapping message to 2:240/291.1 -> 2:240/291\n"
                   "\n"
                   "Scanning outbound: fido/zone3.003\n"
                   "Remapping message to 3:16/10.7 -> 3:16/10\n"
                   "\n"
                   "2 message(s) will be remapped if TESTMODE is disabled\n\n",
               0);
    // In test mode both messages are found and reported, but no file may be changed.
    EXPECT_EQ(node.tree(), before);
}

// A read error is no end of the file: on the first read or behind the
// statements read so far, it stops the run before anything is moved.
TEST(ConfigReader, ReadErrorStopsTheRun) {
    // The failing reads are produced by the fault injection of strace, so the test depends on that
    // program.
    RAVLO_REQUIRE(have_program("strace"), "strace is not installed");
    Scratch node;
    write_point_mail(node);
    // The first read takes the padding and the Address line; the Outbound
    // line lies behind it.
    std::string head = "Address 2\n";
    std::string padding;
    while (head.size() + padding.size() < 4096) padding += std::string(63, ';') + "\n";
    // Brings the part before the Outbound line to exactly 4096 bytes. The head has 10, the padding
    // is cut to 4085, and the line feed added next makes the last one. Without that line feed the
    // Outbound line would continue a comment and not be seen.
    padding.resize(4096 - head.size() - 1);
    padding += "\n";
    node.write("SQUISH.CFG", head + padding + "Outbound out\n");
    std::string before = node.tree();

    // The same file is first run without a failure. This proves that the padded configuration is
    // valid and its Outbound line is found, so the errors below come from the injected failure.
    RunResult control = run_ravlo(node.root(), {"-t"});
    ASSERT_EQ(control.output, banner() + test_mode_notice() +
                                  "Scanning outbound: out\n"
                                  "Remapping message to 2:240/291.1 -> 2:240/291\n\n"
                                  "1 message(s) will be remapped if TESTMODE is disabled\n\n");

    // "1" fails the first read only, and "2+" fails the second and those after it. In the second
    // case the Address line has already been read when the error occurs.
    for (const char* when : {"1", "2+"}) {
        // Both modes are tried: with -t the notice precedes the error message, and without it the
        // run would be free to move the packet.
        for (const std::vector<std::string>& options : {std::vector<std::string>{"-t"}, std::vector<std::string>{}}) {
            SCOPED_TRACE(std::string("read ") + when + (options.empty() ? "" : ", test mode"));
            RunResult run =
                run_ravlo(node.root(), options, inject_failure(node.path("SQUISH.CFG"), "pread64", "EIO", when));
            expect_run(
                run,
                banner() + (options.empty() ? "" : test_mode_notice()) + "READ error SQUISH configuration file\a\n\n",
                255);
            EXPECT_EQ(node.tree(), before);
        }
    }
}

// The password read is the one the created boss packet gets, also from the
// form binkd's node lines write (a domain, no point).
TEST(ConfigReader, PasswordReachesTheCreatedBossPacket) {
    // One address has a point and a domain, the other a domain alone. Both name node 2:240/291,
    // for which the boss packet is created.
    for (const char* address : {"2:240/291.1@fidonet", "2:240/291@fidonet"}) {
        SCOPED_TRACE(address);
        Scratch node;
        write_point_mail(node);
        // The password of another node comes first, so the right one is found only by comparing
        // addresses, not by taking the first row.
        node.write("SQUISH.CFG", std::string("Address 2:240/100\nOutbound out\nPassword 2:240/292 other\n") +
                                     "Password " + address + " Secret12345\n");
        RunResult run = run_ravlo(node.root(), {});
        EXPECT_EQ(run.errors, "");
        EXPECT_EQ(run.exit_code, 0);
        // "Secret12345" is cut to eight characters, which leaves "Secret12". The boss packet lies
        // beside the point directory, and its name is net and node in lower-case hexadecimal.
        EXPECT_EQ(password_field(node.read("out/00f00123.cut")), "Secret12");
    }
}

}  // namespace

// What both fuzzing harnesses share: a scratch directory, one run of the
// built ravlo in it, and listings to compare before and after.
//
// A harness takes one input file and runs ravlo once. Any broken rule ends
// it with abort(), which AFL++ records as a crash; a replay sees it as a
// failed test.
#pragma once

#include <string>
#include <vector>

namespace ravlo_fuzz {

// Prints the reason to standard error and aborts.
[[noreturn]] void fail(const std::string& why);

std::string read_file(const std::string& path);
// False when the file cannot be written.
bool write_file(const std::string& path, const std::string& bytes);

// A fresh directory under $TMPDIR (or /tmp), removed with everything in it
// when the harness ends.
class Workspace {
public:
    Workspace();
    ~Workspace();
    const std::string& root() const { return root_; }

private:
    std::string root_;
};

// Every entry below `directory`, not following links, one a line: kind,
// size, mode, link target and a content hash. Equal listings mean nothing
// changed.
std::string listing(const std::string& directory);

// Runs ravlo with `arguments` in `directory`, stdin from /dev/null, stdout
// thrown away, and checks what every run must meet: exit code 0 or 255, no
// signal, nothing on standard error. Returns the exit code.
int run_ravlo_checked(const std::string& directory, const std::vector<std::string>& arguments);

// Creates a file below `root`, with the directories on the way; aborts when
// it cannot.
void make_file(const std::string& root, const std::string& relative, const std::string& bytes);

}  // namespace ravlo_fuzz

// Test support: another program acting at a chosen instant of a run. The
// built ravlo runs with the seam library preloaded (tests/support/posix/
// seam.cpp), which runs a shell command at the nth matching C library call,
// before or after it is made: a tracker writing a packet just after the run
// has read a directory, a mailer deleting a file it has sent. POSIX only:
// have_seam() is false elsewhere, and tests that need it are skipped.
#pragma once

#include <string>
#include <vector>

#include "support/scratch.h"

namespace ravlo_test {

struct SeamAction {
    std::string call;     // the C library call's name: "open", "unlink", "getdents64", ...
    std::string path;     // a text the call's path (or its descriptor's path) must hold
    int nth = 1;          // which matching call, from 1
    bool after = false;   // after the call is made, rather than before
    std::string command;  // run with /bin/sh -c in the run's directory, and waited for
    // Every open of a nameless file (O_TMPFILE) fails with EOPNOTSUPP, as on
    // a file system that makes none (vfat, NFS, an older kernel).
    bool no_nameless = false;
};

bool have_seam();

// Runs the built ravlo as run_ravlo does, with `action` at its instant.
RunResult run_ravlo_with(const std::string& directory, const std::vector<std::string>& arguments,
                         const SeamAction& action);

}  // namespace ravlo_test

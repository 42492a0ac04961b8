// The seam preloads a library into the run, which Windows does not offer:
// tests that need it are skipped there.
#include "support/seam.h"

namespace ravlo_test {

bool have_seam() { return false; }

RunResult run_ravlo_with(const std::string&, const std::vector<std::string>&, const SeamAction&) { return {}; }

}  // namespace ravlo_test

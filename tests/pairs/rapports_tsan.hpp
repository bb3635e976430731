#pragma once
// The ThreadSanitizer reports of one run of a test tool, for the checks of what the sanitizer
// sees (in a build with it).
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "pairs/enfant.hpp"

namespace essai {

// Runs `argv` (its first word a tool of the tests' tools folder) and counts the reports on its
// standard error. TSAN_OPTIONS is replaced, so that they go neither to the run's files of
// reports nor into the child's exit status; `sortie` is what it must print.
inline int rapports_tsan(const std::string& outil, std::vector<std::string> args, const std::string& sortie) {
    args.insert(args.begin(), std::string(VISTREL_TEST_TOOLS_DIR) + "/" + outil);
    const std::string quoi = outil + " " + args.back();
    Enfant e(std::move(args), {"TSAN_OPTIONS=exitcode=0"});
    EXPECT_EQ(e.attendre(120.0), 0) << quoi << " : " << e.erreurs();
    EXPECT_EQ(e.sortie(), sortie) << quoi;
    int n = 0;
    const std::string mot = "WARNING: ThreadSanitizer";
    for (auto p = e.erreurs().find(mot); p != std::string::npos; p = e.erreurs().find(mot, p + 1)) ++n;
    return n;
}

}  // namespace essai

#pragma once
// A test body run in a child process of its own. In new user and network namespaces: the
// caller's user is root there, so an ordinary user can build a network of the test's own
// (lo up, cards, addresses) without privileges. The child starts with the forking thread only,
// the one state in which the system lets a process enter a new user namespace. Its failures
// are printed as they happen; the parent fails when the child did.
#include <functional>
#include <optional>
#include <string>

namespace essai {

// Why the system refused the namespaces (or why the body skipped), if it did. A failure of the
// body (or a child that did not end by itself within `delai_s`) is added to the calling test.
std::optional<std::string> dans_un_espace_isole(const std::function<void()>& corps, double delai_s = 120.0);

// The same in a child whose account cannot pass over file permissions (root without the two
// capabilities that do), so that a refused access is tested under any account.
std::optional<std::string> sans_passe_droits(const std::function<void()>& corps, double delai_s = 60.0);

}  // namespace essai

#pragma once
// What removing cameras changes in the saved projects: the project files to rewrite (raw JSON,
// only the plans of those cameras taken out) and the thumbnails nothing refers to any more.
#include <set>
#include <string>

#include "vistrel/projet/model/projet.hpp"
#include "vistrel/commun/json.hpp"
#include "vistrel/transactions.hpp"

namespace vistrel::autopilot {

// Thumbnail references as stored (normally keys); a reference that is not a text is held by
// its text form ("5", "True"), which no key can equal.
using References = std::set<std::string>;

// The references of one camera plan as stored (or from PlanCamera::to_dict()): each movement's
// `apercu` and the plan's `veille_apercu`, when present and not empty (null, false, 0 and ""
// mean none). A `divertissements` text or object gives nothing; null, a boolean or a number,
// or a reference that is a non-empty list or object throws ErreurType.
References apercus_camera(const Json& camera);
// The union over the project's plans.
References apercus_projet(const Projet& projet);

struct Nettoyage {
    // The files that lose a plan, in listing order, with their whole new content.
    transactions::Documents documents;
    // The candidates that no kept plan, no clip and nothing of `garder` refers to.
    References orphelins;
};

// Reads videos.json and every project file, strictly, and writes nothing. Plans whose
// `camera_key` is in `cles` are dropped (their references become candidates beside
// `apercus`); everything else is kept in place with its members in order. Any unreadable
// file fails the whole preparation: "Projet illisible : <file>" (not an object, `cameras` not
// a list), "Caméra illisible dans <file>" (a plan that is not an object), or the read or
// parse error itself.
Nettoyage preparer_nettoyage(const std::set<std::string>& cles, const References& apercus = {},
                             const References& garder = {});

// Prepares, writes the documents in one grouped write (none when there are none), then deletes
// each orphan's file (one already gone is fine). A reference that is no key names no file: it
// is skipped with a warning. Any other error stops it and is thrown; after a failed grouped
// write nothing is deleted.
void nettoyer_projets(const std::set<std::string>& cles, const References& apercus = {},
                      const References& garder = {});

}  // namespace vistrel::autopilot

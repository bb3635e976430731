/*
 * Keeps one optional text for the whole process behind a mutex: the first note fills it, later
 * ones change nothing, and a reader gets a copy.
 */
#include "vistrel/server/commandes/raison_arret.hpp"

#include <mutex>

namespace vistrel::server::commandes {

namespace {
std::mutex m;
std::optional<std::string>& raison() {
    static std::optional<std::string>* r = new std::optional<std::string>;  // never destroyed: read at exit
    return *r;
}
}  // namespace

void noter_raison_arret(const std::string& texte) {
    std::lock_guard l(m);
    if (!raison()) raison() = texte;
}

std::optional<std::string> raison_arret() {
    std::lock_guard l(m);
    return raison();
}

}  // namespace vistrel::server::commandes

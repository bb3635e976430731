/*
 * Runs the helper program as a child on a port chosen once, in the constructor, so url gives the
 * same address before demarrer and after each restart. demarrer keeps launching it until PRET is
 * read from it or BORNE_S has passed; arreter ends it, and geler and degeler pause and resume it.
 * enfant_ is set only once the server is ready, so actif is false during the start.
 */
#include "pairs/serveur_rtsp.hpp"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <csignal>
#include <stdexcept>

#include "pairs/enfant.hpp"
#include "pairs/ports.hpp"

namespace essai {

ServeurRtsp::ServeurRtsp(std::string programme, std::string codec, int largeur, int hauteur, int cadence,
                         std::string motif, std::string son)
    : programme_(std::move(programme)),
      codec_(std::move(codec)),
      largeur_(largeur),
      hauteur_(hauteur),
      cadence_(cadence),
      motif_(std::move(motif)),
      son_(std::move(son)),
      port_(port_libre()) {}

ServeurRtsp::~ServeurRtsp() {
    try {
        arreter();
    } catch (...) {
    }
}

void ServeurRtsp::demarrer() {
    if (enfant_) return;
    // A port just released may still be held for a moment: the server then ends, and starts
    // again. A loaded machine may take long to bring it up: the wait is for its line or its end.
    const auto fin = std::chrono::steady_clock::now() + std::chrono::duration<double>(BORNE_S);
    std::string erreurs;
    while (std::chrono::steady_clock::now() < fin) {
        auto enfant = std::make_unique<Enfant>(
            std::vector<std::string>{programme_, std::to_string(port_), codec_, std::to_string(largeur_),
                                     std::to_string(hauteur_), std::to_string(cadence_), motif_, son_},
            std::vector<std::string>{});
        // Waiting in slices of 0.1 s lets the loop notice a child that has ended and will not say
        // PRET any more.
        while (std::chrono::steady_clock::now() < fin && !enfant->fin()) {
            if (enfant->attendre_texte("PRET", 0.1)) {
                enfant_ = std::move(enfant);
                gele_ = false;
                return;
            }
        }
        enfant->attendre(BORNE_S);
        // Kept from the latest attempt only, for the exception thrown once time is up.
        erreurs = enfant->erreurs();
        ::usleep(100000);
    }
    throw std::runtime_error("le serveur RTSP d'essai ne démarre pas : " + erreurs);
}

void ServeurRtsp::arreter() {
    if (!enfant_) return;
    // SIGTERM stays pending on a stopped process, so it is resumed first.
    if (gele_) degeler();
    enfant_->signal(SIGTERM);
    enfant_->attendre(BORNE_S);
    enfant_.reset();
}

void ServeurRtsp::geler() {
    if (enfant_ && !gele_) {
        enfant_->signal(SIGSTOP);
        gele_ = true;
    }
}

void ServeurRtsp::degeler() {
    if (enfant_ && gele_) {
        enfant_->signal(SIGCONT);
        gele_ = false;
    }
}

std::string ServeurRtsp::url(const std::string& identifiants) const {
    return "rtsp://" + (identifiants.empty() ? std::string() : identifiants + "@") + "127.0.0.1:" +
           std::to_string(port_) + "/essai";
}

}  // namespace essai

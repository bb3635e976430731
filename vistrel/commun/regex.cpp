#define PCRE2_CODE_UNIT_WIDTH 8
#include "vistrel/commun/regex.hpp"

#include <pcre2.h>

#include "vistrel/commun/erreurs.hpp"

namespace vistrel {

struct Regex::Impl {
    pcre2_code* code = nullptr;
    ~Impl() {
        if (code) pcre2_code_free(code);
    }
};

Regex::Regex(std::string_view motif, unsigned options) : impl_(std::make_unique<Impl>()) {
    uint32_t o = PCRE2_UTF | PCRE2_UCP;
    if (options & SANS_CASSE) o |= PCRE2_CASELESS;
    if (options & MULTILIGNE) o |= PCRE2_MULTILINE;
    if (options & POINT_TOUT) o |= PCRE2_DOTALL;
    int err = 0;
    PCRE2_SIZE pos = 0;
    impl_->code = pcre2_compile(reinterpret_cast<PCRE2_SPTR>(motif.data()), motif.size(), o, &err, &pos, nullptr);
    if (!impl_->code) {
        PCRE2_UCHAR msg[256];
        pcre2_get_error_message(err, msg, sizeof msg);
        throw ErreurValeur(std::string("motif invalide : ") + reinterpret_cast<char*>(msg));
    }
    pcre2_jit_compile(impl_->code, PCRE2_JIT_COMPLETE);
}

namespace {

// Negative results other than "no match" that are not about the subject's encoding: a search
// cut short, which must not read as a subject without the pattern.
void verifier_resultat(int rc) {
    if (rc >= 0 || rc == PCRE2_ERROR_NOMATCH) return;
    if (rc <= PCRE2_ERROR_UTF8_ERR1 && rc >= PCRE2_ERROR_UTF8_ERR21) return;
    PCRE2_UCHAR msg[256];
    pcre2_get_error_message(rc, msg, sizeof msg);
    throw ErreurExecution(std::string("recherche de motif interrompue : ") + reinterpret_cast<char*>(msg));
}

}  // namespace

Regex::~Regex() = default;
Regex::Regex(Regex&&) noexcept = default;

bool Regex::cherche(std::string_view texte) const { return premier(texte).has_value(); }

std::optional<std::vector<std::string>> Regex::premier(std::string_view texte, std::size_t depart) const {
    pcre2_match_data* md = pcre2_match_data_create_from_pattern(impl_->code, nullptr);
    int rc = pcre2_match(impl_->code, reinterpret_cast<PCRE2_SPTR>(texte.data()), texte.size(), depart,
                         0, md, nullptr);
    if (rc < 0 && rc != PCRE2_ERROR_NOMATCH) {
        pcre2_match_data_free(md);
        verifier_resultat(rc);
        return std::nullopt;
    }
    std::optional<std::vector<std::string>> r;
    if (rc > 0) {
        PCRE2_SIZE* ov = pcre2_get_ovector_pointer(md);
        uint32_t n = pcre2_get_ovector_count(md);
        std::vector<std::string> g;
        for (uint32_t i = 0; i < n; ++i) {
            if (ov[2 * i] == PCRE2_UNSET) g.emplace_back();
            else g.emplace_back(texte.substr(ov[2 * i], ov[2 * i + 1] - ov[2 * i]));
        }
        r = std::move(g);
    }
    pcre2_match_data_free(md);
    return r;
}

std::vector<std::vector<std::string>> Regex::tous(std::string_view texte) const {
    std::vector<std::vector<std::string>> r;
    pcre2_match_data* md = pcre2_match_data_create_from_pattern(impl_->code, nullptr);
    std::size_t depart = 0;
    while (depart <= texte.size()) {
        int rc = pcre2_match(impl_->code, reinterpret_cast<PCRE2_SPTR>(texte.data()), texte.size(), depart, 0, md, nullptr);
        if (rc < 0 && rc != PCRE2_ERROR_NOMATCH) {
            pcre2_match_data_free(md);
            verifier_resultat(rc);
            return r;
        }
        if (rc <= 0) break;
        PCRE2_SIZE* ov = pcre2_get_ovector_pointer(md);
        uint32_t n = pcre2_get_ovector_count(md);
        std::vector<std::string> g;
        for (uint32_t i = 0; i < n; ++i) {
            if (ov[2 * i] == PCRE2_UNSET) g.emplace_back();
            else g.emplace_back(texte.substr(ov[2 * i], ov[2 * i + 1] - ov[2 * i]));
        }
        r.push_back(std::move(g));
        std::size_t fin = ov[1];
        if (fin == ov[0]) {
            // Empty match: step over one whole code point.
            if (fin >= texte.size()) break;
            ++fin;
            while (fin < texte.size() && (static_cast<unsigned char>(texte[fin]) & 0xC0) == 0x80) ++fin;
        }
        depart = fin;
    }
    pcre2_match_data_free(md);
    return r;
}

std::string Regex::remplacer(std::string_view texte, std::string_view remplacement) const {
    PCRE2_SIZE taille = texte.size() * 2 + remplacement.size() + 64;
    std::string sortie;
    for (int essai = 0; essai < 2; ++essai) {
        sortie.resize(taille);
        PCRE2_SIZE longueur = taille;
        int rc = pcre2_substitute(impl_->code, reinterpret_cast<PCRE2_SPTR>(texte.data()), texte.size(), 0,
                                  PCRE2_SUBSTITUTE_GLOBAL | PCRE2_SUBSTITUTE_OVERFLOW_LENGTH |
                                      PCRE2_SUBSTITUTE_UNSET_EMPTY,
                                  nullptr, nullptr, reinterpret_cast<PCRE2_SPTR>(remplacement.data()),
                                  remplacement.size(), reinterpret_cast<PCRE2_UCHAR*>(sortie.data()), &longueur);
        if (rc >= 0) {
            sortie.resize(longueur);
            return sortie;
        }
        if (rc == PCRE2_ERROR_NOMEMORY) {
            taille = longueur + 1;
            continue;
        }
        // Invalid UTF-8 input leaves the text as it was; a search cut short raises.
        verifier_resultat(rc);
        return std::string(texte);
    }
    return std::string(texte);
}

}  // namespace vistrel

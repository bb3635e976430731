/*
 * Builds random version 4 UUIDs from the kernel's generator, as lower-case hexadecimal with or
 * without hyphens.
 */
#include "vistrel/commun/identifiants.hpp"

#include <sys/random.h>

#include <array>
#include <cerrno>

#include "vistrel/commun/erreurs.hpp"

namespace vistrel {

namespace {

std::string uuid(bool tirets) {
    std::array<unsigned char, 16> o{};
    std::size_t lus = 0;
    while (lus < o.size()) {
        const ssize_t n = ::getrandom(o.data() + lus, o.size() - lus, 0);
        // May return fewer bytes than asked or be interrupted by a signal, so the loop continues
        // from `lus` until all 16 are filled.
        if (n < 0) {
            if (errno == EINTR) continue;
            lever_errno(errno);
        }
        lus += static_cast<std::size_t>(n);
    }
    // Sets the version and variant bits: 0xFF becomes 0x4F here and 0xBF below.
    o[6] = static_cast<unsigned char>((o[6] & 0x0F) | 0x40);
    o[8] = static_cast<unsigned char>((o[8] & 0x3F) | 0x80);
    static const char* const chiffres = "0123456789abcdef";
    std::string t;
    for (std::size_t i = 0; i < o.size(); ++i) {
        if (tirets && (i == 4 || i == 6 || i == 8 || i == 10)) t.push_back('-');
        t.push_back(chiffres[o[i] >> 4]);
        t.push_back(chiffres[o[i] & 0x0F]);
    }
    return t;
}

}  // namespace

std::string uuid4() { return uuid(true); }

std::string uuid4_hex() { return uuid(false); }

}  // namespace vistrel

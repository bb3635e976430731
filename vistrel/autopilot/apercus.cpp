#include "vistrel/autopilot/apercus.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <openssl/evp.h>

#include <cerrno>
#include <vector>

#include <opencv2/imgcodecs.hpp>
#include <opencv2/imgproc.hpp>

#include "vistrel/commun/erreurs.hpp"
#include "vistrel/store.hpp"
#include "vistrel_layout/layout.hpp"

namespace vistrel::autopilot {

std::filesystem::path chemin_apercu(const std::string& cle) {
    bool valide = cle.size() == 64;
    for (char c : cle) {
        if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'))) valide = false;
    }
    if (!valide) throw ErreurValeur("Aperçu inconnu");
    return vistrel_layout::data_dir() / "projects" / "apercus-mouvements" / (cle + ".jpg");
}

namespace {

std::string sha256_hexa(const std::vector<std::uint8_t>& octets) {
    unsigned char d[EVP_MAX_MD_SIZE];
    unsigned int n = 0;
    if (EVP_Digest(octets.data(), octets.size(), d, &n, EVP_sha256(), nullptr) != 1) {
        throw ErreurValeur("Compression de l’aperçu impossible");
    }
    static const char* const chiffres = "0123456789abcdef";
    std::string t;
    for (unsigned int i = 0; i < n; ++i) {
        t.push_back(chiffres[d[i] >> 4]);
        t.push_back(chiffres[d[i] & 0x0F]);
    }
    return t;
}

}  // namespace

std::string enregistrer_apercu(const cv::Mat& image, std::optional<cv::Rect> cadre) {
    cv::Mat source = image;
    if (cadre && !image.empty()) source = image(*cadre & cv::Rect(0, 0, image.cols, image.rows));
    std::vector<std::uint8_t> jpeg;
    bool ok = false;
    try {
        if (!source.empty()) {
            const double f = std::min({1.0, 640.0 / source.cols, 360.0 / source.rows});
            cv::Mat petite = source;
            if (f < 1.0) {
                const cv::Size t(std::max(1, static_cast<int>(source.cols * f + 0.5)),
                                 std::max(1, static_cast<int>(source.rows * f + 0.5)));
                cv::resize(source, petite, t, 0, 0, cv::INTER_AREA);
            }
            ok = cv::imencode(".jpg", petite, jpeg, {cv::IMWRITE_JPEG_QUALITY, 78});
        }
    } catch (const cv::Exception&) {
        ok = false;
    }
    if (!ok) throw ErreurValeur("Compression de l’aperçu impossible");
    const std::string cle = sha256_hexa(jpeg);
    const std::filesystem::path chemin = chemin_apercu(cle);
    struct stat st {};
    if (::stat(chemin.c_str(), &st) == 0) return cle;
    store::dossier_prive(chemin.parent_path());
    std::string modele = chemin.string() + ".XXXXXX.tmp";
    const int fd = ::mkstemps(modele.data(), 4);
    if (fd < 0) lever_errno(errno, modele);
    const std::filesystem::path temporaire = modele;
    std::size_t ecrits = 0;
    int echec = 0;
    while (ecrits < jpeg.size()) {
        const ssize_t n = ::write(fd, jpeg.data() + ecrits, jpeg.size() - ecrits);
        if (n < 0) {
            if (errno == EINTR) continue;
            echec = errno;
            break;
        }
        ecrits += static_cast<std::size_t>(n);
    }
    if (::close(fd) != 0 && !echec) echec = errno;
    if (!echec && ::rename(temporaire.c_str(), chemin.c_str()) != 0) echec = errno;
    if (echec) {
        ::unlink(temporaire.c_str());
        lever_errno(echec, chemin.string());
    }
    return cle;
}

}  // namespace vistrel::autopilot

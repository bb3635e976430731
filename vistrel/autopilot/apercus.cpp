/*
 * Turns a camera picture into a small JPEG and stores it under the SHA-256 of its own bytes, so
 * identical JPEGs share one file and one key. The steps run crop, reduce, encode, hash, write,
 * because the key depends on the finished encoding. The bytes go to a temporary file beside the
 * destination, and a rename then gives them their final name. Calls share nothing in memory, only
 * the folder on disk.
 */
#include "vistrel/autopilot/apercus.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <openssl/evp.h>

#include <algorithm>
#include <cerrno>
#include <cstdint>

#include <opencv2/imgcodecs.hpp>
#include <opencv2/imgproc.hpp>

#include "vistrel/commun/erreurs.hpp"
#include "vistrel/commun/nombres.hpp"
#include "vistrel/store.hpp"
#include "vistrel/programme/mixer.hpp"
#include "vistrel/transactions.hpp"
#include "vistrel_layout/layout.hpp"

namespace vistrel::autopilot {

std::filesystem::path chemin_apercu(const std::string& cle) {
    // The form sha256_hexa produces: 32 bytes, two digits each. Upper case is refused too, which
    // leaves one spelling per file.
    bool valide = cle.size() == 64;
    for (char c : cle) {
        if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'))) valide = false;
    }
    if (!valide) throw ErreurValeur("Aperçu inconnu");
    return vistrel_layout::data_dir() / "projects" / "apercus-mouvements" / (cle + ".jpg");
}

namespace {

// Fits 640 × 360 with the shape kept, halves to even, at least one pixel, never enlarged.
cv::Size taille_apercu(int w, int h) {
    // Tested first, as both sizes are divisors below.
    if (w <= 0 || h <= 0) throw ErreurValeur("Image vide : aucun aperçu");
    // 1920 × 1080 gives 1/3, so 640 × 360; 1000 × 1000 gives 0.36, so 360 × 360; 320 × 200 stays
    // at 1.
    const double ratio = std::min({640.0 / w, 360.0 / h, 1.0});
    // A strip of 5000 × 2 has a height of 0.256, rounded to 0 and raised to 1, since a resize
    // needs a size that is not empty.
    return {static_cast<int>(std::max<std::int64_t>(1, arrondi_int(w * ratio))),
            static_cast<int>(std::max<std::int64_t>(1, arrondi_int(h * ratio)))};
}

std::string sha256_hexa(const std::vector<std::uint8_t>& octets) {
    unsigned char d[EVP_MAX_MD_SIZE];
    unsigned int n = 0;
    if (EVP_Digest(octets.data(), octets.size(), d, &n, EVP_sha256(), nullptr) != 1) {
        throw ErreurExecution("Empreinte de l’aperçu impossible");
    }
    static const char* const chiffres = "0123456789abcdef";
    std::string t;
    for (unsigned int i = 0; i < n; ++i) {
        // High half first: the byte 0xA7 becomes "a7".
        t.push_back(chiffres[d[i] >> 4]);
        t.push_back(chiffres[d[i] & 0x0F]);
    }
    return t;
}

std::vector<std::uint8_t> jpeg_apercu(const cv::Mat& image, const std::vector<double>& cadre) {
    const cv::Mat source = studio::crop_fraction(image, cadre);
    const cv::Size taille = taille_apercu(source.cols, source.rows);
    std::vector<std::uint8_t> jpeg;
    bool ok = false;
    // OpenCV may fail by exception or by returning false; both end in the one error below. Errors
    // from the crop and the size are raised outside this block and keep their own message.
    try {
        cv::Mat petite;
        cv::resize(source, petite, taille, 0, 0, cv::INTER_AREA);
        ok = cv::imencode(".jpg", petite, jpeg, {cv::IMWRITE_JPEG_QUALITY, 78});
    } catch (const cv::Exception&) {
        ok = false;
    }
    if (!ok || jpeg.empty()) throw ErreurValeur("Compression de l’aperçu impossible");
    return jpeg;
}

// The temporary file goes on every way out, and its descriptor with it.
struct Temporaire {
    std::string chemin;
    int fd = -1;
    ~Temporaire() {
        if (fd >= 0) ::close(fd);
        if (!chemin.empty()) ::unlink(chemin.c_str());
    }
};

}  // namespace

std::string enregistrer_apercu(const cv::Mat& image, const std::vector<double>& cadre) {
    const std::vector<std::uint8_t> jpeg = jpeg_apercu(image, cadre);
    const std::string cle = sha256_hexa(jpeg);
    const std::filesystem::path chemin = chemin_apercu(cle);
    store::dossier_prive(chemin.parent_path());
    // The name says the content: a file already there is the same picture, never rewritten.
    struct stat st {};
    // Only a regular file counts as already stored.
    if (::stat(chemin.c_str(), &st) == 0 && S_ISREG(st.st_mode)) return cle;

    Temporaire tmp;
    std::string modele = chemin.string() + ".XXXXXX.tmp";
    // The 4 is the length of ".tmp", which follows the six characters replaced in place. The file
    // sits in the destination's folder because a rename cannot cross file systems.
    tmp.fd = ::mkostemps(modele.data(), 4, O_CLOEXEC);
    if (tmp.fd < 0) lever_errno(errno, modele);
    // Recorded only once the file exists, so a failed creation leaves the destructor nothing to
    // delete.
    tmp.chemin = modele;
    std::size_t ecrits = 0;
    // A write may take fewer bytes than asked: the loop resumes after those already written.
    while (ecrits < jpeg.size()) {
        const ssize_t n = ::write(tmp.fd, jpeg.data() + ecrits, jpeg.size() - ecrits);
        if (n < 0) {
            if (errno == EINTR) continue;
            lever_errno(errno, tmp.chemin);
        }
        ecrits += static_cast<std::size_t>(n);
    }
    // Flushed before it takes the name: a file under a key is trusted for ever, so a power cut
    // must never leave a short one there.
    transactions::synchroniser(tmp.fd);
    const int fd = tmp.fd;
    // Given up before the close, so that the destructor cannot close the same number again after
    // another thread has received it.
    tmp.fd = -1;
    if (::close(fd) != 0) lever_errno(errno, tmp.chemin);
    if (::rename(tmp.chemin.c_str(), chemin.c_str()) != 0) lever_errno(errno, chemin.string());
    // The temporary name is gone after the rename; an empty path stops the destructor from
    // unlinking it.
    tmp.chemin.clear();
    return cle;
}

}  // namespace vistrel::autopilot

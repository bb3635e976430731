// MP4 box cutter: the input written in pieces (sizes from its first bytes); unless a size was
// refused (warning, sink emptied), the boxes taken out plus what stays equal the input. The
// keyframe test and the codec strings read the same bytes without error.
#include "exiger.hpp"
#include "vistrel/video/mp4.hpp"

using namespace vistrel;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* donnees, std::size_t taille) {
    const std::string_view s = fuzz::texte(donnees, taille);
    video::Tampon t;
    std::string sorti;
    fuzz::CompteAlertes& alertes = fuzz::alertes();
    const int alertes_avant = alertes.nombre.load();
    std::size_t pos = 0, pas = 0;
    while (pos < s.size()) {
        const std::size_t n = std::min<std::size_t>(s.size() - pos, 1 + static_cast<std::uint8_t>(s[pas++ % s.size()]) % 64);
        t.write(s.substr(pos, n));
        pos += n;
        for (const auto& b : t.boites()) {
            EXIGER(b.octets.size() >= 8 && b.type == b.octets.substr(4, 4));
            sorti += b.octets;
        }
        if (alertes.nombre.load() != alertes_avant) {
            EXIGER(t.taille() == 0);
            break;
        }
        EXIGER(sorti.size() + t.taille() == pos);
    }
    if (alertes.nombre.load() == alertes_avant) EXIGER(sorti + std::string(t.donnees()) == s);
    (void)video::fragment_cle(s);
    const std::string a = video::codecs_mp4(s), h = video::codecs_hevc(s);
    EXIGER(a.rfind("avc1.", 0) == 0 || a.rfind("hev1.", 0) == 0);
    EXIGER(h.rfind("hev1.", 0) == 0);
    EXIGER(video::codecs_mp4(s, "hevc") == h);
    std::size_t total = 0;
    for (auto n : video::nals_annexb(s)) total += n.size();
    EXIGER(total <= s.size());
    EXIGER(video::sans_emulation(s).size() <= s.size());
    return 0;
}

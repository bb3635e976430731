// What a real browser does with the server's streams: headless Debian chromium joins a live
// H.264 relay on /video through MediaSource, and shows /stream in an image. The page reports
// what it saw over /ws, as a command the test reads from the hub.
#include <gtest/gtest.h>

extern "C" {
#include <libavcodec/avcodec.h>
#include <libavformat/avformat.h>
}

#include <opencv2/imgcodecs.hpp>

#include <atomic>
#include <thread>

#include "client_web.hpp"
#include "pairs/navigateur.hpp"
#include "pairs/serveur_rtsp.hpp"
#include "vistrel/video/ffmpeg.hpp"
#include "vistrel/video/relais.hpp"
#include "vistrel/video/rtsp.hpp"

namespace {

using namespace essai_web;
using vistrel::Json;
namespace srv = vistrel::server;
namespace video = vistrel::video;

using essai::NavigateurSansTete;
using srv::Jpeg;

constexpr int LARGEUR = 160, HAUTEUR = 96;

// The page: the programme as MJPEG in an image, one relay through MediaSource; after playing a
// while it reports the decoded and dropped frames, how far playback went, the contrast of one
// drawn frame and where its brightest column lies at two instants.
const char* const PAGE = R"(<!doctype html>
<html><body><video id="v" muted playsinline></video><img id="img"><canvas id="c"></canvas>
<script>
const res = {};
const ws = new WebSocket('ws://' + location.host + '/ws');
function rapport() { res.action = 'resultat_navigateur'; ws.send(JSON.stringify(res)); }
const dormir = (ms) => new Promise(r => setTimeout(r, ms));
async function attendre(f, ms) { const fin = Date.now() + ms; while (!f()) { if (Date.now() > fin) throw new Error('délai dépassé'); await dormir(50); } }
function mesurer(source, l, h) {
  const c = document.getElementById('c'); c.width = l; c.height = h;
  const g = c.getContext('2d'); g.drawImage(source, 0, 0);
  const d = g.getImageData(0, 0, l, h).data;
  let lo = 255, hi = 0, meilleur = -1, xmax = -1;
  for (let x = 0; x < l; x++) {
    let s = 0;
    for (let y = 0; y < h; y++) { const v = d[(y * l + x) * 4 + 1]; s += v; lo = Math.min(lo, v); hi = Math.max(hi, v); }
    if (s > meilleur) { meilleur = s; xmax = x; }
  }
  return {ecart: hi - lo, x: xmax, centre: d[((h >> 1) * l + (l >> 1)) * 4 + 1]};
}
ws.onopen = async () => {
  try {
    const img = document.getElementById('img');
    img.src = '/stream';
    const v = document.getElementById('v');
    const ms = new MediaSource();
    v.src = URL.createObjectURL(ms);
    await new Promise(r => ms.addEventListener('sourceopen', r, {once: true}));
    const vs = new WebSocket('ws://' + location.host + '/video/@CAMERA@');
    vs.binaryType = 'arraybuffer';
    let sb = null, occupe = false; const file = []; res.messages = 0;
    const pousser = () => { if (!sb || occupe || !file.length || sb.updating) return; occupe = true; sb.appendBuffer(file.shift()); };
    vs.onmessage = (e) => {
      if (typeof e.data === 'string') {
        const m = JSON.parse(e.data);
        if (m.type === 'init' && !sb) {
          res.mime = m.mime; res.pris_en_charge = MediaSource.isTypeSupported(m.mime);
          sb = ms.addSourceBuffer(m.mime);
          sb.addEventListener('updateend', () => { occupe = false; pousser(); });
          sb.addEventListener('error', () => { res.erreur = 'erreur du SourceBuffer'; });
        } else if (m.type === 'fallback') { res.repli = m.raison; }
        return;
      }
      res.messages++; file.push(e.data); pousser();
    };
    await attendre(() => sb && sb.buffered.length && sb.buffered.end(0) - sb.buffered.start(0) > 0.6, 20000);
    v.currentTime = sb.buffered.start(0);
    await v.play();
    const t0 = v.currentTime;
    await dormir(2500);
    const q = v.getVideoPlaybackQuality();
    res.decodees = q.totalVideoFrames; res.perdues = q.droppedVideoFrames;
    res.avance = v.currentTime - t0; res.plages = sb.buffered.length;
    const a = mesurer(v, v.videoWidth, v.videoHeight);
    await dormir(400);
    const b = mesurer(v, v.videoWidth, v.videoHeight);
    res.ecart = a.ecart; res.x1 = a.x; res.x2 = b.x;
    res.img_largeur = img.naturalWidth;
    if (img.naturalWidth) res.img_centre = mesurer(img, img.naturalWidth, img.naturalHeight).centre;
    if (v.error) res.erreur = 'erreur vidéo ' + v.error.code;
  } catch (e) { res.erreur = String(e); }
  rapport();
};
</script></body></html>
)";

// Frames of a bright bar moving 4 pixels per image over a dark ground.
std::vector<video::ImageRGB> barre_mouvante(int n) {
    std::vector<video::ImageRGB> r;
    for (int i = 0; i < n; ++i) {
        video::ImageRGB im;
        im.largeur = LARGEUR;
        im.hauteur = HAUTEUR;
        im.pixels.assign(static_cast<std::size_t>(LARGEUR * HAUTEUR * 3), 30);
        const int x0 = (i * 4) % (LARGEUR - 16);
        for (int y = 0; y < HAUTEUR; ++y) {
            for (int x = x0; x < x0 + 16; ++x) {
                auto* p = &im.pixels[static_cast<std::size_t>((y * LARGEUR + x) * 3)];
                p[0] = p[1] = p[2] = 230;
            }
        }
        im.pts = i;
        r.push_back(std::move(im));
    }
    return r;
}

Jpeg gris(int valeur) {
    cv::Mat m(48, 64, CV_8UC3, cv::Scalar(valeur, valeur, valeur));
    std::vector<unsigned char> o;
    cv::imencode(".jpg", m, o);
    return std::make_shared<const std::vector<unsigned char>>(std::move(o));
}

// Runs the page against a server whose relay `relais` is camera 1; returns its report.
std::optional<Json> rapport_de_la_page(ServeurEssai& s, const std::string& chromium) {
    std::string page = PAGE;
    page.replace(page.find("@CAMERA@"), 8, "1");
    ecrire(s.ui() / "essai.html", page);
    NavigateurSansTete navigateur(chromium, "http://127.0.0.1:" + std::to_string(s.port) + "/static/essai.html");
    std::optional<Json> r;
    attendre_que(
        [&] {
            for (auto& c : s.hub->drain_commands()) {
                if (c["action"] == "resultat_navigateur") r = c;
            }
            return r.has_value();
        },
        90.0);
    if (!r) std::fprintf(stderr, "--- chromium ---\n%s\n", navigateur.journal().c_str());
    return r;
}

TEST(Navigateur, JoueLeRelaisEnDirectEtLeFluxMjpeg) {
    const auto chromium = essai::programme("chromium");
    if (!chromium) GTEST_SKIP() << "chromium n'est pas installé (paquet Debian chromium)";
    video::ParametresEncodeur p;
    p.largeur = LARGEUR;
    p.hauteur = HAUTEUR;
    p.images_par_seconde = 25;
    p.options = {{"preset", "ultrafast"}, {"x264-params", "keyint=25:min-keyint=25:scenecut=0:bframes=0"}};
    video::EntreeAV entree = video::ouvrir_memoire(video::encoder_en_memoire("mpegts", "libx264", p, barre_mouvante(750)));
    const int index = entree.flux_video();
    AVStream* flux = entree.get()->streams[index];
    std::vector<video::PaquetAV> paquets;
    for (;;) {
        auto pk = video::nouveau_paquet();
        if (av_read_frame(entree.get(), pk.get()) < 0) break;
        if (pk->stream_index == index) paquets.push_back(std::move(pk));
    }
    auto relais = std::make_shared<video::RelaisH264>();
    srv::FournisseursWeb f;
    f.video_provider = [relais](srv::CibleVideo c) -> std::shared_ptr<video::RelaisH264> {
        return c == std::optional<std::int64_t>(1) ? relais : nullptr;
    };
    ServeurEssai s(f);
    s.hub->publish_frame(gris(200));
    // A live camera: images at their own pace; the page joins two seconds in.
    relais->demarrer(flux);
    std::atomic<bool> fin{false};
    std::thread camera([&] {
        for (auto& pk : paquets) {
            if (fin) break;
            relais->pousser(pk.get());
            std::this_thread::sleep_for(std::chrono::milliseconds(40));
        }
    });
    std::this_thread::sleep_for(std::chrono::seconds(2));
    auto r = rapport_de_la_page(s, *chromium);
    fin = true;
    camera.join();
    ASSERT_TRUE(r) << "pas de rapport de la page";
    SCOPED_TRACE(r->dump());
    EXPECT_FALSE(r->contains("erreur"));
    EXPECT_FALSE(r->contains("repli"));
    EXPECT_EQ((*r)["mime"], "video/mp4; codecs=\"" + relais->description()["codecs"].get<std::string>() + "\"");
    EXPECT_EQ((*r)["pris_en_charge"], true);
    EXPECT_GT((*r)["decodees"].get<double>(), 20);
    EXPECT_GT((*r)["avance"].get<double>(), 1.0);
    EXPECT_EQ((*r)["plages"], 1);
    // A moving pattern, not a uniform or garbage picture.
    EXPECT_GT((*r)["ecart"].get<double>(), 120);
    EXPECT_NE((*r)["x1"], (*r)["x2"]);
    EXPECT_EQ((*r)["img_largeur"], 64);
    EXPECT_NEAR((*r)["img_centre"].get<double>(), 200, 8);
}

TEST(Navigateur, JoueUneCameraRtsp) {
    const auto chromium = essai::programme("chromium");
    if (!chromium) GTEST_SKIP() << "chromium n'est pas installé (paquet Debian chromium)";
    essai::ServeurRtsp rtsp(VISTREL_TEST_TOOLS_DIR "/serveur_rtsp", "h264", 320, 240);
    rtsp.demarrer();
    auto relais = std::make_shared<video::RelaisH264>();
    video::RtspSource source(rtsp.url());
    source.fixer_relais(relais);
    source.open();
    std::atomic<bool> fin{false};
    std::thread lecteur([&] {
        while (!fin) source.read(0.5);
    });
    srv::FournisseursWeb f;
    f.video_provider = [relais](srv::CibleVideo c) -> std::shared_ptr<video::RelaisH264> {
        return c == std::optional<std::int64_t>(1) ? relais : nullptr;
    };
    ServeurEssai s(f);
    auto r = rapport_de_la_page(s, *chromium);
    fin = true;
    lecteur.join();
    source.close();
    ASSERT_TRUE(r) << "pas de rapport de la page";
    SCOPED_TRACE(r->dump());
    EXPECT_FALSE(r->contains("erreur"));
    EXPECT_EQ((*r)["pris_en_charge"], true);
    EXPECT_GT((*r)["decodees"].get<double>(), 10);
    EXPECT_GT((*r)["avance"].get<double>(), 1.0);
    EXPECT_GT((*r)["ecart"].get<double>(), 100);  // the moving ball over its ground
}

}  // namespace

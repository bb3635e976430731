// What a source may open: a file source only a regular local file that names no other input,
// a network camera only an RTSP address within the RTSP family. A list that names another file,
// or a playlist that names an address served by the test, is refused before anything is
// followed: the test's listener sees no connection.
#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <fstream>
#include <string>

#include "video/essai_video.hpp"
#include "vistrel/commun/erreurs.hpp"
#include "vistrel/video/ffmpeg.hpp"
#include "vistrel/video/local.hpp"
#include "vistrel/video/rtsp.hpp"
#include "vistrel/video/video.hpp"

namespace vistrel::video {
namespace {

// A listening socket on 127.0.0.1 that only counts who connected.
class Ecoute {
public:
    Ecoute() {
        fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        EXPECT_EQ(::bind(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
        EXPECT_EQ(::listen(fd_, 16), 0);
        socklen_t l = sizeof a;
        ::getsockname(fd_, reinterpret_cast<sockaddr*>(&a), &l);
        port_ = ntohs(a.sin_port);
    }
    ~Ecoute() { ::close(fd_); }
    int port() const { return port_; }
    // Connections waiting to be accepted (a closed one still counts).
    int connexions() {
        int n = 0;
        while (true) {
            const int c = ::accept4(fd_, nullptr, nullptr, SOCK_CLOEXEC);
            if (c < 0) break;
            ::close(c);
            ++n;
        }
        return n;
    }

private:
    int fd_ = -1;
    int port_ = 0;
};

class Permises : public essai_video::Essai {
protected:
    std::string ecrire(const std::string& nom, const std::string& texte) {
        const std::string chemin = (dossier_ / nom).string();
        std::ofstream(chemin) << texte;
        return chemin;
    }
    std::string mp4() {
        return clip("a.mp4", "testsrc=size=64x48:rate=10", {"-frames:v", "10", "-c:v", "mpeg4"});
    }
    // The source of a file kind, as the book or the page gives it.
    std::unique_ptr<VideoSource> fichier(const std::string& chemin) {
        return build_video_source(Json{{"source", "file"}, {"url", chemin}, {"realtime", false}});
    }
};

TEST_F(Permises, OrdinaryFileOpensAndListsAreRefused) {
    const std::string video = mp4();
    auto ordinaire = fichier(video);
    ASSERT_NO_THROW(ordinaire->open());
    EXPECT_TRUE(ordinaire->read());
    ordinaire->close();

    Ecoute ecoute;
    const std::string adresse = "http://127.0.0.1:" + std::to_string(ecoute.port());
    const std::vector<std::string> refusees = {
        // A concat list naming the ordinary file beside it.
        ecrire("liste.ffconcat", "ffconcat version 1.0\nfile a.mp4\n"),
        ecrire("liste.txt", "ffconcat version 1.0\nfile '" + video + "'\n"),
        // A playlist naming an address the test serves.
        ecrire("direct.m3u8", "#EXTM3U\n#EXT-X-TARGETDURATION:1\n#EXTINF:1.0,\n" + adresse +
                                  "/seg.ts\n#EXT-X-ENDLIST\n"),
        ecrire("maitre.m3u8", "#EXTM3U\n#EXT-X-STREAM-INF:BANDWIDTH=1000\n" + adresse + "/flux.m3u8\n"),
        ecrire("rien.mp4", "pas une vidéo"),
    };
    for (const auto& chemin : refusees) {
        auto s = fichier(chemin);
        try {
            s->open();
            ADD_FAILURE() << chemin << " opened";
        } catch (const ErreurValeur& e) {
            EXPECT_EQ(std::string(e.what()).rfind("Vidéo refusée : « " + chemin + " »", 0), 0u) << e.what();
        }
        EXPECT_FALSE(s->read()) << chemin;
        s->close();
    }
    EXPECT_EQ(ecoute.connexions(), 0);
}

TEST_F(Permises, OnlyARegularLocalFile) {
    const std::string video = mp4();
    EXPECT_EQ(verifier_fichier_video(video), video);
    // A name that reads as a protocol stays a file name, here one that is not there.
    EXPECT_THROW(verifier_fichier_video("concat:" + video + "|" + video), ErreurFichierIntrouvable);
    EXPECT_THROW(verifier_fichier_video((dossier_ / "absent.mp4").string()), ErreurFichierIntrouvable);
    EXPECT_THROW(verifier_fichier_video(dossier_.string()), ErreurValeur);
    EXPECT_THROW(verifier_fichier_video("/dev/zero"), ErreurValeur);
    // Through a link, the file it names.
    std::filesystem::create_symlink(video, dossier_ / "lien.mp4");
    EXPECT_NO_THROW(verifier_fichier_video((dossier_ / "lien.mp4").string()));
    // A missing file keeps the source's own message.
    FileSource absent((dossier_ / "absent.mp4").string());
    EXPECT_THROW(absent.open(), ErreurExecution);
}

TEST_F(Permises, NetworkCameraOnlyWithinTheRtspFamily) {
    Ecoute ecoute;
    const std::string port = std::to_string(ecoute.port());
    DelaisRtsp d;
    d.ouverture_s = 0.5;
    for (const std::string& url : {"http://127.0.0.1:" + port + "/flux.m3u8", "tcp://127.0.0.1:" + port,
                                  "HTTP://user:secret@127.0.0.1:" + port + "/x", mp4()}) {
        RtspSource s(url, true, 0.1, 0, true, d);
        try {
            s.open();
            ADD_FAILURE() << url << " opened";
        } catch (const ErreurValeur& e) {
            EXPECT_EQ(std::string(e.what()).rfind("Adresse refusée : ", 0), 0u) << e.what();
            EXPECT_EQ(std::string(e.what()).find("secret"), std::string::npos);
        }
        EXPECT_FALSE(s.se_reconnecte());
        s.close();
    }
    EXPECT_EQ(ecoute.connexions(), 0);
    // The family itself: an RTSP address reaches its port.
    RtspSource rtsp("rtsp://127.0.0.1:" + port + "/live", true, 0.1, 0, true, d);
    EXPECT_THROW(rtsp.open(), ErreurConnexion);
    EXPECT_GE(ecoute.connexions(), 1);
    rtsp.close();
    EXPECT_EQ(avec_permises({{"a", "b"}}, ENTREES_RTSP),
              (OptionsAV{{"a", "b"}, {"format_whitelist", "rtsp"}, {"protocol_whitelist", ENTREES_RTSP.protocoles}}));
}

}  // namespace
}  // namespace vistrel::video

// The sound model's files: where they are looked for, and their checked download from archives
// made by the test (an injected fetch, or the built-in one against a local TLS server).
#include <arpa/inet.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <openssl/sha.h>
#include <stdlib.h>
#include <sys/socket.h>
#include <unistd.h>
#include <zip.h>

#include <chrono>
#include <csignal>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <thread>

#include "pairs/enfant.hpp"
#include "pairs/ports.hpp"
#include "pairs/variable_environnement.hpp"
#include "vistrel/audio/ambiance.hpp"
#include "vistrel/commun/erreurs.hpp"

namespace {

namespace fs = std::filesystem;
using namespace vistrel::audio;
using ::testing::HasSubstr;

// A fresh folder for each object, removed with its contents when the object goes out of scope,
// also when an ASSERT leaves the test early.
struct Dossier {
    fs::path chemin;
    Dossier() {
        // mkdtemp writes the chosen name over the X characters, so this has to be a writable array
        // and not a pointer to a literal.
        char modele[] = "/tmp/vistrel-modele-son-XXXXXX";
        chemin = ::mkdtemp(modele);
    }
    ~Dossier() {
        // The overload with an error code does not throw on a file system error; an exception
        // leaving a destructor would end the whole test program.
        std::error_code ec;
        fs::remove_all(chemin, ec);
    }
};

std::string sha256(const std::string& s) {
    unsigned char d[SHA256_DIGEST_LENGTH];
    SHA256(reinterpret_cast<const unsigned char*>(s.data()), s.size(), d);
    std::ostringstream o;
    // High half of the byte first, in lower case: 0xe3 gives "e3". The case matters, since the
    // download refuses a digest in capitals.
    for (const unsigned char c : d) o << "0123456789abcdef"[c >> 4] << "0123456789abcdef"[c & 15];
    return o.str();
}

// A file that cannot be opened reads as an empty string, just like an empty file, so absence has
// to be checked with fs::exists.
std::string lire(const fs::path& p) {
    std::ifstream f(p, std::ios::binary);
    std::ostringstream o;
    o << f.rdbuf();
    return o.str();
}

void ecrire(const fs::path& p, const std::string& s) {
    fs::create_directories(p.parent_path());
    // The temporary stream is closed at the end of this statement, so the content is written out
    // before the caller goes on.
    std::ofstream(p, std::ios::binary) << s;
}

struct Membre {
    std::string nom;
    std::string contenu;
};

// A zip archive of these members, stored uncompressed so that a test can damage a member's bytes.
std::string archive(const std::vector<Membre>& membres) {
    // The folder is removed on return, after the archive's bytes have been read into the result.
    Dossier d;
    const auto chemin = d.chemin / "a.zip";
    int e = 0;
    zip_t* za = zip_open(chemin.c_str(), ZIP_CREATE | ZIP_TRUNCATE, &e);
    if (!za) throw std::runtime_error("zip_open");
    for (const auto& m : membres) {
        // The last argument 0 means that libzip does not take over the buffer. It reads the
        // members' bytes during zip_close, so they must stay alive until then.
        zip_source_t* s = zip_source_buffer(za, m.contenu.data(), m.contenu.size(), 0);
        const zip_int64_t i = zip_file_add(za, m.nom.c_str(), s, ZIP_FL_OVERWRITE);
        if (i < 0) throw std::runtime_error("zip_file_add");
        zip_set_file_compression(za, static_cast<zip_uint64_t>(i), ZIP_CM_STORE, 0);
    }
    // The archive is written to disk here and not by the calls above, so it can be read only after
    // this succeeds.
    if (zip_close(za) != 0) throw std::runtime_error("zip_close");
    return lire(chemin);
}

// Installing these plain texts succeeds, because the download compares digests and does not load
// the model.
const std::string ONNX = "graphe du modèle " + std::string(300, 'g');
const std::string DATA = "poids du modèle " + std::string(3000, 'd');

// The archive digest fits the given bytes, while the member digests default to those of ONNX and
// DATA. A test that puts an altered member in its archive therefore passes the first check and
// fails at the member.
SourceModele source_pour(const std::string& zip, const std::string& onnx = ONNX, const std::string& data = DATA) {
    return {"https://127.0.0.1:9/yamnet.zip", sha256(zip), {{"yamnet.onnx", sha256(onnx)}, {"yamnet.data", sha256(data)}}};
}

// The extra text file must be ignored: the installation test expects exactly the two model files
// in the folder.
std::string bonne_archive() { return archive({{"lisezmoi.txt", "x"}, {"yamnet/yamnet.onnx", ONNX}, {"yamnet/yamnet.data", DATA}}); }

// A fetch that hands `contenu` and counts its calls.
struct Fetch {
    explicit Fetch(std::string c) : contenu(std::move(c)) {}
    std::string contenu;
    int appels = 0;
    std::string url;
    LireUrl fonction() {
        // The function keeps a pointer to this object, so the Fetch must outlive it and stay in
        // place.
        return [this](const std::string& u) {
            ++appels;
            url = u;
            return contenu;
        };
    }
};

// The "!" tells an exception with an empty text, which gives "!", from a run without any
// exception.
std::string message_de(const std::function<void()>& f) {
    try {
        f();
    } catch (const std::exception& e) {
        return std::string("!") + e.what();
    }
    return "(aucune erreur)";
}

TEST(ModeleSon, InstallsBothFilesWithTheGivenFetch) {
    Dossier d;
    // Any connection the download opened would land here.
    int port = 0;
    const int ecoute = essai::ecouter_local(port, true);
    ASSERT_GE(ecoute, 0);
    const auto zip = bonne_archive();
    auto source = source_pour(zip);
    source.url = "https://127.0.0.1:" + std::to_string(port) + "/yamnet.zip";
    Fetch f(zip);
    const auto cible = d.chemin / "models" / "yamnet";
    EXPECT_EQ(telecharger_modele(cible, f.fonction(), source), cible / "yamnet.onnx");
    EXPECT_EQ(f.appels, 1);
    EXPECT_EQ(f.url, source.url);
    EXPECT_EQ(lire(cible / "yamnet.onnx"), ONNX);
    EXPECT_EQ(lire(cible / "yamnet.data"), DATA);
    std::vector<std::string> noms;
    for (const auto& e : fs::directory_iterator(cible)) noms.push_back(e.path().filename());
    EXPECT_THAT(noms, ::testing::UnorderedElementsAre("yamnet.onnx", "yamnet.data"));
    // No connection is waiting, so the download used only the given function. This relies on a
    // non-blocking socket; on a blocking one accept would hang.
    EXPECT_LT(::accept(ecoute, nullptr, nullptr), 0);
    ::close(ecoute);
}

TEST(ModeleSon, WrongArchiveDigestWritesNothing) {
    Dossier d;
    const auto zip = bonne_archive();
    auto source = source_pour(zip);
    source.zip_sha256 = sha256("autre chose");
    Fetch f(zip);
    const auto cible = d.chemin / "models" / "yamnet";
    EXPECT_EQ(message_de([&] { telecharger_modele(cible, f.fonction(), source); }),
              "!Modèle audio téléchargé corrompu (empreinte différente)");
    // Looks at the parent folder, because the archive digest is checked before any folder is
    // created.
    EXPECT_FALSE(fs::exists(d.chemin / "models"));
}

TEST(ModeleSon, MembersAreFoundOnlyInAFolder) {
    struct Cas {
        const char* nom_onnx;
        bool trouve;
    };
    // A member matches if its path ends with a slash and the file name. "modelexyamnet.onnx" has
    // the right ending without the slash, and the bare name has no folder; "a/b/" shows that the
    // depth does not matter.
    for (const Cas& c : {Cas{"yamnet.onnx", false}, Cas{"modelexyamnet.onnx", false}, Cas{"a/b/yamnet.onnx", true}}) {
        Dossier d;
        const auto zip = archive({{c.nom_onnx, ONNX}, {"m/yamnet.data", DATA}});
        Fetch f(zip);
        const auto cible = d.chemin / "yamnet";
        const auto m = message_de([&] { telecharger_modele(cible, f.fonction(), source_pour(zip)); });
        if (c.trouve) {
            EXPECT_EQ(m, "(aucune erreur)") << c.nom_onnx;
        } else {
            // No text: the detector's sentence stands alone.
            EXPECT_EQ(m, "!") << c.nom_onnx;
            // The target folder is made before the members are searched, so it remains, but empty:
            // the data file is present in the archive and is still not written once the first file
            // is missing.
            EXPECT_TRUE(fs::is_directory(cible));
            EXPECT_TRUE(fs::is_empty(cible)) << c.nom_onnx;
        }
    }
}

TEST(ModeleSon, DamagedSecondFileLeavesTheFirst) {
    Dossier d;
    essai::Variable donnees("VISTREL_DATA_DIR", d.chemin.c_str());
    // Unset, because a value inherited from the environment would make the download refuse to
    // start.
    essai::Variable installe("VISTREL_BUNDLED_MODELS", nullptr);
    const auto zip = archive({{"y/yamnet.onnx", ONNX}, {"y/yamnet.data", DATA + "!"}});
    Fetch f(zip);
    const auto cible = dossier_telechargement();
    EXPECT_EQ(cible, d.chemin / "models" / "yamnet");
    // Without a target the files go to dossier_telechargement, which follows the data folder set
    // above.
    EXPECT_EQ(message_de([&] { telecharger_modele(std::nullopt, f.fonction(), source_pour(zip)); }),
              "!Modèle audio : yamnet.data corrompu");
    // The files are checked and installed one after the other, so a failure on the second does not
    // undo the first.
    EXPECT_EQ(lire(cible / "yamnet.onnx"), ONNX);
    EXPECT_FALSE(fs::exists(cible / "yamnet.data"));
    EXPECT_FALSE(fs::exists(cible / "yamnet.data.partiel"));
    // The graph file alone does not count as a model, so the half-finished installation is not
    // returned.
    EXPECT_EQ(chemin_modele(d.chemin / "a" / "b" / "racine"), std::nullopt);
}

TEST(ModeleSon, AnInstalledFileIsReplacedOnlyByAGoodCopy) {
    Dossier d;
    const auto cible = d.chemin / "yamnet";
    ecrire(cible / "yamnet.onnx", "ancien");
    const auto zip = archive({{"y/yamnet.onnx", ONNX + "?"}, {"y/yamnet.data", DATA}});
    Fetch f(zip);
    EXPECT_EQ(message_de([&] { telecharger_modele(cible, f.fonction(), source_pour(zip)); }),
              "!Modèle audio : yamnet.onnx corrompu");
    // The digest is compared before the old file is replaced, so a bad copy leaves the previous
    // content in place.
    EXPECT_EQ(lire(cible / "yamnet.onnx"), "ancien");
}

TEST(ModeleSon, UnreadableArchivesGiveTheReadersText) {
    Dossier d;
    // Not an archive at all.
    const std::string texte = "pas une archive";
    Fetch f(texte);
    // The digest is computed from this same text, so the archive check passes and the error comes
    // from opening it as a zip.
    const auto pas_zip = message_de([&] { telecharger_modele(d.chemin / "a", f.fonction(), source_pour(texte)); });
    EXPECT_THAT(pas_zip, HasSubstr("Not a zip archive"));
    // A member whose bytes were damaged after its checksum was written.
    auto zip = bonne_archive();
    // The content can be found in the archive's bytes because the members are stored without
    // compression.
    const auto pos = zip.find(DATA);
    ASSERT_NE(pos, std::string::npos);
    // Offset 100 falls in the run of "d" characters after the 17 bytes of the opening words, so
    // one content byte changes and the zip structure stays whole.
    zip[pos + 100] = 'X';
    Fetch g(zip);
    // The archive digest is taken after the damage, which leaves the member's own checksum to
    // catch it.
    const auto m = message_de([&] { telecharger_modele(d.chemin / "b", g.fonction(), source_pour(zip)); });
    EXPECT_THAT(m, HasSubstr("CRC"));
    EXPECT_EQ(lire(d.chemin / "b" / "yamnet.onnx"), ONNX);
    EXPECT_FALSE(fs::exists(d.chemin / "b" / "yamnet.data.partiel"));
}

// The source is checked before the callback, the fetch and the creation of the folder. A digest
// has to be 64 lower-case hexadecimal digits: the altered sources have an empty address, a digest
// in capitals, one of 63 digits and one containing "g". What source_modele returns is refused here
// as well.
TEST(ModeleSon, NoFetchWithoutAnAddressAndDigests) {
    Dossier d;
    essai::Variable installe("VISTREL_BUNDLED_MODELS", nullptr);
    const auto zip = bonne_archive();
    std::vector<SourceModele> sources = {source_modele()};
    auto s = source_pour(zip);
    s.url.clear();
    sources.push_back(s);
    s = source_pour(zip);
    for (auto& c : s.zip_sha256) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    sources.push_back(s);
    s = source_pour(zip);
    s.fichiers[1].second.pop_back();
    sources.push_back(s);
    s = source_pour(zip);
    s.fichiers[0].second[3] = 'g';
    sources.push_back(s);
    for (const auto& source : sources) {
        Fetch f(zip);
        bool commence = false;
        EXPECT_EQ(message_de([&] { telecharger_modele(d.chemin / "m", f.fonction(), source, [&] { commence = true; }); }),
                  "!Modèle audio : téléchargement non configuré");
        EXPECT_EQ(f.appels, 0);
        EXPECT_FALSE(commence) << "no download started";
    }
    EXPECT_FALSE(fs::exists(d.chemin / "m"));
}

TEST(ModeleSon, Digest) {
    Dossier d;
    ecrire(d.chemin / "vide", "");
    EXPECT_EQ(_empreinte(d.chemin / "vide"), "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855");
    // One byte past a block: two reads, the digest of the whole.
    std::string gros(1048577, '\0');
    for (std::size_t i = 0; i < gros.size(); ++i) gros[i] = static_cast<char>(i * 7 + 3);
    ecrire(d.chemin / "gros", gros);
    EXPECT_EQ(_empreinte(d.chemin / "gros"), sha256(gros));
    // A missing file is an error of its own type here and not the digest of an empty content.
    EXPECT_THROW(_empreinte(d.chemin / "absent"), vistrel::ErreurFichierIntrouvable);
}

// The bundled folder alone in an installed engine; the checkout, two levels above it and the
// data folder otherwise.
TEST(ModeleSon, WhereTheModelIsLookedFor) {
    Dossier d;
    const fs::path racine = d.chemin / "a" / "b" / "racine";
    const fs::path depot = racine / "models" / "yamnet";
    const fs::path dessus = d.chemin / "a" / "models" / "yamnet";
    const fs::path donnees = d.chemin / "donnees" / "models" / "yamnet";
    const fs::path installe = d.chemin / "installe" / "yamnet";
    essai::Variable vd("VISTREL_DATA_DIR", (d.chemin / "donnees").c_str());
    const auto complet = [](const fs::path& p) {
        ecrire(p / "yamnet.onnx", "g");
        ecrire(p / "yamnet.data", "d");
    };
    complet(donnees);
    ecrire(installe / "yamnet.onnx", "g");  // incomplete

    struct Cas {
        const char* nom;
        const char* variable;  // nullptr: unset
        // Files made by one case stay for the next ones, so the order of the table matters.
        std::function<void()> preparer;
        std::optional<fs::path> attendu;
        bool telechargement_refuse;
    };
    // The table keeps only a pointer to this text, so the string has to live as long as the table.
    const std::string dossier_installe = (d.chemin / "installe").string();
    // The folders are filled step by step. The one above wins over the data folder once it is
    // complete; the checkout with its graph alone is passed over, and wins when its data file is
    // added. With the variable set, an incomplete installed folder gives nothing, although
    // complete ones exist elsewhere. An empty variable counts as unset.
    const Cas cas[] = {
        {"données seules", nullptr, [] {}, donnees / "yamnet.onnx", false},
        {"variable vide", "", [] {}, donnees / "yamnet.onnx", false},
        {"deux niveaux au-dessus", nullptr, [&] { complet(dessus); }, dessus / "yamnet.onnx", false},
        {"dépôt sans data", nullptr, [&] { ecrire(depot / "yamnet.onnx", "g"); }, dessus / "yamnet.onnx", false},
        {"dépôt complet", nullptr, [&] { ecrire(depot / "yamnet.data", "d"); }, depot / "yamnet.onnx", false},
        {"installé incomplet", dossier_installe.c_str(), [] {}, std::nullopt, true},
        {"installé complet", dossier_installe.c_str(), [&] { ecrire(installe / "yamnet.data", "d"); },
         installe / "yamnet.onnx", true},
    };
    for (const auto& c : cas) {
        essai::Variable v("VISTREL_BUNDLED_MODELS", c.variable);
        c.preparer();
        EXPECT_EQ(chemin_modele(racine), c.attendu) << c.nom;
        Fetch f("x");
        const auto avant = lire(donnees / "yamnet.onnx");
        // Said to have started only when the fetch runs, before it.
        int commence = 0;
        const auto m = message_de([&] {
            // One call before the fetch gives 1, a call after it would give 11, and two early
            // calls 2. The fetch returns "x" while the digest is that of "y", so an attempted
            // download fails and leaves the data folder as it was.
            telecharger_modele(std::nullopt, f.fonction(), source_pour("y"), [&] { commence += 1 + 10 * f.appels; });
        });
        if (c.telechargement_refuse) {
            EXPECT_EQ(m, "!Modèle audio absent de l'installation : réinstallez le logiciel.") << c.nom;
            EXPECT_EQ(f.appels, 0) << c.nom;
            EXPECT_EQ(commence, 0) << c.nom;
        } else {
            EXPECT_EQ(m, "!Modèle audio téléchargé corrompu (empreinte différente)") << c.nom;
            EXPECT_EQ(f.appels, 1) << c.nom;
            EXPECT_EQ(commence, 1) << c.nom;
        }
        EXPECT_EQ(lire(donnees / "yamnet.onnx"), avant) << c.nom;
    }
}

TEST(ModeleSon, RootCertificates) {
    Dossier d;
    EXPECT_EQ(contexte_ssl(d.chemin / "absent.pem"), std::nullopt);
    EXPECT_EQ(contexte_ssl(d.chemin), std::nullopt);
    // Only the presence of a regular file is checked: this one has just a header line and is
    // accepted, while the folder above is not.
    ecrire(d.chemin / "racines.pem", "-----BEGIN CERTIFICATE-----\n");
    EXPECT_EQ(contexte_ssl(d.chemin / "racines.pem"), d.chemin / "racines.pem");
    // The result without an argument depends on the machine, so it is checked only where the macOS
    // file is absent.
    if (!fs::exists(CERTIFICATS_MAC)) {
        EXPECT_EQ(contexte_ssl(), std::nullopt);
    }
}

// Opens one connection and closes it at once, which is enough to learn whether a server is
// listening on the port.
bool accepte(int port) {
    const int s = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(static_cast<std::uint16_t>(port));
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    const bool ok = ::connect(s, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0;
    ::close(s);
    return ok;
}

// The built-in fetch checks the server's certificate: a self-signed one is refused with
// libcurl's own text, and nothing is written.
TEST(ModeleSon, BuiltInFetchRefusesAnUntrustedServer) {
    Dossier d;
    const auto cle = d.chemin / "cle.pem", cert = d.chemin / "cert.pem";
    {
        essai::Enfant req({"/usr/bin/openssl", "req", "-x509", "-newkey", "rsa:2048", "-nodes", "-keyout", cle.string(), "-out",
                           cert.string(), "-days", "1", "-subj", "/CN=127.0.0.1", "-addext", "subjectAltName=IP:127.0.0.1"},
                          {});
        ASSERT_EQ(req.attendre(60), 0) << req.erreurs();
    }
    const int port = essai::port_libre();
    essai::Enfant serveur({"/usr/bin/openssl", "s_server", "-quiet", "-www", "-accept", "127.0.0.1:" + std::to_string(port),
                           "-cert", cert.string(), "-key", cle.string()},
                          {});
    const auto fin = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    while (!accepte(port) && std::chrono::steady_clock::now() < fin)
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    // The loop also ends when its 20 seconds are over, so one more attempt tells a ready server
    // from a timeout and shows what the server wrote.
    ASSERT_TRUE(accepte(port)) << serveur.erreurs();

    // The digests are well formed, so the configuration check passes and the download gets as far
    // as the connection.
    auto source = source_pour("archive");
    source.url = "https://127.0.0.1:" + std::to_string(port) + "/yamnet.zip";
    const auto cible = d.chemin / "models" / "yamnet";
    // The empty function selects the built-in fetch.
    const auto m = message_de([&] { telecharger_modele(cible, {}, source); });
    EXPECT_THAT(m, HasSubstr("certificate"));
    EXPECT_FALSE(fs::exists(d.chemin / "models"));
    serveur.signal(SIGTERM);
    serveur.attendre(10);
}

}  // namespace

// One rule for every text a command keeps: a table of hostile texts (control characters of
// every kind, a mapping, 60,000 characters) over each such command. Each is refused with its
// sentence before anything is called, or cut to its bound where the cut is the rule.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "commandes/essai_commandes.hpp"
#include "vistrel/server/commandes/commandes.hpp"

namespace {

using vistrel::Json;
namespace commandes = vistrel::server::commandes;

// Every row of the table goes through three rounds: the control characters, a mapping, then a text
// of 60,000 letters. Each case sends one command through apply() and compares the refusal found on
// the error page with a sentence rebuilt from the row, so a change of wording in the commands must
// be made here too.
TEST(TextesGardes, ChaqueCommandeQuiGardeUnTexteRefuseLesTextesHostiles) {
    // The form selects the sentence expected. `nom` changes one word of the control character
    // refusal, `choix` expects the list of choices for any text outside it, and `texte_de` expects
    // no refusal for a mapping.
    enum class Forme { texte, nom, choix, texte_de };  // the rule's word, or what the command takes
    struct Membre {
        std::string action;
        std::string membre;
        // A plain function pointer: the row's lambda captures nothing and spells the action
        // itself. That spelling has to match `action`, from which the expected sentence is built.
        Json (*cmd)(const Json&);
        Forme forme = Forme::texte;
        std::size_t coupe = 0;   // a longer text is cut to this (0: refused past `borne`)
        // Quoted in the expected sentence, so a row that is neither cut nor a choice must set it;
        // left at 0, it would expect "0 caractères au plus".
        std::size_t borne = 0;
    };
    // Only the member under test varies in a row; its neighbours hold fixed values, so that a
    // refusal can be put down to that member. A command keeping several texts has one row for
    // each.
    const std::vector<Membre> membres = {
        {"add_camera", "label", [](const Json& v) { return Json{{"action", "add_camera"}, {"kind", "usb"}, {"index", 3}, {"label", v}}; },
         Forme::texte, 80},
        {"set_source", "label", [](const Json& v) { return Json{{"action", "set_source"}, {"kind", "rtsp"}, {"url", "rtsp://h/x"}, {"label", v}}; },
         Forme::texte, 80},
        {"add_camera", "url", [](const Json& v) { return Json{{"action", "add_camera"}, {"kind", "rtsp"}, {"url", v}}; }, Forme::texte, 0, 4096},
        {"set_source", "path", [](const Json& v) { return Json{{"action", "set_source"}, {"kind", "file"}, {"path", v}}; }, Forme::texte, 0, 4096},
        {"add_camera", "kind", [](const Json& v) { return Json{{"action", "add_camera"}, {"kind", v}}; }, Forme::texte, 0, 1024},
        {"add_camera", "device", [](const Json& v) { return Json{{"action", "add_camera"}, {"kind", "usb"}, {"device", v}}; }, Forme::texte, 120},
        {"add_camera", "modele", [](const Json& v) { return Json{{"action", "add_camera"}, {"kind", "usb"}, {"modele", v}}; }, Forme::texte, 0, 1024},
        {"add_camera", "name", [](const Json& v) { return Json{{"action", "add_camera"}, {"kind", "usb"}, {"name", v}}; }, Forme::nom, 0, 1024},
        {"rename_camera", "name", [](const Json& v) { return Json{{"action", "rename_camera"}, {"camera_id", 1}, {"name", v}}; }, Forme::nom, 0, 1024},
        {"set_camera_role", "role", [](const Json& v) { return Json{{"action", "set_camera_role"}, {"camera_id", 1}, {"role", v}}; }, Forme::texte, 0, 40},
        {"zone_add", "identite", [](const Json& v) { return Json{{"action", "zone_add"}, {"camera_id", 1}, {"identite", v}}; }, Forme::texte, 60},
        {"zone_update", "identite", [](const Json& v) { return Json{{"action", "zone_update"}, {"zone_id", 1}, {"identite", v}}; }, Forme::texte, 60},
        {"divert_update", "name", [](const Json& v) { return Json{{"action", "divert_update"}, {"divert_id", 1}, {"name", v}}; }, Forme::nom, 0, 1024},
        {"set_audio", "source", [](const Json& v) { return Json{{"action", "set_audio"}, {"source", v}}; }, Forme::choix},
        {"save_stream_destinations", "target", [](const Json& v) { return Json{{"action", "save_stream_destinations"}, {"destinations", {{{"target", v}}}}}; },
         Forme::texte, 0, 40},
        {"save_stream_destinations", "url", [](const Json& v) {
             // The target is fixed at "custom" here so that only the address changes; the row
             // above tries the target itself.
             return Json{{"action", "save_stream_destinations"}, {"destinations", {{{"target", "custom"}, {"url", v}}}}}; }, Forme::texte, 0, 4096},
        {"start_stream", "stream_key", [](const Json& v) { return Json{{"action", "start_stream"}, {"stream_key", v}}; }, Forme::texte, 0, 1024},
        {"name_identity", "name", [](const Json& v) { return Json{{"action", "name_identity"}, {"name", v}}; }, Forme::texte_de, 0, 1024},
        {"identity_add_live", "name", [](const Json& v) { return Json{{"action", "identity_add_live"}, {"name", v}}; }, Forme::texte_de, 0, 1024},
        {"set_capture_dir", "value", [](const Json& v) { return Json{{"action", "set_capture_dir"}, {"value", v}}; }, Forme::texte, 0, 4096},
        {"telecommande_interface", "value", [](const Json& v) { return Json{{"action", "telecommande_interface"}, {"value", v}}; },
         Forme::texte, 0, 64},
        {"telecommande_reseau", "interface", [](const Json& v) {
             return Json{{"action", "telecommande_reseau"}, {"value", true}, {"interface", v}}; }, Forme::texte, 0, 64},
        {"set_image", "name", [](const Json& v) { return Json{{"action", "set_image"}, {"name", v}, {"value", 1}}; }, Forme::nom, 0, 1024},
        {"save_stream_destinations", "bitrate", [](const Json& v) { return Json{{"action", "save_stream_destinations"}, {"bitrate", v}}; },
         Forme::texte, 0, 32},
        {"start_stream", "bitrate", [](const Json& v) { return Json{{"action", "start_stream"}, {"bitrate", v}}; }, Forme::texte, 0, 32},
    };
    // Blanks at both ends of an address or a key are trimmed first, so the control characters
    // tried sit inside.
    const std::vector<std::string> controles = {
        "\x1b[2J\r\nfaux", std::string("Nef\0", 4), "Chaire\n12:00:00  INFO    main  Journal : faux", "\u009b" "31m", "a\tb", "a\rb",
    };
    // Gives back the first refusal on the error page, or an empty text when there is none. An
    // empty result therefore means "not refused", even if the page holds other errors.
    const auto refus = [](const essai_commandes::AppEssai& app) {
        for (const auto& l : app.page("error"))
            if (l.find(" » refusée : ") != std::string::npos) return l;
        return std::string();
    };
    for (const auto& m : membres) {
        // For rename_camera this gives "Commande « rename_camera » refusée : ", to which each
        // round adds the kind of error and its reason.
        const std::string debut = "Commande « " + m.action + " » refusée : ";
        // Used for control characters only: the mapping and length rounds expect the same words
        // for a name as for any other text.
        const std::string mot = m.forme == Forme::nom ? "un nom" : "un texte";
        // "Nef" is built with an explicit length of 4, without which its NUL would end the text
        // early. U+009B takes two bytes in UTF-8 (C2 9B), so a check that only looked for bytes
        // under 0x20 would let it through.
        for (const auto& t : controles) {
            // A new application for each text: refus() returns the first refusal it meets, and one
            // left by an earlier case would hide the current one.
            essai_commandes::AppEssai app;
            commandes::apply(app, m.cmd(t));
            // A choice is compared with its list, so a control character gets the same answer as
            // any unknown word. For the name of rename_camera the result is "ValueError — name :
            // un nom ne peut pas contenir de caractères de contrôle".
            const std::string attendu = m.forme == Forme::choix
                                            ? "ValueError — source : choix inconnu (silence, peripherique, camera)"
                                            : "ValueError — " + m.membre + " : " + mot + " ne peut pas contenir de caractères de contrôle";
            EXPECT_EQ(refus(app), debut + attendu) << m.action << " " << m.membre << " " << t.size();
        }
        {
            // A mapping is no text: never kept as its text form.
            essai_commandes::AppEssai app;
            commandes::apply(app, m.cmd(Json{{"x", 1}}));
            // A bit rate's row has the form `texte`, yet a mapping there is told that a number is
            // required; its control character and length refusals keep the wording of a text.
            const std::string quoi = m.membre == "bitrate" ? "un nombre" : "un texte";
            // The unbraced if and else around these macros are sound, because GoogleTest writes
            // its assertions so that they do not capture the else.
            if (m.forme == Forme::texte_de) EXPECT_EQ(refus(app), "") << m.action;
            else EXPECT_EQ(refus(app), debut + "TypeError — " + m.membre + " : " + quoi + " est requis, pas dictionnaire") << m.action;
        }
        {
            essai_commandes::AppEssai app;
            // Longer than every bound and every cut in the table, the largest being 4096. Plain
            // letters keep the control character rule out of this round.
            commandes::apply(app, m.cmd(std::string(60000, 'x')));
            const std::string r = refus(app);
            // The choice comes first because its row leaves both limits at 0. Then a cut means no
            // refusal, and what remains must quote its bound: the role of set_camera_role gives
            // "role : 40 caractères au plus".
            if (m.forme == Forme::choix) EXPECT_EQ(r, debut + "ValueError — source : choix inconnu (silence, peripherique, camera)");
            else if (m.coupe) EXPECT_EQ(r, "") << m.action << " " << m.membre << " : coupé à " << m.coupe;
            else EXPECT_EQ(r, debut + "ValueError — " + m.membre + " : " + std::to_string(m.borne) + " caractères au plus") << m.action;
        }
    }
}

// A member that is a number: anything else (a text, however it reads, a truth value, a list, a
// mapping, a number no integer holds where a whole one is kept) is refused with its sentence, never
// kept nor quoted; the refusal's lines hold no control character and stay short.
TEST(NombresGardes, UnMembreNumeriqueRefuseCeQuiNEnEstPasUn) {
    struct Membre {
        std::string action;
        std::string membre;
        Json (*cmd)(const Json&);
    };
    const std::vector<Membre> membres = {
        {"set_audio", "gain", [](const Json& v) { return Json{{"action", "set_audio"}, {"gain", v}}; }},
        {"set_audio", "retard_ms", [](const Json& v) { return Json{{"action", "set_audio"}, {"retard_ms", v}}; }},
        {"focus_move", "speed", [](const Json& v) { return Json{{"action", "focus_move"}, {"speed", v}}; }},
    };
    // "1.5" reads as a number but is still a text, and true must not pass for 1. The 60,000 digits
    // are there for the length check below: a refusal quoting its value could not stay under 200
    // bytes.
    const std::vector<Json> valeurs = {
        "1.5", "abc", "\x1b]0;titre\x07", std::string("12\0", 3), "\u0085" "2", std::string(60000, '7'),
        true, Json::array({1}), Json{{"x", 1}},
    };
    for (const auto& m : membres) {
        // Stops before the name of the type received, which changes with the value.
        const std::string debut = "Commande « " + m.action + " » refusée : TypeError — " + m.membre + " : un nombre est requis, pas ";
        for (const auto& v : valeurs) {
            essai_commandes::AppEssai app;
            commandes::apply(app, m.cmd(v));
            const auto lignes = app.page("error");
            // Fatal on purpose, since the next lines read lignes[0]. Exactly one line also shows
            // that the value did not spread the refusal over several.
            ASSERT_EQ(lignes.size(), 1u) << m.membre << " " << v.dump();
            // rfind with position 0 can only match at the start, so this is a prefix test.
            EXPECT_EQ(lignes[0].rfind(debut, 0), 0u) << lignes[0];
            EXPECT_LT(lignes[0].size(), 200u);
        }
    }
    // A delay no whole number holds.
    essai_commandes::AppEssai app;
    // 1e300 is a finite number, so it passes the type check that stops the values above; it fails
    // later, when made whole, as even a 64-bit integer ends near 9.2e18. Hence OverflowError and
    // not TypeError.
    commandes::apply(app, {{"action", "set_audio"}, {"retard_ms", 1e300}});
    ASSERT_EQ(app.page("error").size(), 1u);
    EXPECT_EQ(app.page("error")[0].rfind("Commande « set_audio » refusée : OverflowError — ", 0), 0u) << app.page("error")[0];
    // A bit rate's text reads as one, or is refused.
    for (const char* action : {"save_stream_destinations", "start_stream"})
        for (const Json& v : {Json("vite"), Json("12.5k"), Json(true)}) {
            essai_commandes::AppEssai a;
            commandes::apply(a, {{"action", action}, {"bitrate", v}});
            ASSERT_EQ(a.page("error").size(), 1u) << action << " " << v.dump();
            // Only the member and the start of the reason are compared, which leaves the kind of
            // error and the rest of the sentence free to differ between the three values.
            EXPECT_NE(a.page("error")[0].find(" — bitrate : un "), std::string::npos) << a.page("error")[0];
        }
}

}  // namespace

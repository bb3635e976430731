// The scene of a followed person who stays followed through the camera's own centring turn and
// the walk after it, on the real engine and the simulated motorised camera (its own process, a person in its picture
// the test model sees), with ByteTrack or with the default tracker, while the operator's page
// shows a tab that never reads the camera's position (the Live tab): the engine keeps the pose it
// projects the person with by itself. Each run: the person stands twelve seconds in the middle of
// the picture, jumps 12° aside (to the right, then to the left, and so on), is followed by the
// click on its new track, the camera turns about 11° to centre them between two on-air analyses,
// then the person walks back at 4°/s and the camera follows. The tracker may give the person the
// older track lost where they now stand, or a new one; the person must still be seen under the
// clicked number after the turn and after the walk, and the follow's sentence never says the camera
// does not move while it turns.
const { execFileSync } = require("child_process");
const path = require("path");
const { test, expect, moteurPartage, pause } = require("./moteur");
const { dossierBuild } = require("./chemins");
const { CameraSimulee } = require("./camera_simulee");

const OUTILS = path.join(dossierBuild(), "tests", "outils");
const ESSAIS = 10;
// Runs that must keep the follow.
const GARDES_MIN = 9;
const IMMOBILE = "ne bouge pas malgré l'ordre";

// The tracks of the tuning monitor's camera in a record, and a track's centre (a fraction).
const pistes = (r) => (r && r.detail_camera === 1 ? r.tracks_detail || [] : []);
const centre = (p) => (p.x1 + p.x2) / 2;
const vu = (r) => pistes(r).map((p) => "#" + p.id + "@" + centre(p).toFixed(2)).join(" ") || "aucune piste";

const TRACKERS = {
  bytetrack: { nom: "bytetrack", tracking: { type: "bytetrack", with_reid: false } },
  // The default tracker and its default motion compensation; the test's person has no face
  // for appearance to tell apart.
  botsort: { nom: "botsort", tracking: { type: "botsort", with_reid: false, cmc_method: "sof" } },
};

// The scene with one tracker, on an engine of its own (one test file per tracker, so that ctest
// runs the two side by side).
function decrireVirage(nomTracker) {
  const t = TRACKERS[nomTracker];
  test.describe(t.nom, () => {
    const camera = new CameraSimulee();
    const moteur = moteurPartage({
      cameras: [],
      preparer: async (m) => {
        const pret = await camera.demarrer();
        const sortie = JSON.parse(execFileSync(path.join(OUTILS, "modeles_essai"), [path.join(m.dossier, "modeles")]).toString().trim().split("\n").pop());
        const config = { ...sortie.config, tracking: t.tracking };
        m.options.config = ["detection", "tracking", "reid"].map((s) => s + ": " + JSON.stringify(config[s])).join("\n") +
          "\nptz: " + JSON.stringify(pret.ptz) + "\n";
        m.options.cameras = [{ nom: "Tribune", source: { kind: "rtsp", url: pret.rtsp }, role: "ptz" }];
        await m.preparerCameras();
      },
    });
    test.afterAll(() => camera.arreter());

    // One run from where the camera stands: what the records showed (each change once), and
    // `garde` true when the follow held.
    // `cote`: the side of the jump, 1 to the right, -1 to the left; runs alternate it, so that
    // no run's person jumps onto the track the run before left lost on that spot of the picture
    // (a tracker keeps a lost track fifteen seconds at this pace).
    async function essai(page, cote) {
      const compte = { cote, vus: [] };
      const t0 = Date.now();
      // Waits until predicat(record) holds; the record.
      const attendre = async (etape, predicat, delai_ms) => {
        for (const fin = Date.now() + delai_ms; Date.now() < fin; await pause(50)) {
          const r = await moteur.record(page);
          const phrase = r && r.fil_detail && r.fil_detail.phrase;
          if (compte.t_clic !== undefined && phrase && phrase.includes(IMMOBILE)) compte.immobile = (compte.immobile || 0) + 1;
          const v = vu(r);
          if (!compte.vus.length || compte.vus[compte.vus.length - 1].vu !== v) compte.vus.push({ t: Date.now() - t0, vu: v });
          if (r && predicat(r)) return r;
        }
        throw new Error(etape + " attendu en vain");
      };
      let garde = false;
      try {
        const ici = await camera.immobile();
        compte.pan_depart = ici.pan_deg;
        camera.ecrire("personne " + ici.pan_deg);
        await attendre("la personne au milieu", (r) => pistes(r).length === 1 && Math.abs(centre(pistes(r)[0]) - 0.5) < 0.1, 30000);
        await pause(Math.max(0, 12000 - (Date.now() - t0)));
        compte.avant = pistes(await moteur.record(page)).map((p) => p.id);
        camera.ecrire("personne " + (ici.pan_deg + 12 * cote));
        // The new track, alone at 12° to that side of the middle.
        const rec = await attendre("sa nouvelle piste", (r) => pistes(r).length === 1 && cote * (centre(pistes(r)[0]) - 0.5) > 0.12 &&
          !compte.avant.includes(pistes(r)[0].id), 20000);
        const suivie = pistes(rec)[0].id;
        compte.suivie = suivie;
        const n = camera.lignes.length;
        await moteur.commande({ action: "suivre_piste", camera_id: 1, track_id: suivie });
        compte.t_clic = Date.now() - t0;
        await attendre("le virage", () => camera.lignes.slice(n).some((l) => l.bouge && cote * (l.position.pan_deg - ici.pan_deg) > 3), 20000);
        const m = camera.lignes.length;
        await attendre("l'arrêt", () => camera.lignes.slice(m).some((l) => l.bouge === false), 20000);
        compte.pan_arret = camera.lignes.slice(m).find((l) => l.bouge === false).position.pan_deg;
        compte.t_arret = Date.now() - t0;
        // After the turn: the person under the clicked number, in the middle.
        const suivieAuMilieu = (r) => {
          const c = r.studio.cameras.find((x) => x.id === 1);
          return !!c && c.suivi_piste === suivie && pistes(r).some((p) => p.id === suivie && Math.abs(centre(p) - 0.5) < 0.15);
        };
        await attendre("la personne suivie au milieu", suivieAuMilieu, 4000);
        // The walk back, followed by the camera.
        camera.ecrire("marche " + ici.pan_deg + " 4");
        const t_marche = Date.now();
        await attendre("la marche suivie", () => Date.now() - t_marche > 3500, 5000);
        await attendre("la personne suivie au milieu après la marche", suivieAuMilieu, 6000);
        compte.pan_fin = (await camera.immobile()).pan_deg;
        if (Math.abs(compte.pan_fin - ici.pan_deg) > 3) throw new Error("la caméra n'a pas suivi la marche");
        garde = true;
      } catch (e) {
        compte.erreur = e.message.slice(0, 300);
      }
      await moteur.commande({ action: "suivre_piste", camera_id: 1 });
      await moteur.attendreRecord(page, (r) => r.studio.cameras.some((c) => c.id === 1 && !c.tracking), 20000);
      return { garde, ...compte };
    }

    test("la personne suivie reste suivie pendant le virage de la caméra qui la centre, " + t.nom, async ({ page }) => {
      test.setTimeout(700000);
      let lectures = 0;
      page.on("request", (q) => {
        if (q.url().includes("/api/position")) lectures += 1;
      });
      // The page opens on the Live tab, as the operator left it; the tuning monitor is open on
      // the camera (another page may hold it) so that the records carry its tracks.
      await page.addInitScript(() => localStorage.setItem("vistrel.onglet", "direct"));
      await moteur.connecter(page);
      await expect(page.locator("#panneau-direct")).toBeVisible();
      await page.evaluate(() => window.vistrel.lien.envoyer("studio_select", { camera_id: 1 }));
      await moteur.commande({ action: "camera_detail", camera_id: 1, value: true });
      await moteur.attendreRecord(page, (r) => r.studio.selected === 1 && r.detail_camera === 1 &&
        r.studio.cameras.some((c) => c.id === 1 && c.has_ptz), 40000);
      const essais = [];
      for (let i = 0; i < ESSAIS; i += 1) {
        essais.push(await essai(page, i % 2 ? -1 : 1));
        console.log(t.nom + " essai " + (i + 1) + " : " + JSON.stringify(essais[i]));
      }
      const gardes = essais.filter((e) => e.garde).length;
      expect(lectures, "lectures de /api/position par la page").toBe(0);
      expect(essais.filter((e) => e.immobile).length, JSON.stringify(essais, null, 1)).toBe(0);
      expect(gardes, JSON.stringify(essais, null, 1)).toBeGreaterThanOrEqual(GARDES_MIN);
      camera.ecrire("personne 0");
    });
  });
}

module.exports = { decrireVirage };

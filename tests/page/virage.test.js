// A followed person stays followed through the camera's own centring turn, on the real engine
// and the simulated motorised camera (its own process, a person in its picture the test model
// sees), with ByteTrack and with the default tracker: ten times in a row the person stands
// twelve seconds in the middle of the picture, jumps 12° aside, is followed by the click on its
// new track, and the camera turns about 11° to centre them between two on-air analyses. The
// tracker may give the person the older track lost where they now stand, or a new one; the
// person must still be seen under the clicked number after the turn, nine times of ten at least.
const { execFileSync } = require("child_process");
const path = require("path");
const { test, expect, moteurPartage, pause } = require("./outils/moteur");
const { dossierBuild } = require("./outils/chemins");
const { CameraSimulee } = require("./outils/camera_simulee");

const OUTILS = path.join(dossierBuild(), "tests", "outils");
const ESSAIS = 10;

// The tracks of the tuning monitor's camera in a record, and a track's centre (a fraction).
const pistes = (r) => (r && r.detail_camera === 1 ? r.tracks_detail || [] : []);
const centre = (p) => (p.x1 + p.x2) / 2;
const vu = (r) => pistes(r).map((p) => "#" + p.id + "@" + centre(p).toFixed(2)).join(" ") || "aucune piste";

const TRACKERS = [
  { nom: "bytetrack", tracking: { type: "bytetrack", with_reid: false } },
  // The default tracker and its default motion compensation; the test's person has no face
  // for appearance to tell apart.
  { nom: "botsort", tracking: { type: "botsort", with_reid: false, cmc_method: "sof" } },
];

for (const t of TRACKERS) {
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

    // One run from where the camera stands; what it saw, with `garde` true when the follow held.
    async function essai(page) {
      const ici = await camera.immobile();
      camera.ecrire("personne " + ici.pan_deg);
      const debut = Date.now();
      await moteur.attendreRecord(page, (r) => pistes(r).length === 1 && Math.abs(centre(pistes(r)[0]) - 0.5) < 0.1, 30000);
      await pause(Math.max(0, 12000 - (Date.now() - debut)));
      const avant = pistes(await moteur.record(page)).map((p) => p.id);
      camera.ecrire("personne " + (ici.pan_deg + 12));
      // The new track, alone at 12° to the right of the middle.
      const rec = await moteur.attendreRecord(page, (r) => pistes(r).length === 1 && centre(pistes(r)[0]) > 0.62 &&
        !avant.includes(pistes(r)[0].id), 20000);
      const suivie = pistes(rec)[0].id;
      const n = camera.lignes.length;
      await moteur.commande({ action: "suivre_piste", camera_id: 1, track_id: suivie });
      const compte = { pan_depart: ici.pan_deg, avant, suivie, vus: [] };
      let garde = false;
      try {
        await camera.attendre((l) => l.bouge && l.position.pan_deg > ici.pan_deg + 3, n, 20000);
        const m = camera.lignes.length;
        const arret = await camera.attendre((l) => l.bouge === false, m, 20000);
        compte.pan_arret = arret.position.pan_deg;
        // After the turn: the person under the clicked number, in the middle.
        for (const fin = Date.now() + 4000; Date.now() < fin && !garde; await pause(100)) {
          const r = await moteur.record(page);
          const v = vu(r);
          if (compte.vus[compte.vus.length - 1] !== v) compte.vus.push(v);
          const c = r && r.studio.cameras.find((x) => x.id === 1);
          garde = !!c && c.suivi_piste === suivie && pistes(r).some((p) => p.id === suivie && Math.abs(centre(p) - 0.5) < 0.15);
        }
      } catch (e) {
        compte.erreur = e.message.slice(0, 300);
      }
      await moteur.commande({ action: "suivre_piste", camera_id: 1 });
      await moteur.attendreRecord(page, (r) => r.studio.cameras.some((c) => c.id === 1 && !c.tracking), 20000);
      return { garde, ...compte };
    }

    test("la personne suivie reste suivie pendant le virage de la caméra qui la centre, " + t.nom, async ({ page }) => {
      test.setTimeout(400000);
      await moteur.connecter(page);
      await page.evaluate(() => window.vistrel.lien.envoyer("studio_select", { camera_id: 1 }));
      await moteur.attendreRecord(page, (r) => r.studio.selected === 1 && r.studio.cameras.some((c) => c.id === 1 && c.has_ptz), 40000);
      const essais = [];
      for (let i = 0; i < ESSAIS; i += 1) essais.push(await essai(page));
      const gardes = essais.filter((e) => e.garde).length;
      expect(gardes, JSON.stringify(essais, null, 1)).toBeGreaterThanOrEqual(ESSAIS - 1);
      camera.ecrire("personne 0");
    });
  });
}

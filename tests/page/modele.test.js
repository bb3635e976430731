// The tracking chain's six dots before and after the detection model is placed: an engine started
// without a model over the simulated motorised camera has nobody to follow (the chain stops at
// its first link); the test model placed in its models folder and the engine started again, the
// person in the picture is seen, followed, and every link of the chain speaks, none broken.
const { execFileSync } = require("child_process");
const fs = require("fs");
const path = require("path");
const { test, expect, moteurPartage, Processus, pause } = require("./outils/moteur");
const { dossierBuild } = require("./outils/chemins");

const OUTILS = path.join(dossierBuild(), "tests", "outils");

const moteur = moteurPartage({
  cameras: [],
  preparer: async (m) => {
    const camera = new Processus("camera", path.join(OUTILS, "camera_simulee"), ["--personne", "0"], { stdin: "pipe" });
    m.processus.camera = camera;
    camera.demarrer();
    const pret = await camera.attendreJson((o) => o.pret === true);
    m.options.config = "ptz: " + JSON.stringify(pret.ptz) + "\n";
    m.options.cameras = [{ nom: "Tribune", source: { kind: "rtsp", url: pret.rtsp }, role: "ptz" }];
    await m.preparerCameras();
  },
});

async function ouvrirCamera(page) {
  await moteur.connecter(page);
  await page.evaluate(() => window.vistrel.lien.envoyer("studio_select", { camera_id: 1 }));
  await moteur.attendreRecord(page, (r) => r.studio.selected === 1 && r.studio.cameras.some((c) => c.id === 1 && c.has_ptz), 40000);
  await page.click("#onglet-camera");
  await expect(page.locator("#camera-moteurs")).toContainText("moteurs prêts");
}

const etats = (page) => page.locator("#camera-fil li").evaluateAll((l) => l.map((e) => e.dataset.etat));

test("les six points du fil du suivi passent de coupés à entiers quand le modèle est posé", async ({ page }) => {
  test.setTimeout(180000);
  await ouvrirCamera(page);
  // No model: the person stands in the picture, nobody is seen, the chain stops at "Vu".
  await expect(page.locator("#camera-fil li")).toHaveCount(6);
  await expect(page.locator("#camera-fil-phrase")).toContainText("Rien à suivre");
  await pause(3000);
  const sans = await moteur.record(page);
  expect(sans.tracks_detail || []).toHaveLength(0);
  expect(await etats(page)).toEqual(["attention", "muet", "muet", "muet", "muet", "muet"]);
  await page.screenshot({ path: path.join(dossierBuild(), "tests", "artefacts", "page", "fil-sans-modele.png") });

  // The test model placed in the models folder, named by the configuration, the engine started
  // again on the same data folder.
  await moteur.arreter();
  const sortie = JSON.parse(execFileSync(path.join(OUTILS, "modeles_essai"), [path.join(moteur.dossier, "modeles")])
    .toString().trim().split("\n").pop());
  const config = path.join(moteur.dossier, "config.yaml");
  // Later sections win over the defaults of the same name.
  fs.appendFileSync(config, "\n" + ["detection", "tracking", "reid"].map((s) => s + ": " + JSON.stringify(sortie.config[s])).join("\n") + "\n");
  await moteur.redemarrer();
  await ouvrirCamera(page);

  const r = await moteur.attendreRecord(page, (r) => r.detail_camera === 1 && (r.tracks_detail || []).length > 0, 60000);
  const piste = r.tracks_detail[0].id;
  await moteur.commande({ action: "suivre_piste", camera_id: 1, track_id: piste });
  await moteur.attendreRecord(page, (r) => r.studio.cameras.some((c) => c.id === 1 && typeof c.suivi_piste === "number"), 20000);
  // Followed: every link speaks and none is broken.
  await expect.poll(async () => {
    const e = await etats(page);
    return e.length === 6 && e.every((x) => x !== "muet" && x !== "panne");
  }, { timeout: 30000 }).toBe(true);
  await expect(page.locator("#camera-fil-phrase")).not.toContainText("Rien à suivre");
  await page.screenshot({ path: path.join(dossierBuild(), "tests", "artefacts", "page", "fil-avec-modele.png") });
  await moteur.commande({ action: "suivre_piste", camera_id: 1 });
});

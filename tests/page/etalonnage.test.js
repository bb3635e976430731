// The calibration panel on the simulated ONVIF camera: the speed run started from the panel
// shows its progress then its curve; the inventory reads as a tree; the exchange trace follows
// the motors' orders.
const path = require("path");
const { test, expect, Moteur, Processus } = require("./outils/moteur");
const { dossierBuild } = require("./outils/chemins");

// The engine's motors section is the camera's own, as its ready line gives it.
class MoteurOnvif extends Moteur {
  configuration() {
    const chemin = super.configuration();
    const fs = require("fs");
    const texte = fs.readFileSync(chemin, "utf8").replace('ptz:\n  backend: "null"\n', "ptz: " + JSON.stringify(this.ptz) + "\n");
    fs.writeFileSync(chemin, texte);
    return chemin;
  }
}

let camera;
let moteur;

test.beforeAll(async () => {
  test.setTimeout(120000);
  // The camera stops when its stdin closes: a pipe holds it.
  camera = new Processus("camera_simulee", path.join(dossierBuild(), "tests", "outils", "camera_simulee"), [], { stdin: "pipe" });
  camera.demarrer();
  const pret = await camera.attendreJson((o) => o.pret === true);
  moteur = new MoteurOnvif({ cameras: [{ nom: "Tribune", source: { kind: "rtsp", url: pret.rtsp }, role: "ptz" }] });
  moteur.ptz = pret.ptz;
  await moteur.demarrer();
});

test.afterAll(async () => {
  test.setTimeout(60000);
  if (moteur) await moteur.fermer();
  if (camera) await camera.arreter(30);
});

test("la mesure des vitesses lancée du panneau montre sa progression puis sa courbe", async ({ page }) => {
  test.setTimeout(240000);
  await moteur.connecter(page);
  await moteur.attendreRecord(page, (r) => r.studio.cameras.some((c) => c.id === 1 && c.has_ptz), 60000);
  await page.locator("#onglet-etalonnage").click();
  await expect(page.locator("#etalonnage-camera")).toHaveText("Étalonnage de « Tribune »");
  await expect(page.locator("#etalonnage-resume")).toContainText("Vitesses non mesurées");

  // The inventory, read-only, while the camera is still.
  await page.locator("#etalonnage-bloc-trace").evaluate((d) => (d.open = true));
  await page.getByText("Inventaire ONVIF (lecture seule)").click();
  await page.getByRole("button", { name: "Lire l'inventaire ONVIF" }).click();
  await expect(page.locator("#etalonnage-inventaire .etalonnage__noeud").first()).toBeVisible({ timeout: 60000 });
  await expect(page.locator("#etalonnage-inventaire input, #etalonnage-inventaire select")).toHaveCount(0);

  await page.locator("#etalonnage-vitesses").click();
  await moteur.attendreRecord(page, (r) => r.studio.cameras.find((c) => c.id === 1).calibrating === true);
  await expect(page.locator("#etalonnage-vitesses")).toHaveText("Mesure en cours…");
  await expect(page.locator("#etalonnage-progres li").first()).toBeVisible();
  await expect(page.locator("#etalonnage-progres")).toContainText("Étalonnage de Tribune");
  // The motors' orders come into the trace as they are sent.
  await expect(page.locator("#etalonnage-trace li").first()).toBeVisible({ timeout: 30000 });

  const fin = await moteur.attendreRecord(page, (r) => {
    const c = r.studio.cameras.find((x) => x.id === 1);
    return !c.calibrating && c.etalonnage.vitesse.points > 0;
  }, 200000);
  const v = fin.studio.cameras.find((x) => x.id === 1).etalonnage.vitesse;
  await expect(page.locator("#etalonnage-resume")).toContainText("Vitesses mesurées : " + v.points + " points");
  await expect(page.locator("#etalonnage-courbe-vitesse")).toHaveAttribute("data-traces", /^[1-9]/);
  await expect(page.locator("#etalonnage-vitesses")).toHaveText("Mesurer les vitesses");
});

test("le champ par deux pointages : l'assistant rend le champ que la rotation et les deux places donnent", async ({ page }) => {
  await moteur.connecter(page);
  await moteur.attendreRecord(page, (r) => r.studio.cameras.some((c) => c.id === 1 && c.has_ptz), 60000);
  await page.locator("#onglet-etalonnage").click();
  await page.getByText("Champ : deux pointages").click();
  // A detail at a quarter of the width right of the centre, then as far left after turning
  // 32.2°: a field of 60° (2·atan(0.5·tan 30°) = 32.2°).
  const valeurs = { u1: 0.5, v1: 0, p1_deg: 0, t1_deg: 0, u2: -0.5, v2: 0, p2_deg: 32.2, t2_deg: 0, zoom: 0 };
  for (const [k, v] of Object.entries(valeurs)) await page.fill("#etalonnage-" + k, String(v));
  const reponse = page.waitForResponse((r) => r.url().endsWith("/api/fov"));
  await page.getByRole("button", { name: "Mesurer le champ" }).click();
  const r = await (await reponse).json();
  expect(r.ok).toBe(true);
  expect(r.hfov_deg).toBeCloseTo(60, 1);
  await expect(page.locator("#etalonnage-message")).toHaveText("Champ mesuré : " + r.hfov_deg + "° × —° à zoom 0");

  // Too close together: the engine's sentence, in French.
  await page.fill("#etalonnage-u2", "0.49");
  await page.getByRole("button", { name: "Mesurer le champ" }).click();
  await expect(page.locator("#etalonnage-message")).toContainText("pointages trop proches");
  await expect(page.locator("#etalonnage-message")).toHaveClass(/etalonnage__message--erreur/);

  // The zoom curve from the measured point.
  await page.getByText("Zoom", { exact: true }).click();
  await page.getByRole("button", { name: "Tracer la courbe du zoom" }).click();
  await expect(page.locator("#etalonnage-message")).toHaveText("Courbe du zoom lue");
});

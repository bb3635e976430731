// Controls that cannot act are greyed, from what the engine says of the camera: a file camera
// has no settable video format and no motors, so its format fields, "Appliquer le format",
// "Point près", "Point loin" and "Stop" are disabled and send nothing; a motorised camera's
// focus and stop buttons are enabled, and a settable format enables its fields.
const { test, expect, moteurPartage } = require("./outils/moteur");
const { CameraSimulee } = require("./outils/camera_simulee");

// The simulated motorised camera (it stops when its stdin closes).
const camera = new CameraSimulee();

const moteur = moteurPartage({
  cameras: [],
  preparer: async (m) => {
    const pret = await camera.demarrer();
    m.options.config = "ptz: " + JSON.stringify(pret.ptz) + "\n";
    m.options.cameras = [{ nom: "Fichier", couleur: "red" }, { nom: "Tribune", source: { kind: "rtsp", url: pret.rtsp }, role: "ptz" }];
    await m.preparerCameras();
  },
});
test.afterAll(() => camera.arreter());

test.use({ viewport: { width: 1366, height: 768 } });

const FORMAT = ["#camera-vformat-largeur", "#camera-vformat-hauteur", "#camera-vformat-cadence", "#camera-vformat-debit", "#camera-vformat-appliquer"];
const MOTEURS = ["#camera-map-pres", "#camera-map-loin", "#camera-stop"];

// The actions the page sends from now on, kept in the page.
async function ecouterEnvois(page) {
  await page.evaluate(() => {
    const lien = window.vistrel.lien;
    window.envois = [];
    const envoyer = lien.envoyer.bind(lien);
    lien.envoyer = (action, membres) => {
      window.envois.push(action);
      return envoyer(action, membres);
    };
  });
}

async function regler(page, id) {
  await page.evaluate((id) => window.vistrel.lien.envoyer("studio_select", { camera_id: id }), id);
  await moteur.attendreRecord(page, (r) => r.studio.selected === id);
}

test("une caméra fichier n'offre ni format vidéo ni mise au point ni arrêt des moteurs", async ({ page }) => {
  await moteur.connecter(page);
  await page.click("#onglet-camera");
  await regler(page, 1);
  await expect(page.locator("#camera-vformat")).toContainText("Format vidéo non réglable", { timeout: 20000 });
  for (const s of FORMAT) await expect(page.locator(s), s).toBeDisabled();
  await expect(page.locator("#camera-moteurs")).toContainText("Fichier : sans moteurs");
  for (const s of MOTEURS) await expect(page.locator(s), s).toBeDisabled();

  // Pressed all the same, they send nothing.
  await ecouterEnvois(page);
  for (const s of ["#camera-map-pres", "#camera-map-loin"]) {
    await page.locator(s).dispatchEvent("pointerdown", { button: 0, pointerId: 7, isPrimary: true });
    await page.locator(s).dispatchEvent("pointerup", { button: 0, pointerId: 7, isPrimary: true });
  }
  await page.locator("#camera-stop").evaluate((b) => b.click());
  await page.locator("#camera-vformat-appliquer").evaluate((b) => b.click());
  expect(await page.evaluate(() => window.envois)).toEqual([]);
});

test("une caméra motorisée offre la mise au point et l'arrêt, un format réglable ses champs", async ({ page }) => {
  await moteur.connecter(page);
  await page.click("#onglet-camera");
  await regler(page, 2);
  await moteur.attendreRecord(page, (r) => r.studio.cameras.some((c) => c.id === 2 && c.has_ptz), 40000);
  await expect(page.locator("#camera-moteurs")).toContainText("Tribune : moteurs prêts");
  for (const s of MOTEURS) await expect(page.locator(s), s).toBeEnabled();

  // The engine's answer for a camera whose encoder is reachable, as the route gives it.
  await page.route("**/api/vformat", (route) => route.fulfill({
    contentType: "application/json",
    body: JSON.stringify({ available: true, camera: "Tribune", width: 1280, height: 720, fps: 25, bitrate: 2048 }),
  }));
  await regler(page, 1);
  await expect(page.locator("#camera-moteurs")).toContainText("Fichier : sans moteurs");
  await regler(page, 2);
  for (const s of FORMAT) await expect(page.locator(s), s).toBeEnabled({ timeout: 20000 });
  await expect(page.locator("#camera-vformat-largeur")).toHaveValue("1280");
});

// The video library from the page: a clip copied into the chosen folder appears, becomes
// "Disponible", is renamed, played on the programme (its colour seen there) and stopped.
const fs = require("fs");
const path = require("path");
const { test, expect, moteurPartage, clip, couleurProgramme, primaire, pause } = require("./outils/moteur");

const moteur = moteurPartage({ cameras: [{ nom: "Rouge", couleur: "red" }] });

async function attendreProgramme(page, couleur, delai_ms = 20000) {
  const fin = Date.now() + delai_ms;
  let c = null;
  while (Date.now() < fin) {
    c = await couleurProgramme(page);
    if (primaire(c) === couleur) return c;
    await pause(50);
  }
  throw new Error("programme " + couleur + " attendu, vu " + JSON.stringify(c));
}

test("un clip copié dans le dossier devient Disponible, est renommé, joué à l'antenne puis arrêté", async ({ page }) => {
  const dossier = path.join(moteur.donnees, "clips");
  fs.mkdirSync(dossier, { recursive: true });
  const source = clip(path.join(moteur.donnees, "bleu.mp4"), "color=c=blue", { duree: 20 });

  await moteur.connecter(page);
  await page.locator('.tuile[data-camera="1"] .tuile__antenne').click();
  await attendreProgramme(page, "rouge");

  await page.locator("#onglet-videos").click();
  await page.fill("#videos-dossier", dossier);
  await page.locator("#videos-choisir").click();
  await expect(page.locator("#videos-message")).toHaveText("Dossier choisi");

  fs.copyFileSync(source, path.join(dossier, "bleu.mp4"));
  await page.locator("#videos-actualiser").click();
  const clipLigne = page.locator("#panneau-videos .videos__clip");
  await expect(clipLigne).toHaveCount(1, { timeout: 20000 });
  await expect(clipLigne.locator(".videos__statut")).toHaveText("Disponible", { timeout: 30000 });
  await expect(clipLigne.locator(".videos__frise img")).toBeVisible();

  await clipLigne.locator(".videos__nom").fill("Ciel");
  await clipLigne.locator(".videos__renommer").click();
  await expect.poll(async () => (await (await moteur.api("/api/videos")).json()).videos.map((v) => v.name),
    { timeout: 20000 }).toEqual(["Ciel"]);
  expect(fs.existsSync(path.join(dossier, "Ciel.mp4"))).toBe(true);
  await expect(clipLigne.locator(".videos__nom")).toHaveValue("Ciel");
  await expect(clipLigne.locator(".videos__statut")).toHaveText("Disponible", { timeout: 30000 });

  // The file plays in the panel's own preview.
  await clipLigne.locator(".videos__apercu").click();
  await expect.poll(() => clipLigne.locator("video").evaluate((v) => v.readyState >= 1 && v.videoWidth), { timeout: 15000 }).toBe(320);
  await clipLigne.locator(".videos__apercu").click();
  await expect(clipLigne.locator("video")).toHaveCount(0);

  if (!(await clipLigne.locator(".videos__actif").isChecked())) {
    await clipLigne.locator(".videos__actif").click();
    await expect(clipLigne.locator(".videos__actif")).toBeChecked({ timeout: 10000 });
  }
  await clipLigne.locator(".videos__jouer").click();
  await moteur.attendreRecord(page, (r) => r.autopilot.video.phase === "lecture");
  await expect(page.locator("#videos-lecture")).toContainText("À l'antenne : « Ciel »");
  await attendreProgramme(page, "bleu");

  await page.locator("#videos-stop").click();
  await moteur.attendreRecord(page, (r) => r.autopilot.video.phase === "repos");
  await expect(page.locator("#videos-lecture")).toContainText("Aucune vidéo à l'antenne");
  await attendreProgramme(page, "rouge");
});

test("un dossier inexistant est refusé par la phrase du moteur", async ({ page }) => {
  await moteur.connecter(page);
  await page.locator("#onglet-videos").click();
  await page.fill("#videos-dossier", path.join(moteur.donnees, "absent"));
  await page.locator("#videos-choisir").click();
  await expect(page.locator("#videos-message")).toContainText("Choisissez un dossier local existant");
});

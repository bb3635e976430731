// The video library from the page: a clip copied into the chosen folder appears, becomes
// "Disponible", is renamed, played on the programme (its colour seen there) and stopped.
const fs = require("fs");
const path = require("path");
const { test, expect, moteurPartage, clip, attendreProgramme } = require("./outils/moteur");

const moteur = moteurPartage({ cameras: [{ nom: "Rouge", couleur: "red" }] });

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

test("la découpe choisie sur la frise, puis l'ordre des clips changé en glissant", async ({ page }) => {
  test.setTimeout(90000);
  const dossier = path.join(moteur.donnees, "coupes");
  fs.mkdirSync(dossier, { recursive: true });
  clip(path.join(dossier, "vert.mp4"), "color=c=lime", { duree: 20 });
  clip(path.join(dossier, "gris.mp4"), "color=c=gray", { duree: 8 });
  const catalogue = async () => (await moteur.api("/api/videos")).json();

  await moteur.connecter(page);
  await page.locator("#onglet-videos").click();
  await page.fill("#videos-dossier", dossier);
  await page.locator("#videos-choisir").click();
  const lignes = page.locator("#panneau-videos .videos__clip");
  await expect(lignes).toHaveCount(2, { timeout: 20000 });
  await expect(lignes.locator(".videos__statut", { hasText: "Disponible" })).toHaveCount(2, { timeout: 30000 });
  const vert = (await catalogue()).videos.find((v) => v.name === "vert");
  const ligne = page.locator('#panneau-videos .videos__clip[data-video="' + vert.id + '"]');
  const frise = ligne.locator(".videos__frise");
  await expect(frise.locator("img")).toBeVisible();
  await expect.poll(() => frise.locator("img").evaluate((i) => i.complete && i.naturalWidth), { timeout: 15000 }).toBeGreaterThan(0);

  // A click on the left half of the strip sets the start, on the right half the end.
  const b = await frise.boundingBox();
  await page.mouse.click(b.x + b.width * 0.25, b.y + b.height / 2);
  await page.mouse.click(b.x + b.width * 0.75, b.y + b.height / 2);
  const debut = Number(await ligne.locator(".videos__debut").inputValue());
  const fin = Number(await ligne.locator(".videos__fin").inputValue());
  expect(debut).toBeCloseTo(vert.duree * 0.25, 0);
  expect(fin).toBeCloseTo(vert.duree * 0.75, 0);
  await ligne.locator(".videos__couper").click();
  await expect(page.locator("#videos-message")).toHaveText("Découpe enregistrée");
  await expect.poll(async () => { const v = (await catalogue()).videos.find((x) => x.id === vert.id); return [v.debut, v.fin]; },
    { timeout: 15000 }).toEqual([debut, fin]);
  await page.reload();
  await page.locator("#onglet-videos").click();
  await expect(ligne.locator(".videos__debut")).toHaveValue(String(debut));
  await expect(ligne.locator(".videos__fin")).toHaveValue(String(fin));

  // A preview opened before the order changes stays open in the rebuilt list.
  const apercu = () => ligne.locator("video").evaluate((v) => v.readyState >= 1 && v.videoWidth);
  await ligne.locator(".videos__apercu").click();
  await expect.poll(apercu, { timeout: 15000 }).toBe(320);

  // The last clip dragged onto the first takes its place.
  const ordre = (await catalogue()).videos.map((v) => v.id);
  const dernier = page.locator('#panneau-videos .videos__clip[data-video="' + ordre[1] + '"]');
  const premier = page.locator('#panneau-videos .videos__clip[data-video="' + ordre[0] + '"]');
  await dernier.locator(".videos__statut").dragTo(premier.locator(".videos__statut"));
  await expect.poll(async () => (await catalogue()).videos.map((v) => v.id), { timeout: 15000 }).toEqual([ordre[1], ordre[0]]);
  await expect(lignes.first()).toHaveAttribute("data-video", ordre[1]);
  await expect(ligne.locator("video")).toHaveCount(1);
  expect(await apercu()).toBe(320);
});

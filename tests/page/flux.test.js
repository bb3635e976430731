// A camera with its own H.264 (the tests' RTSP server) plays on its tile through /video and
// Media Source; its stream lost, the tile says why, then comes back by itself.
const { test, expect, moteurPartage, couleurDe, pause } = require("./outils/moteur");

const moteur = moteurPartage({
  cameras: [
    { nom: "Réseau", rtsp: { motif: "balle", largeur: 320, hauteur: 240, cadence: 25 } },
    { nom: "Fichier", couleur: "red" },
  ],
});

test("la tuile d'une caméra réseau joue son H.264 par Media Source", async ({ page }) => {
  await moteur.connecter(page);
  const video = page.locator('.tuile[data-camera="1"] video');
  await expect(video).toBeVisible({ timeout: 20000 });
  // The picture moves: two reads of the video differ.
  const a = await couleurDe(page, '.tuile[data-camera="1"] video', { x: 0, y: 0, l: 1, h: 1 });
  expect(a).not.toBeNull();
  await expect.poll(async () => page.evaluate(() => document.querySelector('.tuile[data-camera="1"] video').currentTime), { timeout: 10000 }).toBeGreaterThan(0.5);
  // The file camera has no relay here: snapshots.
  await expect(page.locator('.tuile[data-camera="2"] img')).toBeVisible();
});

test("une caméra qui perd son flux le dit sur sa tuile puis revient seule", async ({ page }) => {
  await moteur.connecter(page);
  const tuile = page.locator('.tuile[data-camera="1"]');
  await expect(tuile.locator(".tuile__etat")).toHaveText("En ligne", { timeout: 20000 });
  const serveur = moteur.processus["rtsp-1"];
  await serveur.arreter(5);
  await expect(tuile.locator(".tuile__etat")).not.toHaveText("En ligne", { timeout: 30000 });
  await expect(tuile.locator(".image-camera__raison")).toContainText(/Hors ligne|Connexion/);
  await expect(tuile).toHaveClass(/tuile--sans-image/);
  serveur.demarrer();
  await serveur.attendreTexte(/PRET/);
  await expect(tuile.locator(".tuile__etat")).toHaveText("En ligne", { timeout: 60000 });
  await expect(tuile.locator(".image-camera__raison")).toBeHidden({ timeout: 20000 });
  await expect(tuile.locator("video")).toBeVisible({ timeout: 30000 });
  await pause(10);
});

test("une image masquée ne demande plus rien et reprend visible", async ({ page }) => {
  await moteur.connecter(page);
  await expect(page.locator('.tuile[data-camera="2"] img')).toBeVisible();
  let demandes = 0;
  page.on("request", (r) => {
    if (r.url().includes("/snapshot/")) demandes += 1;
  });
  // The tile asks again and again, at the pace the engine answers.
  await expect.poll(() => demandes, { timeout: 10000 }).toBeGreaterThan(1);
  const fluxOuverts = () => page.evaluate(() => [...document.querySelectorAll(".tuile video")].filter((v) => v.getAttribute("src")).length);
  // The strip folded away (as a panel's picture in a tab not shown).
  await page.evaluate(() => {
    document.getElementById("cameras").style.display = "none";
  });
  await page.waitForTimeout(500);
  demandes = 0;
  await page.waitForTimeout(1500);
  expect(demandes).toBe(0);
  expect(await fluxOuverts()).toBe(0);
  await page.evaluate(() => {
    document.getElementById("cameras").style.display = "";
  });
  await expect.poll(() => demandes, { timeout: 10000 }).toBeGreaterThan(0);
  await expect(page.locator('.tuile[data-camera="1"] video')).toBeVisible({ timeout: 20000 });
  // The page itself hidden (another window in front): the same.
  await page.evaluate(() => {
    Object.defineProperty(document, "hidden", { configurable: true, get: () => true });
    document.dispatchEvent(new Event("visibilitychange"));
  });
  await page.waitForTimeout(500);
  demandes = 0;
  await page.waitForTimeout(1500);
  expect(demandes).toBe(0);
  expect(await fluxOuverts()).toBe(0);
  await page.evaluate(() => {
    delete document.hidden;
    document.dispatchEvent(new Event("visibilitychange"));
  });
  await expect.poll(() => demandes, { timeout: 10000 }).toBeGreaterThan(0);
});

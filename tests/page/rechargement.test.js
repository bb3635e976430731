// A file of ui/ changed on disk while the page is open: the page offers to reload, and the
// page reloaded no longer does.
const fs = require("fs");
const path = require("path");
const { test, expect, moteurPartage } = require("./outils/moteur");

const moteur = moteurPartage({ cameras: [{ nom: "Rouge", couleur: "red" }], copieInterface: true });

test("toucher un fichier de ui/ montre le bandeau de rechargement", async ({ page }) => {
  await moteur.connecter(page);
  await expect(page.locator("#bandeau-rechargement")).toBeHidden();
  const servie = Number(await page.locator('meta[name="ui-date"]').getAttribute("content"));
  expect(servie).toBeGreaterThan(0);
  const fichier = path.join(moteur.ui, "css", "page.css");
  const plusTard = new Date((servie + 5) * 1000);
  fs.utimesSync(fichier, plusTard, plusTard);
  // The engine looks at the folder every 15 s.
  await expect(page.locator("#bandeau-rechargement")).toBeVisible({ timeout: 40000 });
  await expect(page.locator("#bandeau-rechargement")).toContainText("Les fichiers de l'interface ont changé");
  await page.screenshot({ path: path.join(require("./outils/chemins").dossierArtefacts(), "rechargement-bandeau.png") });
  await Promise.all([page.waitForLoadState("load"), page.click("#recharger")]);
  await moteur.attendreRecord(page, (r) => !!r.studio);
  await page.waitForTimeout(1500);
  await expect(page.locator("#bandeau-rechargement")).toBeHidden();
});

test("le moteur dont les fichiers changent après son démarrage se dit périmé", async ({ page }) => {
  await moteur.connecter(page);
  await expect(page.locator("#bandeau-perime")).toBeHidden();
  // The engine counts the config.yaml beside its folder among its own files.
  const config = path.join(path.dirname(moteur.installation), "config.yaml");
  fs.writeFileSync(config, "# installé après le démarrage\n");
  const plusTard = new Date(Date.now() + 5000);
  fs.utimesSync(config, plusTard, plusTard);
  await expect(page.locator("#bandeau-perime")).toBeVisible({ timeout: 40000 });
  await expect(page.locator("#bandeau-perime")).toContainText("Moteur périmé");
});

// The page's frame over the real engine and three file cameras of distinct colours.
const { test, expect, moteurPartage } = require("./outils/moteur");

const moteur = moteurPartage();

test("la connexion puis « / » montre la régie sans erreur de console", async ({ page, erreursConsole }) => {
  await moteur.connecter(page);
  await expect(page.locator("#programme .image-camera")).toBeVisible();
  await expect(page.locator(".tuile")).toHaveCount(3);
  await expect(page.locator(".tuile").nth(1).locator(".tuile__nom")).toHaveText("Vert");
  await expect(page.locator(".tuile").first().locator(".tuile__touche")).toHaveText("1");
  await expect(page.locator("#onglets [role=tab]")).toHaveCount(11);
  expect(erreursConsole).toEqual([]);
});

test("la télémétrie arrive en continu", async ({ page }) => {
  await moteur.connecter(page);
  const compter = () => page.evaluate(() => window.vistrel.lien.recuA);
  const t0 = await compter();
  await page.waitForTimeout(1200);
  const t1 = await compter();
  expect(t1).toBeGreaterThan(t0);
  await expect(page.locator("#etat-statut")).not.toHaveText("");
  await expect(page.locator("#bandeau-lien")).toBeHidden();
});

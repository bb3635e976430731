// The Journal panel: the engine's journal followed while shown, copied to the clipboard (read
// back in the page), cleared, the version shown, and the engine stopped once confirmed.
const { test, expect, moteurPartage } = require("./outils/moteur");

const moteur = moteurPartage({ cameras: [{ nom: "Rouge", couleur: "red" }] });

test.use({ permissions: ["clipboard-read", "clipboard-write"] });

test("le journal suit le moteur, se copie dans le presse-papiers et se vide ; la version est montrée", async ({ page }) => {
  await moteur.connecter(page);
  await page.locator("#onglet-journal").click();
  const fil = page.locator("#journal-fil");
  await expect(fil).toContainText("Serveur prêt");
  await expect(page.locator("#journal-version")).toContainText(/Version : \d+\.\d+\.\d+/);

  // A line written now comes in by the delta.
  await moteur.commande({ action: "ui_note", message: "repère du test 4711" });
  await expect(fil).toContainText("repère du test 4711");

  await page.locator("#journal-copier").click();
  await expect(page.locator("#journal-message")).toContainText("Journal copié dans le presse-papiers");
  const copie = await page.evaluate(() => navigator.clipboard.readText());
  expect(copie).toContain("repère du test 4711");
  expect(copie).toContain("Serveur prêt");
  // The extract is the engine's own, its heading first.
  expect(copie.split("\n")[0]).toMatch(/^# Journal .* — \d{4}-\d{2}-\d{2} \d{2}:\d{2}:\d{2}$/);

  await page.locator("#journal-vider").click();
  await expect(page.locator("#journal-message")).toHaveText("Journal vidé.");
  await expect(fil).toContainText("Journal vidé depuis la page");
  await expect(fil).not.toContainText("repère du test 4711");
  const apres = await (await moteur.api("/api/journal/fil?depuis=0")).json();
  expect(apres.lignes.some((l) => l.texte.includes("repère du test 4711"))).toBe(false);
});

// Last of the file: the engine is gone after it.
test("l'arrêt du moteur demande une confirmation", async ({ page }) => {
  await moteur.connecter(page);
  await page.locator("#onglet-journal").click();
  await page.locator("#journal-arreter").click();
  const dlg = page.locator("#journal-confirmer");
  await expect(dlg).toBeVisible();
  await dlg.getByRole("button", { name: "Annuler" }).click();
  await expect(dlg).toBeHidden();
  expect((await moteur.api("/health")).ok).toBe(true);

  await page.locator("#journal-arreter").click();
  await dlg.getByRole("button", { name: "Arrêter le moteur" }).click();
  await expect.poll(() => moteur.journal(), { timeout: 20000 }).toContain("Arrêt demandé");
  await expect.poll(async () => {
    try {
      await moteur.api("/health");
      return "vivant";
    } catch {
      return "arrêté";
    }
  }, { timeout: 30000 }).toBe("arrêté");
});

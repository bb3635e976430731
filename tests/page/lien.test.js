// The /ws link across an engine restart: a page opened with the key (as the desktop shell
// opens it) says the link is down, then reconnects by itself; a page whose cookie session the
// restart ended goes to the login page and comes back to the control room after it.
const { test, expect, moteurPartage } = require("./outils/moteur");

const moteur = moteurPartage({ cameras: [{ nom: "Rouge", couleur: "red" }, { nom: "Vert", couleur: "lime" }] });

test.describe("avec la clé", () => {
  test("le moteur arrêté puis relancé : la page dit la liaison coupée puis se reconnecte seule", async ({ browser }) => {
    const contexte = await browser.newContext({ extraHTTPHeaders: { Authorization: "Bearer " + moteur.cle } });
    const page = await contexte.newPage();
    try {
      await page.goto(moteur.url("/"));
      await moteur.attendreRecord(page, (r) => r.studio && r.studio.cameras.length === 2);
      await expect(page.locator("#bandeau-lien")).toBeHidden();
      await moteur.arreter();
      await expect(page.locator("#bandeau-lien")).toBeVisible({ timeout: 10000 });
      await expect(page.locator("#bandeau-lien")).toContainText("Liaison avec le moteur coupée");
      // The stop's reason reached the page before its link closed.
      await expect(page.locator("#journal-lignes li", { hasText: "Arrêt demandé (signal SIGTERM)" })).toHaveCount(1);
      // A message of lines alone, as the last one of a stopping engine may be, adds them and
      // leaves the record as it was.
      await page.evaluate(() => {
        const l = window.vistrel.lien;
        l.recevoir(JSON.stringify({ log: [{ seq: l.dernierSeq + 1, t: Date.now() / 1000, level: "info", msg: "Ligne seule" }] }));
      });
      await expect(page.locator("#journal-lignes li", { hasText: "Ligne seule" })).toHaveCount(1);
      expect(await page.evaluate(() => window.vistrel.lien.record.studio.cameras.length)).toBe(2);
      const avant = await page.evaluate(() => window.vistrel.lien.recuA);
      await moteur.redemarrer();
      await expect(page.locator("#bandeau-lien")).toBeHidden({ timeout: 30000 });
      await expect.poll(() => page.evaluate(() => window.vistrel.lien.recuA), { timeout: 10000 }).toBeGreaterThan(avant);
      expect(page.url()).toBe(moteur.url("/"));
      // The restarted engine's log follows the first one's, which stays.
      await expect(page.locator("#journal-lignes li", { hasText: "Serveur prêt" })).toHaveCount(2);
      // The pictures come back with the link.
      await expect(page.locator('.tuile[data-camera="1"] .tuile__etat')).toHaveText("En ligne", { timeout: 20000 });
      await expect(page.locator("#programme .image-camera__media:not([hidden])")).toHaveCount(1, { timeout: 20000 });
      await page.screenshot({ path: require("path").join(require("./outils/chemins").dossierArtefacts(), "lien-reconnecte.png") });
    } finally {
      await contexte.close();
    }
  });
});

test("une session perdue envoie la page à la connexion, qui ramène à la régie", async ({ page }) => {
  await moteur.connecter(page);
  // The engine's sessions end with it.
  await moteur.redemarrer();
  await page.waitForURL(moteur.url("/login?suite=/"), { timeout: 30000 });
  await page.fill("#cle", moteur.cle);
  await Promise.all([page.waitForURL(moteur.url("/")), page.click("button[type=submit]")]);
  await moteur.attendreRecord(page, (r) => !!r.studio);
});

test("le journal de la page ne perd ni ne double une ligne à la reconnexion", async ({ page }) => {
  await moteur.connecter(page);
  await moteur.commande({ action: "ui_note", message: "avant la coupure" });
  await expect(page.locator("#journal-lignes li", { hasText: "Interface : avant la coupure" })).toHaveCount(1);
  await page.evaluate(() => window.vistrel.lien.arreter());
  for (const n of [1, 2, 3]) await moteur.commande({ action: "ui_note", message: "pendant la coupure " + n });
  await page.evaluate(() => window.vistrel.lien.demarrer());
  for (const n of [1, 2, 3]) {
    await expect(page.locator("#journal-lignes li", { hasText: "Interface : pendant la coupure " + n })).toHaveCount(1);
  }
  await expect(page.locator("#journal-lignes li", { hasText: "Interface : avant la coupure" })).toHaveCount(1);
  const seqs = await page.locator("#journal-lignes li").evaluateAll((l) => l.map((e) => Number(e.dataset.seq)));
  expect(seqs).toEqual([...seqs].sort((a, b) => a - b));
  expect(new Set(seqs).size).toBe(seqs.length);
  // The level filter hides the information lines only.
  await page.selectOption("#journal-niveau", "error");
  await expect(page.locator("#journal-lignes li", { hasText: "pendant la coupure 1" })).toBeHidden();
  await expect(page.locator("#journal-lignes li.journal-page__ligne--error").first()).toBeVisible();
});

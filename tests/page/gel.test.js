// A frozen control room seen from the page: the loop is held by the tests' own command while the
// web thread goes on resending the last record; the page tells the resent records from fresh
// ones, says "Régie figée depuis N s" within 3 s of the last pass, and its log gets the
// heartbeat's line. Once the loop runs again the banner goes.
const { test, expect, moteurPartage } = require("./outils/moteur");

const moteur = moteurPartage({
  cameras: [{ nom: "Rouge", couleur: "red" }],
  env: { VISTREL_ESSAI_TENIR_BOUCLE: "1" },
});

test("la boucle de régie tenue : la page le dit en moins de 3 s, puis sa reprise", async ({ page }) => {
  await moteur.connecter(page);
  await expect.poll(() => page.evaluate(() => window.vistrel.lien.passe), { timeout: 15000 }).toEqual(expect.any(Number));
  // The record the page keeps is the engine's 29 members; the pass number came beside it.
  expect(await page.evaluate(() => Object.keys(window.vistrel.lien.record).length)).toBe(29);
  const bandeau = page.locator("#bandeau-lien");
  await expect(bandeau).toBeHidden();
  // The banner's first showing, timed on the page's own clock from the latest fresh record.
  await page.evaluate(() => {
    const el = document.getElementById("bandeau-lien");
    window.figeeVue = null;
    new MutationObserver(() => {
      if (window.figeeVue === null && !el.hidden && /Régie figée/.test(el.textContent))
        window.figeeVue = { apres_ms: performance.now() - window.vistrel.lien.passeA, texte: el.textContent };
    }).observe(el, { attributes: true, childList: true, characterData: true, subtree: true });
  });

  await moteur.commande({ action: "_essai_tenir_boucle", s: 8 });
  await expect.poll(() => page.evaluate(() => window.figeeVue), { timeout: 15000 }).not.toBeNull();
  const vue = await page.evaluate(() => window.figeeVue);
  expect(vue.texte).toMatch(/^Régie figée depuis \d+ s$/);
  expect(vue.apres_ms).toBeLessThan(3000);
  // Records kept coming all along: the banner is not the silent-link one.
  expect(await page.evaluate(() => performance.now() - window.vistrel.lien.recuA)).toBeLessThan(2000);
  await expect(bandeau).toHaveText(/^Régie figée depuis [3-9] s$/, { timeout: 5000 });
  await expect(page.locator("#journal-lignes li", { hasText: "Boucle de régie sans passe depuis" }).first()).toBeVisible({
    timeout: 5000,
  });

  // The loop runs again: fresh records hide the banner, the log says the recovery.
  await expect(bandeau).toBeHidden({ timeout: 20000 });
  await expect(page.locator("#journal-lignes li", { hasText: "Boucle de régie repartie après" })).toHaveCount(1, {
    timeout: 10000,
  });
  expect(moteur.journal()).toContain("Boucle de régie sans passe depuis");
});

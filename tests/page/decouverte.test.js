// The network search from the sources panel, in the tests' own network namespaces: the
// simulated ONVIF camera answers WS-Discovery, appears in the dialog as the streamed answer
// brings it, one click adds it and its picture comes.
const { test, expect } = require("./outils/moteur");
const { dansLeReseauDeLaCamera } = require("./outils/espace");

const espace = dansLeReseauDeLaCamera();

test("la caméra du réseau apparaît dans la recherche, un clic l'ajoute et son image vient", async ({ page }) => {
  test.skip(espace.refus !== null, "espaces réseau refusés : " + espace.refus);
  test.setTimeout(120000);
  await espace.moteur.connecter(page);
  await page.locator("#onglet-sources").click();
  await page.locator("#sources-decouvrir").click();
  const dlg = page.locator("#sources-decouverte");
  await expect(dlg).toBeVisible();
  const trouve = dlg.locator('.sources__trouve[data-ip="10.77.0.64"]');
  await expect(trouve).toBeVisible({ timeout: 30000 });
  await expect(trouve.locator(".sources__ajouter-trouve")).toBeEnabled({ timeout: 30000 });
  await expect(trouve).toContainText("rtsp://");
  await trouve.locator(".sources__ajouter-trouve").click();

  const r = await espace.moteur.attendreRecord(page, (x) => x.studio.cameras.length === 2 &&
    x.studio.cameras.some((c) => c.id !== 1 && c.online && c.fps > 0), 60000);
  const id = r.studio.cameras.find((c) => c.id !== 1).id;
  await dlg.getByRole("button", { name: "Fermer" }).click();
  await expect(page.locator('#panneau-sources .sources__camera[data-camera="' + id + '"]')).toBeVisible();
  // Its tile shows a picture.
  await expect.poll(() => page.evaluate((id) => {
    const t = document.querySelector('.tuile[data-camera="' + id + '"]');
    const m = t && [...t.querySelectorAll(".image-camera__media")].find((x) => !x.hidden);
    return !!m && ((m.naturalWidth || m.videoWidth || 0) > 0);
  }, id), { timeout: 30000 }).toBe(true);
});

test("la recherche approfondie trouve aussi la caméra du réseau", async ({ page }) => {
  test.skip(espace.refus !== null, "espaces réseau refusés : " + espace.refus);
  test.setTimeout(180000);
  await espace.moteur.connecter(page);
  await page.locator("#onglet-sources").click();
  await page.locator("#sources-decouvrir").click();
  const dlg = page.locator("#sources-decouverte");
  await expect(dlg.getByRole("button", { name: "Recherche approfondie" })).toBeEnabled({ timeout: 60000 });
  const profonde = page.waitForRequest((r) => r.url().includes("/api/discover?flux=1&deep=1"));
  await dlg.getByRole("button", { name: "Recherche approfondie" }).click();
  await profonde;
  await expect(dlg.locator(".sources__message")).toHaveText("Recherche approfondie en cours…");
  await expect(dlg.getByRole("button", { name: "Recherche approfondie" })).toBeDisabled();
  const trouve = dlg.locator('.sources__trouve[data-ip="10.77.0.64"]');
  await expect(trouve).toBeVisible({ timeout: 120000 });
  await expect(dlg.locator(".sources__message")).toHaveText(/^\d+ caméra\(s\) trouvée\(s\)\.$/, { timeout: 150000 });
  await expect(dlg.getByRole("button", { name: "Recherche approfondie" })).toBeEnabled();
  await dlg.getByRole("button", { name: "Fermer" }).click();
});

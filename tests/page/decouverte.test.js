// The network search from the sources panel, in the tests' own network namespaces: the
// simulated ONVIF camera answers WS-Discovery, appears in the dialog as the streamed answer
// brings it, one click adds it and its picture comes.
const fs = require("fs");
const path = require("path");
const { test, expect, Moteur, Processus, portLibre } = require("./outils/moteur");
const { dossierBuild } = require("./outils/chemins");

// The engine runs in the camera's network, reached through the camera's relay.
class MoteurEspace extends Moteur {
  programme() {
    const reel = super.programme();
    const lanceur = path.join(this.dossier, "moteur-espace.sh");
    fs.writeFileSync(lanceur, "#!/bin/sh\nexec nsenter --net=" + JSON.stringify(this.espace) + " -- " + JSON.stringify(reel) + ' "$@"\n', { mode: 0o700 });
    return lanceur;
  }
}

let camera;
let moteur;
let refus = null;

test.beforeAll(async () => {
  test.setTimeout(120000);
  const port = await portLibre();
  // The camera stops when its stdin closes: a pipe holds it.
  camera = new Processus("camera_simulee", path.join(dossierBuild(), "tests", "outils", "camera_simulee"),
    ["--espace", "--relais", String(port)], { stdin: "pipe" });
  camera.demarrer();
  const pret = await camera.attendreJson((o) => o.pret === true || "refus" in o);
  if (pret.refus) {
    refus = pret.refus;
    return;
  }
  moteur = new MoteurEspace({ cameras: [{ nom: "Rouge", couleur: "red" }],
    env: { DBUS_SYSTEM_BUS_ADDRESS: "unix:path=/nonexistent/vistrel-bus" } });
  moteur.espace = pret.espace;
  moteur.port = port;
  await moteur.demarrer();
});

test.afterAll(async () => {
  test.setTimeout(60000);
  // The engine first: it lives in the camera's namespaces.
  if (moteur) await moteur.fermer();
  if (camera) await camera.arreter(30);
});

test("la caméra du réseau apparaît dans la recherche, un clic l'ajoute et son image vient", async ({ page }) => {
  test.skip(refus !== null, "espaces réseau refusés : " + refus);
  test.setTimeout(120000);
  await moteur.connecter(page);
  await page.locator("#onglet-sources").click();
  await page.locator("#sources-decouvrir").click();
  const dlg = page.locator("#sources-decouverte");
  await expect(dlg).toBeVisible();
  const trouve = dlg.locator('.sources__trouve[data-ip="10.77.0.64"]');
  await expect(trouve).toBeVisible({ timeout: 30000 });
  await expect(trouve.locator(".sources__ajouter-trouve")).toBeEnabled({ timeout: 30000 });
  await expect(trouve).toContainText("rtsp://");
  await trouve.locator(".sources__ajouter-trouve").click();

  const r = await moteur.attendreRecord(page, (x) => x.studio.cameras.length === 2 &&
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
  test.skip(refus !== null, "espaces réseau refusés : " + refus);
  test.setTimeout(180000);
  await moteur.connecter(page);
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

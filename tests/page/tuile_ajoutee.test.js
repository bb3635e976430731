// A network camera added from Sources while the page is open: its tile starts on snapshots (no
// relay yet), then the video found later takes their place and plays in the tile, the snapshot
// hidden.
const path = require("path");
const { test, expect, moteurPartage, portLibre } = require("./outils/moteur");
const { dossierBuild } = require("./outils/chemins");

const moteur = moteurPartage({ cameras: [{ nom: "Rouge", couleur: "red" }] });

// What the tile shows: which of its media is visible, and the video's play position.
function vueTuile(page, id) {
  return page.evaluate((id) => {
    const t = document.querySelector('.tuile[data-camera="' + id + '"]');
    if (!t) return null;
    const v = t.querySelector("video");
    const i = t.querySelector("img");
    return { video: !!v && !v.hidden, img: !!i && !i.hidden, temps: v ? v.currentTime : 0, largeur: v ? v.videoWidth : 0 };
  }, id);
}

test("une caméra réseau ajoutée page ouverte finit par jouer sa vidéo dans sa tuile", async ({ page }) => {
  test.setTimeout(180000);
  const port = await portLibre();
  await moteur.lancerProcessus({
    nom: "rtsp-ajoutee",
    commande: path.join(dossierBuild(), "tests", "outils", "serveur_rtsp"),
    args: [String(port), "h264", "320", "240", "25", "balle"],
    pret: /PRET/,
  });
  await moteur.connecter(page);
  await page.locator("#onglet-sources").click();
  await page.selectOption("#sources-genre", "rtsp");
  await page.fill("#sources-nom", "Ajoutée");
  await page.fill("#sources-adresse", "rtsp://127.0.0.1:" + port + "/essai");
  await page.locator("#sources-ajouter").click();
  const r = await moteur.attendreRecord(page, (x) => x.studio.cameras.some((c) => c.name === "Ajoutée" && c.state === "online"), 60000);
  const id = r.studio.cameras.find((c) => c.name === "Ajoutée").id;
  await expect(page.locator('.tuile[data-camera="' + id + '"]')).toBeVisible();

  // Within the tile's next try of the video (30 s) and a generous margin: the video shown, the
  // snapshot hidden, and it plays.
  await expect.poll(async () => {
    const v = await vueTuile(page, id);
    return !!v && v.video && !v.img && v.largeur === 320;
  }, { timeout: 100000, intervals: [500] }).toBe(true);
  const avant = (await vueTuile(page, id)).temps;
  await expect.poll(async () => (await vueTuile(page, id)).temps, { timeout: 15000 }).toBeGreaterThan(avant + 0.5);
  const v = await vueTuile(page, id);
  expect(v.video && !v.img).toBe(true);
});

// The synchronisation panel: a camera's output delay set and read back, the clap test recorded
// on a camera with its own sound (the tests' RTSP server, a sine in Opus), its strip of pictures
// and the sound's envelope shown, the offset dragged on the page applied by the engine.
const { test, expect, moteurPartage, portLibre } = require("./outils/moteur");
const path = require("path");
const { dossierArtefacts, dossierBuild } = require("./outils/chemins");

const options = { cameras: [], processus: [] };
test.beforeAll(async () => {
  const port = await portLibre();
  options.processus.push({ nom: "rtsp", commande: path.join(dossierBuild(), "tests", "outils", "serveur_rtsp"),
    args: [String(port), "h264", "320", "240", "25", "balle", "opus"], pret: /PRET/ });
  options.cameras.push({ nom: "Chaire", source: { kind: "rtsp", url: "rtsp://127.0.0.1:" + port + "/essai" } });
});
const moteur = moteurPartage(options);

const statut = async () => (await moteur.api("/api/stream")).json();

test("le retard d'une caméra se règle et se relit, son image retardée à côté", async ({ page }) => {
  await moteur.connecter(page);
  await page.locator("#onglet-synchro").click();
  const champ = page.locator("#synchro-retard-1");
  await expect(champ).toBeVisible();
  await champ.fill("240");
  await champ.press("Tab");
  await expect.poll(async () => ((await statut()).synchro_video.config.offsets_ms || {})["1"], { timeout: 10000 }).toBe(240);
  await expect(page.locator("#synchro-message")).toHaveText("Retard de Chaire : 240 ms demandé.");
  await page.reload();
  await page.locator("#onglet-synchro").click();
  await expect(page.locator("#synchro-retard-1")).toHaveValue("240");
  // The picture as it leaves, delayed.
  await expect.poll(() => page.locator("#synchro-image").evaluate((i) => i.naturalWidth), { timeout: 15000 }).toBeGreaterThan(0);
  await page.locator("#synchro-retard-1").fill("0");
  await page.locator("#synchro-retard-1").press("Tab");
  await expect.poll(async () => ((await statut()).synchro_video.config.offsets_ms || {})["1"], { timeout: 10000 }).toBe(0);
});

test("le test clap : la bande d'images, l'enveloppe du son, le décalage glissé appliqué", async ({ page }) => {
  test.setTimeout(90000);
  await moteur.connecter(page);
  // Without a sound source the engine refuses, and the page says why.
  await page.locator("#onglet-synchro").click();
  await page.locator("#synchro-clap-lancer").click();
  await expect(page.locator("#synchro-clap-etat")).toContainText("aucune source de son ouverte", { timeout: 10000 });

  moteur.commande({ action: "set_audio", source: "camera", camera: 1 });
  await expect.poll(async () => (await statut()).audio.actif, { timeout: 20000 }).toBe(true);
  await page.locator("#synchro-clap-lancer").click();
  await expect(page.locator("#synchro-resultat")).toBeVisible({ timeout: 30000 });
  const images = page.locator("#synchro-bande img");
  expect(await images.count()).toBeGreaterThan(10);
  await expect.poll(() => images.first().evaluate((i) => i.complete && i.naturalWidth), { timeout: 10000 }).toBeGreaterThan(0);
  // The envelope is drawn: some of its pixels are coloured.
  const peints = await page.locator("#synchro-enveloppe").evaluate((c) => {
    const d = c.getContext("2d").getImageData(0, 0, c.width, c.height).data;
    let n = 0;
    for (let i = 3; i < d.length; i += 4) if (d[i] > 0) n++;
    return n;
  });
  expect(peints).toBeGreaterThan(100);

  // Dragged to about three quarters of the slider.
  const curseur = page.locator("#synchro-decalage");
  const b = await curseur.boundingBox();
  await page.mouse.move(b.x + 2, b.y + b.height / 2);
  await page.mouse.down();
  await page.mouse.move(b.x + b.width * 0.3, b.y + b.height / 2, { steps: 8 });
  await page.mouse.up();
  const valeur = Number(await curseur.inputValue());
  expect(valeur).toBeGreaterThan(0);
  await expect(page.locator("#synchro-decalage-valeur")).toHaveText(valeur + " ms");
  await page.screenshot({ path: path.join(dossierArtefacts(), "synchro-clap.png") });
  await page.locator("#synchro-appliquer").click();
  await expect.poll(async () => (await statut()).audio.retard_ms, { timeout: 10000 }).toBe(valeur);
  await expect(page.locator("#synchro-clap-etat")).toHaveText("Retard du son demandé : " + valeur + " ms.");
  // The recorded sound can be played.
  const wav = await page.evaluate(async () => (await fetch("/api/synchro/clap/son.wav")).headers.get("content-type"));
  expect(wav).toBe("audio/wav");
});

// The synchronisation panel: a camera's output delay set and read back, the clap test recorded
// on a camera with its own sound (the tests' RTSP server, a sine in Opus), its strip of pictures
// and the sound's envelope shown, the offset dragged on the page applied by the engine; then a
// clip of the test's own (a white picture and a click together every 2 s) served over RTSP, whose
// clap the test finds on the strip and the envelope, the camera's output delay moving it by as
// much.
const { test, expect, moteurPartage, portLibre } = require("./outils/moteur");
const { execFileSync } = require("child_process");
const fs = require("fs");
const os = require("os");
const path = require("path");
const { dossierArtefacts, dossierBuild } = require("./outils/chemins");

const PYTHON = "/usr/bin/python3";
const SERVEUR_CLIP = path.join(__dirname, "outils", "serveur_clip.py");
const dossierClip = fs.mkdtempSync(path.join(os.tmpdir(), "page-clap-"));

// 120 s of black with a white picture at 1 s, 3 s, 5 s…, a 5 ms click at the same instants.
function clipClap() {
  const chemin = path.join(dossierClip, "clap.mp4");
  execFileSync("ffmpeg", ["-hide_banner", "-loglevel", "error", "-y",
    "-f", "lavfi", "-i", "color=c=black:size=320x240:rate=25",
    "-f", "lavfi", "-i", "aevalsrc='if(gte(mod(t,2),1)*lt(mod(t,2),1.005),0.9*sin(2*PI*1000*t),0)':s=48000",
    "-t", "120", "-vf", "drawbox=x=0:y=0:w=iw:h=ih:color=white:t=fill:enable='eq(mod(n,50),25)'",
    "-c:v", "libx264", "-preset", "veryfast", "-pix_fmt", "yuv420p", "-g", "10", "-bf", "0",
    "-c:a", "aac", "-b:a", "128k", chemin]);
  return chemin;
}

const options = { cameras: [], processus: [] };
test.beforeAll(async () => {
  const port = await portLibre();
  options.processus.push({ nom: "rtsp", commande: path.join(dossierBuild(), "tests", "outils", "serveur_rtsp"),
    args: [String(port), "h264", "320", "240", "25", "balle", "opus"], pret: /PRET/ });
  options.cameras.push({ nom: "Chaire", source: { kind: "rtsp", url: "rtsp://127.0.0.1:" + port + "/essai" } });
  const portClip = await portLibre();
  options.processus.push({ nom: "clip", commande: PYTHON, args: [SERVEUR_CLIP, String(portClip), clipClap()], pret: /PRET/ });
  options.cameras.push({ nom: "Clap", source: { kind: "rtsp", url: "rtsp://127.0.0.1:" + portClip + "/clip" } });
});
test.afterAll(() => fs.rmSync(dossierClip, { recursive: true, force: true }));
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

// One clap test of camera 2 from the panel; the offset that puts the click under the white
// picture, found from the recorded pictures and the envelope as the page shows them.
async function clapTrouve(page) {
  // The camera's sound flowing (a change of the camera's delay may take it a moment).
  await expect.poll(async () => { const a = (await statut()).audio; return a.actif && a.camera === 2 && a.tampon_ms > 0; },
    { timeout: 30000 }).toBe(true);
  const essai = (await (await moteur.api("/api/synchro/clap")).json()).essai || 0;
  await page.locator("#synchro-clap-camera").selectOption("2");
  await page.locator("#synchro-clap-lancer").click();
  await expect.poll(async () => {
    const c = await (await moteur.api("/api/synchro/clap")).json();
    return c.essai > essai && c.etat;
  }, { timeout: 40000 }).toBe("pret");
  await expect(page.locator("#synchro-resultat")).toBeVisible({ timeout: 10000 });
  return page.evaluate(async () => {
    const c = await (await fetch("/api/synchro/clap")).json();
    // The white pictures, by their mean brightness.
    const blancs = [];
    for (const img of document.querySelectorAll("#synchro-bande img")) {
      if (!img.complete || !img.naturalWidth) await new Promise((ok) => { img.onload = ok; img.onerror = ok; img.loading = "eager"; });
      const t = document.createElement("canvas");
      t.width = 16;
      t.height = 12;
      const g = t.getContext("2d");
      g.drawImage(img, 0, 0, 16, 12);
      const d = g.getImageData(0, 0, 16, 12).data;
      let n = 0;
      for (let i = 0; i < d.length; i += 4) n += d[i] + d[i + 1] + d[i + 2];
      if (n / (d.length / 4) / 3 > 128) blancs.push(Number(img.dataset.t));
    }
    // The clicks: where the envelope rises above half its peak.
    const e = c.son.enveloppe, max = Math.max(...e), clics = [];
    for (let i = 0; i < e.length; i++)
      if (e[i] > max / 2 && (i === 0 || e[i - 1] <= max / 2)) clics.push(c.son.debut_s + i * c.son.pas_s);
    // The closest white picture and click of the recording: the first white picture may have
    // its click before the recording began.
    let t = blancs[0], clic = clics[0];
    for (const b of blancs)
      for (const k of clics) if (Math.abs(b - k) < Math.abs(t - clic)) { t = b; clic = k; }
    return { blancs, clics, image: t, clic, decalage_ms: Math.round((t - clic) * 1000), fps: c.fps };
  });
}

test("le test clap d'un clip au clap connu : le clap trouvé sous l'image blanche, le retard de la caméra le décale d'autant", async ({ page }) => {
  test.setTimeout(150000);
  await moteur.connecter(page);
  await page.locator("#onglet-synchro").click();
  moteur.commande({ action: "set_audio", source: "camera", camera: 2, retard_ms: 0 });
  await expect.poll(async () => { const a = (await statut()).audio; return a.actif && a.camera; }, { timeout: 20000 }).toBe(2);
  await page.locator("#synchro-clap-duree").fill("5");

  const avant = await clapTrouve(page);
  // A white picture every 2 s, a click beside each.
  expect(avant.blancs.length).toBeGreaterThanOrEqual(2);
  expect(avant.blancs[1] - avant.blancs[0]).toBeCloseTo(2, 1);
  expect(avant.clics.length).toBeGreaterThanOrEqual(2);
  expect(Math.abs(avant.decalage_ms)).toBeLessThan(1000);

  // The camera leaves 300 ms later: its clap is found 300 ms later too (within a picture).
  await page.locator("#synchro-retard-2").fill("300");
  await page.locator("#synchro-retard-2").press("Tab");
  await expect.poll(async () => ((await statut()).synchro_video.config.offsets_ms || {})["2"], { timeout: 10000 }).toBe(300);
  expect((await statut()).synchro_video.config.mode).toBe("individuel");
  const apres = await clapTrouve(page);
  expect(apres.blancs.length, JSON.stringify(apres)).toBeGreaterThanOrEqual(1);
  expect(apres.clics.length, JSON.stringify(apres)).toBeGreaterThanOrEqual(1);
  // The claps repeat every 2 s, so an offset is known only to within 2 s: when the first one lay
  // near ±1 s, the nearest click after the delay is the neighbouring clap.
  const ecart = apres.decalage_ms - avant.decalage_ms - 300;
  const ecartReduit = ((((ecart + 1000) % 2000) + 2000) % 2000) - 1000;
  expect(Math.abs(ecartReduit)).toBeLessThanOrEqual(1000 / apres.fps + 10);

  // The sound slid to the clap on the page: dragged near, then set to the step with the keys.
  const curseur = page.locator("#synchro-decalage");
  const voulu = Math.round(apres.decalage_ms / 10) * 10;
  const b = await curseur.boundingBox();
  const min = Number(await curseur.getAttribute("min")), max = Number(await curseur.getAttribute("max"));
  await page.mouse.move(b.x + 2, b.y + b.height / 2);
  await page.mouse.down();
  await page.mouse.move(b.x + b.width * ((voulu - min) / (max - min)), b.y + b.height / 2, { steps: 8 });
  await page.mouse.up();
  // The last steps set exactly (the mouse lands within a few steps of it).
  expect(Math.abs(Number(await curseur.inputValue()) - voulu)).toBeLessThanOrEqual(100);
  await curseur.evaluate((c, v) => {
    c.value = String(v);
    c.dispatchEvent(new Event("input", { bubbles: true }));
  }, voulu);
  await expect(curseur).toHaveValue(String(voulu));
  await expect(page.locator("#synchro-decalage-valeur")).toHaveText(voulu + " ms");
  // The envelope's click is drawn under the white picture of the strip.
  const sousLeBlanc = await page.evaluate(({ image }) => {
    const c = document.querySelector("#synchro-enveloppe");
    const imgs = [...document.querySelectorAll("#synchro-bande img")];
    const i = imgs.findIndex((x) => Math.abs(Number(x.dataset.t) - image) < 1e-6);
    const largeur = imgs[0].getBoundingClientRect().width;
    const d = c.getContext("2d").getImageData(0, 0, c.width, c.height).data;
    // The columns of the tall bars (the clicks).
    const hauteurs = [];
    for (let x = 0; x < c.width; x++) {
      let h = 0;
      for (let y = 0; y < c.height; y++) if (d[(y * c.width + x) * 4 + 3] > 0) { h = c.height - y; break; }
      hauteurs.push(h);
    }
    const haut = Math.max(...hauteurs);
    const colonnes = hauteurs.map((h, x) => (h >= 0.8 * haut ? x : -1)).filter((x) => x >= 0);
    return { colonnes, debut: i * largeur, fin: (i + 1) * largeur };
  }, apres);
  expect(sousLeBlanc.colonnes.some((x) => x >= sousLeBlanc.debut - 20 && x <= sousLeBlanc.fin + 20)).toBe(true);
  await page.screenshot({ path: path.join(dossierArtefacts(), "synchro-clap-connu.png") });
  if (voulu >= 0) {
    await page.locator("#synchro-appliquer").click();
    await expect.poll(async () => (await statut()).audio.retard_ms, { timeout: 10000 }).toBe(voulu);
  } else {
    await page.locator("#synchro-appliquer").click();
    await expect(page.locator("#synchro-clap-etat")).toContainText("retardez plutôt les caméras de " + -voulu + " ms");
  }
});

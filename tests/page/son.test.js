// The sound panel on the tests' own PulseAudio server: a machine input playing a sine at
// -9 dBFS read on the page's meter, then a camera's sound chosen on the page replacing it; the
// headphones sent to the server's second sink, their level read on that sink.
const { test, expect, moteurPartage, Processus, pause, portLibre } = require("./outils/moteur");
const { execFileSync, spawn } = require("child_process");
const fs = require("fs");
const path = require("path");
const { dossierArtefacts, dossierBuild } = require("./outils/chemins");
const { serveurPulse } = require("./outils/pulse");
const { lieAuParent } = require("./outils/enfant");

const ENTREE = "micro_ecoute";
const CASQUE = "casque_sortie";
const present = fs.existsSync("/usr/bin/pulseaudio") && fs.existsSync("/usr/bin/paplay");

// The server's folder is the engine's HOME: the ALSA configuration there names the input.
const pulse = serveurPulse({
  asoundrc: 'pcm.micro_ecoute { type pulse; device "micro.monitor" }\n' +
    // Listed (it opens while the tables are read) but refused when its stream starts: the server
    // has no such source.
    'pcm.micro_refuse { type pulse; device "sans_source.monitor" }\n' +
    // Its capture side is the sink's monitor: an input that opens, as the probe opens every input.
    'pcm.casque_sortie { type asym; playback.pcm { type pulse; device "casque" } capture.pcm { type pulse; device "casque.monitor" } }\n',
  modules: "load-module module-null-sink sink_name=micro rate=44100 channels=2\n" +
    "load-module module-null-sink sink_name=casque rate=44100 channels=2\n" +
    "set-default-sink micro\nset-default-source micro.monitor\n",
});
const dossier = pulse.dossier;
const ENV_PULSE = pulse.env;

// Amplitude 0.5: an RMS of -9.03 dBFS.
const sinus = path.join(dossier, "sinus.wav");
if (present) {
  execFileSync("ffmpeg", ["-hide_banner", "-loglevel", "error", "-y", "-f", "lavfi", "-i",
    "aevalsrc=0.5*sin(2*PI*440*t)|0.5*sin(2*PI*440*t):s=44100", "-t", "300", "-c:a", "pcm_s16le", sinus]);
}

// The camera: the tests' RTSP server with its sound (a 1 kHz sine at half scale in Opus), its
// port chosen before the engine starts.
const options = {
  cameras: [],
  env: ENV_PULSE,
  // The speech / singing detector on, with no classifier model to load.
  config: "ambiance:\n  enabled: true\n",
  processus: present ? [pulse.processus] : [],
  preparer: async () => {
    // The server answers, then the sine plays into its null sink (paplay ends at once on a closed stdin).
    await pulse.attendre();
    lecteur = new Processus("paplay", "/usr/bin/paplay", ["--device=micro", sinus], { env: ENV_PULSE });
    lecteur.demarrer();
  },
};
test.beforeAll(async () => {
  const port = await portLibre();
  options.processus.push({ nom: "rtsp", commande: path.join(dossierBuild(), "tests", "outils", "serveur_rtsp"),
    args: [String(port), "h264", "320", "240", "25", "balle", "opus"], pret: /PRET/ });
  options.cameras.push({ nom: "Pupitre", source: { kind: "rtsp", url: "rtsp://127.0.0.1:" + port + "/essai" } });
});
const moteur = moteurPartage(options);
let lecteur = null;

test.beforeAll(() => test.skip(!present, "PulseAudio absent"));
test.afterAll(async () => {
  if (lecteur) await lecteur.arreter(5);
  fs.rmSync(dossier, { recursive: true, force: true });
});

async function niveau(page) {
  return Number(await page.locator("#son-valeur-0").getAttribute("data-db"));
}

async function attendreNiveau(page, cible, ecart, delai_ms = 30000) {
  // Several readings in a row near the target: one meter message is a tenth of a second's window.
  const fin = Date.now() + delai_ms;
  let suite = 0, vu = null;
  while (Date.now() < fin) {
    vu = await niveau(page);
    suite = Math.abs(vu - cible) <= ecart ? suite + 1 : 0;
    if (suite >= 5) return vu;
    await pause(100);
  }
  throw new Error("niveau " + cible + " ± " + ecart + " attendu, lu " + vu);
}

test("l'entrée de la machine à −9 dBFS se lit sur le vumètre, puis le son de la caméra la remplace", async ({ page }) => {
  test.setTimeout(120000);
  await moteur.connecter(page);
  await page.locator("#onglet-son").click();
  // The probe opened with the panel: the input shows in the list.
  await expect(page.locator("#son-peripherique option", { hasText: ENTREE })).toHaveCount(1, { timeout: 20000 });
  await page.selectOption("#son-source", "peripherique");
  const valeur = await page.locator("#son-peripherique option", { hasText: ENTREE }).getAttribute("value");
  await page.selectOption("#son-peripherique", valeur);
  await page.fill("#son-gain", "0");
  await page.locator("#son-appliquer").click();
  await moteur.attendreRecord(page, () => true);
  const statut = async () => (await (await moteur.api("/api/stream")).json()).audio;
  await expect.poll(async () => (await statut()).source, { timeout: 60000 }).toBe("peripherique");
  // 0 dB typed: the engine's linear gain 1, shown back as 0 dB.
  expect((await statut()).gain).toBe(1);
  await expect(page.locator("#son-gain")).toHaveValue("0");
  const lu = await attendreNiveau(page, -9.03, 1);
  expect(lu).toBeGreaterThan(-10.1);
  // The peak hold sits at or above the level.
  const crete = await page.locator("#panneau-son .son__crete").first().evaluate((e) => parseFloat(e.style.left));
  const barre = await page.locator("#panneau-son .son__niveau").first().evaluate((e) => parseFloat(e.style.width));
  expect(crete).toBeGreaterThanOrEqual(barre - 0.5);
  await expect(page.locator("#son-etat")).toHaveText("Source ouverte.");
  await page.screenshot({ path: path.join(dossierArtefacts(), "son-entree.png") });

  // The input falls silent: what the meter reads next is the camera's sound.
  await lecteur.arreter(5);
  await attendreNiveau(page, -100, 1);
  await page.selectOption("#son-source", "camera");
  await page.selectOption("#son-camera", "1");
  await page.locator("#son-appliquer").click();
  await expect.poll(async () => (await statut()).source, { timeout: 10000 }).toBe("camera");
  await attendreNiveau(page, -9.03, 1, 40000);
  await expect(page.locator("#son-source")).toHaveValue("camera");
  await page.screenshot({ path: path.join(dossierArtefacts(), "son-camera.png") });
});

// The RMS level (dBFS) of the last second of what the headphones' sink plays.
async function ecouterCasque(duree_ms = 1200) {
  const enfant = spawn(...lieAuParent("parec", ["--device=casque.monitor", "--raw", "--format=s16le", "--rate=44100", "--channels=2"]),
    { env: { ...process.env, ...ENV_PULSE }, stdio: ["ignore", "pipe", "ignore"] });
  const morceaux = [];
  enfant.stdout.on("data", (d) => morceaux.push(d));
  await pause(duree_ms);
  enfant.kill("SIGTERM");
  await new Promise((ok) => enfant.once("exit", ok));
  const b = Buffer.concat(morceaux);
  const total = Math.floor(b.length / 2);
  const n = Math.min(44100 * 2, total);
  let somme = 0;
  for (let i = total - n; i < total; i++) {
    const v = b.readInt16LE(i * 2) / 32768;
    somme += v * v;
  }
  return n ? 10 * Math.log10(Math.max(somme / n, 1e-10)) : -100;
}

async function attendreCasque(cible, ecart, delai_ms = 20000) {
  const fin = Date.now() + delai_ms;
  let lu = null;
  while (Date.now() < fin) {
    lu = await ecouterCasque();
    if (Math.abs(lu - cible) <= ecart) return lu;
  }
  throw new Error("casque à " + cible + " ± " + ecart + " dBFS attendu, lu " + lu);
}

test("le casque sur la sortie choisie : son niveau lu sur cette sortie suit le volume, coupé il se tait", async ({ page }) => {
  test.setTimeout(120000);
  moteur.commande({ action: "set_audio", source: "camera", camera: 1, gain: 1 });
  await moteur.connecter(page);
  await page.locator("#onglet-son").click();
  const statut = async () => (await (await moteur.api("/api/stream")).json());
  await expect.poll(async () => { const a = (await statut()).audio; return a.source === "camera" && a.actif; }, { timeout: 20000 }).toBe(true);
  // The engine lists the outputs once its headphone thread has looked: the page shows that list.
  await expect.poll(async () => (await statut()).casque.sorties.some((p) => p.nom === CASQUE), { timeout: 20000 }).toBe(true);
  await expect(page.locator("#son-casque-peripherique option", { hasText: CASQUE })).toHaveCount(1, { timeout: 20000 });
  await expect(page.locator("#son-casque-peripherique option")).toHaveCount(1 + (await statut()).casque.sorties.length);
  const sortie = await page.locator("#son-casque-peripherique option", { hasText: CASQUE }).getAttribute("value");
  await page.selectOption("#son-casque-peripherique", sortie);
  await expect.poll(async () => (await statut()).casque.peripherique, { timeout: 10000 }).toBe(Number(sortie));
  // Full volume with the keyboard, then on.
  await page.locator("#son-casque-volume").focus();
  await page.keyboard.press("End");
  await expect.poll(async () => (await statut()).casque.volume, { timeout: 10000 }).toBe(100);
  await page.locator("#son-casque-actif").check();
  await expect.poll(async () => (await statut()).casque.active, { timeout: 10000 }).toBe(true);
  await expect.poll(async () => (await statut()).casque.actif, { timeout: 10000 }).toBe(true);
  await expect(page.locator("#son-casque-etat")).toHaveText("Écoute au casque en cours.");
  // The camera's sine at half scale: -9 dBFS at full volume, 6 dB less at half.
  await attendreCasque(-9.03, 1.5);
  await page.locator("#son-casque-volume").focus();
  await page.keyboard.press("Home");
  for (let i = 0; i < 5; i++) await page.keyboard.press("PageUp");
  await expect.poll(async () => (await statut()).casque.volume, { timeout: 10000 }).toBe(50);
  await expect(page.locator("#son-casque-volume")).toHaveValue("50");
  await attendreCasque(-15.05, 1.5);
  await page.screenshot({ path: path.join(dossierArtefacts(), "son-casque.png") });
  await page.locator("#son-casque-actif").uncheck();
  await expect.poll(async () => (await statut()).casque.active, { timeout: 10000 }).toBe(false);
  await expect(page.locator("#son-casque-actif")).not.toBeChecked();
  const coupe = await attendreCasque(-100, 40);
  expect(coupe).toBeLessThan(-60);
});

// No sound classifier model here: the detector says "silence" by level alone, so the panel
// reads its reason, never a state it cannot tell, while a tone is on air.
test("sans modèle de classement, une tonalité à l'antenne se lit « Détection parole / chant indisponible », jamais « Ambiance : silence »", async ({ page }) => {
  test.setTimeout(120000);
  const tonalite = new Processus("paplay-ambiance", "/usr/bin/paplay", ["--device=micro", sinus], { env: ENV_PULSE });
  tonalite.demarrer();
  try {
    await moteur.connecter(page);
    await page.locator("#onglet-son").click();
    await expect(page.locator("#son-peripherique option", { hasText: ENTREE })).toHaveCount(1, { timeout: 20000 });
    const valeur = await page.locator("#son-peripherique option", { hasText: ENTREE }).getAttribute("value");
    moteur.commande({ action: "set_audio", source: "peripherique", peripherique: Number(valeur), gain: 1 });
    await attendreNiveau(page, -9.03, 1, 40000);
    const r = await moteur.attendreRecord(page, (x) => x.ambiance.disponible === false && x.ambiance.raison !== "");
    expect(r.ambiance.raison).toMatch(/^Détection parole \/ chant indisponible : ./);
    const ambiance = page.locator("#son-ambiance");
    await expect(ambiance).toHaveText(r.ambiance.raison);
    await expect(ambiance).toBeVisible();
    // Over a few records, with the meter on the tone.
    for (let i = 0; i < 10; i++) {
      expect(await ambiance.textContent()).not.toContain("Ambiance :");
      await pause(100);
    }
    expect(await niveau(page)).toBeGreaterThan(-12);
    await page.screenshot({ path: path.join(dossierArtefacts(), "son-ambiance-indisponible.png") });
  } finally {
    await tonalite.arreter(5);
  }
});

// The input the server has no source for is refused by the probe, its reason long enough to wrap
// at 1366×768; a name and its level or refusal never run into each other, on one line or two. (With
// the server ended instead, the tables read again soon list no input at all.)
test("à 1366×768, le nom d'une entrée refusée et son refus restent séparés", async ({ page }) => {
  test.setTimeout(120000);
  await page.setViewportSize({ width: 1366, height: 768 });
  await moteur.connecter(page);
  await page.locator("#onglet-son").click();
  await expect(page.locator("#son-entrees li", { hasText: ENTREE })).toHaveCount(1, { timeout: 20000 });
  const refusees = page.locator("#son-entrees li", { has: page.locator(".son__entree-niveau", { hasText: /^refusée : / }) });
  await expect(refusees.first()).toBeVisible({ timeout: 40000 });
  const mesurer = () => page.locator("#son-entrees li:has(.son__entree-nom)").evaluateAll((ls) => ls.map((li) => {
    const n = li.querySelector(".son__entree-nom").getBoundingClientRect();
    const v = li.querySelector(".son__entree-niveau").getBoundingClientRect();
    // The lines its text takes.
    const texte = document.createRange();
    texte.selectNodeContents(li.querySelector(".son__entree-niveau"));
    const hauteurs = new Set([...texte.getClientRects()].map((r) => Math.round(r.top)));
    return { texte: li.textContent, nom: li.querySelector(".son__entree-nom").textContent, lignesNiveau: hauteurs.size,
      niveau: li.querySelector(".son__entree-niveau").textContent,
      n: [n.left, n.right, n.top, n.bottom], v: [v.left, v.right, v.top, v.bottom], largeur: li.getBoundingClientRect().width };
  }));
  // Measured once the list is laid out (it is redrawn as the probe's verdicts come).
  let lignes = [];
  await expect.poll(async () => {
    lignes = await mesurer();
    return lignes.length > 0 && lignes.every((l) => l.largeur > 0);
  }, { timeout: 10000 }).toBe(true);
  // A refusal too long for the line beside its name: it wraps.
  expect(lignes.some((l) => l.niveau.startsWith("refusée : ") && l.lignesNiveau > 1), JSON.stringify(lignes)).toBe(true);
  for (const l of lignes) {
    // Beside the name with a clear space, or under it.
    const apart = l.v[0] >= l.n[1] + 8 || l.v[2] >= l.n[3];
    expect(apart, JSON.stringify(l)).toBe(true);
    expect(l.texte).toBe(l.nom + " " + l.niveau);
  }
  await page.screenshot({ path: path.join(dossierArtefacts(), "son-entrees-refusees.png") });
});

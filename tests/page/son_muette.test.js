// The sound panel on a machine whose ALSA configuration names a PulseAudio sink, not its monitor,
// as an input: the sound library lists it, and its stream start never returns once another input
// records (where the driver refuses it at once, the engine's test hold keeps its start as a hang).
// The panel says that input does not answer, reads the other one, and the control room goes on
// obeying the page meanwhile. Reopened, the panel keeps its verdict and says the sound library is
// held; a live then says it goes without sound.
const { test, expect, moteurPartage } = require("./outils/moteur");
const fs = require("fs");
const os = require("os");
const path = require("path");
const { dossierArtefacts } = require("./outils/chemins");
const { serveurPulse } = require("./outils/pulse");

// The server's folder is the engine's HOME: the ALSA configuration there names both inputs.
const pulse = serveurPulse({
  asoundrc: 'pcm.micro_ecoute { type pulse; device "micro.monitor" }\n' + 'pcm.puits_ecoute { type pulse; device "micro" }\n',
  modules: "load-module module-null-sink sink_name=micro rate=44100 channels=2\n",
});
const present = pulse.present;

const moteur = moteurPartage({
  cameras: [{ nom: "Rouge", couleur: "red" }, { nom: "Vert", couleur: "lime" }],
  env: { ...pulse.env, VISTREL_ESSAI_TENIR_ENTREE: "puits_ecoute" },
  processus: present ? [pulse.processus] : [],
  preparer: () => pulse.attendre(),
});

test.beforeAll(() => test.skip(!present, "PulseAudio absent"));
test.afterAll(() => pulse.effacer());

test("une entrée qui ne répond pas est dite dans le volet Son, et la régie obéit toujours", async ({ page }) => {
  test.setTimeout(120000);
  await moteur.connecter(page);
  await page.locator("#onglet-son").click();
  // The panel opened the probe: at once, the control room takes a cut.
  await page.locator('.tuile[data-camera="2"] .tuile__antenne').click();
  await moteur.attendreRecord(page, (r) => r.studio.program === 2);

  const ligne = (nom) => page.locator("#son-entrees li", { has: page.locator(".son__entree-nom", { hasText: nom }) });
  await expect(ligne("puits_ecoute").locator(".son__entree-niveau")).toHaveText("ne répond pas", { timeout: 40000 });
  await expect(ligne("micro_ecoute").locator(".son__entree-niveau")).toHaveText(/dBFS$/);

  // Once the input is left behind the control room still obeys.
  await page.locator('.tuile[data-camera="1"] .tuile__antenne').click();
  await moteur.attendreRecord(page, (r) => r.studio.program === 1);
  await page.screenshot({ path: path.join(dossierArtefacts(), "son-muette.png") });
  expect(moteur.journal()).not.toContain("sans passe");
});

// The engine's sentence for a sound library held by an input that never answered.
const TENUE = "son bloqué par une entrée qui ne répond pas : les autres entrées et le choix de la source attendent le redémarrage du moteur";

test("rouvert, le volet garde le verdict et dit le son bloqué une fois ; le direct dit qu'il part sans son", async ({ page }) => {
  test.setTimeout(150000);
  const dossier = fs.mkdtempSync(path.join(os.tmpdir(), "son-bloque-"));
  try {
    await moteur.connecter(page);
    await page.locator("#onglet-son").click();
    const ligne = (nom) => page.locator("#son-entrees li", { has: page.locator(".son__entree-nom", { hasText: nom }) });
    await expect(ligne("puits_ecoute").locator(".son__entree-niveau")).toHaveText("ne répond pas", { timeout: 40000 });
    // The panel closed and shown again.
    await page.locator("#onglet-direct").click();
    await page.locator("#onglet-son").click();
    const bloque = TENUE.charAt(0).toUpperCase() + TENUE.slice(1) + ".";
    await expect(page.locator("#son-etat")).toHaveText(bloque, { timeout: 30000 });
    await expect(ligne("puits_ecoute").locator(".son__entree-niveau")).toHaveText("ne répond pas");

    // An input picked: the list stays as read, the source's state is the same one sentence.
    const etat = await (await moteur.api("/api/stream")).json();
    const micro = etat.audio.peripheriques.find((p) => p.nom === "micro_ecoute");
    expect(micro).toBeTruthy();
    await moteur.commande({ action: "set_audio", source: "peripherique", peripherique: micro.index });
    await expect.poll(async () => (await (await moteur.api("/api/stream")).json()).audio.erreur, { timeout: 30000 }).toBe(TENUE);
    await expect(page.locator("#son-etat")).toHaveText(bloque);
    await expect(ligne("micro_ecoute")).toHaveCount(1);
    await expect(ligne("puits_ecoute").locator(".son__entree-niveau")).toHaveText("ne répond pas");
    await expect(page.locator("#son-entrees")).not.toContainText("Aucune entrée son trouvée");
    await expect(page.locator("#panneau-son")).not.toContainText("absente");

    // A live on air with that source says it has no sound, on the Live panel and in the page log.
    await moteur.commande({ action: "start_stream", destinations: [{ target: "file", url: dossier }] });
    await page.locator("#onglet-direct").click();
    await expect(page.locator("#direct-etat")).toContainText("En direct", { timeout: 30000 });
    await expect(page.locator("#direct-son")).toHaveText("Direct sans son : " + TENUE, { timeout: 20000 });
    await expect(page.locator("#journal-lignes li", { hasText: "Direct sans son : " + TENUE })).toHaveCount(1);
    await page.screenshot({ path: path.join(dossierArtefacts(), "son-bloque-direct.png") });
    await moteur.commande({ action: "stop_stream" });
    await expect.poll(async () => (await (await moteur.api("/api/stream")).json()).en_cours, { timeout: 20000 }).toBe(false);
    await expect(page.locator("#direct-son")).toHaveText("");
  } finally {
    fs.rmSync(dossier, { recursive: true, force: true });
  }
});

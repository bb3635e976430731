// The sound panel on a machine whose ALSA configuration names a PulseAudio sink, not its monitor,
// as an input: the sound library lists it, and its stream start never returns once another input
// records (where the driver refuses it at once, the engine's test hold keeps its start as a hang).
// The panel says that input does not answer, reads the other one, and the control room goes on
// obeying the page meanwhile. The hang costs only that input's own process: reopened, the panel
// keeps its verdict and nothing is held; the other input then opens as the live's source.
const { test, expect } = require("./outils/moteur");
const fs = require("fs");
const os = require("os");
const path = require("path");
const { dossierArtefacts } = require("./outils/chemins");
const { serveurPulse, moteurSurPulse } = require("./outils/pulse");

// The server's folder is the engine's HOME: the ALSA configuration there names both inputs.
const pulse = serveurPulse({
  asoundrc: 'pcm.micro_ecoute { type pulse; device "micro.monitor" }\n' + 'pcm.puits_ecoute { type pulse; device "micro" }\n',
  modules: "load-module module-null-sink sink_name=micro rate=44100 channels=2\n",
});
const moteur = moteurSurPulse(pulse, {
  cameras: [{ nom: "Rouge", couleur: "red" }, { nom: "Vert", couleur: "lime" }],
  env: { VISTREL_ESSAI_TENIR_ENTREE: "puits_ecoute" },
});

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

test("rouvert, le volet garde le verdict ; l'autre entrée devient la source et le direct a son son", async ({ page }) => {
  test.setTimeout(150000);
  const dossier = fs.mkdtempSync(path.join(os.tmpdir(), "son-repris-"));
  try {
    await moteur.connecter(page);
    await page.locator("#onglet-son").click();
    const ligne = (nom) => page.locator("#son-entrees li", { has: page.locator(".son__entree-nom", { hasText: nom }) });
    await expect(ligne("puits_ecoute").locator(".son__entree-niveau")).toHaveText("ne répond pas", { timeout: 40000 });
    // The panel closed and shown again.
    await page.locator("#onglet-direct").click();
    await page.locator("#onglet-son").click();
    await expect(ligne("micro_ecoute").locator(".son__entree-niveau")).toHaveText(/dBFS$/, { timeout: 30000 });
    await expect(ligne("puits_ecoute").locator(".son__entree-niveau")).toHaveText("ne répond pas");
    await expect(page.locator("#panneau-son")).not.toContainText("son bloqué");

    // The other input picked: it opens, the list is as read.
    const etat = await (await moteur.api("/api/stream")).json();
    const micro = etat.audio.peripheriques.find((p) => p.nom === "micro_ecoute");
    expect(micro).toBeTruthy();
    await moteur.commande({ action: "set_audio", source: "peripherique", peripherique: micro.index });
    await expect
      .poll(async () => {
        const a = (await (await moteur.api("/api/stream")).json()).audio;
        return a.actif === true && a.erreur === null;
      }, { timeout: 30000 })
      .toBe(true);
    await expect(ligne("micro_ecoute")).toHaveCount(1);
    await expect(ligne("puits_ecoute").locator(".son__entree-niveau")).toHaveText("ne répond pas");
    await expect(page.locator("#son-entrees")).not.toContainText("Aucune entrée son trouvée");
    await expect(page.locator("#panneau-son")).not.toContainText("son bloqué");

    // A live on air with that source has its sound: nothing says otherwise.
    await moteur.commande({ action: "start_stream", destinations: [{ target: "file", url: dossier }] });
    await page.locator("#onglet-direct").click();
    await expect(page.locator("#direct-etat")).toContainText("En direct", { timeout: 30000 });
    await expect(page.locator("#direct-son")).toHaveText("");
    await page.screenshot({ path: path.join(dossierArtefacts(), "son-repris-direct.png") });
    await moteur.commande({ action: "stop_stream" });
    await expect.poll(async () => (await (await moteur.api("/api/stream")).json()).en_cours, { timeout: 20000 }).toBe(false);
    await expect(page.locator("#journal-lignes li", { hasText: "Direct sans son" })).toHaveCount(0);
  } finally {
    fs.rmSync(dossier, { recursive: true, force: true });
  }
});

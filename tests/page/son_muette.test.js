// The sound panel on a machine whose ALSA configuration names a PulseAudio sink, not its monitor,
// as an input: the sound library lists it, and its stream start never returns once another input
// records. The panel says that input does not answer (or that it is refused, where the driver
// refuses it at once), reads the other one, and the control room goes on obeying the page meanwhile.
const { test, expect, moteurPartage } = require("./outils/moteur");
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
  env: pulse.env,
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
  // On a loaded machine the driver may refuse that pcm at once instead of hanging: a verdict too.
  await expect(ligne("puits_ecoute").locator(".son__entree-niveau")).toHaveText(/^(ne répond pas|refusée : .+)$/, { timeout: 40000 });
  await expect(ligne("micro_ecoute").locator(".son__entree-niveau")).toHaveText(/dBFS$/);

  // Once the input is left behind the control room still obeys.
  await page.locator('.tuile[data-camera="1"] .tuile__antenne').click();
  await moteur.attendreRecord(page, (r) => r.studio.program === 1);
  await page.screenshot({ path: path.join(dossierArtefacts(), "son-muette.png") });
  expect(moteur.journal()).not.toContain("sans passe");
});

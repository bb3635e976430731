// The sound panel left open while the sound library does not answer, then answers again: its ALSA
// configuration names, beside an input of the test's own PulseAudio, a capture device reading a
// FIFO nobody writes, whose opening holds every initialisation of the library. Once the FIFO has a
// writer and the configuration no longer names it, the state line says the library does not
// answer no more, and the probe opens the inputs by itself: nobody leaves the Sound tab.
const { test, expect } = require("./outils/moteur");
const { execFileSync } = require("child_process");
const fs = require("fs");
const path = require("path");
const { dossierArtefacts } = require("./outils/chemins");
const { serveurPulse, moteurSurPulse } = require("./outils/pulse");

const MICRO = 'pcm.micro_ecoute { type pulse; device "micro.monitor" }\n';
const pulse = serveurPulse({
  asoundrc: MICRO,
  modules: "load-module module-null-sink sink_name=micro rate=44100 channels=2\n",
});
const fifo = path.join(pulse.dossier, "personne_n_ecrit");
execFileSync("mkfifo", ["-m", "600", fifo]);
fs.writeFileSync(path.join(pulse.dossier, ".asoundrc"),
  'pcm.bouchon { type file; slave.pcm "null"; file "/dev/null"; infile "' + fifo + '"; format "raw" }\n' + MICRO);
// The writer that lets the library go, kept open until the end.
let ecrivain = null;

const moteur = moteurSurPulse(pulse, {
  fin: () => {
    try {
      if (ecrivain === null) ecrivain = fs.openSync(fifo, fs.constants.O_RDWR | fs.constants.O_NONBLOCK);
      fs.closeSync(ecrivain);
    } catch (e) {
      // gone already
    }
  },
});

test("la ligne d'état du volet Son suit la bibliothèque son qui répond de nouveau, le volet resté ouvert", async ({ page }) => {
  test.setTimeout(150000);
  await moteur.connecter(page);
  await page.locator("#onglet-son").click();
  const etat = page.locator("#son-etat");
  await expect(etat).toHaveText(/^La bibliothèque son ne répond pas : /, { timeout: 40000 });
  await expect(etat).toHaveClass(/son__etat--erreur/);

  // The library answers again: the device that held it is gone and its opening let go.
  fs.writeFileSync(path.join(pulse.dossier, ".asoundrc"), MICRO);
  ecrivain = fs.openSync(fifo, fs.constants.O_RDWR | fs.constants.O_NONBLOCK);

  await expect(etat).toHaveText("Aucun son envoyé (silence).", { timeout: 40000 });
  await expect(etat).not.toHaveClass(/son__etat--erreur/);
  const ligne = page.locator("#son-entrees li", { has: page.locator(".son__entree-nom", { hasText: "micro_ecoute" }) });
  await expect(ligne.locator(".son__entree-niveau")).toHaveText(/dBFS$/, { timeout: 20000 });
  const vu = await (await moteur.api("/api/stream")).json();
  expect(vu.audio.entrees_erreur).toBeNull();
  await page.screenshot({ path: path.join(dossierArtefacts(), "son-bibliotheque-revenue.png") });
});

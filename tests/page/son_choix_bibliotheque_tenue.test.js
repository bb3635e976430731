// The picked input and headphones output, both present, while the sound library does not answer:
// the engine restarted with, beside the test's own PulseAudio devices, a capture device reading a
// FIFO nobody writes, whose opening holds every initialisation of the library. No list can be
// read: each selector names its pick as it is, never marked absent; once the library answers
// again, the lists read show the same picks.
const { test, expect, reglagesSauves } = require("./outils/moteur");
const { execFileSync } = require("child_process");
const fs = require("fs");
const path = require("path");
const { dossierArtefacts } = require("./outils/chemins");
const { serveurPulse, moteurSurPulse, entreeAlsa, sortieAlsa, puitsNuls } = require("./outils/pulse");

const APPAREILS = entreeAlsa("micro_a", "micro") + sortieAlsa("casque_a");
const pulse = serveurPulse({
  asoundrc: APPAREILS,
  modules: puitsNuls(["micro", "casque_a"]),
});
const fifo = path.join(pulse.dossier, "personne_n_ecrit");
execFileSync("mkfifo", ["-m", "600", fifo]);
const BOUCHON = 'pcm.bouchon { type file; slave.pcm "null"; file "/dev/null"; infile "' + fifo + '"; format "raw" }\n';
// The writer that lets the library go, kept open until the end.
let ecrivain = null;
const lacher = () => {
  fs.writeFileSync(path.join(pulse.dossier, ".asoundrc"), APPAREILS);
  if (ecrivain === null) ecrivain = fs.openSync(fifo, fs.constants.O_RDWR | fs.constants.O_NONBLOCK);
};

const moteur = moteurSurPulse(pulse, {
  fin: () => {
    try {
      lacher();
      fs.closeSync(ecrivain);
    } catch (e) {
      // gone already
    }
  },
});

const sauve = () => reglagesSauves(moteur);
const statut = async () => (await moteur.api("/api/stream")).json();

// The text of each selector's shown option and whether it can be picked, every 20 ms for ms.
const echantillonner = (page, ids, ms) => page.evaluate(async ({ ids, ms }) => {
  const vus = [];
  const fin = performance.now() + ms;
  while (performance.now() < fin) {
    vus.push(ids.map((id) => {
      const o = document.getElementById(id).selectedOptions[0];
      return o ? o.textContent + (o.disabled ? " [non choisissable]" : "") : "";
    }));
    await new Promise((ok) => setTimeout(ok, 20));
  }
  return vus;
}, { ids, ms });

test("la bibliothèque son tenue, l'entrée et la sortie choisies restent nommées sans être dites absentes", async ({ page }) => {
  test.setTimeout(240000);
  await moteur.connecter(page);
  await page.locator("#onglet-son").click();
  const entree = page.locator("#son-peripherique");
  const casque = page.locator("#son-casque-peripherique");

  // micro_a the live's input, casque_a the headphones' output, listening on.
  await expect(entree.locator("option", { hasText: "micro_a" })).toHaveCount(1, { timeout: 30000 });
  await page.selectOption("#son-source", "peripherique");
  await page.selectOption("#son-peripherique", await entree.locator("option", { hasText: "micro_a" }).getAttribute("value"));
  await page.locator("#son-appliquer").click();
  await expect.poll(() => sauve().audio && sauve().audio.nom_peripherique, { timeout: 20000 }).toBe("micro_a");
  await expect(casque.locator("option", { hasText: "casque_a" })).toHaveCount(1, { timeout: 30000 });
  await page.selectOption("#son-casque-peripherique", await casque.locator("option", { hasText: "casque_a" }).getAttribute("value"));
  await expect.poll(() => sauve().casque && sauve().casque.nom_peripherique, { timeout: 20000 }).toBe("casque_a");
  await page.locator("#son-casque-actif").check();
  await expect.poll(() => sauve().casque.active, { timeout: 10000 }).toBe(true);

  // The next start with the library held.
  await page.goto("about:blank");
  await moteur.arreter();
  fs.writeFileSync(path.join(pulse.dossier, ".asoundrc"), BOUCHON + APPAREILS);
  await moteur.redemarrer();
  await moteur.connecter(page);
  await page.locator("#onglet-son").click();
  await expect(page.locator("#son-etat")).toHaveText(/^La bibliothèque son ne répond pas : /, { timeout: 40000 });
  await expect(page.locator("#son-casque-etat")).toContainText("la bibliothèque son ne répond pas", { timeout: 40000 });
  const s = await statut();
  expect(s.casque.sorties).toEqual([]);
  expect(s.audio.entrees_erreur).toContain("la bibliothèque son ne répond pas");

  // Every sample of the hold: each pick by its name, unmarked.
  const vus = await echantillonner(page, ["son-peripherique", "son-casque-peripherique"], 3000);
  expect(vus.filter(([e, c]) => e !== "micro_a" || c !== "casque_a").slice(0, 5)).toEqual([]);
  await page.screenshot({ path: path.join(dossierArtefacts(), "son-choix-bibliotheque-tenue.png") });

  // The library answers again: the lists read hold both picks, shown as they were.
  lacher();
  await expect.poll(async () => (await statut()).casque.sorties.some((p) => p.nom === "casque_a"), { timeout: 60000 }).toBe(true);
  await expect.poll(async () => (await statut()).audio.peripheriques.some((p) => p.nom === "micro_a"), { timeout: 60000 }).toBe(true);
  await expect(casque.locator("option:checked")).toHaveText("casque_a", { timeout: 10000 });
  await expect(entree.locator("option:checked")).toHaveText("micro_a", { timeout: 10000 });
  await expect(page.locator("#panneau-son")).not.toContainText("(absente)");
});

// An input and an output whose ALSA names hold a TAB, as the machine lists them: picked from the
// Sound panel, each is taken, saved and plays, and a gain applied alone after the pick too; a TAB
// name the engine never listed is still refused. A headphones' command whose name is no usable
// text keeps the saved name, and after the machine numbers its devices afresh the next start
// still plays the saved output. A TAB input gone from the engine's list while the page still
// lists it, picked: refused, the Input selector never names the device now at its index.
const { test, expect, reglagesSauves, Processus, pause } = require("./outils/moteur");
const { execFileSync, spawn } = require("child_process");
const { lieAuParent } = require("./outils/enfant");
const fs = require("fs");
const path = require("path");
const { dossierArtefacts } = require("./outils/chemins");
const { serveurPulse, moteurSurPulse, entreeAlsa, sortieAlsa, puitsNuls } = require("./outils/pulse");

// The ALSA configuration writes the TAB as \t inside a quoted name.
const MICRO_TAB = entreeAlsa('"micro\\tb"', "micro");
const MICRO_C = entreeAlsa("micro_c", "autre");
const MICRO_D = entreeAlsa("micro_d", "autre");
const CASQUE_TAB = sortieAlsa('"casque\\ta"', "casque_a");
const NOM_ENTREE = "micro\tb";
const NOM_SORTIE = "casque\ta";
const CONTROLE = "ValueError — nom_peripherique : un texte ne peut pas contenir de caractères de contrôle";
const pulse = serveurPulse({
  asoundrc: MICRO_TAB + CASQUE_TAB,
  modules: puitsNuls(["micro", "autre", "casque_a"]),
});
const present = pulse.present && fs.existsSync("/usr/bin/paplay") && fs.existsSync("/usr/bin/parec");

// A sine at half scale (-9.03 dBFS) played into the input's sink for the whole test.
const sinus = path.join(pulse.dossier, "sinus.wav");
if (present) {
  execFileSync("ffmpeg", ["-hide_banner", "-loglevel", "error", "-y", "-f", "lavfi", "-i",
    "aevalsrc=0.5*sin(2*PI*440*t)|0.5*sin(2*PI*440*t):s=44100", "-t", "300", "-c:a", "pcm_s16le", sinus]);
}
let lecteur = null;
const moteur = moteurSurPulse(pulse, {
  present,
  preparer: () => {
    lecteur = new Processus("paplay", "/usr/bin/paplay", ["--device=micro", sinus], { env: pulse.env });
    lecteur.demarrer();
  },
  fin: async () => {
    if (lecteur) await lecteur.arreter(5);
  },
});

// The RMS level (dBFS) of about a second of what the headphones' sink plays.
async function niveauCasque() {
  const enfant = spawn(...lieAuParent("parec", ["--device=casque_a.monitor", "--raw", "--format=s16le", "--rate=44100", "--channels=2"]),
    { env: { ...process.env, ...pulse.env }, stdio: ["ignore", "pipe", "ignore"] });
  const morceaux = [];
  enfant.stdout.on("data", (d) => morceaux.push(d));
  await pause(1200);
  enfant.kill("SIGTERM");
  await new Promise((ok) => enfant.once("exit", ok));
  const b = Buffer.concat(morceaux);
  const total = Math.floor(b.length / 2);
  const n = Math.min(44100 * 2, total);
  let somme = 0;
  for (let i = total - n; i < total; i++) somme += (b.readInt16LE(i * 2) / 32768) ** 2;
  return n ? 10 * Math.log10(Math.max(somme / n, 1e-10)) : -100;
}

const sauve = () => reglagesSauves(moteur);
const statut = async () => (await moteur.api("/api/stream")).json();
const indexDe = (liste, nom) => {
  const p = (liste || []).find((x) => x.nom === nom);
  return p ? p.index : null;
};
// The value of the selector's option picked by that name (its text holds a TAB).
const optionNommee = (page, selecteur, nom) =>
  page.evaluate(([s, n]) => {
    const o = [...document.querySelectorAll(s + " option")].find((x) => x.dataset.nom === n && !x.disabled);
    return o ? o.value : null;
  }, [selecteur, nom]);
const refus = (depuis) => moteur.journal().slice(depuis).split("\n").filter((l) => l.includes("refusée"));

test("une entrée et une sortie dont le nom listé porte une tabulation se choisissent depuis le volet", async ({ page }) => {
  test.setTimeout(300000);
  await moteur.connecter(page);
  await page.locator("#onglet-son").click();
  const debut = moteur.journal().length;

  // The input picked from the page: taken, saved by its name, on air.
  await expect.poll(() => optionNommee(page, "#son-peripherique", NOM_ENTREE), { timeout: 30000 }).not.toBeNull();
  await page.selectOption("#son-source", "peripherique");
  await page.selectOption("#son-peripherique", await optionNommee(page, "#son-peripherique", NOM_ENTREE));
  await page.locator("#son-appliquer").click();
  await expect.poll(() => sauve().audio && sauve().audio.nom_peripherique, { timeout: 20000 }).toBe(NOM_ENTREE);
  await expect(page.locator("#son-etat")).toHaveText("Source ouverte.", { timeout: 30000 });
  expect((await statut()).audio).toMatchObject({ actif: true, nom_peripherique: NOM_ENTREE, erreur: null });
  // On air: the input's sine on the page's meter.
  await expect.poll(async () => Number(await page.locator("#son-valeur-0").getAttribute("data-db")), { timeout: 30000 })
    .toBeGreaterThan(-12);
  // The engine log writes the name escaped, on one line.
  await expect.poll(() => moteur.journal().slice(debut), { timeout: 10000 }).toContain("entrée micro\\tb ouverte");
  const indexEntree = sauve().audio.peripherique;
  // The page shows the name escaped as the log writes it, in the selector and in the inputs' list.
  expect(await page.locator("#son-peripherique").evaluate((s) => s.selectedOptions[0].textContent)).toBe("micro\\tb");
  await expect(page.locator(".son__entree-nom", { hasText: "micro\\tb" })).toHaveCount(1);

  // A gain applied alone, the pick shown as it is: taken too, the input still on air.
  await page.fill("#son-gain", "-6");
  await page.locator("#son-appliquer").click();
  await expect.poll(async () => (await statut()).audio.gain, { timeout: 10000 }).toBe(0.5012);
  await expect.poll(() => sauve().audio.gain, { timeout: 20000 }).toBe(0.5012);
  expect(sauve().audio).toMatchObject({ source: "peripherique", peripherique: indexEntree, nom_peripherique: NOM_ENTREE });
  expect((await statut()).audio.actif).toBe(true);

  // The output picked from the page and the headphones turned on: taken, saved, playing.
  await expect.poll(() => optionNommee(page, "#son-casque-peripherique", NOM_SORTIE), { timeout: 30000 }).not.toBeNull();
  await page.selectOption("#son-casque-peripherique", await optionNommee(page, "#son-casque-peripherique", NOM_SORTIE));
  await expect.poll(() => sauve().casque && sauve().casque.nom_peripherique, { timeout: 20000 }).toBe(NOM_SORTIE);
  await page.locator("#son-casque-actif").check();
  await expect.poll(() => sauve().casque.active, { timeout: 10000 }).toBe(true);
  await expect(page.locator("#son-casque-etat")).toHaveText("Écoute au casque en cours.", { timeout: 30000 });
  // The sine, 6 dB down by the gain and 6 more by the half volume, heard on that output.
  await expect.poll(niveauCasque, { timeout: 30000, intervals: [100] }).toBeGreaterThan(-30);
  expect(refus(debut)).toEqual([]);
  await page.screenshot({ path: path.join(dossierArtefacts(), "son-nom-tabulation.png") });
  const indexSortie = sauve().casque.peripherique;

  // A TAB name the engine never listed: refused, the picks stay.
  const avant = moteur.journal().length;
  await moteur.commande(
    { action: "set_audio", source: "peripherique", peripherique: indexEntree, nom_peripherique: "micro\tz" },
    { action: "set_casque", peripherique: indexSortie, nom_peripherique: "casque\tz" });
  await expect.poll(() => refus(avant).length, { timeout: 10000 }).toBe(2);
  expect(refus(avant)[0]).toContain("Commande « set_audio » refusée : " + CONTROLE);
  expect(refus(avant)[1]).toContain("Commande « set_casque » refusée : " + CONTROLE);
  expect(sauve().audio.nom_peripherique).toBe(NOM_ENTREE);
  expect(sauve().casque.nom_peripherique).toBe(NOM_SORTIE);

  // At the saved index, a name that is null, empty, a number, a list, 2 000 characters or one with
  // a NUL: the saved name stays, on disk and in the status.
  const valeurs = [null, "", 7, [NOM_SORTIE], "c".repeat(2000), "casque\u0000a"];
  const avantCasque = moteur.journal().length;
  let volume = 50;
  for (const v of valeurs) {
    volume += 1;
    await moteur.commande({ action: "set_casque", peripherique: indexSortie, nom_peripherique: v, volume });
  }
  // null and "" are taken (their volume with them), the four others refused; a volume alone after
  // them, taken once they all have been handled.
  await expect.poll(() => sauve().casque.volume, { timeout: 10000 }).toBe(52);
  await moteur.commande({ action: "set_casque", volume: 60 });
  await expect.poll(() => sauve().casque.volume, { timeout: 10000 }).toBe(60);
  // The same refusal said again within a second is held back: each kind is seen.
  const lignes = refus(avantCasque).join("\n");
  for (const r of ["un texte est requis, pas entier", "un texte est requis, pas liste", "1024 caractères au plus"])
    expect(lignes).toContain("Commande « set_casque » refusée : " + (r.startsWith("1024") ? "ValueError" : "TypeError") +
      " — nom_peripherique : " + r);
  expect(sauve().casque).toMatchObject({ active: true, volume: 60, peripherique: indexSortie, nom_peripherique: NOM_SORTIE });
  expect((await statut()).casque).toMatchObject({ peripherique: indexSortie, nom_peripherique: NOM_SORTIE });

  // The machine numbers its devices afresh while the engine is stopped (an input listed before
  // them): the next start finds both by their names at their new indexes, and plays them.
  await page.goto("about:blank");
  await moteur.arreter();
  fs.writeFileSync(path.join(pulse.dossier, ".asoundrc"), MICRO_C + MICRO_TAB + CASQUE_TAB);
  await moteur.redemarrer();
  await expect.poll(async () => {
    const i = indexDe((await statut()).casque.sorties, NOM_SORTIE);
    return i !== null && i !== indexSortie;
  }, { timeout: 30000 }).toBe(true);
  await expect.poll(async () => (await statut()).casque, { timeout: 30000 })
    .toMatchObject({ actif: true, erreur: "", nom_peripherique: NOM_SORTIE });
  // The saved choice follows the output to its new index.
  await expect.poll(async () => {
    const c = (await statut()).casque;
    return c.peripherique === indexDe(c.sorties, NOM_SORTIE) && sauve().casque.peripherique === c.peripherique;
  }, { timeout: 30000 }).toBe(true);
  await expect.poll(async () => (await statut()).audio, { timeout: 30000 })
    .toMatchObject({ actif: true, erreur: null, nom_peripherique: NOM_ENTREE });
  await expect.poll(async () => {
    const a = (await statut()).audio;
    return a.peripherique === indexDe(a.peripheriques, NOM_ENTREE) && a.peripherique !== indexEntree;
  }, { timeout: 30000 }).toBe(true);
  await expect.poll(niveauCasque, { timeout: 30000, intervals: [100] }).toBeGreaterThan(-30);
  expect(sauve().casque.nom_peripherique).toBe(NOM_SORTIE);
});

test("un choix refusé dont l'entrée a quitté la liste ne montre jamais l'entrée venue à sa place", async ({ page }) => {
  test.setTimeout(180000);
  // micro_d listed after the TAB input: once that one is gone, micro_d takes its index.
  const asoundrc = path.join(pulse.dossier, ".asoundrc");
  fs.writeFileSync(asoundrc, MICRO_C + MICRO_TAB + MICRO_D + CASQUE_TAB);
  await moteur.connecter(page);
  await page.locator("#onglet-son").click();
  await expect.poll(() => optionNommee(page, "#son-peripherique", "micro_d"), { timeout: 30000 }).not.toBeNull();
  await expect.poll(() => optionNommee(page, "#son-peripherique", NOM_ENTREE), { timeout: 30000 }).not.toBeNull();
  // micro_c on air.
  await page.selectOption("#son-source", "peripherique");
  await page.selectOption("#son-peripherique", await optionNommee(page, "#son-peripherique", "micro_c"));
  await page.locator("#son-appliquer").click();
  await expect.poll(async () => (await statut()).audio, { timeout: 30000 })
    .toMatchObject({ source: "peripherique", nom_peripherique: "micro_c", actif: true });
  await expect(page.locator("#son-peripherique option:checked")).toHaveText("micro_c");
  const indexTab = indexDe((await statut()).audio.peripheriques, NOM_ENTREE);
  expect(indexTab).not.toBeNull();

  // The page's readings held, its list kept as it was; meanwhile the TAB input leaves the
  // engine's list and micro_d stands at its index.
  let tenir = true;
  const tenues = [];
  await page.route("**/api/stream", (route) => (tenir ? tenues.push(route) : route.continue()));
  await expect.poll(() => tenues.length, { timeout: 10000 }).toBeGreaterThan(0);
  fs.writeFileSync(asoundrc, MICRO_C + MICRO_D + CASQUE_TAB);
  await expect.poll(async () => {
    const liste = (await statut()).audio.peripheriques;
    return indexDe(liste, NOM_ENTREE) === null && indexDe(liste, "micro_d") === indexTab;
  }, { timeout: 30000 }).toBe(true);

  // The TAB input picked from the page's list and applied; the readings let go once the engine
  // has refused it. The selector's text read every 10 ms from the click on.
  await page.selectOption("#son-peripherique", await optionNommee(page, "#son-peripherique", NOM_ENTREE));
  const avant = moteur.journal().length;
  const echantillons = page.evaluate(async () => {
    const s = document.getElementById("son-peripherique");
    document.getElementById("son-appliquer").click();
    const vus = [];
    const debut = performance.now();
    while (performance.now() < debut + 8000) {
      const o = s.selectedOptions[0];
      vus.push([Math.round(performance.now() - debut), o ? o.textContent : ""]);
      await new Promise((ok) => setTimeout(ok, 10));
    }
    return vus;
  });
  await expect.poll(() => refus(avant).length, { timeout: 10000 }).toBe(1);
  expect(refus(avant)[0]).toContain("Commande « set_audio » refusée : " + CONTROLE);
  tenir = false;
  for (const r of tenues.splice(0)) await r.continue();
  const vus = await echantillons;

  // The refused pick, then the engine's: never micro_d, neither sent, nor saved, nor on air.
  expect(vus.filter(([, t]) => t !== "micro\\tb" && t !== "micro_c").slice(0, 5)).toEqual([]);
  expect(vus[vus.length - 1][1]).toBe("micro_c");
  await expect(page.locator("#son-message")).toContainText("ne peut pas contenir de caractères de contrôle");
  expect((await statut()).audio).toMatchObject({ source: "peripherique", nom_peripherique: "micro_c", actif: true });
  expect(sauve().audio.nom_peripherique).toBe("micro_c");
  await page.unroute("**/api/stream");
});

// After "Appliquer", and after a pick of the headphones' output, the Sound panel's selectors show
// what was sent from the click on, never the pick before it while the engine takes the command;
// a gain applied alone, right after a pick on this page or from a second page opened before it,
// leaves the new pick on air and saved. A pick whose frame a link cut lost gives way to the
// engine's at the first reading after the link is back, and the message line says so.
const { test, expect, reglagesSauves, pause } = require("./outils/moteur");
const path = require("path");
const { dossierArtefacts } = require("./outils/chemins");
const { serveurPulse, moteurSurPulse, entreeAlsa, sortieAlsa, puitsNuls } = require("./outils/pulse");

const pulse = serveurPulse({
  asoundrc: entreeAlsa("micro_a", "micro") + entreeAlsa("micro_b", "autre") + sortieAlsa("casque_a") + sortieAlsa("casque_b"),
  modules: puitsNuls(["micro", "autre", "casque_a", "casque_b"]),
});
const moteur = moteurSurPulse(pulse);

const sauve = () => reglagesSauves(moteur);
const statut = async () => (await moteur.api("/api/stream")).json();
const ECHANTILLONS_MS = 4000;

// Runs `geste` in the page, then reads the text shown by each selector every 10 ms for ms.
function echantillonner(page, ids, geste, ms = ECHANTILLONS_MS) {
  return page.evaluate(async ({ ids, geste, ms }) => {
    const $ = (id) => document.getElementById(id);
    if (geste.cliquer) $(geste.cliquer).click();
    if (geste.choisir) {
      // A pick by the pointer, then the pointer elsewhere: the selector no longer has the focus.
      const s = $(geste.choisir.id);
      s.focus();
      s.value = geste.choisir.valeur;
      s.dispatchEvent(new Event("input", { bubbles: true }));
      s.dispatchEvent(new Event("change", { bubbles: true }));
      s.blur();
    }
    const vus = [];
    const debut = performance.now();
    while (performance.now() < debut + ms) {
      vus.push([Math.round(performance.now() - debut), ...ids.map((id) => {
        const o = $(id).selectedOptions[0];
        return o ? o.textContent : "";
      })]);
      await new Promise((ok) => setTimeout(ok, 10));
    }
    return vus;
  }, { ids, geste, ms });
}
const valeurDe = (select, nom) => select.locator("option", { hasText: new RegExp("^" + nom + "$") }).getAttribute("value");
// The samples (ms after the gesture, then the texts) that show anything else, the first few.
const differents = (vus, attendus) => vus.filter(([, ...v]) => v.some((t, i) => t !== attendus[i])).slice(0, 5);

async function attendreEntree(nom) {
  await expect.poll(async () => {
    const a = (await statut()).audio;
    return a.source === "peripherique" && a.nom_peripherique === nom && a.actif === true;
  }, { timeout: 30000 }).toBe(true);
}

// The Sound panel shown, its inputs listed; the Input selector.
async function voletSon(page) {
  await moteur.connecter(page);
  await page.locator("#onglet-son").click();
  const micro = page.locator("#son-peripherique");
  await expect(micro.locator("option", { hasText: "micro_b" })).toHaveCount(1, { timeout: 30000 });
  return micro;
}

// The input on air, micro_a picked when none is; its name.
async function entreeAuDirect(page, micro) {
  let choix = (await statut()).audio.nom_peripherique;
  if ((await statut()).audio.source !== "peripherique" || !choix) {
    choix = "micro_a";
    await page.selectOption("#son-source", "peripherique");
    await page.selectOption("#son-peripherique", await valeurDe(micro, choix));
    await page.locator("#son-appliquer").click();
  }
  await attendreEntree(choix);
  return choix;
}

test("après « Appliquer » le choix envoyé reste affiché, jamais le précédent", async ({ page }) => {
  test.setTimeout(150000);
  const micro = await voletSon(page);
  await expect(page.locator("#son-source")).toHaveValue("silence");

  // From the silence to micro_a, then from one input to the other, a few times over.
  for (const [i, nom] of ["micro_a", "micro_b", "micro_a", "micro_b"].entries()) {
    if (i === 0) await page.selectOption("#son-source", "peripherique");
    await page.selectOption("#son-peripherique", await valeurDe(micro, nom));
    const vus = await echantillonner(page, ["son-source", "son-peripherique"], { cliquer: "son-appliquer" });
    expect(differents(vus, ["Entrée de la machine", nom]), "choix " + (i + 1) + " : " + nom).toEqual([]);
    await attendreEntree(nom);
    await expect(micro.locator("option:checked")).toHaveText(nom);
  }
  await page.screenshot({ path: path.join(dossierArtefacts(), "son-appliquer.png") });
});

test("la sortie du casque choisie reste affichée, jamais la précédente", async ({ page }) => {
  test.setTimeout(120000);
  await moteur.connecter(page);
  await page.locator("#onglet-son").click();
  // Picked twice each way.
  const casque = page.locator("#son-casque-peripherique");
  await expect(casque.locator("option", { hasText: "casque_b" })).toHaveCount(1, { timeout: 30000 });
  for (const [i, nom] of ["casque_a", "casque_b", "casque_a", "casque_b"].entries()) {
    const vus = await echantillonner(page, ["son-casque-peripherique"],
      { choisir: { id: "son-casque-peripherique", valeur: await valeurDe(casque, nom) } });
    expect(differents(vus, [nom]), "sortie " + (i + 1) + " : " + nom).toEqual([]);
    await expect.poll(async () => (await statut()).casque.nom_peripherique, { timeout: 20000 }).toBe(nom);
  }
  await page.screenshot({ path: path.join(dossierArtefacts(), "son-appliquer-sortie.png") });
});

test("un gain seul appliqué juste après un choix garde le nouveau choix", async ({ page }) => {
  test.setTimeout(150000);
  const micro = await voletSon(page);
  await page.selectOption("#son-source", "peripherique");
  await page.selectOption("#son-peripherique", await valeurDe(micro, "micro_a"));
  await page.locator("#son-appliquer").click();
  await attendreEntree("micro_a");

  // On this page: the pick, then the gain alone a moment later.
  let choix = "micro_a";
  for (const [i, apres] of [100, 400, 900, 1500].entries()) {
    choix = choix === "micro_a" ? "micro_b" : "micro_a";
    const gain = -(i + 1);
    const debut = moteur.journal().length;
    await page.selectOption("#son-peripherique", await valeurDe(micro, choix));
    await page.locator("#son-appliquer").click();
    await pause(apres);
    await page.fill("#son-gain", String(gain));
    await page.locator("#son-appliquer").click();
    const lineaire = Math.round(10 ** (gain / 20) * 10000) / 10000;
    await expect.poll(() => (sauve().audio || {}).gain, { timeout: 20000 }).toBe(lineaire);
    expect(sauve().audio.nom_peripherique, "gain seul " + apres + " ms après le choix").toBe(choix);
    await attendreEntree(choix);
    const autre = choix === "micro_a" ? "micro_b" : "micro_a";
    expect(moteur.journal().slice(debut)).not.toContain("entrée " + autre + " ouverte");
    await expect(micro.locator("option:checked")).toHaveText(choix);
  }
});

test("un gain seul appliqué d'une seconde page juste après un choix garde le nouveau choix", async ({ page }) => {
  test.setTimeout(120000);
  const micro = await voletSon(page);
  const choix = await entreeAuDirect(page, micro);

  // The second page, open on the panel before the pick: its gain alone, applied right after the
  // first page's pick, leaves that pick.
  const seconde = await page.context().newPage();
  try {
    await moteur.connecter(seconde);
    await seconde.locator("#onglet-son").click();
    await expect(seconde.locator("#son-peripherique option:checked")).toHaveText(choix, { timeout: 30000 });
    const nouveau = choix === "micro_a" ? "micro_b" : "micro_a";
    await seconde.fill("#son-gain", "-9");
    const debut = moteur.journal().length;
    await page.selectOption("#son-peripherique", await valeurDe(micro, nouveau));
    await page.locator("#son-appliquer").click();
    await seconde.locator("#son-appliquer").click();
    await expect.poll(() => (sauve().audio || {}).gain, { timeout: 20000 }).toBe(0.3548);
    expect(sauve().audio).toMatchObject({ source: "peripherique", nom_peripherique: nouveau });
    await attendreEntree(nouveau);
    expect(moteur.journal().slice(debut)).not.toContain("entrée " + choix + " ouverte");
    // Both pages come to show it.
    await expect(seconde.locator("#son-peripherique option:checked")).toHaveText(nouveau, { timeout: 10000 });
    await expect(micro.locator("option:checked")).toHaveText(nouveau);
    await seconde.screenshot({ path: path.join(dossierArtefacts(), "son-appliquer-seconde-page.png") });
  } finally {
    await seconde.close();
  }
});

test("un choix refusé par le moteur : le refus, puis le choix du moteur", async ({ page }) => {
  test.setTimeout(120000);
  const micro = await voletSon(page);
  const choix = await entreeAuDirect(page, micro);
  await expect(micro.locator("option:checked")).toHaveText(choix);

  // The other input, its option made to carry an index the engine refuses.
  const autre = choix === "micro_a" ? "micro_b" : "micro_a";
  const valeur = await valeurDe(micro, autre);
  await micro.locator("option[value='" + valeur + "']").evaluate((o) => { o.dataset.index = "-1"; });
  await page.selectOption("#son-peripherique", valeur);
  await page.locator("#son-appliquer").click();
  await expect(page.locator("#son-message")).toContainText("Périphérique audio refusé : index -1", { timeout: 10000 });
  // Well before the page would stop waiting by itself.
  await expect(micro.locator("option:checked")).toHaveText(choix, { timeout: 8000 });
  expect((await statut()).audio).toMatchObject({ source: "peripherique", nom_peripherique: choix });
});

test("un choix perdu dans une coupure de la liaison cède au choix du moteur à la première lecture après son retour", async ({ page }) => {
  test.setTimeout(150000);
  // The page's /ws through the test: while the link is cut, what the page sends is lost and a
  // new connection is closed at once.
  let coupe = false;
  const liaisons = [];
  await page.routeWebSocket(/\/ws$/, (ws) => {
    if (coupe) return ws.close();
    const serveur = ws.connectToServer();
    ws.onMessage((m) => {
      if (!coupe) serveur.send(m);
    });
    liaisons.push({ ws, serveur });
  });
  const micro = await voletSon(page);
  const choix = await entreeAuDirect(page, micro);
  await expect(micro.locator("option:checked")).toHaveText(choix);
  const autre = choix === "micro_a" ? "micro_b" : "micro_a";
  const debut = moteur.journal().length;
  await page.evaluate(() => {
    performance.setResourceTimingBufferSize(10000);
    performance.clearResourceTimings();
    window.etatsLien = [];
    window.vistrel.lien.surEtat((e) => window.etatsLien.push([performance.now(), e]));
  });

  // The other input picked and applied as the link goes: its frame never reaches the engine. The
  // link is back some 3 s later.
  await page.selectOption("#son-peripherique", await valeurDe(micro, autre));
  coupe = true;
  await page.locator("#son-appliquer").click();
  const { ws, serveur } = liaisons[liaisons.length - 1];
  await serveur.close();
  await ws.close();
  const retour = pause(3000).then(() => { coupe = false; });
  const { vus, lectures, etats } = await page.evaluate(async () => {
    const $ = (id) => document.getElementById(id);
    const vus = [];
    const debut = performance.now();
    while (performance.now() < debut + 10000) {
      const o = $("son-peripherique").selectedOptions[0];
      vus.push([performance.now(), o ? o.textContent : "", $("son-message").textContent]);
      await new Promise((ok) => setTimeout(ok, 10));
    }
    const fins = (route) => performance.getEntriesByType("resource").filter((e) => new URL(e.name).pathname === route)
      .map((e) => [e.startTime, e.responseEnd]);
    return { vus, lectures: { stream: fins("/api/stream"), cameras: fins("/api/cameras") }, etats: window.etatsLien };
  });
  await retour;

  // The link came back once it was cut; the first reading of the panel started after it, its
  // camera book read too (the panel draws then).
  const coupure = etats.findIndex(([, e]) => e !== "ouvert");
  expect(coupure, JSON.stringify(etats)).toBeGreaterThanOrEqual(0);
  const revenu = etats.slice(coupure).find(([, e]) => e === "ouvert");
  expect(revenu, JSON.stringify(etats)).toBeTruthy();
  const lecture = lectures.stream.find(([debutLecture]) => debutLecture > revenu[0]);
  expect(lecture, JSON.stringify(lectures)).toBeTruthy();
  const dessin = lectures.cameras.find(([debutLivre]) => debutLivre >= lecture[1]);
  expect(dessin, JSON.stringify(lectures)).toBeTruthy();
  const apres = vus.filter(([t]) => t > dessin[1] + 250);
  expect(apres.length).toBeGreaterThan(50);
  const decrire = ([t, ...v]) => [Math.round(t - revenu[0]), ...v];
  const SON_PERDU = "Liaison coupée : le réglage du son n'a pas été appliqué.";
  expect(apres.filter(([, texte, msg]) => texte !== choix || msg !== SON_PERDU).slice(0, 5).map(decrire),
    "après la première lecture du lien revenu (à " + Math.round(lecture[1] - revenu[0]) + " ms)").toEqual([]);

  // The engine never had it: the input before stays on air and saved.
  expect((await statut()).audio).toMatchObject({ source: "peripherique", nom_peripherique: choix, actif: true });
  expect(sauve().audio.nom_peripherique).toBe(choix);
  expect(moteur.journal().slice(debut)).not.toContain("entrée " + autre + " ouverte");
  await expect(page.locator("#son-etat")).toHaveText("Source ouverte.");
});

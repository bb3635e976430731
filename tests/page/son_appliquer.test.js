// After "Appliquer", and after a pick of the headphones' output, the Sound panel's selectors show
// what was sent from the click on, never the pick before it while the engine takes the command;
// a gain applied alone, right after a pick on this page or from a second page opened before it,
// leaves the new pick on air and saved. A pick whose frame a link cut lost gives way to the
// engine's at the first reading after the link is back, and the message line says so, however
// long the cut; a pick the engine had is never said lost.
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

// Link cuts, each with the pick applied as the link goes: its frame lost, or let through to the
// engine, the link cut as soon as the engine has it. The cut outlasting the page's 15 s wait too.
const COUPURES = [
  { nom: "un choix perdu dans une coupure de la liaison cède au choix du moteur à la première lecture après son retour",
    coupure_ms: 3000, perdu: true },
  { nom: "un choix perdu dans une coupure plus longue que l'attente de la page est dit non appliqué au retour de la liaison",
    coupure_ms: 18000, perdu: true },
  { nom: "un choix reçu par le moteur avant une longue coupure n'est jamais dit non appliqué",
    coupure_ms: 18000, perdu: false },
];
// What the samples after the first drawing on the link's return must cover, and the largest gap
// between two of them: a loaded machine runs the page's 10 ms timer far less often, but the panel
// draws at its readings, 2 s apart; half of that leaves none of its drawings unseen.
const TENUE_MS = 3000;
const ECART_MAX_MS = 1000;
const SON_PERDU = "Liaison coupée : le réglage du son n'a pas été appliqué.";

for (const { nom, coupure_ms, perdu } of COUPURES) {
  test(nom, async ({ page }) => {
    test.setTimeout(150000);
    // The page's /ws through the test: while the link is cut, what the page sends is lost and a
    // new connection is closed at once.
    let coupe = false;
    const liaisons = [];
    let envoye = null;
    const reglageEnvoye = new Promise((ok) => { envoye = ok; });
    await page.routeWebSocket(/\/ws$/, (ws) => {
      if (coupe) return ws.close();
      const serveur = ws.connectToServer();
      ws.onMessage((m) => {
        if (!coupe) serveur.send(m);
        if (String(m).includes('"set_audio"')) envoye();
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

    // The other input picked and applied as the link goes; the link is back after the cut.
    await page.selectOption("#son-peripherique", await valeurDe(micro, autre));
    if (perdu) coupe = true;
    // From the click on, the Input selector's text and the message line every 10 ms, until
    // TENUE_MS after the panel drew the first reading started once the link was back: the link's
    // return, that reading and its camera book read after it (the panel draws then), found as
    // they come.
    const echantillons = page.evaluate(async ({ tenue, limite }) => {
      const $ = (id) => document.getElementById(id);
      const fins = (route) => performance.getEntriesByType("resource").filter((e) => new URL(e.name).pathname === route)
        .map((e) => [e.startTime, e.responseEnd]);
      const vus = [];
      const debut = performance.now();
      $("son-appliquer").click();
      let revenu, lecture, dessin;
      while (performance.now() < debut + limite) {
        const o = $("son-peripherique").selectedOptions[0];
        vus.push([performance.now(), o ? o.textContent : "", $("son-message").textContent]);
        if (!dessin) {
          const coupure = window.etatsLien.findIndex(([, e]) => e !== "ouvert");
          revenu = coupure < 0 ? undefined : window.etatsLien.slice(coupure).find(([, e]) => e === "ouvert");
          lecture = revenu && fins("/api/stream").find(([d]) => d > revenu[0]);
          dessin = lecture && fins("/api/cameras").find(([d]) => d >= lecture[1]);
        }
        if (dessin && performance.now() > dessin[1] + 250 + tenue) break;
        await new Promise((ok) => setTimeout(ok, 10));
      }
      return { clic: debut, vus, etats: window.etatsLien, lectures: { stream: fins("/api/stream"), cameras: fins("/api/cameras") },
        revenu, lecture, dessin };
    }, { tenue: TENUE_MS, limite: coupure_ms + 40000 });
    await reglageEnvoye;
    // Let through: cut once the engine shows it.
    if (!perdu) await expect.poll(async () => (await statut()).audio.nom_peripherique, { intervals: [20], timeout: 10000 }).toBe(autre);
    coupe = true;
    const { ws, serveur } = liaisons[liaisons.length - 1];
    await serveur.close();
    await ws.close();
    const retour = pause(coupure_ms).then(() => { coupe = false; });
    const { clic, vus, etats, lectures, revenu, lecture, dessin } = await echantillons;
    await retour;

    // The link came back once it was cut; the first reading of the panel after it was drawn.
    expect(revenu, JSON.stringify(etats)).toBeTruthy();
    expect(dessin, JSON.stringify({ revenu, lectures })).toBeTruthy();
    expect(revenu[0] - clic, "coupure").toBeGreaterThan(coupure_ms - 1000);
    const decrire = ([t, ...v]) => [Math.round(t - revenu[0]), ...v];
    // The samples from the click to the end, at most ECART_MAX_MS apart, TENUE_MS of them after
    // the drawing.
    const temps = [clic, ...vus.map(([t]) => t)];
    const ecarts = temps.slice(1).map((t, k) => [Math.round(t - temps[k]), Math.round(temps[k] - revenu[0])]);
    expect(ecarts.filter(([e]) => e > ECART_MAX_MS), "écarts entre échantillons (ms, depuis le retour)").toEqual([]);
    const apres = vus.filter(([t]) => t > dessin[1] + 250);
    expect(apres.length && apres[apres.length - 1][0] - apres[0][0]).toBeGreaterThanOrEqual(TENUE_MS - ECART_MAX_MS);

    // Until that reading, the pick sent stays shown; the engine never had it: once drawn, its
    // pick, said not applied; it had it: that pick, never said not applied.
    expect(vus.filter(([t, texte]) => t < lecture[0] && texte !== autre).slice(0, 5).map(decrire),
      "pendant la coupure").toEqual([]);
    const tenu = perdu ? choix : autre;
    expect(apres.filter(([, texte, msg]) => texte !== tenu || (msg === SON_PERDU) !== perdu).slice(0, 5).map(decrire),
      "après la première lecture du lien revenu (à " + Math.round(lecture[1] - revenu[0]) + " ms)").toEqual([]);
    if (!perdu) expect(vus.filter(([, , msg]) => msg === SON_PERDU).slice(0, 5).map(decrire)).toEqual([]);

    if (perdu) {
      // The input before stays on air and saved.
      expect((await statut()).audio).toMatchObject({ source: "peripherique", nom_peripherique: choix, actif: true });
      expect(sauve().audio.nom_peripherique).toBe(choix);
      expect(moteur.journal().slice(debut)).not.toContain("entrée " + autre + " ouverte");
    } else {
      await attendreEntree(autre);
      expect(sauve().audio.nom_peripherique).toBe(autre);
    }
    await expect(page.locator("#son-etat")).toHaveText("Source ouverte.");
  });
}

// Devices with 200-character names, of the kind a sound server gives, in a 1366×768 window: the
// Sound panel's Input and Output selectors keep within the panel, each name shortened with an
// ellipsis and whole on hover; picked, then gone at the next start, the " (absente)" mark stays
// in sight, at 1366×768 as in a wider window. At 1024×768, through the picks, the page is never
// wider than the window and the page log gets no line of the browser's own.
const { test, expect, reglagesSauves } = require("./outils/moteur");
const fs = require("fs");
const path = require("path");
const { dossierArtefacts } = require("./outils/chemins");
const { serveurPulse, moteurSurPulse, entreeAlsa, sortieAlsa, puitsNuls } = require("./outils/pulse");

const long = (debut) => (debut + "Fabricant_Studio_WMX-0123456789-").repeat(8).slice(0, 200);
const ENTREE = long("alsa_input-usb-");
const SORTIE = long("alsa_output-usb-");
const MICRO_C = entreeAlsa("micro_c", "micro");
const CASQUE_B = sortieAlsa("casque_b");
const pulse = serveurPulse({
  asoundrc: entreeAlsa(ENTREE, "micro") + MICRO_C + sortieAlsa(SORTIE, "casque_a") + CASQUE_B,
  modules: puitsNuls(["micro", "casque_a", "casque_b"]),
});
const moteur = moteurSurPulse(pulse);

test.use({ viewport: { width: 1366, height: 768 } });

const sauve = () => reglagesSauves(moteur);
// The largest gap between two measures of the page's width (taken every 20 ms where the machine
// keeps up).
const ECART_MAX_MS = 500;

// Where a selector stands against the panel, what it shows and its hover text; `besoin` is the
// width the same text takes in a selector of the same styles left free of any bound.
const mesurer = (page, id) => page.evaluate((id) => {
  const s = document.getElementById(id);
  const panneau = document.getElementById("panneau-son").getBoundingClientRect();
  const b = s.getBoundingClientRect();
  const o = s.selectedOptions[0];
  const libre = s.cloneNode(false);
  libre.removeAttribute("id");
  libre.style.cssText = "max-width: none; width: auto; position: absolute; visibility: hidden";
  libre.append(new Option(o.textContent));
  s.parentElement.append(libre);
  const besoin = libre.getBoundingClientRect().width;
  libre.remove();
  return { gauche: b.left, droite: b.right, largeur: b.width, besoin, panneau: [panneau.left, panneau.right],
    fenetre: innerWidth, texte: o.textContent, titre: s.title };
}, id);

async function verifier(page, id, nom, marque) {
  const m = await mesurer(page, id);
  const quoi = id + " à " + m.fenetre + " px : " + JSON.stringify(m);
  expect(m.panneau[1], quoi).toBeLessThanOrEqual(m.fenetre);
  expect(m.gauche, quoi).toBeGreaterThanOrEqual(m.panneau[0]);
  expect(m.droite, quoi).toBeLessThanOrEqual(m.panneau[1]);
  // Shortened, with its mark, and nothing of what it shows cut off.
  expect(m.texte.endsWith("…" + marque), quoi).toBe(true);
  expect(nom.startsWith(m.texte.slice(0, -("…" + marque).length)), quoi).toBe(true);
  expect(m.texte.length, quoi).toBeGreaterThan(20 + marque.length);
  expect(m.besoin, quoi).toBeLessThanOrEqual(m.largeur + 0.5);
  expect(m.titre, quoi).toBe(nom + marque);
  return m;
}

test("un nom de 200 caractères tient dans le volet Son, raccourci, la marque « absente » en vue", async ({ page }) => {
  test.setTimeout(240000);
  await moteur.connecter(page);
  await page.locator("#onglet-son").click();
  const entree = page.locator("#son-peripherique");
  const casque = page.locator("#son-casque-peripherique");
  await expect(entree.locator("option", { hasText: "alsa_input-usb-" })).toHaveCount(1, { timeout: 30000 });
  await expect(casque.locator("option", { hasText: "alsa_output-usb-" })).toHaveCount(1, { timeout: 30000 });

  // Picked: each shown shortened, whole on hover.
  const valeurEntree = await entree.locator("option", { hasText: "alsa_input-usb-" }).getAttribute("value");
  await page.selectOption("#son-source", "peripherique");
  await page.selectOption("#son-peripherique", valeurEntree);
  await page.locator("#son-appliquer").click();
  await expect.poll(() => sauve().audio && sauve().audio.nom_peripherique, { timeout: 20000 }).toBe(ENTREE);
  const valeurSortie = await casque.locator("option", { hasText: "alsa_output-usb-" }).getAttribute("value");
  await page.selectOption("#son-casque-peripherique", valeurSortie);
  await expect.poll(() => sauve().casque && sauve().casque.nom_peripherique, { timeout: 20000 }).toBe(SORTIE);
  await page.locator("#panneau-son h2").click();
  await expect(entree).toHaveValue(valeurEntree);
  await expect(casque).toHaveValue(valeurSortie);
  await verifier(page, "son-peripherique", ENTREE, "");
  await verifier(page, "son-casque-peripherique", SORTIE, "");
  // The other devices keep their whole short names.
  await expect(entree.locator("option", { hasText: "micro_c" })).toHaveText("micro_c");
  await expect(casque.locator("option", { hasText: "casque_b" })).toHaveText("casque_b");

  // Both gone at the next start: marked absent, the mark in sight.
  await page.goto("about:blank");
  await moteur.arreter();
  fs.writeFileSync(path.join(pulse.dossier, ".asoundrc"), MICRO_C + CASQUE_B);
  await moteur.redemarrer();
  await moteur.connecter(page);
  await page.locator("#onglet-son").click();
  await expect(entree.locator("option:checked")).toContainText("(absente)", { timeout: 30000 });
  await expect(casque.locator("option:checked")).toContainText("(absente)", { timeout: 30000 });
  const etroit = await verifier(page, "son-peripherique", ENTREE, " (absente)");
  await verifier(page, "son-casque-peripherique", SORTIE, " (absente)");
  await page.screenshot({ path: path.join(dossierArtefacts(), "son-nom-long-1366.png") });

  // A wider window: more of the name, still within the panel, the mark still in sight.
  await page.setViewportSize({ width: 1920, height: 1080 });
  await expect.poll(async () => (await mesurer(page, "son-peripherique")).texte.length, { timeout: 10000 })
    .toBeGreaterThan(etroit.texte.length);
  await verifier(page, "son-peripherique", ENTREE, " (absente)");
  await verifier(page, "son-casque-peripherique", SORTIE, " (absente)");
  await page.screenshot({ path: path.join(dossierArtefacts(), "son-nom-long-1920.png") });
});

test("à 1024×768 un nom de 200 caractères ne rend jamais la page plus large que la fenêtre", async ({ page }) => {
  test.setTimeout(240000);
  await page.setViewportSize({ width: 1024, height: 768 });
  // Every 20 ms while the Sound panel is shown: the document against the window, the programme
  // monitor and each selector shown against the panel; what stuck out kept, and when the
  // measures were taken (a loaded machine runs the timer far less often: what counts is that they
  // cover the picks and the resizes, never far apart).
  await page.addInitScript((ecartMax) => {
    window.mesures = { premiere: null, derniere: null, ecarts: [], fautes: [] };
    setInterval(() => {
      const panneau = document.getElementById("panneau-son");
      const p = panneau ? panneau.getBoundingClientRect() : null;
      if (!p || !p.width) return;
      const d = document.documentElement;
      const fautes = [];
      if (d.scrollWidth > d.clientWidth) fautes.push("document " + d.scrollWidth + " > " + d.clientWidth);
      const programme = document.getElementById("programme").getBoundingClientRect();
      if (programme.right > d.clientWidth + 1) fautes.push("programme jusqu'à " + Math.round(programme.right));
      for (const id of ["son-peripherique", "son-casque-peripherique", "son-camera"]) {
        const r = document.getElementById(id).getBoundingClientRect();
        if (r.width && (r.left < p.left - 1 || r.right > p.right + 1))
          fautes.push(id + " " + Math.round(r.left) + "–" + Math.round(r.right) + " hors de " + Math.round(p.left) + "–" + Math.round(p.right));
      }
      const t = performance.now();
      const m = window.mesures;
      if (m.derniere === null) m.premiere = t;
      else if (t - m.derniere > ecartMax && m.ecarts.length < 10) m.ecarts.push(Math.round(m.derniere) + " + " + Math.round(t - m.derniere) + " ms");
      m.derniere = t;
      if (fautes.length && window.mesures.fautes.length < 10)
        window.mesures.fautes.push(innerWidth + " px, " + Math.round(performance.now()) + " ms : " + fautes.join(", "));
    }, 20);
  }, ECART_MAX_MS);
  // Both long names listed again (the first test's end took them away), the saved ones among them.
  fs.writeFileSync(path.join(pulse.dossier, ".asoundrc"), entreeAlsa(ENTREE, "micro") + MICRO_C + sortieAlsa(SORTIE, "casque_a") + CASQUE_B);
  await moteur.redemarrer();
  await moteur.connecter(page);
  await page.locator("#onglet-son").click();
  const entree = page.locator("#son-peripherique");
  await expect(entree.locator("option", { hasText: "alsa_input-usb-" })).toHaveCount(1, { timeout: 30000 });
  await expect(page.locator("#son-casque-peripherique option", { hasText: "alsa_output-usb-" })).toHaveCount(1, { timeout: 30000 });
  await page.waitForTimeout(1000);
  const debut = await page.evaluate(() => performance.now());

  // micro_c and the long name picked and applied, each read back, and the headphones' outputs
  // likewise; then the window wider, and narrow again.
  await page.selectOption("#son-source", "peripherique");
  for (const [nom, texte] of [["micro_c", "micro_c"], [ENTREE, "alsa_input-usb-"]]) {
    await page.selectOption("#son-peripherique", await entree.locator("option", { hasText: texte }).getAttribute("value"));
    await page.locator("#son-appliquer").click();
    await expect.poll(() => sauve().audio && sauve().audio.nom_peripherique, { timeout: 20000 }).toBe(nom);
    await expect.poll(async () => ((await (await moteur.api("/api/stream")).json()).audio || {}).actif, { timeout: 30000 }).toBe(true);
    // A few of the panel's readings after it.
    await page.waitForTimeout(4500);
  }
  await expect(page.locator("#son-etat")).toHaveText("Source ouverte.");
  const casque = page.locator("#son-casque-peripherique");
  for (const [nom, valeur] of [[undefined, ""], [SORTIE, await casque.locator("option", { hasText: "alsa_output-usb-" }).getAttribute("value")]]) {
    await page.selectOption("#son-casque-peripherique", valeur);
    await expect.poll(() => (sauve().casque || {}).nom_peripherique, { timeout: 20000 }).toBe(nom);
    await page.waitForTimeout(4500);
  }
  await page.screenshot({ path: path.join(dossierArtefacts(), "son-nom-long-1024.png") });
  await page.setViewportSize({ width: 1920, height: 1080 });
  await page.waitForTimeout(1000);
  await page.setViewportSize({ width: 1024, height: 768 });
  await page.waitForTimeout(2000);

  // Nothing stuck out, and nothing of the page's own faults, in the browser's words, on the page log.
  const { mesures, fin } = await page.evaluate(() => ({ mesures: window.mesures, fin: performance.now() }));
  expect(mesures.premiere, "première mesure").toBeLessThanOrEqual(debut);
  expect(fin - mesures.derniere, "dernière mesure").toBeLessThanOrEqual(ECART_MAX_MS);
  expect(mesures.ecarts, "mesures plus espacées que " + ECART_MAX_MS + " ms").toEqual([]);
  const lignes = await page.locator("#journal-lignes li").allInnerTexts();
  expect({ fautes: mesures.fautes, journal: lignes.filter((l) => /Interface : |ResizeObserver/.test(l)) })
    .toEqual({ fautes: [], journal: [] });
  await verifier(page, "son-peripherique", ENTREE, "");
  await verifier(page, "son-casque-peripherique", SORTIE, "");
});

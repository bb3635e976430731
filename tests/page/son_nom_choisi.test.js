// The picked input and headphones output gone while the engine was stopped, another device now
// standing at each one's saved index (micro_b, then micro_a; casque_a, then casque_b): each
// selector of the Sound panel names the picked one, absent, never the one now at its index; a
// gain changed alone keeps micro_b saved, and the next start puts nothing else on air.
const { test, expect, reglagesSauves } = require("./outils/moteur");
const fs = require("fs");
const path = require("path");
const { dossierArtefacts } = require("./outils/chemins");
const { serveurPulse, moteurSurPulse, entreeAlsa, sortieAlsa, puitsNuls } = require("./outils/pulse");

const MICRO_A = entreeAlsa("micro_a", "autre");
const MICRO_B = entreeAlsa("micro_b", "micro");
const MICRO_C = entreeAlsa("micro_c", "autre");
// In the order of the ALSA configuration: the one after a device gone takes its index.
const pulse = serveurPulse({
  asoundrc: MICRO_B + MICRO_A + sortieAlsa("casque_a") + sortieAlsa("casque_b"),
  modules: puitsNuls(["micro", "autre", "casque_a", "casque_b"]),
});
const moteur = moteurSurPulse(pulse);

const sauve = () => reglagesSauves(moteur);
const statut = async () => (await moteur.api("/api/stream")).json();
const indexDe = (liste, nom) => {
  const p = (liste || []).find((x) => x.nom === nom);
  return p ? p.index : null;
};

test("l'entrée et la sortie choisies puis absentes restent nommées, et un gain seul garde micro_b", async ({ page }) => {
  test.setTimeout(240000);
  await moteur.connecter(page);
  await page.locator("#onglet-son").click();
  const entree = page.locator("#son-peripherique");
  const casque = page.locator("#son-casque-peripherique");

  // micro_b picked as the live's input, casque_a as the headphones' output, listening on.
  await expect(entree.locator("option", { hasText: "micro_b" })).toHaveCount(1, { timeout: 30000 });
  await page.selectOption("#son-source", "peripherique");
  await page.selectOption("#son-peripherique", await entree.locator("option", { hasText: "micro_b" }).getAttribute("value"));
  await page.locator("#son-appliquer").click();
  await expect.poll(() => sauve().audio && sauve().audio.nom_peripherique, { timeout: 20000 }).toBe("micro_b");
  await expect(casque.locator("option", { hasText: "casque_a" })).toHaveCount(1, { timeout: 30000 });
  await page.selectOption("#son-casque-peripherique", await casque.locator("option", { hasText: "casque_a" }).getAttribute("value"));
  await expect.poll(() => sauve().casque && sauve().casque.nom_peripherique, { timeout: 20000 }).toBe("casque_a");
  await page.locator("#son-casque-actif").check();
  await expect.poll(() => sauve().casque.active, { timeout: 10000 }).toBe(true);
  const indexB = sauve().audio.peripherique;
  const indexCasque = sauve().casque.peripherique;

  // Both unplugged while the engine is stopped, micro_c plugged in: micro_a and casque_b move down
  // to their indexes (the machine numbers inputs and outputs together).
  await moteur.arreter();
  fs.writeFileSync(path.join(pulse.dossier, ".asoundrc"), MICRO_A + MICRO_C + sortieAlsa("casque_b"));
  await moteur.redemarrer();
  await moteur.connecter(page);
  await page.locator("#onglet-son").click();
  await expect.poll(async () => indexDe((await statut()).audio.peripheriques, "micro_a"), { timeout: 30000 }).toBe(indexB);
  await expect.poll(async () => indexDe((await statut()).casque.sorties, "casque_b"), { timeout: 30000 }).toBe(indexCasque);
  await expect(page.locator("#son-etat")).toContainText("entrée « micro_b » absente", { timeout: 30000 });
  await expect(page.locator("#son-casque-etat")).toContainText("sortie « casque_a » absente", { timeout: 30000 });

  // Each selector names its pick, absent and not choosable, never the device now at its index.
  const choisie = (select) => select.locator("option:checked");
  await expect(choisie(entree)).toHaveText("micro_b (absente)");
  await expect(choisie(entree)).toHaveJSProperty("disabled", true);
  await expect(entree.locator("option", { hasText: "micro_a" })).toHaveJSProperty("disabled", false);
  await expect(choisie(casque)).toHaveText("casque_a (absente)");
  await expect(choisie(casque)).toHaveJSProperty("disabled", true);
  await expect(casque.locator("option", { hasText: "casque_b" })).toHaveJSProperty("disabled", false);
  await page.screenshot({ path: path.join(dossierArtefacts(), "son-choix-absents.png") });

  // The gain alone changed and applied: micro_b stays the pick, saved and shown.
  await page.fill("#son-gain", "-6");
  await page.locator("#son-appliquer").click();
  await expect.poll(async () => (await statut()).audio.gain, { timeout: 10000 }).toBe(0.5012);
  expect((await statut()).audio.nom_peripherique).toBe("micro_b");
  await expect.poll(() => sauve().audio.gain, { timeout: 20000 }).toBe(0.5012);
  expect(sauve().audio).toMatchObject({ source: "peripherique", peripherique: indexB, nom_peripherique: "micro_b" });
  expect(sauve().casque).toMatchObject({ peripherique: indexCasque, nom_peripherique: "casque_a" });
  await expect(choisie(entree)).toHaveText("micro_b (absente)");
  await expect(page.locator("#son-etat")).toContainText("entrée « micro_b » absente");

  // casque_b, now at casque_a's index, picked: it is another output, and it plays.
  await page.selectOption("#son-casque-peripherique", await casque.locator("option", { hasText: "casque_b" }).getAttribute("value"));
  await expect.poll(() => sauve().casque.nom_peripherique, { timeout: 10000 }).toBe("casque_b");
  expect(sauve().casque.peripherique).toBe(indexCasque);
  await expect(page.locator("#son-casque-etat")).toHaveText("Écoute au casque en cours.", { timeout: 30000 });
  await expect(choisie(casque)).toHaveText("casque_b");
  await expect(casque.locator("option", { hasText: "casque_a" })).toHaveCount(0);

  // The next start: micro_b said absent, nothing else opened in its place.
  await page.goto("about:blank");
  const avant = moteur.journal().length;
  await moteur.redemarrer();
  await expect.poll(async () => String((await statut()).audio.erreur), { timeout: 30000 }).toContain("entrée « micro_b » absente");
  const a = (await statut()).audio;
  expect(a.actif).toBe(false);
  expect(a.nom_peripherique).toBe("micro_b");
  expect(moteur.journal().slice(avant)).not.toContain("entrée micro_a ouverte");
});
